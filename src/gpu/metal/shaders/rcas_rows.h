// The RCAS arithmetic of a span (rcas_kernels.cpp): the sharpened centres e[i] from their rings
// n (north), w (west), x (east), s (south) with strengths k[i]. `_C` works pixel by pixel and
// defines the result; `_SSE2` computes the same floats four pixels at a time (the sharpening
// kernels use it on every x86-64 machine).
#pragma once

#include <cstdint>

#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::Color;

void rcasRow_C(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
               uint32_t count, Color* out);
#if defined(__SSE2__)
void rcasRow_SSE2(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
                  uint32_t count, Color* out);
#endif

}  // namespace zlk::gpu::metal::shaders::rows
