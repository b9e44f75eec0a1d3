// Person segmentation on an inferer whose model takes the colour planes and the previous matte:
//   input  [..., 4, H, W]: planes R, G, B (byte values as floats 0..255) and the previous matte;
//   output [..., H, W]:    the matte, nominally 0..1.
// Feeding the last matte back steadies the result from frame to frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ml/inferer.h"
#include "ml/interfaces.h"

namespace zlk::ml {

// Writes 4-byte pixels (rows `stride` bytes apart) into a float tensor of `shape`. Channel k takes
// source byte {2, 1, 0, 3}[k] (R, G, B, A of a BGRA pixel) as float(byte + bias[k]) * scale[k].
// The layout is channels-last when the last dim is below 5 ([..., H, W, C]), else channels-first
// ([..., C, H, W], planes W * H values apart). Throws std::invalid_argument with
// "Invalid output tensor shape" (fewer than 3 dims), "Invalid size" or "Invalid channel count" (C
// outside 1..4).
void fillTensorFromImage(const uint8_t* source, size_t stride, float* tensor, const std::vector<int32_t>& shape,
                         const std::array<float, 4>& scales, const std::array<int32_t, 4>& biases);

class MatteProducerAdapter final : public IMatteProducer {
public:
    // The inferer must have run once, so that its output shape is known. Throws
    // std::invalid_argument: "Null argument", "Invalid input count", "Invalid output count",
    // "Invalid input shape", "Invalid output shape", "Input and output sizes are not equal".
    explicit MatteProducerAdapter(std::shared_ptr<IModelInferer> inferer);

    image::USize inputSize() override;
    image::USize outputSize() override;
    // A runtime failure propagates as std::runtime_error; the matte is then not written and the
    // fed-back plane keeps the last successful matte.
    void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) override;
    // The fed-back plane becomes matte / 255.
    void setPreviousMatte(const uint8_t* matte, size_t matteStride) override;

private:
    std::shared_ptr<IModelInferer> inferer_;
    int32_t inputWidth_ = 0;
    int32_t inputHeight_ = 0;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;
};

}  // namespace zlk::ml
