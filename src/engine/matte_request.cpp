#include "engine/matte_request.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"

namespace zlk {

void MattePostProcessor::apply(const image::Image& raw, image::Image& matte) {
    matte.ensure(raw.size(), raw.format());
    if (matte.empty()) return;
    if (raw.format() != image::ImageFormat::gray8) {
        const cv::Size kernel(3, 3);
        const cv::Point centre(-1, -1);
        cv::Mat out = image::asMat(matte);
        cv::blur(image::asMat(raw), out, kernel, centre, cv::BORDER_REFLECT_101);
        for (int pass = 1; pass < kPasses; ++pass) cv::blur(out, out, kernel, centre, cv::BORDER_REFLECT_101);
        return;
    }
    boxPass(raw, matte);
    for (int pass = 1; pass < kPasses; ++pass) boxPass(matte, matte);
}

void MattePostProcessor::boxPass(const image::Image& src, image::Image& dst) {
    const uint32_t width = src.width();
    const uint32_t height = src.height();
    rowSums_.resize(uint64_t{width} * height);
    // Reflect-101: the neighbour beyond an end is the pixel next to it (the end itself when the line
    // has one pixel). Every row's sums are taken before any output row is written, so dst may be src.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = src.row(y);
        uint16_t* sums = rowSums_.data() + uint64_t{width} * y;
        if (width == 1) {
            sums[0] = static_cast<uint16_t>(3 * in[0]);
            continue;
        }
        sums[0] = static_cast<uint16_t>(in[1] + in[0] + in[1]);
        for (uint32_t x = 1; x + 1 < width; ++x) sums[x] = static_cast<uint16_t>(in[x - 1] + in[x] + in[x + 1]);
        sums[width - 1] = static_cast<uint16_t>(in[width - 2] + in[width - 1] + in[width - 2]);
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t up = y > 0 ? y - 1 : (height > 1 ? 1 : 0);
        const uint32_t down = y + 1 < height ? y + 1 : (height > 1 ? height - 2 : 0);
        const uint16_t* a = rowSums_.data() + uint64_t{width} * up;
        const uint16_t* b = rowSums_.data() + uint64_t{width} * y;
        const uint16_t* c = rowSums_.data() + uint64_t{width} * down;
        uint8_t* out = dst.row(y);
        // round(sum / 9) = (2 sum + 9) / 18; the sum is at most 9 * 255.
        for (uint32_t x = 0; x < width; ++x)
            out[x] = static_cast<uint8_t>((2u * (uint32_t{a[x]} + b[x] + c[x]) + 9u) / 18u);
    }
}

void MatteRequest::setProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) {
    std::shared_ptr<ml::IMatteProducer>& slot = index == 1 ? portrait_ : landscape_;
    if (slot.get() == lastProducer_) lastProducer_ = nullptr;
    slot = std::move(producer);
}

void MatteRequest::setSquareLimit(image::USize limit) {
    if (limit.nonEmpty()) squareLimit_ = limit;
}

bool MatteRequest::prefersSquareNetwork(image::USize frameSize) const {
    return uint64_t{frameSize.width} * squareLimit_.height < uint64_t{frameSize.height} * squareLimit_.width;
}

ml::IMatteProducer* MatteRequest::producerFor(image::USize frameSize) const {
    if (prefersSquareNetwork(frameSize) && portrait_) return portrait_.get();
    if (landscape_) return landscape_.get();
    return portrait_.get();
}

void MatteRequest::setRegionTracking(bool on) {
    regionTracking_ = on;
    if (!on) plannedFor_ = {};
}

PixelRect MatteRequest::modelRegion(image::USize frameSize) const {
    if (regionTracking_ && frameSize.nonEmpty() && plannedFor_ == frameSize) return plannedRegion_;
    return PixelRect::whole(frameSize);
}

image::USize MatteRequest::inputSize(image::USize frameSize) const { return regionInputSize(modelRegion(frameSize)); }

image::USize MatteRequest::regionInputSize(const PixelRect& region) const {
    ml::IMatteProducer* producer = producerFor(region.size());
    return producer ? producer->inputSize() : image::USize{};
}

void MatteRequest::shrinkForModel(const image::Image& frame, const PixelRect& region, image::Image& modelInput) {
    const image::ImageFormat format = frame.format();
    if (format != image::ImageFormat::bgra8 && format != image::ImageFormat::rgba8)
        throw std::invalid_argument("Invalid input format");
    const image::USize frameSize = frame.size();
    const bool whole = region == PixelRect::whole(frameSize);
    if (!whole && (region.width == 0 || region.height == 0 || region.x > frameSize.width ||
                   region.width > frameSize.width - region.x || region.y > frameSize.height ||
                   region.height > frameSize.height - region.y))
        throw std::invalid_argument("Invalid region");
    const image::USize size = regionInputSize(region);
    modelInput.ensure(size, image::ImageFormat::bgra8);
    shrunkFrame_ = nullptr;
    if (modelInput.empty()) return;
    if (whole && !frame.empty()) {
        shrunkFrame_ = &frame;
        shrunkPixels_ = frame.data();
        shrunkSize_ = frameSize;
        shrunkInput_ = modelInput.data();
    }
    // The resizer keeps the source's format; the pixels land in modelInput's memory either way.
    image::Image target = image::Image::view(modelInput.data(), modelInput.stride(), modelInput.size(), format);
    if (frame.empty()) {
        target.clear();
        return;
    }
    if (whole) {
        shrink_.resize(frame, target, image::Interpolation::area);
    } else {
        const image::Image part =
            frame.subImage({double(region.x), double(region.y), double(region.width), double(region.height)});
        shrink_.resize(part, target, image::Interpolation::area);
    }
    if (format == image::ImageFormat::rgba8)
        for (uint32_t y = 0; y < size.height; ++y) {
            uint8_t* row = modelInput.row(y);
            for (uint32_t x = 0; x < size.width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
        }
}

namespace {

// Where the centres of `count` pixels spread over [start, start + length) of a frame line of
// `line` pixels fall on a matte of `matteLength` pixels spread over [oldStart, oldStart + oldLength)
// of a line of `oldLine` pixels, both lines taken as the same picture: source = a * index + b, in
// the matte's pixel coordinates (centres at integers).
struct AxisMap {
    double a = 1;
    double b = 0;
    // The first and one past the last index whose centre lies on the old region.
    uint32_t begin = 0;
    uint32_t end = 0;
};

AxisMap mapAxis(uint32_t count, uint32_t start, uint32_t length, uint32_t line, uint32_t matteLength, uint32_t oldStart,
                uint32_t oldLength, uint32_t oldLine) {
    AxisMap map;
    const double toOld = double(oldLine) / line;
    const double step = double(length) / count;
    // Frame position of index i's centre, on the old line: (start + (i + 0.5) step) toOld.
    const double scale = double(matteLength) / oldLength;
    map.a = step * toOld * scale;
    map.b = ((start + 0.5 * step) * toOld - oldStart) * scale - 0.5;
    // Centres before oldStart or at or after its end lie outside the old region.
    const auto index = [&](double framePosition) {
        const double i = (framePosition / toOld - start) / step - 0.5;
        return static_cast<uint32_t>(std::clamp(std::ceil(i), 0.0, double(count)));
    };
    map.begin = index(oldStart);
    map.end = std::max(map.begin, index(double(oldStart) + oldLength));
    return map;
}

}  // namespace

void MatteRequest::handOver(ml::IMatteProducer& producer, image::USize frameSize, const PixelRect& region) {
    if (!haveMatte_) return;
    if (&producer == lastProducer_ && region == lastRegion_ && frameSize == lastFrameSize_) return;
    const image::USize size = producer.outputSize();
    if (!size.nonEmpty() || !frameSize.nonEmpty() || !lastFrameSize_.nonEmpty() || rawMatte_.empty()) return;
    // The last matte covered lastRegion_ of its frame; both frames are taken as the same picture
    // (a size change keeps the view), so the new region's pixels are looked up on it bilinearly,
    // its edge pixels repeated up to the old region's edge and background beyond it. A few
    // thousand pixels, once per move.
    const AxisMap mx = mapAxis(size.width, region.x, region.width, frameSize.width, rawMatte_.width(), lastRegion_.x,
                               lastRegion_.width, lastFrameSize_.width);
    const AxisMap my = mapAxis(size.height, region.y, region.height, frameSize.height, rawMatte_.height(),
                               lastRegion_.y, lastRegion_.height, lastFrameSize_.height);
    handOverMatte_.ensure(size, image::ImageFormat::gray8);
    const int64_t lastX = rawMatte_.width() - 1;
    const int64_t lastY = rawMatte_.height() - 1;
    for (uint32_t v = 0; v < size.height; ++v) {
        uint8_t* row = handOverMatte_.row(v);
        if (v < my.begin || v >= my.end) {
            std::fill_n(row, size.width, uint8_t{0});
            continue;
        }
        const double sy = std::clamp(my.a * v + my.b, 0.0, double(lastY));
        const auto y0 = static_cast<int64_t>(sy);
        const int64_t y1 = std::min(y0 + 1, lastY);
        const double fy = sy - y0;
        const uint8_t* top = rawMatte_.row(static_cast<uint32_t>(y0));
        const uint8_t* bottom = rawMatte_.row(static_cast<uint32_t>(y1));
        for (uint32_t u = 0; u < size.width; ++u) {
            if (u < mx.begin || u >= mx.end) {
                row[u] = 0;
                continue;
            }
            const double sx = std::clamp(mx.a * u + mx.b, 0.0, double(lastX));
            const auto x0 = static_cast<int64_t>(sx);
            const int64_t x1 = std::min(x0 + 1, lastX);
            const double fx = sx - x0;
            const double upper = top[x0] + fx * (top[x1] - top[x0]);
            const double lower = bottom[x0] + fx * (bottom[x1] - bottom[x0]);
            row[u] = static_cast<uint8_t>(std::lround(upper + fy * (lower - upper)));
        }
    }
    producer.setPreviousMatte(handOverMatte_.data(), static_cast<size_t>(handOverMatte_.stride()));
}

void MatteRequest::planRegion(const image::Image& smoothed, image::USize frameSize, const PixelRect& region) {
    plannedFor_ = {};
    if (!regionTracking_ || !frameSize.nonEmpty() || smoothed.empty() || !region.size().nonEmpty()) return;
    const uint32_t width = smoothed.width();
    const uint32_t height = smoothed.height();
    columnCounts_.assign(width, 0);
    rowCounts_.assign(height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = smoothed.row(y);
        for (uint32_t x = 0; x < width; ++x)
            if (row[x] >= 128) {
                ++columnCounts_[x];
                ++rowCounts_[y];
            }
    }
    // A line counts as the person's when it holds at least two person pixels: a stray pixel of the
    // network's does not make a person.
    constexpr uint32_t kMinCount = 2;
    const auto firstOf = [](const std::vector<uint32_t>& counts) {
        return static_cast<uint32_t>(
            std::find_if(counts.begin(), counts.end(), [](uint32_t c) { return c >= kMinCount; }) - counts.begin());
    };
    const auto lastOf = [](const std::vector<uint32_t>& counts) {
        return static_cast<uint32_t>(
            counts.rend() - std::find_if(counts.rbegin(), counts.rend(), [](uint32_t c) { return c >= kMinCount; }) -
            1);
    };
    const uint32_t x0 = firstOf(columnCounts_);
    if (x0 == width) return;  // no person: the whole frame
    const uint32_t x1 = lastOf(columnCounts_);
    const uint32_t y0 = firstOf(rowCounts_);
    const uint32_t y1 = lastOf(rowCounts_);
    // Two groups of columns a tenth of the matte apart are two people (or a person and something
    // the network takes for one): the whole frame, as for no person.
    const uint32_t gap = std::max<uint32_t>(2, width / 10);
    uint32_t previous = x0;
    for (uint32_t x = x0 + 1; x <= x1; ++x) {
        if (columnCounts_[x] < kMinCount) continue;
        if (x - previous > gap) return;
        previous = x;
    }
    // The person reaching an edge of the region that is not the frame's may go on beyond it.
    if ((x0 == 0 && region.x > 0) || (y0 == 0 && region.y > 0) ||
        (x1 + 1 == width && region.x + region.width < frameSize.width) ||
        (y1 + 1 == height && region.y + region.height < frameSize.height))
        return;

    // The box on the frame.
    const double scaleX = double(region.width) / width;
    const double scaleY = double(region.height) / height;
    const double left = region.x + x0 * scaleX;
    const double right = region.x + (x1 + 1) * scaleX;
    const double top = region.y + y0 * scaleY;
    const double bottom = region.y + (y1 + 1) * scaleY;
    const double boxWidth = right - left;
    const double boxHeight = bottom - top;
    const double frameWidth = frameSize.width;
    const double frameHeight = frameSize.height;

    // The new region: the box grown by the margin, at its network's aspect, fitted into the frame.
    double grownWidth = boxWidth * (1 + 2 * kRegionMargin);
    double grownHeight = boxHeight * (1 + 2 * kRegionMargin);
    const image::USize grownSize{static_cast<uint32_t>(std::max(1.0, std::round(grownWidth))),
                                 static_cast<uint32_t>(std::max(1.0, std::round(grownHeight)))};
    ml::IMatteProducer* producer = producerFor(grownSize);
    if (!producer) return;
    const image::USize input = producer->inputSize();
    if (!input.nonEmpty()) return;
    const double aspect = double(input.width) / input.height;
    if (grownWidth < grownHeight * aspect)
        grownWidth = grownHeight * aspect;
    else
        grownHeight = grownWidth / aspect;
    const double fit = std::min({1.0, frameWidth / grownWidth, frameHeight / grownHeight});
    grownWidth = std::min(frameWidth, std::max(boxWidth, grownWidth * fit));
    grownHeight = std::min(frameHeight, std::max(boxHeight, grownHeight * fit));
    const double centreX = (left + right) / 2;
    const double centreY = (top + bottom) / 2;
    const double newLeft = std::clamp(centreX - grownWidth / 2, 0.0, frameWidth - grownWidth);
    const double newTop = std::clamp(centreY - grownHeight / 2, 0.0, frameHeight - grownHeight);
    const auto low = [](double v) { return static_cast<uint32_t>(std::floor(v)); };
    const auto high = [](double v, uint32_t limit) { return std::min(limit, static_cast<uint32_t>(std::ceil(v))); };
    const uint32_t nx0 = low(newLeft);
    const uint32_t ny0 = low(newTop);
    const uint32_t nx1 = high(newLeft + grownWidth, frameSize.width);
    const uint32_t ny1 = high(newTop + grownHeight, frameSize.height);
    const PixelRect next{nx0, ny0, nx1 - nx0, ny1 - ny0};
    const double nextArea = double(next.width) * next.height;
    if (nextArea > kWholeFrameShare * frameWidth * frameHeight) return;
    // A frame too narrow for the network's aspect round the person (a line of pixels) would have
    // the region squeezed into the network: the whole frame is no worse.
    const double squeeze = double(next.width) / next.height / aspect;
    if (squeeze > kMaxSqueeze || squeeze * kMaxSqueeze < 1) return;

    // The region in use stays while it holds the box with half the margin and is not too loose.
    plannedFor_ = frameSize;
    plannedRegion_ = next;
    if (region == PixelRect::whole(frameSize)) return;
    // Half of what a new region leaves round the box.
    const double guardX = (next.width - boxWidth) / 4;
    const double guardY = (next.height - boxHeight) / 4;
    const bool holds = region.x <= std::max(0.0, left - guardX) && region.y <= std::max(0.0, top - guardY) &&
                       region.x + region.width >= std::min(frameWidth, right + guardX) &&
                       region.y + region.height >= std::min(frameHeight, bottom + guardY);
    if (holds && double(region.width) * region.height <= 2 * nextArea) plannedRegion_ = region;
}

void MatteRequest::request(const image::Image& modelInput, image::USize frameSize, image::Image& matte) {
    // The frame the whole-frame input was shrunk from, if this is that input and it is still there.
    const image::Image* frame = shrunkFrame_;
    shrunkFrame_ = nullptr;
    const bool sawWhole = modelRegion(frameSize) == PixelRect::whole(frameSize);
    runOnce(modelInput, frameSize, matte);
    if (!secondLook_ || !sawWhole || !frame || modelInput.data() != shrunkInput_ || frame->data() != shrunkPixels_ ||
        frame->size() != shrunkSize_ || shrunkSize_ != frameSize)
        return;
    const PixelRect region = modelRegion(frameSize);
    if (region == PixelRect::whole(frameSize)) return;
    // The frame holds a person the network can see closer: it looks again, on the region it placed.
    shrinkForModel(*frame, region, secondInput_);
    shrunkFrame_ = nullptr;
    runOnce(secondInput_, frameSize, matte);
}

void MatteRequest::runOnce(const image::Image& modelInput, image::USize frameSize, image::Image& matte) {
    lastMatte_ = nullptr;
    const PixelRect region = modelRegion(frameSize);
    ml::IMatteProducer* producer = producerFor(region.size());
    if (!producer) throw std::logic_error("No producer");
    if (modelInput.size() != producer->inputSize()) throw std::invalid_argument("Invalid input size");
    if (modelInput.format() != image::ImageFormat::bgra8) throw std::invalid_argument("Invalid input format");

    handOver(*producer, frameSize, region);
    rawMatte_.ensure(producer->outputSize(), image::ImageFormat::gray8);
    try {
        producer->produce(modelInput.data(), static_cast<size_t>(modelInput.stride()), rawMatte_.data(),
                          static_cast<size_t>(rawMatte_.stride()));
    } catch (...) {
        haveMatte_ = false;  // rawMatte_ may hold neither this producer's matte nor the last one
        plannedFor_ = {};
        throw;
    }
    lastProducer_ = producer;
    haveMatte_ = true;
    lastFrameSize_ = frameSize;
    lastRegion_ = region;
    if (region == PixelRect::whole(frameSize)) {
        postProcessor_.apply(rawMatte_, matte);
        planRegion(matte, frameSize, region);
        lastMatte_ = &matte;
        return;
    }
    // A region: its matte scaled into place on a frame-size matte that is background around it.
    postProcessor_.apply(rawMatte_, regionMatte_);
    matte.ensure(frameSize, image::ImageFormat::gray8);
    for (uint32_t y = 0; y < frameSize.height; ++y) {
        uint8_t* row = matte.row(y);
        if (y < region.y || y >= region.y + region.height) {
            std::fill_n(row, frameSize.width, uint8_t{0});
            continue;
        }
        std::fill_n(row, region.x, uint8_t{0});
        std::fill(row + region.x + region.width, row + frameSize.width, uint8_t{0});
    }
    image::Image inside =
        matte.subImage({double(region.x), double(region.y), double(region.width), double(region.height)});
    placement_.resize(regionMatte_, inside, image::Interpolation::linear);
    planRegion(regionMatte_, frameSize, region);
    lastMatte_ = &matte;
}

image::USize MatteRequest::guideSize(image::USize frameSize) const {
    if (!refinement_ || !producerFor(frameSize) || !frameSize.nonEmpty()) return {};
    const uint32_t longSide = std::max(frameSize.width, frameSize.height);
    if (longSide <= kGuideLongSide) return frameSize;
    const double scale = static_cast<double>(kGuideLongSide) / longSide;
    auto scaled = [&](uint32_t side) {
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(side * scale)));
    };
    return {scaled(frameSize.width), scaled(frameSize.height)};
}

bool MatteRequest::request(const image::Image& modelInput, image::USize frameSize, image::Image& matte,
                           const image::Image& guide, image::Image& refined) {
    request(modelInput, frameSize, matte);
    if (!refinement_ || guide.empty() || matte.empty()) return false;
    // Chosen on the segmentation set's 640 x 360 frames: windows of about 8 pixels' radius at that size
    // (4 on the coarse grid, half the guide; in proportion for other sizes) and a regularisation of
    // 1e-2 in 0..1 units (a guide that varies by less than about 25 grey levels in a window does not
    // steer the matte). A tenth of that regularisation outlines a little more sharply but follows the
    // background's texture, which shows as flicker on a moving background; windows twice as wide
    // gain little at the edges and flicker more.
    const image::USize coarse = image::GuidedMatteFilter::coarseSize(guide.size());
    const uint32_t coarseLongSide = std::max(coarse.width, coarse.height);
    const auto radius = static_cast<int32_t>(std::lround(4.0 * coarseLongSide / (kGuideLongSide / 2)));
    refiner_.setParameters(std::max(radius, 1), 1e-2f * 255.0f * 255.0f);
    lastMatte_ = nullptr;  // until the refinement is through
    refiner_.apply(guide, matte, refined);
    lastMatte_ = &refined;
    return true;
}

}  // namespace zlk
