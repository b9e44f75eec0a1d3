/*
 * Finds faces by running a network through an inferer and decoding its raw output tensors into
 * boxes in input pixels. The adapter works out the tensor layout once, then for each picture
 * writes normalised colours, runs the model, locks the outputs and hands pointers and shapes to
 * its parser. Both parsers build a table of reference positions when constructed and decode output
 * row k against entry k, so the order of the loops that fill those tables is part of the model's
 * contract. Parsers append to the caller's list and leave earlier entries alone.
 */
#include "ml/object_detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zlk::ml::object_detection {
namespace {

constexpr float kInputWidth = 320.0f;
constexpr float kInputHeight = 240.0f;
constexpr float kScoreThreshold = 0.7f;
constexpr float kOverlapThreshold = 0.3f;
// The variances scale the raw regressions: a centre offset of 1 moves the box by a tenth of the
// prior's size, and a size value of 5 multiplies it by e.
constexpr float kCenterVariance = 0.1f;
constexpr float kSizeVariance = 0.2f;

struct Level {
    int stride;
    std::vector<int> minSizes;
};

// Intersection over union with the +1 pixel convention of the detector's reference code.
float overlap(const Detection& a, const Detection& b) {
    // The +1 counts both edge pixels. Two 10x10 boxes at x 0 and x 5 in the same rows share 6 * 11
    // = 66 of 121 + 121 - 66 = 176, which is 0.375 and enough to merge; at x 6 the ratio is about
    // 0.294 and they stay apart.
    const float height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) + 1;
    if (height <= 0) return 0;
    const float width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) + 1;
    if (width <= 0) return 0;
    const float intersection = width * height;
    const float unionArea = (a.width + 1) * (a.height + 1) + (b.width + 1) * (b.height + 1) - intersection;
    return intersection / unionArea;
}

}  // namespace

UltraLightFastFaceDetectorOutputParser::UltraLightFastFaceDetectorOutputParser() {
    const std::array<Level, 4> levels = {{{8, {10, 16, 24}}, {16, {32, 48}}, {32, {64, 96}}, {64, {128, 192, 256}}}};
    // 40x30 cells with 3 sizes, 20x15 with 2, 10x8 with 2 and 5x4 with 3 give 3600 + 600 + 160 +
    // 60 = 4420 priors.
    priors_.reserve(4420);
    for (const Level& level : levels) {
        const float scaleW = kInputWidth / static_cast<float>(level.stride);
        const float scaleH = kInputHeight / static_cast<float>(level.stride);
        const int mapW = static_cast<int>(std::ceil(scaleW));
        // Rounding up matters for strides 32 and 64, where 240 does not divide evenly: 7.5 becomes
        // 8 rows and 3.75 becomes 4. The centres below still divide by the unrounded scale.
        const int mapH = static_cast<int>(std::ceil(scaleH));
        for (int r = 0; r < mapH; ++r) {
            for (int c = 0; c < mapW; ++c) {
                const float cx = (static_cast<float>(c) + 0.5f) / scaleW;
                const float cy = (static_cast<float>(r) + 0.5f) / scaleH;
                for (const int m : level.minSizes) {
                    const float w = static_cast<float>(m) / kInputWidth;
                    const float h = static_cast<float>(m) / kInputHeight;
                    // With these levels the clamp changes just one value, the height of the 256
                    // box: 256 / 240 is above 1 and becomes 1.
                    priors_.push_back({std::clamp(cx, 0.0f, 1.0f), std::clamp(cy, 0.0f, 1.0f),
                                       std::clamp(w, 0.0f, 1.0f), std::clamp(h, 0.0f, 1.0f)});
                }
            }
        }
    }
}

size_t UltraLightFastFaceDetectorOutputParser::parse(const std::vector<const float*>& outputs,
                                                     const std::vector<std::vector<int32_t>>& shapes,
                                                     std::vector<Detection>& result) {
    if (shapes.size() != 2 || outputs.size() != 2) throw std::invalid_argument("Expected 2 tensors");
    const std::vector<int32_t>& boxShape = shapes[0];
    if (boxShape.size() < 2) throw std::invalid_argument("Invalid box shape");
    // Negative dimensions count as zero, so they cannot wrap into huge sizes when made unsigned.
    const size_t count = static_cast<size_t>(std::max(boxShape[boxShape.size() - 2], 0));
    const size_t boxStride = static_cast<size_t>(std::max(boxShape.back(), 0));
    if (boxStride < 4) throw std::invalid_argument("Invalid box shape");
    size_t scoreCount = 1;
    for (const int32_t dim : shapes[1]) scoreCount *= static_cast<size_t>(std::max(dim, 0));
    // Two scores are needed for every row the loop will visit. The empty test is separate because
    // the product over no dimensions would stay 1.
    if (shapes[1].empty() || scoreCount < 2 * std::min(count, priors_.size())) {
        throw std::invalid_argument("Invalid score shape");
    }
    const float* boxes = outputs[0];
    const float* scores = outputs[1];

    std::vector<Detection> candidates;
    candidates.reserve(16);
    for (size_t k = 0; k < count && k < priors_.size(); ++k) {
        const float score = scores[2 * k + 1];
        // Written as a negated comparison so that a NaN score is dropped too.
        if (!(score >= kScoreThreshold)) continue;
        const Prior& prior = priors_[k];
        const float* b = boxes + k * boxStride;
        // Decodes relative to the prior, then scales to pixels. For prior 0 (centre 0.0125,
        // 0.0167, size 10 pixels) four zero regressions give x -1, y -1, width 10, height 10.
        // Boxes may thus reach past the picture; they are not clipped.
        const float cx = b[0] * kCenterVariance * prior.w + prior.cx;
        const float cy = b[1] * kCenterVariance * prior.h + prior.cy;
        const float w = std::exp(b[2] * kSizeVariance) * prior.w;
        const float h = std::exp(b[3] * kSizeVariance) * prior.h;
        candidates.push_back(
            {(cx - w / 2) * kInputWidth, (cy - h / 2) * kInputHeight, w * kInputWidth, h * kInputHeight, score});
    }
    // Best score first, so that the loop below starts each cluster from its strongest remaining
    // candidate. The cluster's pointers into this vector stay valid because it is not changed
    // after the sort.
    std::sort(candidates.begin(), candidates.end(),
              [](const Detection& a, const Detection& b) { return a.score > b.score; });

    // Blending suppression: each cluster of overlapping candidates becomes its softmax-weighted mean.
    const size_t before = result.size();
    std::vector<bool> taken(candidates.size(), false);
    std::vector<const Detection*> cluster;
    for (size_t a = 0; a < candidates.size(); ++a) {
        if (taken[a]) continue;
        taken[a] = true;
        cluster.assign(1, &candidates[a]);
        for (size_t k = a + 1; k < candidates.size(); ++k) {
            // Candidates are compared with the cluster's first box, not with its other members, so
            // overlaps do not chain.
            if (!taken[k] && overlap(candidates[a], candidates[k]) > kOverlapThreshold) {
                taken[k] = true;
                cluster.push_back(&candidates[k]);
            }
        }
        float total = 0;
        for (const Detection* d : cluster) total += std::exp(d->score);
        float x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
        for (const Detection* d : cluster) {
            // Scores are close together, so the weights are too: 0.9 and 0.7 get about 0.55 and
            // 0.45. The merged score is then about 0.81, below the best member's.
            const float weight = std::exp(d->score) / total;
            x1 += weight * d->x;
            y1 += weight * d->y;
            x2 += weight * (d->x + d->width);
            y2 += weight * (d->y + d->height);
            score += weight * d->score;
        }
        result.push_back({x1, y1, x2 - x1, y2 - y1, score});
    }
    return result.size() - before;
}

FullRangeFaceDetectorOutputParser::FullRangeFaceDetectorOutputParser() {
    constexpr int kGrid = 48;
    constexpr float kSize = 192.0f;
    anchors_.reserve(kGrid * kGrid);
    for (int i = 0; i < kGrid; ++i) {
        for (int j = 0; j < kGrid; ++j) {
            // Cells are 192 / 48 = 4 pixels wide, so centres run 2, 6, 10 up to 190. x varies
            // fastest: anchor 1000 is row 20, column 40, at (162, 82).
            anchors_.emplace_back((static_cast<float>(j) + 0.5f) / kGrid * kSize,
                                  (static_cast<float>(i) + 0.5f) / kGrid * kSize);
        }
    }
}

size_t FullRangeFaceDetectorOutputParser::parse(const std::vector<const float*>& outputs,
                                                const std::vector<std::vector<int32_t>>& shapes,
                                                std::vector<Detection>& result) {
    if (shapes.size() != 2 || outputs.size() != 2) throw std::invalid_argument("Expected 2 tensors");
    const std::vector<int32_t>& boxShape = shapes[1];
    if (boxShape.size() < 2) throw std::invalid_argument("Invalid box shape");
    const size_t count = static_cast<size_t>(std::max(boxShape[boxShape.size() - 2], 0));
    const size_t boxStride = static_cast<size_t>(std::max(boxShape.back(), 0));
    if (boxStride < 4) throw std::invalid_argument("Invalid box shape");
    // About the logit of 0.6.
    constexpr float kLogitThreshold = 0.40546f;
    const size_t before = result.size();
    for (size_t i = 0; i < count && i < anchors_.size(); ++i) {
        // Comparing the logit itself needs no sigmoid, since the sigmoid keeps the order of
        // values. NaN fails the comparison and is skipped.
        if (!(outputs[0][i] >= kLogitThreshold)) continue;
        const float* b = outputs[1] + i * boxStride;
        const auto [ax, ay] = anchors_[i];
        // Offsets are already pixels, and the centre becomes a top-left corner: anchor 1000 with
        // {2, -4, 20, 30} gives x 154, y 63, width 20, height 30.
        result.push_back({b[0] + ax - b[2] / 2, b[1] + ay - b[3] / 2, b[2], b[3], -1.0f});
    }
    return result.size() - before;
}

std::shared_ptr<IOutputParserDelegate> createOutputParser(int32_t kind) {
    switch (kind) {
        case 0: return std::make_shared<FullRangeFaceDetectorOutputParser>();
        case 1: return std::make_shared<UltraLightFastFaceDetectorOutputParser>();
        default: return nullptr;
    }
}

ObjectDetectorAdapter::ObjectDetectorAdapter(std::shared_ptr<IModelInferer> inferer,
                                             std::shared_ptr<IOutputParserDelegate> parser)
    : inferer_(std::move(inferer)), parser_(std::move(parser)) {
    const std::vector<TensorShape> inputs = inferer_->inputShapes();
    if (inputs.empty() || inputs[0].dims.size() < 3) return;  // inputSize() is then 0 x 0
    const std::vector<int32_t>& dims = inputs[0].dims;
    const size_t n = dims.size();
    // [1, 3, 240, 320] ends in 320 and is read as channels-first, 320 wide and 240 high; [1, 240,
    // 320, 3] gives the same size as channels-last.
    channelsLast_ = dims[n - 1] == 3 || dims[n - 1] == 4;
    if (channelsLast_) {
        width_ = dims[n - 2];
        height_ = dims[n - 3];
        channels_ = dims[n - 1];
    } else {
        width_ = dims[n - 1];
        height_ = dims[n - 2];
        channels_ = dims[n - 3];
    }
}

image::USize ObjectDetectorAdapter::inputSize() {
    return {static_cast<uint32_t>(std::max(width_, 0)), static_cast<uint32_t>(std::max(height_, 0))};
}

std::vector<Detection> ObjectDetectorAdapter::detect(const uint8_t* bgra, size_t stride) {
    // Also catches an adapter whose constructor returned early, since channels_ is then still 0,
    // before any tensor is touched.
    if (channels_ < 3) throw std::runtime_error("Unsupported input layout");
    {
        const TensorDataLock input(*inferer_, 0, 0);
        float* tensor = input.data();
        const size_t w = static_cast<size_t>(width_);
        const size_t plane = w * static_cast<size_t>(height_);
        for (size_t y = 0; y < static_cast<size_t>(height_); ++y) {
            const uint8_t* row = bgra + y * stride;
            for (size_t x = 0; x < w; ++x) {
                const uint8_t* p = row + 4 * x;
                // R, G, B mapped to about -1..1.
                const std::array<float, 3> values = {(static_cast<float>(p[2]) - 127.0f) / 128.0f,
                                                     (static_cast<float>(p[1]) - 127.0f) / 128.0f,
                                                     (static_cast<float>(p[0]) - 127.0f) / 128.0f};
                // Writes three channels in either layout; channels_ serves as the pixel step when
                // channels come last.
                for (size_t k = 0; k < 3; ++k) {
                    if (channelsLast_) {
                        tensor[(y * w + x) * static_cast<size_t>(channels_) + k] = values[k];
                    } else {
                        tensor[k * plane + y * w + x] = values[k];
                    }
                }
            }
        }
    }
    inferer_->run();
    // Shapes are read after the first run and kept for later calls, so the model's output shapes
    // must not change between runs.
    if (outputShapes_.empty()) {
        for (const TensorShape& shape : inferer_->outputShapes()) outputShapes_.push_back(shape.dims);
    }
    // The locks must outlive parse(), which reads through the pointers taken from them. Sizing the
    // vector first lets each lock be built in place and never moved, and leaving the function, by
    // return or exception, releases them.
    std::vector<std::optional<TensorDataLock>> locks(outputShapes_.size());
    std::vector<const float*> outputs;
    for (size_t i = 0; i < outputShapes_.size(); ++i) {
        locks[i].emplace(*inferer_, 1, static_cast<int>(i));
        outputs.push_back(locks[i]->data());
    }
    std::vector<Detection> detections;
    parser_->parse(outputs, outputShapes_, detections);
    return detections;
}

}  // namespace zlk::ml::object_detection
