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

void MatteRequest::shrinkForModel(const image::Image& frame, image::Image& modelInput) {
    const image::ImageFormat format = frame.format();
    if (format != image::ImageFormat::bgra8 && format != image::ImageFormat::rgba8)
        throw std::invalid_argument("Invalid input format");
    const image::USize size = inputSize(frame.size());
    modelInput.ensure(size, image::ImageFormat::bgra8);
    if (modelInput.empty()) return;
    // The resizer keeps the source's format; the pixels land in modelInput's memory either way.
    image::Image target = image::Image::view(modelInput.data(), modelInput.stride(), modelInput.size(), format);
    if (frame.empty()) {
        target.clear();
        return;
    }
    shrink_.resize(frame, target, image::Interpolation::area);
    if (format == image::ImageFormat::rgba8)
        for (uint32_t y = 0; y < size.height; ++y) {
            uint8_t* row = modelInput.row(y);
            for (uint32_t x = 0; x < size.width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
        }
}

void MatteRequest::handOver(ml::IMatteProducer& producer) {
    if (&producer == lastProducer_ || !haveMatte_) return;
    const image::USize size = producer.outputSize();
    if (!size.nonEmpty()) return;
    handOverResizer_.resize(rawMatte_, handOverMatte_, size, image::Interpolation::linear);
    producer.setPreviousMatte(handOverMatte_.data(), static_cast<size_t>(handOverMatte_.stride()));
}

image::USize MatteRequest::inputSize(image::USize frameSize) const {
    ml::IMatteProducer* producer = producerFor(frameSize);
    return producer ? producer->inputSize() : image::USize{};
}

void MatteRequest::request(const image::Image& modelInput, image::USize frameSize, image::Image& matte) {
    lastMatte_ = nullptr;
    ml::IMatteProducer* producer = producerFor(frameSize);
    if (!producer) throw std::logic_error("No producer");
    if (modelInput.size() != producer->inputSize()) throw std::invalid_argument("Invalid input size");
    if (modelInput.format() != image::ImageFormat::bgra8) throw std::invalid_argument("Invalid input format");

    handOver(*producer);
    rawMatte_.ensure(producer->outputSize(), image::ImageFormat::gray8);
    try {
        producer->produce(modelInput.data(), static_cast<size_t>(modelInput.stride()), rawMatte_.data(),
                          static_cast<size_t>(rawMatte_.stride()));
    } catch (...) {
        haveMatte_ = false;  // rawMatte_ may hold neither this producer's matte nor the last one
        throw;
    }
    lastProducer_ = producer;
    haveMatte_ = true;
    postProcessor_.apply(rawMatte_, matte);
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
