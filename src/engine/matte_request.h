// The segmentation matte of a frame: follows the person with a region of the frame, picks the
// landscape or the square (portrait-slot) network by that region's aspect ratio, shrinks the region
// into the network's input the same way for both engines, runs the network and smooths the raw
// matte. Both engines own one; it depends only on the CPU image, the resizer and the producer
// interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/guided_filter.h"
#include "image/image.h"
#include "image/resizer.h"
#include "ml/interfaces.h"

namespace zlk {

// A rectangle of whole pixels of a frame: columns x to x + width - 1, rows y to y + height - 1.
struct PixelRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const PixelRect&) const = default;
    image::USize size() const { return {width, height}; }
    // The whole of a frame of this size.
    static PixelRect whole(image::USize frame) { return {0, 0, frame.width, frame.height}; }
};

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

    // The part of a frame of this size the network sees next: the region around the person that the
    // last matte planned for frames of this size, or the whole frame (no person, more than one, the
    // person at the region's edge, another frame size, regions off, or nothing planned yet).
    //
    // The region is the last matte's bounding box (columns and rows with at least two person pixels)
    // grown by kRegionMargin of its size on every side, widened to the aspect of the network it goes
    // to (the square one when the grown box is narrower than the square limit) and fitted into the
    // frame. It stays where it is while the box keeps at least half the room a new region would
    // leave round it and it is no more than twice a new one's area; otherwise the next frame gets a
    // new one. So the region does not move with every small motion of the head, and a head moving
    // towards its edge gets a new region before it reaches it. A region of more than
    // kWholeFrameShare of the frame's area gives the network too little more detail to be worth
    // placing: the whole frame is taken instead. Measured on the camera shapes
    // (docs/matte_shapes.md): margins of 0.05 to 0.1 score best; from 0.2 on the region grows to the
    // frame's height at 16:9 and the person's outline loses detail again.
    static constexpr double kRegionMargin = 0.1;
    static constexpr double kWholeFrameShare = 0.8;
    // Where the frame leaves no room for the network's aspect round the person, the region may be up
    // to this much narrower or wider than the network's input; beyond it, the whole frame.
    static constexpr double kMaxSqueeze = 2.0;
    PixelRect modelRegion(image::USize frameSize) const;
    // Region tracking (on by default); off, modelRegion is always the whole frame.
    void setRegionTracking(bool on);
    bool regionTracking() const { return regionTracking_; }
    // The second run on a newly placed region in the frame that placed it (on by default; request()).
    void setSecondLook(bool on) { secondLook_ = on; }
    bool secondLook() const { return secondLook_; }

    // Input size of the producer chosen for modelRegion(frameSize), or for this region of a frame;
    // 0 x 0 without a producer.
    image::USize inputSize(image::USize frameSize) const;
    image::USize regionInputSize(const PixelRect& region) const;

    // The network's input for a region of a frame: the region of frame (bgra8, or rgba8, whose red
    // and blue are swapped into place) averaged over each input pixel's area into modelInput, which
    // becomes bgra8 of regionInputSize(region) (empty without a producer). The pixels are exactly those of
    // the area shrink of frame.subImage(region) to that size (image::Resizer, Interpolation::area);
    // PixelRect::whole(frame size) gives the whole frame. Both engines give the network this image,
    // so they get the same matte from the same frame. Throws std::invalid_argument("Invalid input
    // format") for other formats and std::invalid_argument("Invalid region") for a region that is
    // empty or not inside the frame (a frame without pixels takes only an empty whole-frame region).
    // A shrink of the whole frame keeps a reference to frame until the next request(), which may
    // shrink a region of it as well (below): frame must stay alive and unchanged until then.
    void shrinkForModel(const image::Image& frame, const PixelRect& region, image::Image& modelInput);

    // Runs the producer chosen for modelRegion(frameSize) on modelInput (bgra8, the producer's input
    // size, the shrink of that region) and writes the smoothed matte (gray8, 255 = person) into
    // matte. For the whole frame the matte has the producer's output size; for a smaller region it
    // has the frame's size, background outside the region and the region's matte scaled into it.
    // Either way it covers the whole frame. Then plans the next frame's region from it.
    //
    // A frame the network saw whole whose matte places a region round the person (the first frame
    // of a scene, the first after a fallback to the whole frame) is given to the network once more,
    // on that region, when its modelInput is the last shrinkForModel of the whole frame: the matte
    // is then the region's, as on the frames that follow, and the producers' recurrent state is what
    // a frame on that region leaves. Only those frames pay the second run (setSecondLook).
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
    // a new producer in the slot), or the region it sees is not the one the last matte covered, it
    // starts from the last matte as it lies on its own region, at its own size, instead of its own
    // stale, empty or shifted one, so that a switch or a region's move does not flash.
    void handOver(ml::IMatteProducer& producer, image::USize frameSize, const PixelRect& region);
    // One run of the network on modelInput, the shrink of modelRegion(frameSize): request() without
    // the second look.
    void runOnce(const image::Image& modelInput, image::USize frameSize, image::Image& matte);
    // Plans the next region from the smoothed matte of `region` (of a frame of frameSize).
    void planRegion(const image::Image& smoothed, image::USize frameSize, const PixelRect& region);

    std::shared_ptr<ml::IMatteProducer> landscape_;
    std::shared_ptr<ml::IMatteProducer> portrait_;
    // The producer whose output rawMatte_ holds (null once its slot was given another one), and
    // whether rawMatte_ holds a matte at all. The pointer is only compared, never called.
    const ml::IMatteProducer* lastProducer_ = nullptr;
    bool haveMatte_ = false;
    const image::Image* lastMatte_ = nullptr;
    image::Image rawMatte_;
    // The frame size and region rawMatte_ was made for.
    image::USize lastFrameSize_{};
    PixelRect lastRegion_{};
    image::Image handOverMatte_;
    image::Image regionMatte_;
    image::Resizer shrink_;
    // The frame of the last whole-frame shrink, the pixels and size it had and where its shrink went:
    // the second look's source, valid only until the next request().
    const image::Image* shrunkFrame_ = nullptr;
    const uint8_t* shrunkPixels_ = nullptr;
    image::USize shrunkSize_{};
    const uint8_t* shrunkInput_ = nullptr;
    bool secondLook_ = true;
    image::Image secondInput_;
    image::Resizer placement_;
    // The region planned for the next frame of plannedFor_'s size.
    bool regionTracking_ = true;
    image::USize plannedFor_{};
    PixelRect plannedRegion_{};
    std::vector<uint32_t> columnCounts_;
    std::vector<uint32_t> rowCounts_;
    MattePostProcessor postProcessor_;
    bool refinement_ = false;
    image::GuidedMatteFilter refiner_;
    image::USize squareLimit_ = kDefaultSquareLimit;
};

}  // namespace zlk
