// The face detector's front end, shared by both engines: places the frame picture letterboxed in
// the detector's input image and maps the detector's boxes back to frame-normalised rectangles.
//
// The frame is scaled to fit inside the detector input with its own aspect ratio and centred; the
// bands around it stay zero. The engine scales the frame into the view prepare() returns, then
// calls detect(). See engine/smart_zoom_controller.h for the whole per-frame sequence.
#pragma once

#include <memory>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"
#include "ml/interfaces.h"

namespace zlk {

class FaceDetectionInput {
public:
    // No detector: prepare() gives an empty view and detect() finds nothing.
    FaceDetectionInput() = default;
    // The content view points into this object's own input image.
    FaceDetectionInput(const FaceDetectionInput&) = delete;
    FaceDetectionInput& operator=(const FaceDetectionInput&) = delete;

    // Stores the detector. With one, the input image becomes a new zeroed bgra8 image of the
    // detector's input size and the content view is emptied; with null, both are emptied.
    void setDetector(std::shared_ptr<ml::IObjectDetector> detector);
    const std::shared_ptr<ml::IObjectDetector>& detector() const { return detector_; }

    // The view of the input image where a frame of `frameSize` goes: the frame's aspect ratio
    // fitted inside the input, centred (integer halves). When the view changes, the whole input is
    // zeroed first, so no earlier picture shows in the bands. The caller scales the frame into the
    // returned view; it stays valid until the next prepare() or setDetector().
    image::Image& prepare(image::USize frameSize);

    // Runs the detector on the whole input image and returns the faces as rectangles normalised
    // to the frame placed by the last prepare() (they may reach outside 0..1 if the detector boxes
    // reach into the bands). Scores are dropped. Nothing without a detector or a non-empty view.
    std::vector<image::Rect> detect();

    const image::Image& inputImage() const { return inputImage_; }
    const image::Image& contentView() const { return contentView_; }

private:
    std::shared_ptr<ml::IObjectDetector> detector_;
    image::Image inputImage_;
    image::Image contentView_;
};

}  // namespace zlk
