/*
 * Scales 8-bit images of one, three or four channels and hands other input to resizeImage. A call
 * to resize first makes the destination match, then calls plan if the sizes, channel count or
 * interpolation differ from the last call. The plan picks a method and fills the tables and row
 * buffers, and a scale function then runs the row kernels over the pixels. These buffers are
 * shared state that each scaling overwrites, so one Resizer must not run two calls at once. Their
 * sizes are right just for the planned sizes, so the scale functions depend on plan having run.
 */
#include "image/resizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "image/resizer_rows.h"
#include "utils/cpu_features.h"

// Every table and every rounding below follows OpenCV 4's cv::resize for 8-bit images (bilinear in
// 11-bit fixed point with its two-step truncating vertical pass; area averaging over whole blocks
// in integers, over fractional cells in single precision with the same summation order), so the
// results match resizeImage byte for byte; the tests compare the two on many sizes.

namespace zlk::image {

using namespace resizer_rows;

namespace {

// Bilinear weights are fixed point: 2048 is one whole source pixel.
constexpr float kWeightOne = 2048.0f;

// Zero marks a format that the integer kernels can't take, such as rgb32f; resize tests for it and
// falls back to resizeImage.
uint32_t eightBitChannels(ImageFormat format) {
    switch (format) {
        case ImageFormat::gray8: return 1;
        case ImageFormat::rgb8:
        case ImageFormat::bgr8: return 3;
        case ImageFormat::bgra8:
        case ImageFormat::rgba8: return 4;
        default: return 0;
    }
}

// Round to nearest, ties to even (the processor's default mode), as the reference rounds.
int roundToInt(double value) { return static_cast<int>(std::lrint(value)); }
int roundToInt(float value) { return static_cast<int>(std::lrintf(value)); }

// Rounds towards minus infinity, where a plain cast would go towards zero: position -0.25 must
// give pixel -1 with fraction 0.75, not pixel 0 with a negative fraction.
int floorToInt(double value) { return static_cast<int>(std::floor(value)); }
int ceilToInt(double value) { return static_cast<int>(std::ceil(value)); }

// A weight of 0.25 becomes 512. The clamp keeps the value within int16_t before the narrowing
// cast.
int16_t fixedWeight(float weight) {
    return static_cast<int16_t>(std::clamp(roundToInt(weight * kWeightOne), -32768, 32767));
}

}  // namespace

namespace resizer_rows {

// Cuts the source axis into cells of `scale` pixels and emits up to three kinds of tap for each: a
// partial first pixel, whole pixels, a partial last one. For 5 pixels to 2 the scale is 2.5:
// target 0 takes pixels 0, 1, 2 with weights 0.4, 0.4, 0.2, and target 1 takes pixels 2, 3, 4 with
// 0.2, 0.4, 0.4. Pixel 2 is shared by both.
void makeAreaTaps(uint32_t sourceSize, uint32_t targetSize, double scale, std::vector<AreaTap>& taps) {
    taps.clear();
    const int lastSource = static_cast<int>(sourceSize) - 1;
    for (uint32_t target = 0; target < targetSize; ++target) {
        const double start = target * scale;
        const double end = start + scale;
        // Rounding may push the final cell slightly past the source; dividing by the width that is
        // really covered keeps its weights in proportion.
        const double cellWidth = std::min(scale, sourceSize - start);
        int first = ceilToInt(start);
        int last = floorToInt(end);
        // The final cell ends at sourceSize, one past the last valid index. After this clamp its
        // last pixel comes from the closing tap below, where end - last is about 1, and not from
        // the whole-pixel loop.
        last = std::min(last, lastSource);
        first = std::min(first, last);
        // Slivers under a thousandth of a pixel are dropped, which absorbs rounding in target *
        // scale. As start is not negative, passing this test means first is at least 1, so first -
        // 1 can't wrap.
        if (first - start > 1e-3)
            taps.push_back({static_cast<uint32_t>(first - 1), target, static_cast<float>((first - start) / cellWidth)});
        for (int source = first; source < last; ++source)
            taps.push_back({static_cast<uint32_t>(source), target, static_cast<float>(1.0 / cellWidth)});
        if (end - last > 1e-3)
            taps.push_back({static_cast<uint32_t>(last), target,
                            static_cast<float>(std::min(std::min(end - last, 1.0), cellWidth) / cellWidth)});
    }
}

}  // namespace resizer_rows

void Resizer::resize(const Image& source, Image& destination, Interpolation interpolation) {
    resize(source, destination, destination.size(), interpolation);
}

void Resizer::resize(const Image& source, Image& destination, USize size, Interpolation interpolation) {
    const uint32_t channels = eightBitChannels(source.format());
    // This comes before destination is touched, so resizeImage sees both images as the caller
    // passed them.
    if (channels == 0 || source.empty() || !size.nonEmpty()) {
        resizeImage(source, destination, size, interpolation);
        return;
    }
    destination.ensure(size, source.format());
    // The format itself is not compared: bgra8 and rgba8 have equal channel counts and no kernel
    // cares about channel order, so switching between them keeps the plan.
    if (method_ == Method::none || from_ != source.size() || to_ != size || channels_ != channels ||
        interpolation_ != interpolation)
        plan(source.size(), size, channels, interpolation);
    switch (method_) {
        case Method::copy:
            copyPlane(source.data(), source.stride(), destination.data(), destination.stride(), source.rowBytes(),
                      source.height());
            break;
        case Method::linear: scaleLinear(source, destination); break;
        case Method::areaHalf: scaleAreaHalf(source, destination); break;
        case Method::areaBlock: scaleAreaBlock(source, destination); break;
        case Method::areaWeighted: scaleAreaWeighted(source, destination); break;
        default: resizeImage(source, destination, size, interpolation); break;
    }
}

// Records what the plan is for, then chooses the method from the two scale factors and prepares
// just the tables that method reads.
void Resizer::plan(USize from, USize to, uint32_t channels, Interpolation interpolation) {
    from_ = from;
    to_ = to;
    channels_ = channels;
    interpolation_ = interpolation;
    // Set first so that each early return below means resizeImage. If an allocation throws
    // halfway, the method also stays library, and later calls don't run on half-built tables.
    method_ = Method::library;
    if (from == to) {
        method_ = Method::copy;
        return;
    }
    if (interpolation != Interpolation::linear && interpolation != Interpolation::area) return;

    // The detour through the reciprocal can differ from from / to in the last bit. Tables and
    // weights derive from this value, so simplifying the expression could change output bytes.
    const double scaleX = 1.0 / (static_cast<double>(to.width) / from.width);
    const double scaleY = 1.0 / (static_cast<double>(to.height) / from.height);
    const int wholeX = roundToInt(scaleX);
    const int wholeY = roundToInt(scaleY);
    // True when both ratios are whole numbers: 1920 x 1080 to 640 x 360 gives 3 and 3, while 1000
    // to 300 gives 3.33 and needs weighted taps.
    const bool wholeBlocks = std::abs(scaleX - wholeX) < DBL_EPSILON && std::abs(scaleY - wholeY) < DBL_EPSILON;

    // Halving both ways with bilinear weights is the same as averaging 2 x 2 blocks.
    const bool area = interpolation == Interpolation::area || (wholeBlocks && wholeX == 2 && wholeY == 2);
    if (!area) {
        planLinear(scaleX, scaleY);
        method_ = Method::linear;
        return;
    }
    // Area enlargement is a bilinear variant of its own; it is left to the library.
    if (scaleX < 1 || scaleY < 1) return;
    if (wholeBlocks) {
        // The block kernels read exactly to * block pixels per axis, so the blocks must tile the
        // source without remainder. The products are 64-bit so that they can't wrap.
        if (uint64_t{to.width} * static_cast<uint32_t>(wholeX) != from.width ||
            uint64_t{to.height} * static_cast<uint32_t>(wholeY) != from.height)
            return;
        blockX_ = static_cast<uint32_t>(wholeX);
        blockY_ = static_cast<uint32_t>(wholeY);
        if (blockX_ == 2 && blockY_ == 2) {
            method_ = Method::areaHalf;
        } else {
            // Both sum buffers are prepared because scaleAreaBlock picks between the 16-bit and
            // 32-bit kernels at call time. One entry per source column and channel is what either
            // kernel needs.
            columnSums_.resize(size_t{from.width} * channels);
            columnSums16_.resize(size_t{from.width} * channels);
            method_ = Method::areaBlock;
        }
        return;
    }
    makeAreaTaps(from.width, to.width, scaleX, xTaps_);
    makeAreaTaps(from.height, to.height, scaleY, yTaps_);
    if (channels == 4) makeAreaGrid(xTaps_, xGrid_);
    // Sized by the target width although it holds a source row: the row is stored after its
    // horizontal averaging.
    sourceRow_.resize(size_t{to.width} * channels);
    targetRow_.resize(size_t{to.width} * channels);
    method_ = Method::areaWeighted;
}

// Maps pixel centres from target to source. For 4 columns to 8 the scale is 0.5: column 1 lies at
// 1.5 * 0.5 - 0.5 = 0.25, so it takes pixel 0 with weight 1536 and pixel 1 with 512. Column 0 lies
// at -0.25 and is clamped to pixel 0 alone.
void Resizer::planLinear(double scaleX, double scaleY) {
    const int sourceWidth = static_cast<int>(from_.width);
    columnOffset_.resize(to_.width);
    columnWeight_.resize(size_t{to_.width} * 2);
    linearEnd_ = to_.width;
    for (uint32_t x = 0; x < to_.width; ++x) {
        // The position is narrowed to float before it is split, and the weights inherit that
        // rounding; keeping it in double could change a weight.
        float fraction = static_cast<float>((x + 0.5) * scaleX - 0.5);
        int left = floorToInt(fraction);
        fraction -= static_cast<float>(left);
        if (left < 0) {
            fraction = 0;
            left = 0;
        }
        if (left + 1 >= sourceWidth) {
            // Positions grow with x, so from the first column without a right neighbour on, none
            // has one. In the 4 to 8 example column 7 lies at 3.25 and linearEnd_ becomes 7; a
            // source one pixel wide gives 0. Reading a neighbour there would run past the row.
            linearEnd_ = std::min(linearEnd_, x);
            if (left >= sourceWidth - 1) {
                fraction = 0;
                left = sourceWidth - 1;
            }
        }
        columnOffset_[x] = static_cast<uint32_t>(left) * channels_;
        columnWeight_[2 * x] = fixedWeight(1.0f - fraction);
        columnWeight_[2 * x + 1] = fixedWeight(fraction);
    }
    // Rows are not clamped here: the rows above the first and below the last repeat the edge row,
    // with the weights the unclamped position gives.
    rowSource_.resize(to_.height);
    rowWeight_.resize(size_t{to_.height} * 2);
    for (uint32_t y = 0; y < to_.height; ++y) {
        float fraction = static_cast<float>((y + 0.5) * scaleY - 0.5);
        const int upper = floorToInt(fraction);
        fraction -= static_cast<float>(upper);
        // May be -1, or the last row with no row below it; scaleLinear clamps when reading. The
        // split weights must stay, because the vertical step truncates each product separately:
        // 512 and 1536 on the same row can give another byte than 2048 once.
        rowSource_[y] = upper;
        rowWeight_[2 * y] = fixedWeight(1.0f - fraction);
        rowWeight_[2 * y + 1] = fixedWeight(fraction);
    }
    rows_.resize(size_t{to_.width} * channels_ * 2);
}

// Returns source row y scaled horizontally, from one of the two slots in rows_ if it is still
// there. Otherwise it overwrites the slot that `keep` does not point to, or slot 0 when keep is
// null. The pointer stays valid until its slot is reused.
const int32_t* Resizer::linearRow(const Image& source, uint32_t y, const int32_t* keep) {
    const size_t width = size_t{to_.width} * channels_;
    for (int slot = 0; slot < 2; ++slot)
        if (rowOf_[slot] == y) return rows_.data() + width * slot;
    const int slot = keep == rows_.data() ? 1 : 0;
    int32_t* out = rows_.data() + width * slot;
    rowOf_[slot] = y;
    const uint8_t* in = source.row(y);
    const bool sse2 = utils::useSse2();
    switch (channels_) {
        case 1:
            (sse2 ? horizontalRow_SSE2<1> : horizontalRow_C<1>)(in, out, columnOffset_.data(), columnWeight_.data(),
                                                                linearEnd_, to_.width);
            break;
        case 3: horizontalRow_C<3>(in, out, columnOffset_.data(), columnWeight_.data(), linearEnd_, to_.width); break;
        default:
            (sse2 ? horizontalRow_SSE2<4> : horizontalRow_C<4>)(in, out, columnOffset_.data(), columnWeight_.data(),
                                                                linearEnd_, to_.width);
            break;
    }
    return out;
}

void Resizer::scaleLinear(const Image& source, Image& destination) {
    // The kept rows belong to the previous source image.
    rowOf_[0] = rowOf_[1] = -1;
    const int lastRow = static_cast<int>(from_.height) - 1;
    const size_t width = size_t{to_.width} * channels_;
    const auto vertical = utils::useAvx2() ? verticalRow_AVX2 : utils::useSse2() ? verticalRow_SSE2 : verticalRow_C;
    for (uint32_t y = 0; y < to_.height; ++y) {
        const int upper = rowSource_[y];
        // At the top and bottom edges both indices clamp to the same row, and the two linearRow
        // calls then return the same slot.
        const auto upperRow = static_cast<uint32_t>(std::clamp(upper, 0, lastRow));
        const auto lowerRow = static_cast<uint32_t>(std::clamp(upper + 1, 0, lastRow));
        // Take the lower row first when it is already there, so the upper one doesn't replace it.
        const int32_t* lower = nullptr;
        if (rowOf_[0] == lowerRow || rowOf_[1] == lowerRow) lower = linearRow(source, lowerRow, nullptr);
        const int32_t* upperValues = linearRow(source, upperRow, lower);
        // Passing the upper row as `keep` sends the new row to the other slot. Going from rows 0
        // and 1 to rows 1 and 2, row 1 stays in slot 1 and row 2 replaces row 0, so one row is
        // scaled instead of two.
        if (lower == nullptr) lower = linearRow(source, lowerRow, upperValues);
        vertical(upperValues, lower, rowWeight_[2 * y], rowWeight_[2 * y + 1], destination.row(y), width);
    }
}

namespace {

// One output row of the 2 x 2 average, with the channel count fixed so the channel of each value is
// known without a division (the general loop spent most of its time on i % channels).
template <uint32_t Channels>
void areaHalfRow(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t pixels) {
    // Adding 2 before the shift rounds halves up: 1, 2, 3 and 4 sum to 10 and give 3. The block
    // kernels round ties to even instead, so the two are not interchangeable.
    for (size_t x = 0; x < pixels; ++x) {
        const uint8_t* t = top + 2 * Channels * x;
        const uint8_t* b = bottom + 2 * Channels * x;
        for (uint32_t c = 0; c < Channels; ++c)
            out[Channels * x + c] = static_cast<uint8_t>((t[c] + t[c + Channels] + b[c] + b[c + Channels] + 2) >> 2);
    }
}

}  // namespace

void Resizer::scaleAreaHalf(const Image& source, Image& destination) const {
    const uint32_t channels = channels_;
    const size_t pixels = to_.width;
    for (uint32_t y = 0; y < to_.height; ++y) {
        // Row 2y + 1 always exists, since the plan chooses this method after checking that the
        // source is exactly twice the target on both axes.
        const uint8_t* top = source.row(2 * y);
        const uint8_t* bottom = source.row(2 * y + 1);
        uint8_t* out = destination.row(y);
        switch (channels) {
            case 1: areaHalfRow<1>(top, bottom, out, pixels); break;
            case 3: areaHalfRow<3>(top, bottom, out, pixels); break;
            case 4: areaHalfRow<4>(top, bottom, out, pixels); break;
            default: {
                const size_t width = pixels * channels;
                for (size_t i = 0; i < width; ++i) {
                    // With 4 channels, value 5 is channel 1 of pixel 1; 2 * 5 - 1 = 9 is channel 1
                    // of source pixel 2, where its block starts.
                    const size_t at = 2 * i - i % channels;  // the first of the two source pixels, same channel
                    out[i] = static_cast<uint8_t>(
                        (top[at] + top[at + channels] + bottom[at] + bottom[at + channels] + 2) >> 2);
                }
            }
        }
    }
}

void Resizer::scaleAreaBlock(const Image& source, Image& destination) {
    const float scale = 1.0f / static_cast<float>(blockX_ * blockY_);
    const auto stride = static_cast<size_t>(source.stride());
    // A 16-bit sum holds up to 257 pixels of 255. Blocks of 16 x 16 (256 pixels) still qualify; 17
    // x 16 (272) could overflow and go to the 32-bit row below.
    if (channels_ == 4 && blockX_ * blockY_ <= kAreaBlockMaxPixels16 && utils::useSse2()) {
        for (uint32_t y = 0; y < to_.height; ++y)
            areaBlockRow_SSE2(source.row(y * blockY_), stride, blockX_, blockY_, scale, columnSums16_.data(),
                              destination.row(y), to_.width);
        return;
    }
    const auto row = channels_ == 1 ? areaBlockRow_C<1> : channels_ == 3 ? areaBlockRow_C<3> : areaBlockRow_C<4>;
    for (uint32_t y = 0; y < to_.height; ++y)
        row(source.row(y * blockY_), stride, blockX_, blockY_, scale, columnSums_.data(), destination.row(y),
            to_.width);
}

// Walks the vertical taps once. Each source row is averaged across into sourceRow_, then added
// with its vertical share to targetRow_, and rounding to bytes happens once, when the target row
// is complete.
void Resizer::scaleAreaWeighted(const Image& source, Image& destination) {
    const uint32_t channels = channels_;
    const size_t width = size_t{to_.width} * channels;
    float* averaged = sourceRow_.data();
    float* target = targetRow_.data();
    const bool grid = channels == 4 && utils::useAvx2();
    const auto areaRow4 = utils::useSse2() ? areaRow_SSE2 : areaRow_C<4>;
    const auto roundRow = utils::useSse2() ? roundToBytesRow_SSE2 : roundToBytesRow_C;
    // A source row on the border of two target rows is averaged once for both.
    int64_t averagedRow = -1;
    size_t tap = 0;
    // Relies on the order makeAreaTaps gives: taps of one target row are adjacent, and a target
    // row without taps would never be written.
    while (tap < yTaps_.size()) {
        const uint32_t y = yTaps_[tap].target;
        bool first = true;
        for (; tap < yTaps_.size() && yTaps_[tap].target == y; ++tap) {
            // One source row averaged horizontally, then added with its vertical share.
            const uint32_t row = yTaps_[tap].source;
            // Scaling 5 rows to 2, source row 2 ends target row 0 and starts target row 1, so its
            // average is still in the buffer. Comparing with the latest row is enough because
            // source rows never go backwards.
            if (row != averagedRow) {
                const uint8_t* in = source.row(row);
                switch (channels) {
                    case 1: areaRow_C<1>(in, xTaps_, averaged); break;
                    case 3: areaRow_C<3>(in, xTaps_, averaged); break;
                    default:
                        if (grid)
                            areaGridRow_AVX2(in, xGrid_, averaged);
                        else
                            areaRow4(in, xTaps_, averaged);
                        break;
                }
                averagedRow = row;
            }
            const float share = yTaps_[tap].weight;
            // The first share overwrites what the previous target row left in the buffer, so no
            // clearing is needed. Later shares are added in tap order, which matters because float
            // sums depend on their order.
            if (first) {
                for (size_t i = 0; i < width; ++i) target[i] = share * averaged[i];
            } else {
                for (size_t i = 0; i < width; ++i) target[i] += share * averaged[i];
            }
            first = false;
        }
        roundRow(target, destination.row(y), width);
    }
}

}  // namespace zlk::image
