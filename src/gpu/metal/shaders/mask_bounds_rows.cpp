/*
 * Plain loops that fold mask bytes into running bounds, per column or over a run of columns; the
 * bounds only ever widen, so n of 0 leaves them unchanged.
 */
#include "gpu/metal/shaders/mask_bounds_rows.h"

#include <algorithm>

namespace zlk::gpu::metal::shaders::rows {

void foldColumnBoundsRow_C(const uint8_t* row, size_t stride, size_t n, uint8_t* min, uint8_t* max) {
    for (size_t i = 0; i < n; ++i) {
        min[i] = std::min(min[i], row[i * stride]);
        max[i] = std::max(max[i], row[i * stride]);
    }
}

void widenBoundsRow_C(const uint8_t* low, const uint8_t* high, size_t n, uint8_t& min, uint8_t& max) {
    for (size_t i = 0; i < n; ++i) {
        min = std::min(min, low[i]);
        max = std::max(max, high[i]);
    }
}

}  // namespace zlk::gpu::metal::shaders::rows
