// Row kernels of applyMatteAlpha and curveAlpha: copy B, G, R and set A = curve[A * m / 255], with m
// the matte value (255 when there is no matte, which gives curve[A]). curveRow_C evaluates that pixel
// by pixel and is the definition of the result; curveRow_AVX2 must give the same bytes.
#pragma once

#include <cstdint>

namespace zlk::cpu::compositing_rows {

// `alphaWords[i]` is curve[i] << 24: the curve placed in a pixel's alpha byte, so a vector kernel
// can fetch it with a 32-bit gather. `matte` may be null. dst may be src (same row, same pixels).
using CurveRowFunction = void (*)(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                                  const uint32_t* alphaWords);

void curveRow_C(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords);
void curveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords);

}  // namespace zlk::cpu::compositing_rows
