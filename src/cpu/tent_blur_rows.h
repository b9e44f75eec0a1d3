// Line kernels of the tent blurs (tent_blur.h): one row or column of bgra8 pixels blurred in place
// with running sums. tentLine_C defines the result; tentLine_AVX2 gives the same bytes and is chosen
// when utils::useAvx2(); the tests compare the two on random lines.
//
// With q the line padded by r copies of its end pixels on each side, the tent sum at x is
// T(x) = sum_{j=0..r} C(x + j), where C(m) = q[m] + ... + q[m + r] is a box sum, because each offset
// d in -r..r occurs r + 1 - |d| times among the pairs (j, k) with j + k - r = d. Hence
// T(x + 1) = T(x) + C(x + r + 1) - C(x) and C(m + 1) = C(m) + q[m + r + 1] - q[m]: a constant number
// of additions per output, whatever the radius. The sums are exact integers (at most
// (r + 1)^2 * 255 * 255 < 2^31 for r <= kMaxTentRadius), so the result equals the direct evaluation.
// Colour = T / (r + 1)^2, or with alpha weights (every sample's colour and weight multiplied by its
// alpha) T / max(T_alpha, 1); the quotient is truncated. Each output keeps its own alpha.
#pragma once

#include <cstdint>

namespace zlk::cpu::tent_blur_rows {

constexpr uint32_t kMaxTentRadius = 180;

// `count` pixels `step` bytes apart from `first`, radius 1..kMaxTentRadius. Work memory: `samples`
// 4 (count + 2r) values, `boxes` 4 (count + r), `alphas` count.
using LineFunction = void (*)(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted,
                              uint32_t* samples, uint32_t* boxes, uint8_t* alphas);

void tentLine_C(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted, uint32_t* samples,
                uint32_t* boxes, uint8_t* alphas);
void tentLine_AVX2(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted, uint32_t* samples,
                   uint32_t* boxes, uint8_t* alphas);

}  // namespace zlk::cpu::tent_blur_rows
