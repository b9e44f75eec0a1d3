/*
 * Blurs an image by copying it to dst and then filtering every row and every column of dst in
 * place, one line at a time. A shared driver walks the image and hands each line to a filter: the
 * running-sum kernels for normal use, or a direct weighted sum in the reference namespace. Rows
 * must be finished before columns start, since each pass truncates to bytes and the column pass
 * reads the row results.
 */
#include "cpu/tent_blur.h"

#include <algorithm>
#include <cstring>

#include "cpu/tent_blur_rows.h"
#include "utils/cpu_features.h"

namespace zlk::cpu {

namespace {

// One row or column: `count` pixels `step` bytes apart.
struct Line {
    uint8_t* first;
    int64_t step;
    uint32_t count;

    // The index is widened to 64 bits before it is multiplied, so the byte offset of a far row is
    // not cut to 32 bits.
    uint8_t* pixel(uint32_t i) const { return first + step * static_cast<int64_t>(i); }
};

template <typename FilterLine>
void blurImage(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry, FilterLine filterLine) {
    if (&dst != &src) {
        dst.ensure(src.size(), image::ImageFormat::bgra8);
        // Two Image objects may refer to the same pixels; the pointers are compared after ensure,
        // which can give dst new memory.
        if (!src.empty() && dst.data() != src.data())
            image::copyPlane(src.data(), src.stride(), dst.data(), dst.stride(), src.rowBytes(), src.height());
    }
    if (dst.empty()) return;
    // Both passes run in place on dst once it holds src's pixels.
    if (rx > 0)
        for (uint32_t y = 0; y < dst.height(); ++y)
            filterLine(Line{dst.row(y), 4, dst.width()}, static_cast<uint32_t>(rx));
    // A column is a line whose step is the stride, so the same filter serves both passes.
    if (ry > 0)
        for (uint32_t x = 0; x < dst.width(); ++x)
            filterLine(Line{dst.data() + 4 * uint64_t{x}, dst.stride(), dst.height()}, static_cast<uint32_t>(ry));
}

// Running sums (tent_blur_rows.h): a constant number of additions per output whatever the radius.
template <bool kAlphaWeighted>
void filterLineRunning(const Line& line, uint32_t r, TentBlurScratch& scratch) {
    const uint32_t n = line.count;
    // The samples hold the line plus r padding pixels at each end, the boxes one sum per window of
    // r + 1 samples, with four values each: n = 5 and r = 2 need 36 and 28 values. Resizing comes
    // before data() is taken because it can move the storage.
    scratch.samples.resize(4 * uint64_t{n + 2 * r});
    scratch.boxes.resize(4 * uint64_t{n + r});
    scratch.alphas.resize(n);
    // The AVX2 kernel converts its sums as signed 32-bit integers. At r = 180 the largest is 181 x
    // 181 x 255 x 255 = 2130284025, just below 2^31; r = 181 would pass it, so larger radii go to
    // the C kernel with its unsigned sums.
    const tent_blur_rows::LineFunction row = utils::useAvx2() && r <= tent_blur_rows::kMaxTentRadius
                                                 ? tent_blur_rows::tentLine_AVX2
                                                 : tent_blur_rows::tentLine_C;
    row(line.first, line.step, n, r, kAlphaWeighted, scratch.samples.data(), scratch.boxes.data(),
        scratch.alphas.data());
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
    // The window starts centred on pixel 0, with r copies of it to the left: r = 2 gives p0 p0 p0
    // p1 p2. The load lambda clamps only at the far end, so the near end is padded here.
    for (uint32_t i = 0; i <= r; ++i) ring[i] = load(0);
    for (uint32_t i = 1; i <= r; ++i) ring[r + i] = load(i);
    uint32_t head = 0;
    for (uint32_t x = 0; x < n; ++x) {
        uint32_t sums[3] = {0, 0, 0};
        uint32_t weights = 0;
        for (uint32_t i = 0; i < size; ++i) {
            uint8_t sample[4];
            std::memcpy(sample, &ring[(head + i) % size], 4);
            // For r = 2 the weights run 1, 2, 3, 2, 1 and add up to 9 = (r + 1)^2, the unweighted
            // divisor.
            uint32_t weight = r + 1 - (i > r ? i - r : r - i);
            if (kAlphaWeighted) weight *= sample[3];
            weights += weight;
            for (int c = 0; c < 3; ++c) sums[c] += weight * sample[c];
        }
        uint8_t centre[4];
        // Must be read before head advances; afterwards the same expression would find pixel x +
        // 1.
        std::memcpy(centre, &ring[(head + r) % size], 4);
        // If all alphas in the window are 0 the sums are 0 too, and a divisor of 1 yields black
        // instead of dividing by zero.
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

void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry, TentBlurScratch& scratch) {
    blurImage(src, dst, rx, ry, [&](const Line& line, uint32_t r) { filterLineRunning<false>(line, r, scratch); });
}

void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry) {
    TentBlurScratch scratch;
    tentBlur(src, dst, rx, ry, scratch);
}

// The row pass leaves alpha as it was, so the column pass weights by the original alphas. Where
// alpha is the same non-zero value throughout, it cancels and the result equals tentBlur.
void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry,
                           TentBlurScratch& scratch) {
    blurImage(src, dst, rx, ry, [&](const Line& line, uint32_t r) { filterLineRunning<true>(line, r, scratch); });
}

void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry) {
    TentBlurScratch scratch;
    alphaWeightedTentBlur(src, dst, rx, ry, scratch);
}

namespace reference {

void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry) {
    blurImage(src, dst, rx, ry, [](const Line& line, uint32_t r) { filterLineDirect<false>(line, r); });
}

void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry) {
    blurImage(src, dst, rx, ry, [](const Line& line, uint32_t r) { filterLineDirect<true>(line, r); });
}

}  // namespace reference

}  // namespace zlk::cpu
