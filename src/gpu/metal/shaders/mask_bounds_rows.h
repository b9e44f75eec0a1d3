// The byte bounds of a mask's first channel that let kawaseBlurWithMask (compositing_kernels.cpp)
// tell the pieces of a span that lie wholly on or wholly off the person without sampling the mask.
// `_C` defines the result; `_SSE2` (mask_bounds_rows_sse2.cpp) gives the same bytes sixteen at a
// time. The kernel chooses through utils/cpu_features.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlk::gpu::metal::shaders::rows {

// min[i] = min(min[i], row[i * stride]) and max[i] = max(max[i], row[i * stride]) for i < n: one
// texel row folded into per-column bounds (stride is the texel size, the first channel at row[0]).
void foldColumnBoundsRow_C(const uint8_t* row, size_t stride, size_t n, uint8_t* min, uint8_t* max);
void foldColumnBoundsRow_SSE2(const uint8_t* row, size_t stride, size_t n, uint8_t* min, uint8_t* max);

// min = min(min, low[0 .. n)) and max = max(max, high[0 .. n)). The `_SSE2` row reads both arrays
// up to 15 bytes past n (the last piece whole, the bytes past n masked), so they must be that long.
void widenBoundsRow_C(const uint8_t* low, const uint8_t* high, size_t n, uint8_t& min, uint8_t& max);
void widenBoundsRow_SSE2(const uint8_t* low, const uint8_t* high, size_t n, uint8_t& min, uint8_t& max);

}  // namespace zlk::gpu::metal::shaders::rows
