/*
 * Blurs one line of pixels in place in three stages: padded weighted samples, box sums over them,
 * then sums of the boxes divided into output bytes. All input is copied to work memory before the
 * first output is written, which makes working in place possible.
 */
#include "cpu/tent_blur_rows.h"

#include <algorithm>
#include <cstring>

namespace zlk::cpu::tent_blur_rows {

namespace {

template <bool AlphaWeighted>
void tentLine(uint8_t* first, int64_t step, uint32_t count, uint32_t r, uint32_t* samples, uint32_t* boxes,
              uint8_t* alphas) {
    const uint32_t n = count;
    const uint32_t padded = n + 2 * r;
    const auto pixel = [&](uint32_t i) { return first + step * static_cast<int64_t>(i); };
    uint32_t* q = samples;

    for (uint32_t i = 0; i < padded; ++i) {
        // For n = 3 and r = 2 the source indices are 0 0 0 1 2 2 2.
        const uint32_t source = i < r ? 0 : std::min(i - r, n - 1);
        const uint8_t* p = pixel(source);
        const uint32_t weight = AlphaWeighted ? p[3] : 1;
        q[4 * i] = p[0] * weight;
        q[4 * i + 1] = p[1] * weight;
        q[4 * i + 2] = p[2] * weight;
        // The weight travels as a fourth channel, so its tent sum is the divisor for alpha
        // weighting.
        q[4 * i + 3] = weight;
    }
    for (uint32_t i = 0; i < n; ++i) alphas[i] = pixel(i)[3];

    uint32_t box[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k <= r; ++k)
        for (int c = 0; c < 4; ++c) box[c] += q[4 * k + c];
    for (uint32_t m = 0;; ++m) {
        std::memcpy(boxes + 4 * m, box, sizeof box);
        // Leaves before the update, which would read one sample past the padded line.
        if (m + 1 == n + r) break;
        // The unsigned difference may wrap, but adding it modulo 2^32 still gives the exact sum.
        for (int c = 0; c < 4; ++c) box[c] += q[4 * (m + r + 1) + c] - q[4 * m + c];
    }

    uint32_t tent[4] = {0, 0, 0, 0};
    for (uint32_t j = 0; j <= r; ++j)
        for (int c = 0; c < 4; ++c) tent[c] += boxes[4 * j + c];
    const uint32_t plainDivisor = (r + 1) * (r + 1);
    for (uint32_t x = 0;; ++x) {
        uint8_t* out = pixel(x);
        const uint32_t divisor = AlphaWeighted ? std::max(tent[3], 1u) : plainDivisor;
        out[0] = static_cast<uint8_t>(tent[0] / divisor);
        out[1] = static_cast<uint8_t>(tent[1] / divisor);
        out[2] = static_cast<uint8_t>(tent[2] / divisor);
        out[3] = alphas[x];
        if (x + 1 == n) break;
        // With r = 1, values 10, 40, 10 give boxes 20, 50, 50, 20 and tents 70, 100, 70, so
        // dividing by 4 stores 17, 25, 17.
        for (int c = 0; c < 4; ++c) tent[c] += boxes[4 * (x + r + 1) + c] - boxes[4 * x + c];
    }
}

}  // namespace

void tentLine_C(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted, uint32_t* samples,
                uint32_t* boxes, uint8_t* alphas) {
    (alphaWeighted ? tentLine<true> : tentLine<false>)(first, step, count, r, samples, boxes, alphas);
}

}  // namespace zlk::cpu::tent_blur_rows
