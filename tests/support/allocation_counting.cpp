// Counts every heap allocation of the executable it is linked into: global operator new/delete are
// replaced, and on glibc (without a sanitizer, which has its own allocator) malloc and its relatives
// are wrapped too, so OpenCV's and libyuv's buffers, which do not go through operator new, count.
#include "support/allocation_counting.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Allocations can come from several threads at once, so the counters are atomic. Each one is exact
// by itself, but relaxed increments set no order between them, so a concurrent reader may see a
// call whose bytes are not yet added.
struct AllocationCounts {
    std::atomic<uint64_t> newCalls{0};
    std::atomic<uint64_t> newBytes{0};
    std::atomic<uint64_t> mallocCalls{0};
    std::atomic<uint64_t> mallocBytes{0};
};

// This runs inside malloc, so nothing here may allocate, or the wrapper would call itself without
// end. The local static also serves allocations made while other files' globals are still being
// constructed.
AllocationCounts& counts() {
    static AllocationCounts instance;
    return instance;
}

}  // namespace

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// glibc's own entry points, so that the wrappers below can forward without looking symbols up.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    // Counting comes before forwarding, so a request that fails is counted too, with the size
    // asked for.
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    counts().mallocBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    counts().mallocBytes.fetch_add(count * size, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    // The whole new size is added, not the growth: malloc(100) followed by realloc to 150 leaves 2
    // calls and 250 bytes.
    counts().mallocBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    counts().mallocBytes.fetch_add(size, std::memory_order_relaxed);
    void* pointer = __libc_memalign(alignment, size);
    // The error is the return value, and `*result` is written only on success.
    if (pointer == nullptr) return ENOMEM;
    *result = pointer;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    counts().mallocBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
    counts().mallocCalls.fetch_add(1, std::memory_order_relaxed);
    counts().mallocBytes.fetch_add(size, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
// Blocks from the wrappers belong to glibc's heap and must go back there. Nothing is subtracted,
// so the totals are cumulative, not live memory.
void free(void* pointer) { __libc_free(pointer); }
}
#define ZLK_COUNTS_MALLOC 1
#endif

namespace {

void* countedNew(size_t size) {
    counts().newCalls.fetch_add(1, std::memory_order_relaxed);
    counts().newBytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like failure here, so zero becomes one byte.
    // With the wrappers active, `new` of size 0 adds 0 to newBytes but 1 to mallocBytes.
    if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
    throw std::bad_alloc();
}

void* countedAlignedNew(size_t size, std::align_val_t alignment) {
    counts().newCalls.fetch_add(1, std::memory_order_relaxed);
    counts().newBytes.fetch_add(size, std::memory_order_relaxed);
    const auto align = static_cast<size_t>(alignment);
    void* pointer = nullptr;
    // posix_memalign rejects alignments below the pointer size, so with 8-byte pointers an
    // alignment of 4 is raised to 8.
    if (posix_memalign(&pointer, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) == 0)
        return pointer;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return countedNew(size); }
void* operator new[](size_t size) { return countedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would terminate the program, so failure becomes
    // null here.
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t alignment) { return countedAlignedNew(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return countedAlignedNew(size, alignment); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { std::free(pointer); }
// Memory from posix_memalign is released by plain free, so the alignment can be ignored.
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }

namespace zlk::testing_support {

// To measure a stretch of code, subtract the totals taken before it from those taken after. The
// four loads are not one snapshot, so other threads' allocations can fall between them.
AllocationTotals allocationTotals() {
    return {counts().newCalls.load(), counts().newBytes.load(), counts().mallocCalls.load(),
            counts().mallocBytes.load()};
}

// When this is false the malloc totals stay 0, which means not measured rather than no
// allocations.
bool countsMalloc() {
#ifdef ZLK_COUNTS_MALLOC
    return true;
#else
    return false;
#endif
}

}  // namespace zlk::testing_support
