// The colour-grading palette drawn from its definition (190 x 190 cells on 2048 x 2048 pixels, cell
// i < 33^3 holding the input colour of table entry i, the rest black), independent of the asset.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/image.h"

namespace zlk::image::testing {

inline Image drawnGradingPalette() {
    constexpr uint32_t kSize = 2048, kCells = 190, kDim = 33;
    Image palette(kSize, kSize, ImageFormat::bgra8);
    for (uint32_t y = 0; y < kSize; ++y) {
        const uint32_t row = std::min((y + 1) * kCells / kSize, kCells - 1);
        uint8_t* p = palette.row(y);
        for (uint32_t x = 0; x < kSize; ++x, p += 4) {
            const uint32_t cell = row * kCells + std::min((x + 1) * kCells / kSize, kCells - 1);
            const bool used = cell < kDim * kDim * kDim;
            p[2] = used ? static_cast<uint8_t>(cell % kDim * 255 / 32) : 0;
            p[1] = used ? static_cast<uint8_t>(cell / kDim % kDim * 255 / 32) : 0;
            p[0] = used ? static_cast<uint8_t>(cell / (kDim * kDim) * 255 / 32) : 0;
            p[3] = 255;
        }
    }
    return palette;
}

}  // namespace zlk::image::testing
