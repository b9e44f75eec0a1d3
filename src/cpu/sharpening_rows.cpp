#include "cpu/sharpening_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zlk::cpu::rcas_rows {

namespace {

// Strength of the negative lobe one colour channel allows without clipping, from the minimum and
// maximum of the four neighbours (the centre is left out). Every neighbour 0 makes the first
// quotient 0/0, every neighbour 255 the second; as on the GPU, max then takes the other operand
// (fmax), so the channel still limits the lobe instead of poisoning the pixel with NaN.
inline float channelLobe(uint32_t minimum, uint32_t maximum) {
    const float mn = static_cast<float>(minimum) / 255.0f;
    const float mx = static_cast<float>(maximum) / 255.0f;
    return std::fmax(-mn / (4.0f * mx), (1.0f - mx) / (4.0f * mn - 4.0f));
}

inline int luma(const uint8_t* p) { return ((p[0] + p[2]) >> 1) + p[1]; }

// Truncation toward zero limited to 0..255; limiting first gives the same byte for every finite
// value and keeps the conversion defined for any value.
inline uint8_t toByte(float value) {
    value = value > 0.0f ? value : 0.0f;
    value = std::min(value, 255.0f);
    return static_cast<uint8_t>(static_cast<int>(value));
}

void sharpenPixel(const uint8_t* n, const uint8_t* w, const uint8_t* c, const uint8_t* e, const uint8_t* s, float k,
                  uint8_t* out) {
    float lobes[3];
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t mn = std::min(std::min(n[ch], w[ch]), std::min(e[ch], s[ch]));
        const uint32_t mx = std::max(std::max(n[ch], w[ch]), std::max(e[ch], s[ch]));
        lobes[ch] = channelLobe(mn, mx);
    }
    float lobe = std::fmax(std::fmax(lobes[0], lobes[1]), lobes[2]);
    lobe = std::fmin(lobe, 0.0f);
    lobe = std::fmax(lobe, -0.1875f);
    lobe *= k;

    // Noise damping: a centre that stands out from its neighbours' mean by much of the local luma
    // range is likely noise and is sharpened up to half as much.
    const int ln = luma(n), lw = luma(w), lc = luma(c), le = luma(e), ls = luma(s);
    const int mean = (ln + lw + le + ls) >> 2;
    const int highest = std::max({ln, lw, lc, le, ls});
    const int lowest = std::min({ln, lw, lc, le, ls});
    const float range = static_cast<float>(highest - lowest) / 255.0f;
    const float q = static_cast<float>(std::abs(mean - lc)) / 255.0f / std::fmax(range, 0.000001f);
    const float nz = 1.0f - 0.5f * std::fmin(q, 1.0f);
    lobe *= nz;

    const float denominator = 4.0f * lobe + 1.0f;
    for (int ch = 0; ch < 3; ++ch) {
        const int sum = n[ch] + w[ch] + e[ch] + s[ch];
        out[ch] = toByte((static_cast<float>(c[ch]) + lobe * static_cast<float>(sum)) / denominator);
    }
    out[3] = c[3];
}

}  // namespace

void rcasPixels_C(const RowArgs& args, uint32_t begin, uint32_t end) {
    for (uint32_t x = begin; x < end; ++x) {
        const uint8_t* c = args.row + 4 * x;
        uint8_t* out = args.out + 4 * x;
        float k = args.sharpness;
        if (args.mask) {
            const uint8_t m = args.mask[x];
            if (m < 15) {
                std::memcpy(out, c, 4);
                continue;
            }
            // m / 255 as the float 0.003921569 * m, which is exactly 1 for m = 255.
            k *= static_cast<float>(m) * 0.003921569f;
        }
        const uint8_t* w = x == 0 ? c : c - 4;
        sharpenPixel(args.above + 4 * x, w, c, c + 4, args.below + 4 * x, k, out);
    }
}

void rcasRow_C(const RowArgs& args) {
    rcasPixels_C(args, 0, args.width - 1);
    std::memcpy(args.out + 4 * (args.width - 1), args.row + 4 * (args.width - 1), 4);
}

void rcasImage(const image::Image& src, const image::Image* mask, image::Image& dst, float sharpness, RowFunction row) {
    const uint32_t height = src.height();
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* current = src.row(y);
        const RowArgs args{y == 0 ? current : src.row(y - 1),
                           current,
                           y + 1 == height ? current : src.row(y + 1),
                           mask ? mask->row(y) : nullptr,
                           dst.row(y),
                           src.width(),
                           sharpness};
        row(args);
    }
}

}  // namespace zlk::cpu::rcas_rows
