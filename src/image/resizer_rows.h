// Row kernels of the Resizer. The _C rows define the results (OpenCV's integer and single-precision
// arithmetic, see resizer.cpp); the _SSE2 and _AVX2 rows give the same bytes, are chosen when
// utils::useSse2() / useAvx2(), and are compared with the _C rows in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zlk::image::resizer_rows {

// One weighted source pixel of the area average along one axis.
struct AreaTap {
    uint32_t source;
    uint32_t target;
    float weight;
};

// The area taps along one axis of sourceSize pixels scaled to targetSize (scale = source / target,
// at least 1): for every target pixel in order, the source pixels its cell covers with the covered
// share of each (the first and last partially), in source order; the Resizer's own tables.
void makeAreaTaps(uint32_t sourceSize, uint32_t targetSize, double scale, std::vector<AreaTap>& taps);

// One bilinear source row, horizontally, weights applied but not divided (2048 = one pixel).
// Target pixel x reads the source pixel at byte offsets[x] and, before interpolatedEnd, its right
// neighbour, with the weight pair weights[2x], weights[2x + 1]; from interpolatedEnd on the left
// pixel is taken alone. Channels is 1, 3 or 4; the SSE2 row has vector steps for 1 and 4.
template <uint32_t Channels>
void horizontalRow_C(const uint8_t* in, int32_t* out, const uint32_t* offsets, const int16_t* weights,
                     uint32_t interpolatedEnd, uint32_t width);
template <uint32_t Channels>
void horizontalRow_SSE2(const uint8_t* in, int32_t* out, const uint32_t* offsets, const int16_t* weights,
                        uint32_t interpolatedEnd, uint32_t width);

// The bilinear vertical step over `width` values: each horizontally scaled row is brought to 16
// bits (>> 4), multiplied by its weight keeping the high half (>> 16), and the sum is rounded by
// (+ 2) >> 2.
void verticalRow_C(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight, uint8_t* out,
                   size_t width);
void verticalRow_SSE2(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight,
                      uint8_t* out, size_t width);
// Call only when utils::useAvx2().
void verticalRow_AVX2(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight,
                      uint8_t* out, size_t width);

// One source row averaged over the horizontal area taps (in target order) into float sums. Every
// target pixel has at least one tap and its taps are consecutive, so each sum starts from its first
// product and adds the rest in tap order.
template <uint32_t Channels>
void areaRow_C(const uint8_t* in, const std::vector<AreaTap>& taps, float* out);
// Four channels only.
void areaRow_SSE2(const uint8_t* in, const std::vector<AreaTap>& taps, float* out);

// The same taps regrouped for rows that work on several target pixels at once: every target pixel
// has `perTarget` taps, its source pixel indices and weights at [target * perTarget ...]. A pixel with
// fewer taps repeats its last source pixel with weight 0, which adds exactly nothing to its sum (the
// products are never negative), so the sums are areaRow_C's.
struct AreaGrid {
    uint32_t perTarget = 0;
    uint32_t targets = 0;
    std::vector<uint32_t> sources;
    std::vector<float> weights;
};
// `taps` in target order, every target from 0 on with at least one tap.
void makeAreaGrid(const std::vector<AreaTap>& taps, AreaGrid& grid);
// Four channels, two target pixels at a time; the same float sums as areaRow_C<4>. Call only when
// utils::useAvx2().
void areaGridRow_AVX2(const uint8_t* in, const AreaGrid& grid, float* out);

// Float row values to bytes: rounded to nearest, ties to even (as lrintf), then clamped to 0..255.
void roundToBytesRow_C(const float* in, uint8_t* out, size_t width);
void roundToBytesRow_SSE2(const float* in, uint8_t* out, size_t width);

// One target row of the area average over whole blocks of blockX x blockY source pixels: the blockY
// source rows from `in`, `stride` bytes apart, are added per column into `sums` (width x blockX x
// Channels values), then each target value is the sum of its blockX columns, converted to float,
// times `scale` (1 / (blockX blockY) in single precision) and rounded to nearest, ties to even.
template <uint32_t Channels>
void areaBlockRow_C(const uint8_t* in, size_t stride, uint32_t blockX, uint32_t blockY, float scale, uint32_t* sums,
                    uint8_t* out, uint32_t width);
// Four channels, and whole-block sums that fit 16 bits: blockX x blockY at most kAreaBlockMaxPixels16.
// The column sums are 16-bit here.
constexpr uint32_t kAreaBlockMaxPixels16 = 65535 / 255;
void areaBlockRow_SSE2(const uint8_t* in, size_t stride, uint32_t blockX, uint32_t blockY, float scale, uint16_t* sums,
                       uint8_t* out, uint32_t width);

}  // namespace zlk::image::resizer_rows
