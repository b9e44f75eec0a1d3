/*
 * Sharpens a matte along the edges of a colour frame. apply() turns the guide grey, scales grey
 * and matte to the coarse grid, then runs fitCoefficients() and averageCoefficients(), and at last
 * interpolates the averaged coefficients back to full size and evaluates them on the grey.
 * planInterpolation() must have sized the work vectors for the current output before those two
 * steps. Both use columns_ and window_ as scratch, so neither may rely on what the other left
 * there.
 */
#include "image/guided_filter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "image/guided_filter_rows.h"
#include "utils/cpu_features.h"

namespace zlk::image {

namespace rows = guided_filter_rows;

namespace {

// Window sums along one row of column sums, the ends repeated: out[x] = sum of columns[x - r .. x + r].
void windowSums(const int32_t* columns, int32_t* out, int32_t width, int32_t radius) {
    // Reads past an end repeat the end column: with columns 1 2 3 4 5 and radius 1, out[0] is 1 +
    // 1 + 2 = 4 and out[1] is 4 + 3 - 1 = 6.
    auto at = [&](int32_t x) { return columns[std::clamp(x, 0, width - 1)]; };
    int32_t sum = 0;
    for (int32_t dx = -radius; dx <= radius; ++dx) sum += at(dx);
    out[0] = sum;
    // Only windows that reach past an end need the clamped reads.
    const int32_t inner = std::max(1, std::min(width, width - radius));
    int32_t x = 1;
    for (; x < std::min(radius + 1, width); ++x) {
        sum += at(x + radius) - at(x - radius - 1);
        out[x] = sum;
    }
    // From x = radius + 1 to width - radius - 1 both reads stay inside the row. In a row too
    // narrow for such a stretch this loop does not run and the clamped loops do all the work.
    for (; x < inner; ++x) {
        sum += columns[x + radius] - columns[x - radius - 1];
        out[x] = sum;
    }
    for (; x < width; ++x) {
        sum += at(x + radius) - at(x - radius - 1);
        out[x] = sum;
    }
}

}  // namespace

void GuidedMatteFilter::setParameters(int32_t radius, float eps) {
    radius_ = std::clamp(radius, 0, kMaxRadius);
    // At least 1, so that variance + eps stays above zero in a flat window, where the variance is
    // 0 give or take a rounding error.
    eps_ = std::max(eps, 1.0f);
}

USize GuidedMatteFilter::coarseSize(USize output) {
    // 9 x 8 becomes 5 x 4, while 7 x 100 stays as it is.
    if (output.width < 8 || output.height < 8) return output;
    return {(output.width + 1) / 2, (output.height + 1) / 2};
}

void GuidedMatteFilter::apply(const Image& guide, const Image& matte, Image& refined) {
    if (guide.empty() || matte.empty()) throw std::invalid_argument("Empty guide or matte");
    if (guide.format() != ImageFormat::bgra8 || matte.format() != ImageFormat::gray8)
        throw std::invalid_argument("Invalid guide or matte format");
    const USize output = guide.size();
    const USize coarse = coarseSize(output);

    grey_.ensure(output, ImageFormat::gray8);
    const auto luma = utils::useAvx2() ? rows::lumaRow_AVX2 : rows::lumaRow_C;
    for (uint32_t y = 0; y < output.height; ++y) luma(guide.row(y), grey_.row(y), output.width);
    // At the half size bilinear sampling is the 2 x 2 average, and the resizer's vector path.
    greyResizer_.resize(grey_, coarseGrey_, coarse, Interpolation::linear);
    matteResizer_.resize(matte, coarseMatte_, coarse, Interpolation::linear);

    // The plan depends on sizes alone, so a new radius or eps does not call for another. The first
    // call always plans, since planned_ starts at 0 x 0 and output is not empty.
    if (planned_ != output || plannedCoarse_ != coarse) planInterpolation(output);
    fitCoefficients();
    averageCoefficients();

    // guide and matte are not read after this point. refined is resized only now, so it may be the
    // same object as one of them.
    refined.ensure(output, ImageFormat::gray8);
    const auto applyRow = utils::useAvx2() ? rows::applyRow_AVX2 : rows::applyRow_C;
    const uint32_t stride = coarse.width + 1;
    const float scaleY = static_cast<float>(coarse.height) / static_cast<float>(output.height);
    for (uint32_t y = 0; y < output.height; ++y) {
        // Pixel centres are mapped, not corners. With 8 rows over 4 coarse ones, y = 1 gives 1.5 ·
        // 0.5 - 0.5 = 0.25, a quarter of the way from row 0 to row 1; y = 7 gives 3.25, held at 3,
        // so top and bottom are both row 3 and w is 0.
        const float position =
            std::clamp((static_cast<float>(y) + 0.5f) * scaleY - 0.5f, 0.0f, static_cast<float>(coarse.height - 1));
        const uint32_t top = static_cast<uint32_t>(position);
        const uint32_t bottom = std::min(top + 1, coarse.height - 1);
        const float w = position - static_cast<float>(top);
        const float* slopeTop = meanSlope_.data() + size_t{top} * stride;
        const float* slopeBottom = meanSlope_.data() + size_t{bottom} * stride;
        const float* offsetTop = meanOffset_.data() + size_t{top} * stride;
        const float* offsetBottom = meanOffset_.data() + size_t{bottom} * stride;
        for (uint32_t x = 0; x < stride; ++x) {
            rowSlope_[x] = slopeTop[x] + w * (slopeBottom[x] - slopeTop[x]);
            rowOffset_[x] = offsetTop[x] + w * (offsetBottom[x] - offsetTop[x]);
        }
        applyRow(rowSlope_.data(), rowOffset_.data(), left_.data(), weight_.data(), grey_.row(y), refined.row(y),
                 output.width);
    }
}

void GuidedMatteFilter::planInterpolation(USize output) {
    const USize coarse = coarseSize(output);
    left_.resize(output.width);
    weight_.resize(output.width);
    const float scaleX = static_cast<float>(coarse.width) / static_cast<float>(output.width);
    // The same centre mapping as for rows in apply(), worked out once per size because it is the
    // same for every output row.
    for (uint32_t x = 0; x < output.width; ++x) {
        const float position =
            std::clamp((static_cast<float>(x) + 0.5f) * scaleX - 0.5f, 0.0f, static_cast<float>(coarse.width - 1));
        left_[x] = static_cast<int32_t>(position);
        weight_[x] = position - static_cast<float>(left_[x]);
    }
    const size_t cells = size_t{coarse.width} * coarse.height;
    slope_.resize(cells);
    offset_.resize(cells);
    // One extra value per coarse row, which makes the row stride coarse.width + 1.
    meanSlope_.resize(cells + coarse.height);
    meanOffset_.resize(cells + coarse.height);
    columns_.resize(size_t{coarse.width} * 4);
    window_.resize(size_t{coarse.width} * 4);
    rowSlope_.resize(coarse.width + 1);
    rowOffset_.resize(coarse.width + 1);
    planned_ = output;
    plannedCoarse_ = coarse;
}

void GuidedMatteFilter::fitCoefficients() {
    const int32_t width = static_cast<int32_t>(coarseGrey_.width());
    const int32_t height = static_cast<int32_t>(coarseGrey_.height());
    const int32_t r = radius_;
    int32_t* sumI = columns_.data();
    int32_t* sumP = sumI + width;
    int32_t* sumII = sumP + width;
    int32_t* sumIP = sumII + width;
    auto addRow = [&](int32_t y, int32_t sign) {
        // Rows above the top or below the bottom repeat the edge row, as windowSums() does for
        // columns.
        y = std::clamp(y, 0, height - 1);
        const uint8_t* guide = coarseGrey_.row(static_cast<uint32_t>(y));
        const uint8_t* matte = coarseMatte_.row(static_cast<uint32_t>(y));
        for (int32_t x = 0; x < width; ++x) {
            const int32_t i = guide[x];
            const int32_t p = matte[x];
            sumI[x] += sign * i;
            sumP[x] += sign * p;
            sumII[x] += sign * i * i;
            sumIP[x] += sign * i * p;
        }
    };
    std::fill(columns_.begin(), columns_.end(), 0);
    for (int32_t dy = -r; dy <= r; ++dy) addRow(dy, 1);

    const float invCount = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
    const auto coefficients = utils::useAvx2() ? rows::coefficientsRow_AVX2 : rows::coefficientsRow_C;
    int32_t* windows = window_.data();
    for (int32_t y = 0; y < height; ++y) {
        if (y > 0) {
            // With r = 4, moving to y = 1 adds row 5 and removes row -4, which is clamped to row 0
            // just as it was when added. Integer sums cancel exactly, so no error builds up down
            // the image, and the cost of a step does not depend on the radius.
            addRow(y + r, 1);
            addRow(y - r - 1, -1);
        }
        for (int32_t k = 0; k < 4; ++k) windowSums(sumI + k * width, windows + k * width, width, r);
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width);
        coefficients(windows, windows + width, windows + 2 * width, windows + 3 * width, invCount, eps_,
                     slope_.data() + at, offset_.data() + at, static_cast<uint32_t>(width));
    }
}

void GuidedMatteFilter::averageCoefficients() {
    const int32_t width = static_cast<int32_t>(coarseGrey_.width());
    const int32_t height = static_cast<int32_t>(coarseGrey_.height());
    const int32_t r = radius_;
    int32_t* sumSlope = columns_.data();
    int32_t* sumOffset = sumSlope + width;
    auto addRow = [&](int32_t y, int32_t sign) {
        const size_t at = static_cast<size_t>(std::clamp(y, 0, height - 1)) * static_cast<size_t>(width);
        for (int32_t x = 0; x < width; ++x) {
            sumSlope[x] += sign * slope_[at + static_cast<size_t>(x)];
            sumOffset[x] += sign * offset_[at + static_cast<size_t>(x)];
        }
    };
    // Just two rows of sums are needed here, and they still hold what fitCoefficients() left in
    // them.
    std::fill(columns_.begin(), columns_.begin() + 2 * width, 0);
    for (int32_t dy = -r; dy <= r; ++dy) addRow(dy, 1);

    const float count = static_cast<float>((2 * r + 1) * (2 * r + 1));
    // One factor both divides by the window's pixel count and undoes the fixed-point scale: 1 /
    // (81 · 4096) for r = 4.
    const float toSlope = 1.0f / (count * rows::kSlopeScale);
    const float toOffset = 1.0f / (count * rows::kOffsetScale);
    int32_t* windowSlope = window_.data();
    int32_t* windowOffset = windowSlope + width;
    const size_t stride = static_cast<size_t>(width) + 1;
    for (int32_t y = 0; y < height; ++y) {
        if (y > 0) {
            addRow(y + r, 1);
            addRow(y - r - 1, -1);
        }
        windowSums(sumSlope, windowSlope, width, r);
        windowSums(sumOffset, windowOffset, width, r);
        float* slopes = meanSlope_.data() + static_cast<size_t>(y) * stride;
        float* offsets = meanOffset_.data() + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x) {
            slopes[x] = static_cast<float>(windowSlope[x]) * toSlope;
            offsets[x] = static_cast<float>(windowOffset[x]) * toOffset;
        }
        slopes[width] = slopes[width - 1];
        offsets[width] = offsets[width - 1];
    }
}

}  // namespace zlk::image
