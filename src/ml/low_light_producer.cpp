/*
 * Runs a low-light network on a small BGRA picture and returns its three curve planes as
 * interleaved floats. The constructor takes the input size from the model description and the
 * output size from a probe prediction, so both sizes are fixed before the first produce(). Each
 * produce() refills the one shared input array, predicts, and weaves the planes into the caller's
 * rows. runLowLightModel sits in front and brings a picture to the size and format that produce()
 * expects.
 */
#include "ml/low_light_producer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "image/image_ops.h"

namespace zlk::ml {
namespace {

namespace coreml = sys::coreml;

constexpr const char* kImageInput = "img";

}  // namespace

CoreMLLowLightAdapter::CoreMLLowLightAdapter(std::shared_ptr<coreml::Model> model) : model_(std::move(model)) {
    if (!model_) throw std::invalid_argument("Null pointer");
    const coreml::FeatureDescription* image = nullptr;
    for (const coreml::FeatureDescription& input : model_->description().inputs) {
        if (input.name == kImageInput) image = &input;
    }
    // The null and rank tests come first because the later ones index shape[1] to shape[3].
    // Dimension 0 is not examined.
    if (image == nullptr || image->type != coreml::FeatureType::image || image->shape.size() != 4 ||
        image->shape[1] < 1 || image->shape[2] < 1 || image->shape[3] != 4) {
        throw std::invalid_argument("Unsupported inputs");
    }
    inputHeight_ = static_cast<int32_t>(image->shape[1]);
    inputWidth_ = static_cast<int32_t>(image->shape[2]);
    input_ = std::make_shared<coreml::MultiArray>(image->shape, coreml::DataType::uint8);

    std::string error;
    // The output size is read from a real result, here and not in produce(), so that callers can
    // allocate the curve beforehand.
    const std::optional<coreml::FeatureProvider> result = model_->predict({{kImageInput, input_}}, error);
    if (!result || result->empty()) throw std::runtime_error("The probe prediction failed");
    const auto& shape = result->begin()->second->shape();
    if (shape.size() < 2) throw std::runtime_error("The probe prediction failed");
    // Counted from the end, so leading dimensions do not matter: [1, 3, 72, 128] gives width 128
    // and height 72.
    outputWidth_ = static_cast<int32_t>(shape[shape.size() - 1]);
    outputHeight_ = static_cast<int32_t>(shape[shape.size() - 2]);
}

image::USize CoreMLLowLightAdapter::inputSize() {
    return {static_cast<uint32_t>(inputWidth_), static_cast<uint32_t>(inputHeight_)};
}

image::USize CoreMLLowLightAdapter::outputSize() {
    return {static_cast<uint32_t>(outputWidth_), static_cast<uint32_t>(outputHeight_)};
}

void CoreMLLowLightAdapter::produce(const uint8_t* bgra, size_t bgraStride, float* curve, size_t curveStride) {
    try {
        auto* pixels = static_cast<uint8_t*>(input_->dataPointer());
        const size_t rowBytes = static_cast<size_t>(inputWidth_) * 4;
        // Copied row by row because the array is tightly packed while the caller's rows may carry
        // padding.
        for (int32_t y = 0; y < inputHeight_; ++y) std::memcpy(pixels + y * rowBytes, bgra + y * bgraStride, rowBytes);
        std::string error;
        const std::optional<coreml::FeatureProvider> result = model_->predict({{kImageInput, input_}}, error);
        if (!result || result->empty()) return;
        const coreml::MultiArray& output = *result->begin()->second;
        if (outputWidth_ < 1 || outputHeight_ < 1) return;
        // Planes follow one another at the input's area (the network keeps the input's size).
        const size_t plane = static_cast<size_t>(inputWidth_) * static_cast<size_t>(inputHeight_);
        const size_t outputArea = static_cast<size_t>(outputWidth_) * static_cast<size_t>(outputHeight_);
        // Guards the highest index read below, 2 * plane + outputArea - 1. At 128x72 in and out, a
        // plane is 9216 values and at least 27648 floats are needed.
        if (output.dataType() != coreml::DataType::float32 || output.count() < 2 * plane + outputArea) return;
        const auto* values = static_cast<const float*>(output.dataPointer());
        for (int32_t r = 0; r < outputHeight_; ++r) {
            auto* row = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(curve) + r * curveStride);
            for (int32_t c = 0; c < outputWidth_; ++c) {
                const size_t i = static_cast<size_t>(r) * static_cast<size_t>(outputWidth_) + static_cast<size_t>(c);
                // Turns planes into pixels: at 128x72, pixel 1 of row 0 takes values 1, 9217 and
                // 18433.
                for (size_t k = 0; k < 3; ++k) row[3 * c + k] = values[k * plane + i];
            }
        }
    } catch (...) {
        // The curve keeps what the caller put there.
    }
}

image::Image runLowLightModel(const image::Image& image, ILowLightCurveProducer& producer) {
    const image::USize inputSize = producer.inputSize();
    image::Image scaled;
    // Points at the newest stage of the picture. Both buffers are declared at function scope so
    // that they outlive it, and they are separate so that a conversion never reads and writes the
    // same image.
    const image::Image* source = &image;
    if (!(image.size() == inputSize)) {
        image::resizeImage(image, scaled, inputSize, image::Interpolation::linear);
        source = &scaled;
    }
    image::Image bgra;
    if (source->format() != image::ImageFormat::bgra8) {
        image::convertImageFormat(*source, bgra, image::ImageFormat::bgra8);
        source = &bgra;
    }
    image::Image curve(producer.outputSize(), image::ImageFormat::rgb32f);
    producer.produce(source->data(), static_cast<size_t>(source->stride()), reinterpret_cast<float*>(curve.data()),
                     static_cast<size_t>(curve.stride()));
    return curve;
}

}  // namespace zlk::ml
