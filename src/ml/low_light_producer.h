// Low-light curves from a network with an image input:
//   input  "img": an image ([1, H, W, 4] BGRA bytes) of fixed size;
//   output (its only one) [..., 3, H, W] float: alpha for red, green and blue of the curve
//          x + alpha * (x - x^2), one plane after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/image.h"
#include "ml/interfaces.h"
#include "sys/coreml/model.h"

namespace zlk::ml {

class CoreMLLowLightAdapter final : public ILowLightCurveProducer {
public:
    // Reads the input size from the model and the output size from one prediction on a blank
    // picture. Throws std::invalid_argument("Null pointer"), std::invalid_argument("Unsupported
    // inputs") when there is no fixed-size image input "img", and std::runtime_error("The probe
    // prediction failed") when the model gives no output of at least two dimensions.
    explicit CoreMLLowLightAdapter(std::shared_ptr<sys::coreml::Model> model);

    image::USize inputSize() override;
    image::USize outputSize() override;
    // bgra: inputSize() pixels, rows bgraStride bytes apart. Writes outputSize() rows of three floats
    // per pixel (alpha for R, G, B), rows curveStride bytes apart. Never throws: when the prediction
    // fails the curve is left as it was.
    void produce(const uint8_t* bgra, size_t bgraStride, float* curve, size_t curveStride) override;

private:
    std::shared_ptr<sys::coreml::Model> model_;
    int32_t inputWidth_ = 0;
    int32_t inputHeight_ = 0;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;
    // The runtime reads image inputs from a byte array of the input's shape; one is made here and
    // refilled by every call (one copy of the small picture, 36 KB at 128x72). A pixel buffer over
    // the caller's bytes would save that copy only if the runtime read strided pixel memory in place
    // of the array, and would make a buffer per call that has to be released.
    std::shared_ptr<sys::coreml::MultiArray> input_;
};

// The curve for `image` (any 8-bit colour format and size): the picture scaled (bilinear) to the
// producer's input size and converted to bgra8 as needed, then run; returns an rgb32f image of the
// producer's output size.
image::Image runLowLightModel(const image::Image& image, ILowLightCurveProducer& producer);

}  // namespace zlk::ml
