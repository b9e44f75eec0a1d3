// Row kernels of applyMatteAlpha and curveAlpha: copy B, G, R and set A = curve[A * m / 255], with m
// the matte value (255 when there is no matte, which gives curve[A]); and of invertedMatteCurveAlpha:
// copy B, G, R and set A = curve[255 - m], whatever the source's alpha was. The _C rows evaluate that
// pixel by pixel and are the definition of the result; the _AVX2 rows must give the same bytes.
#pragma once

#include <cstdint>

namespace zlk::cpu::compositing_rows {

// `alphaWords[i]` is curve[i] << 24: the curve placed in a pixel's alpha byte, so a vector kernel
// can fetch it with a 32-bit gather. `matte` may be null. dst may be src (same row, same pixels).
using CurveRowFunction = void (*)(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                                  const uint32_t* alphaWords);

void curveRow_C(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords);
void curveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords);

// A = curve[255 - matte[x]]; `matte` must not be null.
void invertedCurveRow_C(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                        const uint32_t* alphaWords);
void invertedCurveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                           const uint32_t* alphaWords);

}  // namespace zlk::cpu::compositing_rows
