// Face detection on an inferer: the adapter turns a BGRA image into the model input, runs the model
// and hands the raw outputs to a parser that knows the model's output layout. Detections are in
// pixels of the model input; letterboxing and mapping back to the frame are the caller's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ml/inferer.h"
#include "ml/interfaces.h"

namespace zlk::ml::object_detection {

class IOutputParserDelegate {
public:
    virtual ~IOutputParserDelegate() = default;
    // outputs[i] points at output i's floats, shapes[i] are its dims (both in output order).
    // Appends to `result` and returns how many detections were appended.
    virtual size_t parse(const std::vector<const float*>& outputs, const std::vector<std::vector<int32_t>>& shapes,
                         std::vector<Detection>& result) = 0;
};

// A box prior, each value relative to the 320 x 240 input.
struct Prior {
    float cx = 0;
    float cy = 0;
    float w = 0;
    float h = 0;
};

// Ultra-light anchor detector on a 320 x 240 input: output 0 holds [..., n, 4] box regressions
// relative to 4,420 priors (centre variance 0.1, size variance 0.2), output 1 [..., n, 2]
// (background, face) probabilities. Keeps faces scoring at least 0.7 and merges overlapping ones
// (intersection over union above 0.3) by a softmax-weighted average.
class UltraLightFastFaceDetectorOutputParser final : public IOutputParserDelegate {
public:
    UltraLightFastFaceDetectorOutputParser();
    // Throws std::invalid_argument("Expected 2 tensors").
    size_t parse(const std::vector<const float*>& outputs, const std::vector<std::vector<int32_t>>& shapes,
                 std::vector<Detection>& result) override;
    const std::vector<Prior>& priors() const { return priors_; }

private:
    std::vector<Prior> priors_;
};

// Grid detector on a 192 x 192 input: output 0 holds one logit per anchor of a 48 x 48 grid,
// output 1 [..., n, >=4] boxes (centre offset from the anchor, size) in pixels. No suppression;
// the score field is -1.
class FullRangeFaceDetectorOutputParser final : public IOutputParserDelegate {
public:
    FullRangeFaceDetectorOutputParser();
    // Throws std::invalid_argument("Expected 2 tensors").
    size_t parse(const std::vector<const float*>& outputs, const std::vector<std::vector<int32_t>>& shapes,
                 std::vector<Detection>& result) override;

private:
    std::vector<std::pair<float, float>> anchors_;
};

// Kind 0: the grid parser; kind 1: the ultra-light parser; anything else: empty.
std::shared_ptr<IOutputParserDelegate> createOutputParser(int32_t kind);

class ObjectDetectorAdapter final : public IObjectDetector {
public:
    // Reads the input layout from the inferer's first input: channels-last when the last dim is 3
    // or 4, else channels-first. The factory guarantees a non-empty inferer and parser.
    ObjectDetectorAdapter(std::shared_ptr<IModelInferer> inferer, std::shared_ptr<IOutputParserDelegate> parser);

    image::USize inputSize() override;
    // Feeds (byte - 127) / 128 for R, G, B. Runtime failures propagate as std::runtime_error, parser
    // failures as what the parser throws; tensor locks are released first.
    std::vector<Detection> detect(const uint8_t* bgra, size_t stride) override;

private:
    std::shared_ptr<IModelInferer> inferer_;
    std::shared_ptr<IOutputParserDelegate> parser_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool channelsLast_ = false;
    int32_t channels_ = 0;
    std::vector<std::vector<int32_t>> outputShapes_;
};

}  // namespace zlk::ml::object_detection
