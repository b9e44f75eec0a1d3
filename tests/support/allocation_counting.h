// Heap allocations counted in the executable that links tests/support/allocation_counting.cpp (it
// replaces the global allocation functions, so link it only where that is wanted).
#pragma once

#include <cstdint>

namespace zlk::testing_support {

struct AllocationTotals {
    uint64_t newCalls = 0;
    uint64_t newBytes = 0;
    // Include the operator new calls (they end in malloc); counted only when countsMalloc().
    uint64_t mallocCalls = 0;
    uint64_t mallocBytes = 0;
};

// Totals since the program started.
AllocationTotals allocationTotals();

// Whether malloc and its relatives are counted as well as operator new (glibc, no sanitizer).
bool countsMalloc();

}  // namespace zlk::testing_support
