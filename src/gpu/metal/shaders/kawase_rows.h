// The Kawase blur's arithmetic for a span (compositing_kernels.cpp).
//
// A pass writes, per destination position, the mean of four bilinear samples of the source at
// uv ± the sample offset. The samples are taken as a texture unit filters: each tap's texel
// coordinate t = u * size - 0.5 is rounded to 1/256 texel and clamped to the edge texels, the two
// neighbouring texels along each axis are weighted (256 - f) and f, and everything is summed
// exactly in integers, so the mean of the four taps is
//     sum / (4 * 65536) on the 0..255 scale, written as (sum + 2^17) >> 18.
// Exact sums make the result independent of the order of the arithmetic: the plain row mixes tap
// by tap, the fast row mixes the four source rows once per column and then the columns, and both
// give the same bytes.
//
// Channels are those `read` presents, (r, g, b, a), whatever the memory order: an R8 texel reads
// as (r, 0, 0, 255).
#pragma once

#include <cstdint>

#include "sys/metal/kernel.h"
#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::Color8;
using sys::metal::kMaxSpanWidth;
using Texture = sys::metal::CpuTexture;

// One tap along one axis: texels i0 and i1 (i0 itself at the last texel), i1 weighted f / 256.
struct AxisTap {
    uint32_t i0, i1, f;
};

// Taps along an axis of `size` texels at fixed-point coordinates first + i * step (1/256 texel),
// each clamped to the edge texels: a row of samples steps as a texture unit's does.
struct AxisSteps {
    int64_t first = 0;
    int64_t step = 0;
    uint32_t size = 1;

    AxisTap at(uint32_t i) const {
        const int64_t last = int64_t{size - 1} << 8;
        int64_t t = first + int64_t{i} * step;
        t = t > 0 ? t : 0;
        t = t < last ? t : last;
        const uint32_t i0 = static_cast<uint32_t>(t >> 8);
        return {i0, i0 + 1 < size ? i0 + 1 : i0, static_cast<uint32_t>(t & 255)};
    }
    // The positions [begin, end) of 0 .. count - 1 that need no clamping when the taps step one
    // texel: there position i reads texels (first >> 8) + i and the next, with one weight
    // throughout. Empty for other steps.
    struct Range {
        uint32_t begin, end;
    };
    Range interior(uint32_t count) const {
        if (step != 256) return {0, 0};
        // t >= 0 from begin on; the neighbour (t >> 8) + 1 <= size - 1 up to end.
        const int64_t begin = first >= 0 ? 0 : (-first + 255) >> 8;
        const int64_t room = (int64_t{size - 1} << 8) - 1 - first;
        const int64_t end = room < 0 ? 0 : room / 256 + 1;
        const int64_t b = begin < int64_t{count} ? begin : int64_t{count};
        int64_t e = end < int64_t{count} ? end : int64_t{count};
        e = e > b ? e : b;
        return {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
    }
};

// The texel coordinate of a normalised one, t = u * size - 0.5, in 1/256 texel (rounded to
// nearest, ties up), and a normalised step as a step in 1/256 texel.
int64_t fixedCoordinate(float u, uint32_t size);
int64_t fixedStep(float du, uint32_t size);

// Where a span's taps fall in the source: the two tap rows and the centre row, and the two tap
// columns and the centre column of each position.
struct KawaseTaps {
    uint32_t count = 0;
    AxisTap rowMinus, rowPlus, rowCentre;
    AxisSteps columnMinus, columnPlus, columnCentre;

    // Positions begin .. begin + n - 1 as a span of their own.
    KawaseTaps slice(uint32_t begin, uint32_t n) const {
        KawaseTaps part = *this;
        part.count = n;
        for (AxisSteps* columns : {&part.columnMinus, &part.columnPlus, &part.columnCentre})
            columns->first += int64_t{begin} * columns->step;
        return part;
    }
};

// The taps of positions (x .. x + count - 1, y) of a destination with texel size (texelX, texelY),
// the taps (±offsetX, ±offsetY) away in normalised coordinates, on `source`.
KawaseTaps kawaseTaps(const Texture& source, float texelX, float texelY, float offsetX, float offsetY, uint32_t x,
                      uint32_t y, uint32_t count);

// Exact sum of one bilinear sample, per channel, in units of 1 / 65536 of a byte step.
struct Sum4 {
    uint32_t c[4];
};
Sum4 sampleSum(const Texture& source, const AxisTap& column, const AxisTap& row);

// The byte a sum of four samples writes, and the byte one sample writes.
inline uint8_t meanOfFour(uint32_t sum) { return static_cast<uint8_t>((sum + (1u << 17)) >> 18); }
inline uint8_t meanOfOne(uint32_t sum) { return static_cast<uint8_t>((sum + (1u << 15)) >> 16); }

// The mean of the four taps of every position of the span. `_C` samples tap by tap and defines
// the result; `_AVX2` (4-byte sources; others go to `_C`) mixes rows per column, then columns.
void kawaseMeanRow_C(const Texture& source, const KawaseTaps& taps, Color8* out);
void kawaseMeanRow_AVX2(const Texture& source, const KawaseTaps& taps, Color8* out);

// The source sampled at each position's centre.
void kawaseCentreRow(const Texture& source, const KawaseTaps& taps, Color8* out);

}  // namespace zlk::gpu::metal::shaders::rows
