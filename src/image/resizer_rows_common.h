// The scalar pixel loops of the resizer rows, shared by the _C rows and the tails of the _SSE2 rows.
#pragma once

#include <cmath>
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

// Target pixels x..width of the whole-block area average from column sums (blockX x Channels per pixel).
template <uint32_t Channels, typename Sum>
inline void areaBlockPixels(const Sum* sums, uint32_t blockX, float scale, uint8_t* out, uint32_t x, uint32_t width) {
    for (; x < width; ++x) {
        const Sum* block = sums + size_t{x} * blockX * Channels;
        for (uint32_t c = 0; c < Channels; ++c) {
            uint32_t sum = 0;
            for (uint32_t column = 0; column < blockX; ++column) sum += block[column * Channels + c];
            // At most 255: the average of bytes.
            out[size_t{x} * Channels + c] = static_cast<uint8_t>(std::lrintf(static_cast<float>(sum) * scale));
        }
    }
}

}  // namespace zlk::image::resizer_rows
