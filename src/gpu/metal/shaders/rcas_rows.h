// The RCAS arithmetic of a span (rcas_kernels.cpp): the sharpened centres e[i] from their rings
// n (north), w (west), x (east), s (south) with strengths k[i]. `_C` (rcas_rows.cpp) works pixel by
// pixel and defines the result; `_SSE2` (rcas_rows_sse2.cpp) computes the same floats four pixels
// at a time. The sharpening kernels choose through utils/cpu_features.
#pragma once

#include <cstdint>

#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::Color;

// Three quotients of the arithmetic are 0 / 0 on some rings. A flat area makes the luma range 0: the range is
// held at 1e-6 (as on the CPU engine), so q = 0 and the flat pixel comes out as it went in.
// A channel whose ring is all 0 makes hitMin = 0 / 0 and one whose ring is all 1 makes hitMax = 0 / 0;
// each takes its limit as min and max meet there, 1/4 and -1/4, which is also what the CPU engine
// ends up with (it keeps the other operand of the max).
constexpr float kTinyRange = 1e-6f;

void rcasRow_C(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
               uint32_t count, Color* out);
void rcasRow_SSE2(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
                  uint32_t count, Color* out);

}  // namespace zlk::gpu::metal::shaders::rows
