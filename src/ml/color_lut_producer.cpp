/*
 * Predicts a colour table from a small BGRA picture. The constructor takes the picture size and
 * the table's side from the tensor shapes, counting dimensions from the end so that leading ones
 * do not matter. produce then splits the pixels into float planes, runs the model and interleaves
 * the resulting planes into four-byte entries.
 */
#include "ml/color_lut_producer.h"

#include <stdexcept>
#include <utility>

namespace zlk::ml {

ColorLUTPredictorAdapter::ColorLUTPredictorAdapter(std::shared_ptr<IModelInferer> inferer)
    : inferer_(std::move(inferer)) {
    if (!inferer_) throw std::invalid_argument("Null argument");
    const std::vector<TensorShape> inputs = inferer_->inputShapes();
    if (inputs.empty() || inputs[0].dims.size() < 3) throw std::invalid_argument("Invalid input shape");
    const std::vector<int32_t>& in = inputs[0].dims;
    const int32_t planes = in[in.size() - 3];
    if (planes < 3 || in[in.size() - 1] < 1 || in[in.size() - 2] < 1)
        throw std::invalid_argument("Invalid input shape");
    width_ = static_cast<uint32_t>(in[in.size() - 1]);
    height_ = static_cast<uint32_t>(in[in.size() - 2]);
    const std::vector<TensorShape> outputs = inferer_->outputShapes();
    if (outputs.empty() || outputs[0].dims.size() < 4) throw std::invalid_argument("Invalid output shape");
    const std::vector<int32_t>& out = outputs[0].dims;
    const size_t n = out.size();
    const int32_t d0 = out[n - 3];
    // Dims [1, 3, 33, 33, 33] give a table of side 33; unequal sides, a side of 1 or a plane count
    // other than 3 are refused.
    if (d0 < 2 || out[n - 2] != d0 || out[n - 1] != d0 || out[n - 4] != 3) {
        throw std::invalid_argument("Invalid output shape");
    }
    shape_ = {static_cast<uint32_t>(d0), static_cast<uint32_t>(d0), static_cast<uint32_t>(d0)};
}

void ColorLUTPredictorAdapter::produce(const uint8_t* bgra, size_t bgraStride, uint8_t* lut) {
    {
        // The enclosing block ends this lock before run reads the tensor.
        TensorDataLock input(*inferer_, 0, 0);
        float* plane = input.data();
        const size_t area = size_t{width_} * height_;
        for (uint32_t y = 0; y < height_; ++y) {
            const uint8_t* p = bgra + y * bgraStride;
            const size_t rowStart = size_t{y} * width_;
            for (uint32_t x = 0; x < width_; ++x, p += 4) {
                // In a 4 x 2 picture area is 8, so the green byte (c = 1) at x = 3, y = 1 lands at
                // 8 + 4 + 3 = 15.
                for (size_t c = 0; c < 3; ++c) plane[c * area + rowStart + x] = p[c] * 0.003921569F;
            }
        }
    }
    inferer_->run();
    TensorDataLock output(*inferer_, 1, 0);
    const float* values = output.data();
    const size_t entries = shape_.entryCount();
    for (size_t e = 0; e < entries; ++e) {
        for (size_t c = 0; c < 3; ++c) {
            // Truncated; NaN and values below 0 give 0.
            const float v = values[c * entries + e] * 255.0F;
            // An output of 0.5 becomes 127.5 and is stored as 127. The bounds are tested before
            // the cast because converting an out-of-range float to uint8_t is undefined.
            lut[4 * e + c] = v >= 255.0F ? uint8_t{255} : v > 0.0F ? static_cast<uint8_t>(v) : uint8_t{0};
        }
        lut[4 * e + 3] = 255;
    }
}

}  // namespace zlk::ml
