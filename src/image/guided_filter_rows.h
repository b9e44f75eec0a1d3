// Row kernels of the guided matte filter (guided_filter.h). The _C rows define the results; the
// _AVX2 rows give the same bytes, are chosen when utils::useAvx2(), and are compared with the _C
// rows in the tests. Float steps are written out one operation at a time (no fused multiply-add,
// the files are built with -ffp-contract=off) and rounded to nearest-even, which is what both the
// C library's lrintf and the vector conversions do, so the two paths cannot drift apart.
#pragma once

#include <cstdint>

namespace zlk::image::guided_filter_rows {

// Grey of BGRA pixels: (29 B + 150 G + 77 R + 128) >> 8, the BT.601 weights in 1/256.
void lumaRow_C(const uint8_t* bgra, uint8_t* grey, uint32_t width);
void lumaRow_AVX2(const uint8_t* bgra, uint8_t* grey, uint32_t width);

// Scale factors of the coefficients: a is kept in 1/4096, b in 1/16, so the box sums over them are
// exact integers. |a| is limited to kMaxSlope (a matte cannot sensibly change faster than 64 matte
// levels per guide level), which bounds every sum below 2^31 for windows of up to 225 pixels.
inline constexpr float kSlopeScale = 4096.0f;
inline constexpr float kOffsetScale = 16.0f;
inline constexpr float kMaxSlope = 64.0f;

// The linear model of one window: from the window sums of the guide I, the matte p, I·I and I·p
// (integers, at most 225 · 65025) and invCount = 1 / (window pixels),
//   mI = sI·invCount, mp = sp·invCount, var = sII·invCount − mI·mI, cov = sIp·invCount − mI·mp,
//   a = clamp(cov / (var + eps), ±kMaxSlope), b = mp − a·mI,
//   slope = lrintf(a·kSlopeScale), offset = lrintf(b·kOffsetScale),
// each step a separate float operation in this order.
void coefficientsRow_C(const int32_t* sumI, const int32_t* sumP, const int32_t* sumII, const int32_t* sumIP,
                       float invCount, float eps, int32_t* slope, int32_t* offset, uint32_t width);
void coefficientsRow_AVX2(const int32_t* sumI, const int32_t* sumP, const int32_t* sumII, const int32_t* sumIP,
                          float invCount, float eps, int32_t* slope, int32_t* offset, uint32_t width);

// The filtered matte on the output grid. slope and offset hold one coarse row of mean coefficients
// (already interpolated vertically); output pixel x interpolates them between coarse columns
// left[x] and left[x] + 1 with weight[x] on the right one (weight 0 when left[x] is the last
// column: that column is read but weighs nothing), then
//   a = slope[l] + weight·(slope[l + 1] − slope[l]), b likewise, q = a·guide[x] + b,
//   out[x] = lrintf(q) limited to 0..255.
// slope and offset must have one readable value after the last column any left[x] names.
void applyRow_C(const float* slope, const float* offset, const int32_t* left, const float* weight, const uint8_t* guide,
                uint8_t* out, uint32_t width);
void applyRow_AVX2(const float* slope, const float* offset, const int32_t* left, const float* weight,
                   const uint8_t* guide, uint8_t* out, uint32_t width);

}  // namespace zlk::image::guided_filter_rows
