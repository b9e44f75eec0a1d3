/*
 * Portable versions of the three per-row steps. They keep no state between calls, and the AVX2
 * rows also call them for the pixels left over at the end of a row.
 */
#include "image/guided_filter_rows.h"

#include <algorithm>
#include <cmath>

namespace zlk::image::guided_filter_rows {

void lumaRow_C(const uint8_t* bgra, uint8_t* grey, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = bgra + 4 * x;
        // The weights add up to 256, so white gives (255 · 256 + 128) >> 8 = 255 and the cast
        // loses nothing.
        grey[x] = static_cast<uint8_t>((29u * p[0] + 150u * p[1] + 77u * p[2] + 128u) >> 8);
    }
}

void coefficientsRow_C(const int32_t* sumI, const int32_t* sumP, const int32_t* sumII, const int32_t* sumIP,
                       float invCount, float eps, int32_t* slope, int32_t* offset, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        const float meanI = static_cast<float>(sumI[x]) * invCount;
        const float meanP = static_cast<float>(sumP[x]) * invCount;
        const float squareI = meanI * meanI;
        const float variance = static_cast<float>(sumII[x]) * invCount - squareI;
        const float productIP = meanI * meanP;
        const float covariance = static_cast<float>(sumIP[x]) * invCount - productIP;
        // With meanI 100, meanP 50, variance 100, covariance 60 and eps 65, a is 60 / 165 = 0.364
        // and b is 50 - 36.4 = 13.6, stored as slope 1489 and offset 218.
        float a = covariance / (variance + eps);
        a = std::min(std::max(a, -kMaxSlope), kMaxSlope);
        const float aI = a * meanI;
        const float b = meanP - aI;
        slope[x] = static_cast<int32_t>(std::lrintf(a * kSlopeScale));
        offset[x] = static_cast<int32_t>(std::lrintf(b * kOffsetScale));
    }
}

void applyRow_C(const float* slope, const float* offset, const int32_t* left, const float* weight, const uint8_t* guide,
                uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
        const int32_t l = left[x];
        const float w = weight[x];
        const float a = slope[l] + w * (slope[l + 1] - slope[l]);
        const float b = offset[l] + w * (offset[l + 1] - offset[l]);
        const float q = a * static_cast<float>(guide[x]) + b;
        const long rounded = std::lrintf(q);
        // Limited before the cast, which would turn 256 into 0.
        out[x] = static_cast<uint8_t>(std::clamp<long>(rounded, 0, 255));
    }
}

}  // namespace zlk::image::guided_filter_rows
