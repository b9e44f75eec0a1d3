/*
 * Runs one of two matte producers on a bgra8 image and smooths the result into the caller's matte.
 * The frame's orientation picks the producer, which dictates the input size, so inputSize and
 * request must be given the same frameSize. The producer writes to a member buffer, which is then
 * blurred into the output.
 */
#include "cpu/matte_request.h"

#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "cpu/image_ops.h"

namespace zlk {

void MattePostProcessor::apply(const image::Image& raw, image::Image& matte) const {
    matte.ensure(raw.size(), raw.format());
    if (matte.empty()) return;
    const cv::Size kernel(3, 3);
    const cv::Point centre(-1, -1);
    cv::Mat out = image::asMat(matte);
    cv::blur(image::asMat(raw), out, kernel, centre, cv::BORDER_REFLECT_101);
    // With the first blur this makes four 3 x 3 box passes, so each output draws on a 9 x 9 area
    // with weights 1, 4, 10, 16, 19, 16, 10, 4, 1 (over 81) per axis, apart from rounding between
    // passes.
    for (int pass = 0; pass < 3; ++pass) cv::blur(out, out, kernel, centre, cv::BORDER_REFLECT_101);
}

void MatteRequest::setProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) {
    (index == 1 ? portrait_ : landscape_) = std::move(producer);
}

ml::IMatteProducer* MatteRequest::producerFor(image::USize frameSize) const {
    // A square frame counts as landscape; if the wanted slot is empty the other one serves, and
    // null comes back only when both are empty.
    if (frameSize.width < frameSize.height && portrait_) return portrait_.get();
    if (landscape_) return landscape_.get();
    return portrait_.get();
}

image::USize MatteRequest::inputSize(image::USize frameSize) const {
    ml::IMatteProducer* producer = producerFor(frameSize);
    return producer ? producer->inputSize() : image::USize{};
}

void MatteRequest::request(const image::Image& modelInput, image::USize frameSize, image::Image& matte) {
    ml::IMatteProducer* producer = producerFor(frameSize);
    if (!producer) throw std::logic_error("No producer");
    if (modelInput.size() != producer->inputSize()) throw std::invalid_argument("Invalid input size");
    if (modelInput.format() != image::ImageFormat::bgra8) throw std::invalid_argument("Invalid input format");

    rawMatte_.ensure(producer->outputSize(), image::ImageFormat::gray8);
    producer->produce(modelInput.data(), static_cast<size_t>(modelInput.stride()), rawMatte_.data(),
                      static_cast<size_t>(rawMatte_.stride()));
    postProcessor_.apply(rawMatte_, matte);
}

}  // namespace zlk
