/*
 * Scalar row loops that copy the colour bytes and look the new alpha up in the shifted curve
 * table.
 */
#include "cpu/compositing_rows.h"

namespace zlk::cpu::compositing_rows {

void curveRow_C(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t m = matte ? matte[x] : 255u;
        const uint32_t alpha = src[4 * x + 3];
        dst[4 * x] = src[4 * x];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x + 2];
        // Both factors are at most 255, so the index stays within 0..255; the shift brings the
        // curve value back down from the alpha byte.
        dst[4 * x + 3] = static_cast<uint8_t>(alphaWords[alpha * m / 255] >> 24);
    }
}

void invertedCurveRow_C(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                        const uint32_t* alphaWords) {
    for (uint32_t x = 0; x < width; ++x) {
        dst[4 * x] = src[4 * x];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x + 2];
        dst[4 * x + 3] = static_cast<uint8_t>(alphaWords[255u - matte[x]] >> 24);
    }
}

}  // namespace zlk::cpu::compositing_rows
