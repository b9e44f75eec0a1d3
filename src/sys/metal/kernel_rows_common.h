// The texel arithmetic the rows of kernel_rows.cpp and their vector variants share: fixed-point
// texel coordinates and the blocks of columns the fast sampling rows mix once. Internal to the
// compute device's rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zlk::sys::metal::texel {

constexpr float kInv255 = 1.0f / 255.0f;

// Texel coordinates are fixed point with 16 fractional bits, as a texture unit keeps them: a
// coordinate t (in texels) is rounded to the nearest 1 / 65536 once, and a row of samples steps by
// its step rounded the same way, so every sample of a 1:1 row has the same weight. Coordinates
// and steps beyond +-2^20 texels are held there (far past any texture's edge); NaN is 0.
constexpr int kFractionBits = 16;
constexpr int64_t kOneTexel = int64_t{1} << kFractionBits;
constexpr float kInvOneTexel = 1.0f / float(kOneTexel);

inline int64_t toFixed(float t) {
    constexpr float limit = 1048576.0f;
    t = t > -limit ? t : (t < 0.0f ? -limit : 0.0f);  // NaN fails both comparisons
    t = t < limit ? t : limit;
    // floor(y), inline: the conversion truncates toward zero.
    const double y = double(t) * double(kOneTexel) + 0.5;
    const int64_t truncated = static_cast<int64_t>(y);
    return double(truncated) > y ? truncated - 1 : truncated;
}

// A fixed-point coordinate along an axis of n texels, clamped to the edge texels: index i0, its
// neighbour i1 (i0 itself at the last texel) and the neighbour's weight.
struct Axis {
    uint32_t i0, i1;
    float weight;
};

inline Axis axisAt(int64_t t, uint32_t n) {
    const int64_t last = int64_t{n - 1} << kFractionBits;
    t = t > 0 ? t : 0;
    t = t < last ? t : last;
    const uint32_t i0 = static_cast<uint32_t>(t >> kFractionBits);
    return {i0, i0 + 1 < n ? i0 + 1 : i0, float(t & (kOneTexel - 1)) * kInvOneTexel};
}

// The texel coordinate of a normalised one: t = u * n - 0.5.
inline Axis axis(float u, uint32_t n) { return axisAt(toFixed(u * float(n) - 0.5f), n); }

// The x coordinates of a row of samples: t0 and its step, both fixed point.
struct RowSteps {
    int64_t t0, step;
};

inline RowSteps rowSteps(float u, float du, uint32_t width) {
    return {toFixed(u * float(width) - 0.5f), toFixed(du * float(width))};
}

// The fast rows cut a row into blocks of samples; the columns a block reads are mixed (vertically)
// once, then shared by its samples. Blocks with steps up to two texels read at most kBlockColumns
// columns; wider steps sample texel by texel.
constexpr size_t kBlock = 256;
constexpr size_t kBlockColumns = 2 * kBlock + 2;

struct Block {
    int64_t first;  // the x coordinate of the block's first sample
    int64_t step;
    uint32_t lo, hi;  // the columns its samples read
    // For a step forward, the samples a .. b - 1 lie inside [0, last texel): each reads columns
    // i0 and i0 + 1 at the fraction of its coordinate, without clamping; otherwise a = b = 0.
    size_t a, b;
    bool fits() const { return hi - lo + 1 <= kBlockColumns; }
    // The coordinate of sample a relative to column lo (small and not negative).
    int32_t interiorStart() const { return int32_t(first + int64_t(a) * step - (int64_t{lo} << kFractionBits)); }
};

inline Block block(const RowSteps& x, size_t start, size_t n, uint32_t width) {
    Block k{};
    k.step = x.step;
    k.first = x.t0 + int64_t(start) * x.step;
    const int64_t end = k.first + int64_t(n - 1) * x.step;
    k.lo = axisAt(std::min(k.first, end), width).i0;
    k.hi = axisAt(std::max(k.first, end), width).i1;
    if (x.step <= 0 || !k.fits()) return k;
    const int64_t last = int64_t{width - 1} << kFractionBits;
    auto steps = [&](int64_t distance) { return (distance + x.step - 1) / x.step; };  // rounded up
    k.a = k.first >= 0 ? 0 : size_t(std::min<int64_t>(int64_t(n), steps(-k.first)));
    const int64_t ta = k.first + int64_t(k.a) * x.step;
    k.b = ta >= last ? k.a : size_t(std::min<int64_t>(int64_t(n), int64_t(k.a) + steps(last - ta)));
    return k;
}

}  // namespace zlk::sys::metal::texel
