// The segmentation matte of a frame: picks the landscape or portrait producer by the frame's
// orientation, runs it on the model input the engine prepared and smooths the raw matte.
// Both engines own one; it depends only on the CPU image and the producer interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/guided_filter.h"
#include "image/image.h"
#include "ml/interfaces.h"

namespace zlk {

// Smooths a raw matte: a normalised 3 x 3 box filter (reflect-101 border) applied four times, which
// softens the network's blocky edges over a 9 x 9 neighbourhood. Each pass equals OpenCV's
// cv::blur(3 x 3, BORDER_REFLECT_101) on 8-bit data: every output is the nine-sample sum divided by 9
// and rounded (a sum never ends in .5 ninths). Keeps only its work memory, which grows with the
// largest matte seen, so that smoothing every frame allocates nothing.
class MattePostProcessor {
public:
    // matte becomes an image of raw's size and format (kept when it already is one). gray8 mattes take
    // the allocation-free path; other formats go through cv::blur.
    void apply(const image::Image& raw, image::Image& matte);

private:
    // One pass from src into dst (gray8, same size; dst may be src).
    void boxPass(const image::Image& src, image::Image& dst);

    std::vector<uint16_t> rowSums_;  // three-sample horizontal sums of a pass's input
};

class MatteRequest {
public:
    // index 1 is the portrait slot, any other index the landscape slot; an empty pointer clears it.
    void setProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index);
    const std::shared_ptr<ml::IMatteProducer>& landscapeProducer() const { return landscape_; }
    const std::shared_ptr<ml::IMatteProducer>& portraitProducer() const { return portrait_; }

    // Input size of the producer chosen for a frame of this size; 0 x 0 without a producer.
    image::USize inputSize(image::USize frameSize) const;

    // Runs the producer chosen for frameSize on modelInput (bgra8, the producer's input size) and
    // writes the smoothed matte (gray8, the producer's output size, 255 = person) into matte.
    // Throws std::logic_error("No producer"), std::invalid_argument("Invalid input size") or
    // std::invalid_argument("Invalid input format"), leaving matte untouched; errors of the
    // producer propagate as they are.
    void request(const image::Image& modelInput, image::USize frameSize, image::Image& matte);

    // Edge refinement (off by default): the smoothed matte is pulled onto the frame's own edges by a
    // guided filter with the frame's grey as the guide (image::GuidedMatteFilter), at the size of a
    // downscaled frame the engine supplies. The radius and regularisation follow that size.
    void setRefinement(bool on) { refinement_ = on; }
    bool refinement() const { return refinement_; }

    // Size of the frame picture the refinement wants as its guide: the frame scaled so that its longer
    // side is at most kGuideLongSide (never enlarged, never below 1 x 1); 0 x 0 when refinement is off
    // or there is no producer for the frame.
    static constexpr uint32_t kGuideLongSide = 640;
    image::USize guideSize(image::USize frameSize) const;

    // request() above; then, with refinement on and a non-empty guide (bgra8, usually guideSize),
    // refined becomes the refined matte (gray8, the guide's size) and the result is true. Otherwise
    // refined is left as it was and the result is false.
    bool request(const image::Image& modelInput, image::USize frameSize, image::Image& matte, const image::Image& guide,
                 image::Image& refined);

private:
    // Portrait frames prefer the portrait producer; everything else prefers the landscape one;
    // either slot stands in for the other when that one is empty.
    ml::IMatteProducer* producerFor(image::USize frameSize) const;

    std::shared_ptr<ml::IMatteProducer> landscape_;
    std::shared_ptr<ml::IMatteProducer> portrait_;
    image::Image rawMatte_;
    MattePostProcessor postProcessor_;
    bool refinement_ = false;
    image::GuidedMatteFilter refiner_;
};

}  // namespace zlk
