// Automatic colour tables from a network that looks at a small picture of the frame:
//   input 0  [..., H, W] float planes: B, G, R of the picture's bytes / 255 (at least 3 planes);
//   output 0 [..., N, N, N] float planes R, G, B one after another, index [b][g][r], about 0..1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ml/inferer.h"
#include "ml/interfaces.h"

namespace zlk::ml {

class ColorLUTPredictorAdapter final : public IColorLUTPredictor {
public:
    // The inferer must have run once, so that its output shape is known. Throws
    // std::invalid_argument("Null argument"), or ("Invalid input shape") / ("Invalid output shape")
    // for tensors with too few dimensions or an output that is not a cube of three planes.
    explicit ColorLUTPredictorAdapter(std::shared_ptr<IModelInferer> inferer);

    image::USize inputSize() override { return {width_, height_}; }
    image::LutSize outputShape() override { return shape_; }
    int32_t outputFlags() override { return 0; }
    // bgra: inputSize() pixels, rows bgraStride bytes apart (the fourth byte is ignored). Writes
    // N^3 rgba8 entries: byte c of entry e is trunc(plane_c[e] * 255) limited to 0..255, byte 3 is 255.
    // A runtime failure propagates as std::runtime_error and leaves the table untouched.
    void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* lut) override;

private:
    std::shared_ptr<IModelInferer> inferer_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    image::LutSize shape_;
};

}  // namespace zlk::ml
