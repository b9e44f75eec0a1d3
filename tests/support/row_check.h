// Holds the vector variants of a row function against its `_C` definition, the checkasm way: every
// variant the processor runs is called on the same input as the reference, into outputs with guard
// bytes on both sides, and must write the same bytes and nothing outside its row.
//
//   const RowVariants<decltype(&lumaRow_C)> variants = {{"C", lumaRow_C}, {"AVX2", lumaRow_AVX2, avx2}};
//   forEachWidth(1, 100, {1, 2, 3}, [&](uint32_t width, std::mt19937& random) {
//       const auto in = randomBytes(4 * width, random);
//       expectRowsMatch(variants, [&](auto row, RowOutputs& out) {
//           row(in.data(), out.take<uint8_t>(width), width);
//       }, "width " + std::to_string(width));
//   });
//
// The run callback is called once per variant and must take the same outputs in the same order each
// time; what it takes starts filled with one pattern, or with given values (state a row updates).
// Outputs are compared as bytes, so floats must agree bit for bit (NaN included).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "utils/cpu_features.h"

namespace zlk::testing_support {

// One implementation of a row: its name in failure messages, the function, and the instruction
// set it needs.
template <class Function>
struct RowVariant {
    const char* name;
    Function function;
    utils::VectorLevel needs = utils::VectorLevel::c;
};

// The reference first.
template <class Function>
using RowVariants = std::vector<RowVariant<Function>>;

constexpr auto kSse2 = utils::VectorLevel::sse2;
constexpr auto kAvx2 = utils::VectorLevel::avx2;

// The outputs of one call: buffers with guard bytes before and after, 64-byte aligned.
class RowOutputs {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;
    static constexpr uint8_t kFillByte = 0x5A;

    // `count` elements filled with kFillByte.
    template <class T>
    T* take(size_t count) {
        return reinterpret_cast<T*>(add(count * sizeof(T), nullptr));
    }
    // `count` elements starting as `initial` (for rows that update what they are given).
    template <class T>
    T* take(size_t count, const T* initial) {
        return reinterpret_cast<T*>(add(count * sizeof(T), initial));
    }
    template <class T>
    T* take(const std::vector<T>& initial) {
        return take<T>(initial.size(), initial.data());
    }

    size_t count() const { return buffers_.size(); }
    const uint8_t* bytes(size_t i) const { return buffers_[i].storage.get() + kGuard; }
    size_t size(size_t i) const { return buffers_[i].size; }

    // The first buffer whose guard bytes were written, or count().
    size_t firstOverrun() const {
        for (size_t i = 0; i < buffers_.size(); ++i) {
            const uint8_t* p = buffers_[i].storage.get();
            const size_t size = buffers_[i].size;
            auto guard = [](const uint8_t* g) {
                return std::all_of(g, g + kGuard, [](uint8_t b) { return b == kGuardByte; });
            };
            if (!guard(p) || !guard(p + kGuard + size)) return i;
        }
        return buffers_.size();
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    struct Buffer {
        std::unique_ptr<uint8_t[], Free> storage;
        size_t size;
    };

    uint8_t* add(size_t size, const void* initial) {
        const size_t total = kGuard + ((size + 63) / 64) * 64 + kGuard;
        Buffer buffer{
            std::unique_ptr<uint8_t[], Free>(static_cast<uint8_t*>(::operator new[](total, std::align_val_t{64}))),
            size};
        uint8_t* p = buffer.storage.get();
        std::fill_n(p, total, kGuardByte);
        if (initial)
            std::memcpy(p + kGuard, initial, size);
        else
            std::fill_n(p + kGuard, size, kFillByte);
        buffers_.push_back(std::move(buffer));
        return p + kGuard;
    }

    std::vector<Buffer> buffers_;
};

inline bool processorRuns(utils::VectorLevel level) { return utils::processorVectorLevel() >= level; }

// Runs the reference and every variant the processor has through `run(function, outputs)` and
// expects the same bytes in every output and untouched guards. Variants beyond the reference are
// called by name whatever ZLK_CPU_FLAGS caps the library to.
template <class Function, class Run>
void expectRowsMatch(const RowVariants<Function>& variants, Run&& run, const std::string& what) {
    ASSERT_FALSE(variants.empty());
    RowOutputs reference;
    run(variants.front().function, reference);
    ASSERT_EQ(reference.firstOverrun(), reference.count())
        << variants.front().name << " wrote outside output " << reference.firstOverrun() << ", " << what;
    for (size_t v = 1; v < variants.size(); ++v) {
        const RowVariant<Function>& variant = variants[v];
        if (!processorRuns(variant.needs)) continue;
        RowOutputs out;
        run(variant.function, out);
        ASSERT_EQ(out.count(), reference.count()) << variant.name << ", " << what;
        EXPECT_EQ(out.firstOverrun(), out.count())
            << variant.name << " wrote outside output " << out.firstOverrun() << ", " << what;
        for (size_t i = 0; i < out.count(); ++i) {
            ASSERT_EQ(out.size(i), reference.size(i)) << variant.name << ", " << what;
            const uint8_t* a = reference.bytes(i);
            const uint8_t* b = out.bytes(i);
            const auto mismatch = std::mismatch(a, a + reference.size(i), b);
            EXPECT_EQ(mismatch.first, a + reference.size(i))
                << variant.name << " differs from " << variants.front().name << " in output " << i << " at byte "
                << (mismatch.first - a) << " of " << reference.size(i) << ", " << what;
        }
    }
}

// body(width, random) for every width first .. last (every tail of the vector steps) and each
// seed; the generator is seeded from the seed and the width alone, so each case can be rerun.
template <class Body>
void forEachWidth(uint32_t first, uint32_t last, std::initializer_list<uint32_t> seeds, Body&& body) {
    for (const uint32_t seed : seeds) {
        for (uint32_t width = first; width <= last; ++width) {
            std::mt19937 random(seed * 7919u + width);
            body(width, random);
        }
    }
}

// n random bytes followed by `slack` more (for rows allowed to read past their end).
inline std::vector<uint8_t> randomBytes(size_t n, std::mt19937& random, size_t slack = 0) {
    std::vector<uint8_t> bytes(n + slack);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace zlk::testing_support
