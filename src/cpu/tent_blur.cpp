#include "cpu/tent_blur.h"

#include <algorithm>
#include <cstring>

namespace zlk::image {

namespace {

// One row or column: `count` pixels `step` bytes apart.
struct Line {
    uint8_t* first;
    int64_t step;
    uint32_t count;

    uint8_t* pixel(uint32_t i) const { return first + step * static_cast<int64_t>(i); }
};

template <typename FilterLine>
void blurImage(const Image& src, Image& dst, int32_t rx, int32_t ry, FilterLine filterLine) {
    if (&dst != &src) {
        dst.ensure(src.size(), ImageFormat::bgra8);
        if (!src.empty() && dst.data() != src.data())
            copyPlane(src.data(), src.stride(), dst.data(), dst.stride(), src.rowBytes(), src.height());
    }
    if (dst.empty()) return;
    // Both passes run in place on dst once it holds src's pixels.
    if (rx > 0)
        for (uint32_t y = 0; y < dst.height(); ++y) filterLine(Line{dst.row(y), 4, dst.width()}, static_cast<uint32_t>(rx));
    if (ry > 0)
        for (uint32_t x = 0; x < dst.width(); ++x)
            filterLine(Line{dst.data() + 4 * uint64_t{x}, dst.stride(), dst.height()}, static_cast<uint32_t>(ry));
}

// ---- Running sums ----
//
// With q the line padded by r copies of its end pixels on each side, the tent sum at x is
// T(x) = sum_{j=0..r} C(x + j), where C(m) = q[m] + ... + q[m + r] is a box sum, because each offset
// d in -r..r occurs r + 1 - |d| times among the pairs (j, k) with j + k - r = d. Hence
// T(x + 1) = T(x) + C(x + r + 1) - C(x) and C(m + 1) = C(m) + q[m + r + 1] - q[m]: a constant number
// of additions per output, whatever the radius. The sums are exact integers (at most
// (r + 1)^2 * 255 * 255 < 2^32), so the result equals the direct evaluation.

template <bool kAlphaWeighted>
void filterLineRunning(const Line& line, uint32_t r, TentBlurScratch& scratch) {
    const uint32_t n = line.count;
    const uint32_t padded = n + 2 * r;
    scratch.samples.resize(4 * uint64_t{padded});
    scratch.boxes.resize(4 * uint64_t{n + r});
    scratch.alphas.resize(n);
    uint32_t* q = scratch.samples.data();
    uint32_t* boxes = scratch.boxes.data();

    for (uint32_t i = 0; i < padded; ++i) {
        const uint32_t source = i < r ? 0 : std::min(i - r, n - 1);
        const uint8_t* p = line.pixel(source);
        const uint32_t weight = kAlphaWeighted ? p[3] : 1;
        q[4 * i] = p[0] * weight;
        q[4 * i + 1] = p[1] * weight;
        q[4 * i + 2] = p[2] * weight;
        q[4 * i + 3] = weight;
    }
    for (uint32_t i = 0; i < n; ++i) scratch.alphas[i] = line.pixel(i)[3];

    uint32_t box[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k <= r; ++k)
        for (int c = 0; c < 4; ++c) box[c] += q[4 * k + c];
    for (uint32_t m = 0;; ++m) {
        std::memcpy(boxes + 4 * m, box, sizeof box);
        if (m + 1 == n + r) break;
        for (int c = 0; c < 4; ++c) box[c] += q[4 * (m + r + 1) + c] - q[4 * m + c];
    }

    uint32_t tent[4] = {0, 0, 0, 0};
    for (uint32_t j = 0; j <= r; ++j)
        for (int c = 0; c < 4; ++c) tent[c] += boxes[4 * j + c];
    const uint32_t plainDivisor = (r + 1) * (r + 1);
    for (uint32_t x = 0;; ++x) {
        uint8_t* out = line.pixel(x);
        const uint32_t divisor = kAlphaWeighted ? std::max(tent[3], 1u) : plainDivisor;
        out[0] = static_cast<uint8_t>(tent[0] / divisor);
        out[1] = static_cast<uint8_t>(tent[1] / divisor);
        out[2] = static_cast<uint8_t>(tent[2] / divisor);
        out[3] = scratch.alphas[x];
        if (x + 1 == n) break;
        for (int c = 0; c < 4; ++c) tent[c] += boxes[4 * (x + r + 1) + c] - boxes[4 * x + c];
    }
}

// ---- Direct evaluation ----

template <bool kAlphaWeighted>
void filterLineDirect(const Line& line, uint32_t r) {
    const uint32_t n = line.count;
    const uint32_t size = 2 * r + 1;
    std::vector<uint32_t> ring(size);  // packed pixels of the window, oldest first from `head`
    const auto load = [&](uint32_t i) {
        uint32_t value;
        std::memcpy(&value, line.pixel(std::min(i, n - 1)), 4);
        return value;
    };
    for (uint32_t i = 0; i <= r; ++i) ring[i] = load(0);
    for (uint32_t i = 1; i <= r; ++i) ring[r + i] = load(i);
    uint32_t head = 0;
    for (uint32_t x = 0; x < n; ++x) {
        uint32_t sums[3] = {0, 0, 0};
        uint32_t weights = 0;
        for (uint32_t i = 0; i < size; ++i) {
            uint8_t sample[4];
            std::memcpy(sample, &ring[(head + i) % size], 4);
            uint32_t weight = r + 1 - (i > r ? i - r : r - i);
            if (kAlphaWeighted) weight *= sample[3];
            weights += weight;
            for (int c = 0; c < 3; ++c) sums[c] += weight * sample[c];
        }
        uint8_t centre[4];
        std::memcpy(centre, &ring[(head + r) % size], 4);
        const uint32_t divisor = kAlphaWeighted ? (weights == 0 ? 1 : weights) : (r + 1) * (r + 1);
        // The sample r + 1 ahead enters the window before pixel x is overwritten.
        ring[head] = load(x + r + 1);
        head = (head + 1) % size;
        uint8_t* out = line.pixel(x);
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(sums[c] / divisor);
        out[3] = centre[3];
    }
}

}  // namespace

void tentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry, TentBlurScratch& scratch) {
    blurImage(src, dst, rx, ry, [&](const Line& line, uint32_t r) { filterLineRunning<false>(line, r, scratch); });
}

void tentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry) {
    TentBlurScratch scratch;
    tentBlur(src, dst, rx, ry, scratch);
}

void alphaWeightedTentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry, TentBlurScratch& scratch) {
    blurImage(src, dst, rx, ry, [&](const Line& line, uint32_t r) { filterLineRunning<true>(line, r, scratch); });
}

void alphaWeightedTentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry) {
    TentBlurScratch scratch;
    alphaWeightedTentBlur(src, dst, rx, ry, scratch);
}

namespace reference {

void tentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry) {
    blurImage(src, dst, rx, ry, [](const Line& line, uint32_t r) { filterLineDirect<false>(line, r); });
}

void alphaWeightedTentBlur(const Image& src, Image& dst, int32_t rx, int32_t ry) {
    blurImage(src, dst, rx, ry, [](const Line& line, uint32_t r) { filterLineDirect<true>(line, r); });
}

}  // namespace reference

}  // namespace zlk::image
