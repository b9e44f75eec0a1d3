// The scalar pixel loops of the resizer rows, shared by the _C rows and the tails of the _SSE2 rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlk::image::resizer_rows {

template <uint32_t Channels>
inline void horizontalPixels(const uint8_t* in, int32_t* out, const uint32_t* offsets, const int16_t* weights,
                             uint32_t x, uint32_t interpolatedEnd, uint32_t width) {
    for (; x < interpolatedEnd; ++x) {
        const uint8_t* pixel = in + offsets[x];
        const int32_t left = weights[2 * x];
        const int32_t right = weights[2 * x + 1];
        for (uint32_t c = 0; c < Channels; ++c) out[x * Channels + c] = pixel[c] * left + pixel[c + Channels] * right;
    }
    for (; x < width; ++x) {
        const uint8_t* pixel = in + offsets[x];
        for (uint32_t c = 0; c < Channels; ++c) out[x * Channels + c] = pixel[c] * 2048;
    }
}

inline void verticalValues(const int32_t* upper, const int32_t* lower, int32_t upperWeight, int32_t lowerWeight,
                           uint8_t* out, size_t x, size_t width) {
    for (; x < width; ++x)
        out[x] = static_cast<uint8_t>(
            (((upperWeight * (upper[x] >> 4)) >> 16) + ((lowerWeight * (lower[x] >> 4)) >> 16) + 2) >> 2);
}

}  // namespace zlk::image::resizer_rows
