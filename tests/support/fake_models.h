// Stand-in networks for engine tests: a matte that is a fixed ellipse and a face detector that
// always finds the same face, so what a test sees is the engine's own pixel work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/geometry.h"
#include "ml/interfaces.h"

namespace zlk::testing_support {

// A person as a centred ellipse a third of the model input wide and two thirds high (255 inside,
// 0 outside), or, with `fill` given, a matte of that one value everywhere.
class EllipseMatte final : public ml::IMatteProducer {
public:
    explicit EllipseMatte(image::USize size = {64, 36}, int fill = -1) : size_(size), fill_(fill) {}
    image::USize inputSize() override { return size_; }
    image::USize outputSize() override { return size_; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < size_.height; ++y)
            for (uint32_t x = 0; x < size_.width; ++x) {
                const double dx = (x + 0.5 - size_.width / 2.0) / (size_.width / 6.0);
                const double dy = (y + 0.5 - size_.height / 2.0) / (size_.height / 3.0);
                matte[y * stride + x] = fill_ >= 0 ? static_cast<uint8_t>(fill_) : (dx * dx + dy * dy <= 1.0 ? 255 : 0);
            }
        ++runs;
    }
    int runs = 0;

private:
    image::USize size_;
    int fill_;
};

// Always reports one face in the upper left part of its 320 x 240 input, and counts its runs.
class FixedFace final : public ml::IObjectDetector {
public:
    image::USize inputSize() override { return {320, 240}; }
    std::vector<ml::Detection> detect(const uint8_t*, size_t) override {
        ++runs;
        return {{40, 40, 30, 40, 0.9F}};
    }
    int runs = 0;
};

}  // namespace zlk::testing_support
