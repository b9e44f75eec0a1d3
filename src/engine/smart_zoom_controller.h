// Smart zoom: turns face-detection rounds into a smoothly moving crop window that keeps the main
// face framed.
//
// Positions and sizes are normalised to the frame (x and width as fractions of its width, y and
// height of its height); rectangles have their top-left corner at (x, y). Only cropRect() speaks
// pixels.
//
// How an engine drives it, on every frame it processes while smart zoom is on (the timer starts
// forced and enableSmartZoom forces it again, so the first zoomed frame always detects):
//
//     if (detectionTimer.elapsed()) {
//         image::Image& view = faceInput.prepare(current.size());        // FaceDetectionInput
//         image::resizeImage(current, view, image::Interpolation::linear);
//         const std::vector<image::Rect> faces = faceInput.detect();
//         detectionTimer.restart(SmartZoomController::kFaceDetectionIntervalMs);
//         controller->addDetections(faces);
//     }
//     controller->update();
//     const image::Rect crop = controller->cropRect(current.size());
//     // crop.integerBounds() is the region to cut out and scale back up to the frame size.
//
// The controller is shared by the pipeline (which sets the level) and its engine; both use it from
// the pipeline's calling thread, so it takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "image/geometry.h"

namespace zlk {

class SmartZoomController {
public:
    // Engines run a detection round at most this often; the smoothing below is tuned for it.
    static constexpr int64_t kFaceDetectionIntervalMs = 110;
    // Face rectangles remembered from the latest detection rounds.
    static constexpr size_t kHistoryLength = 5;

    // Level 1, no history: the crop is the whole frame.
    SmartZoomController() = default;

    // 0 frames the face loosely (its larger side fills 10 % of the crop), 1 tightly (90 %).
    // Clamped to [0, 1]; a non-finite level is ignored.
    void setLevel(double level);
    double level() const { return level_; }

    // One detection round: the face rectangles found, normalised to the frame. The largest face
    // (the first of equal ones) joins the history. An empty round keeps the history for five rounds
    // in a row; the sixth clears it, so the crop drifts back to the whole frame.
    void addDetections(std::span<const image::Rect> faces);

    // One smoothing step towards the target the history calls for; once per processed frame.
    void update();

    // The crop window in pixels for a frame of `frameSize`: the frame's aspect ratio, inside the
    // frame, centred on the smoothed centre as far as the frame edges allow. (0, 0) in size for a
    // frame without pixels.
    image::Rect cropRect(image::USize frameSize) const;

    // The state, for diagnostics and tests.
    image::Vec2 targetCenter() const { return targetCenter_; }
    image::Vec2 targetSize() const { return targetSize_; }
    image::Vec2 smoothedCenter() const { return smoothedCenter_; }
    image::Vec2 smoothedSize() const { return smoothedSize_; }
    // Oldest first.
    const std::deque<image::Rect>& history() const { return history_; }
    // Consecutive empty detection rounds.
    int32_t missCount() const { return missCount_; }

private:
    image::Vec2 averageCenter() const;
    image::Vec2 wantedSize() const;

    image::Vec2 targetCenter_{0.5, 0.5};
    image::Vec2 targetSize_{1, 1};
    image::Vec2 smoothedCenter_{0.5, 0.5};
    image::Vec2 smoothedSize_{1, 1};
    double level_ = 1.0;
    std::deque<image::Rect> history_;
    int32_t missCount_ = 0;
};

}  // namespace zlk
