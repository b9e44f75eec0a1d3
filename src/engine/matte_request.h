// The segmentation matte of a frame: picks the landscape or the square (portrait-slot) network by the
// frame's aspect ratio, shrinks the frame into the network's input the same way for both engines,
// runs the network and smooths the raw matte. Both engines own one; it depends only on the CPU
// image, the resizer and the producer interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/guided_filter.h"
#include "image/image.h"
#include "image/resizer.h"
#include "ml/interfaces.h"

namespace zlk {

// Smooths a raw matte: a normalised 3 x 3 box filter (reflect-101 border), kPasses times. One pass
// takes the network's blocky steps off the outline; more only widen the soft band. Measured on the
// camera shapes (docs/matte_shapes.md), one pass instead of four lowers the halo round the person at
// every preset and shape (preset 1 at 16:9: 0.039 to 0.036) and leaves the boundary F-score within
// +-0.005 and the background flicker as low or lower; the matte edge curve, applied later, is what
// keeps the flicker down. Each pass equals OpenCV's cv::blur(3 x 3, BORDER_REFLECT_101) on 8-bit
// data: every output is the nine-sample sum divided by 9 and rounded (a sum never ends in .5
// ninths). Keeps only its work memory, which grows with the largest matte seen, so that smoothing
// every frame allocates nothing.
class MattePostProcessor {
public:
    static constexpr int kPasses = 1;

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

    // Frames narrower than the square limit (width : height, 17:10 unless set) go to the portrait
    // slot's square network, the others to the landscape network. Measured on the camera shapes of
    // tools/models/segmentation_shapes.py (docs/matte_shapes.md): up to 16:10 the square network's
    // matte is as good or better inside and much better at the outline; at 16:9 the landscape
    // network's is better (the square one squeezes the person), so the limit lies between the two.
    // A limit of 1:1 sends only portrait frames to the square network. Sizes with a zero side are
    // ignored.
    static constexpr image::USize kDefaultSquareLimit{17, 10};
    void setSquareLimit(image::USize limit);
    image::USize squareLimit() const { return squareLimit_; }
    // True when a frame of this size is given to the square network (its producer set or not).
    bool prefersSquareNetwork(image::USize frameSize) const;

    // Input size of the producer chosen for a frame of this size; 0 x 0 without a producer.
    image::USize inputSize(image::USize frameSize) const;

    // The network's input for a frame: frame (bgra8, or rgba8, whose red and blue are swapped into
    // place) averaged over each input pixel's area into modelInput, which becomes bgra8 of
    // inputSize(frame size) (empty without a producer). Both engines give the network this image, so
    // they get the same matte from the same frame.
    void shrinkForModel(const image::Image& frame, image::Image& modelInput);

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

    // The matte the last successful request() wrote: `refined` when it was refined, else `matte`
    // (the caller's image, so valid while that lives and holds it); null before any, after a
    // failed request and after forgetLastMatte().
    const image::Image* lastMatte() const { return lastMatte_; }
    void forgetLastMatte() { lastMatte_ = nullptr; }

private:
    // Frames narrower than the square threshold prefer the portrait slot, the others the landscape
    // slot; either slot stands in for the other when that one is empty.
    ml::IMatteProducer* producerFor(image::USize frameSize) const;

    // When the producer for this frame is not the one that made the last matte (another shape, or
    // a new producer in the slot), it starts from that matte scaled to its own size instead of its
    // own stale or empty one, so that the switch does not flash.
    void handOver(ml::IMatteProducer& producer);

    std::shared_ptr<ml::IMatteProducer> landscape_;
    std::shared_ptr<ml::IMatteProducer> portrait_;
    // The producer whose output rawMatte_ holds (null once its slot was given another one), and
    // whether rawMatte_ holds a matte at all. The pointer is only compared, never called.
    const ml::IMatteProducer* lastProducer_ = nullptr;
    bool haveMatte_ = false;
    const image::Image* lastMatte_ = nullptr;
    image::Image rawMatte_;
    image::Image handOverMatte_;
    image::Resizer shrink_;
    image::Resizer handOverResizer_;
    MattePostProcessor postProcessor_;
    bool refinement_ = false;
    image::GuidedMatteFilter refiner_;
    image::USize squareLimit_ = kDefaultSquareLimit;
};

}  // namespace zlk
