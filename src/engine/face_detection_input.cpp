/*
 * Letterboxes frames into the detector's input and converts its boxes back to fractions of the
 * frame. prepare() must come before detect(), with the caller filling the returned view in
 * between; both derive the same offset from the image sizes.
 */
#include "engine/face_detection_input.h"

#include <utility>

#include "image/image_ops.h"

namespace zlk {
namespace {

// Top-left corner of a centred view, in whole pixels (halves rounded down).
image::Vec2 centredOffset(image::USize outer, image::USize inner) {
    // The sizes are unsigned, so inner must not exceed outer. For example, 320 outside and 180
    // inside give 70.
    return {static_cast<double>((outer.width - inner.width) / 2),
            static_cast<double>((outer.height - inner.height) / 2)};
}

}  // namespace

void FaceDetectionInput::setDetector(std::shared_ptr<ml::IObjectDetector> detector) {
    // The view points into the input image: drop it before the image goes.
    contentView_ = image::Image();
    inputImage_ = image::Image();
    detector_ = std::move(detector);
    if (detector_) inputImage_ = image::Image(detector_->inputSize(), image::ImageFormat::bgra8);
}

image::Image& FaceDetectionInput::prepare(image::USize frameSize) {
    const image::USize fitted = image::fitSize(frameSize, inputImage_.size());
    // An equal size means an equal position, since the input image changes only in setDetector,
    // which also empties the view.
    if (fitted == contentView_.size()) return contentView_;
    const image::Vec2 offset = centredOffset(inputImage_.size(), fitted);
    inputImage_.clear();
    contentView_ = inputImage_.subImage(
        {offset.x, offset.y, static_cast<double>(fitted.width), static_cast<double>(fitted.height)});
    return contentView_;
}

std::vector<image::Rect> FaceDetectionInput::detect() {
    std::vector<image::Rect> faces;
    if (!detector_ || contentView_.empty()) return faces;
    // The detector sees the bands too, so its boxes are in input image pixels.
    const std::vector<ml::Detection> boxes =
        detector_->detect(inputImage_.data(), static_cast<size_t>(inputImage_.stride()));
    const image::Vec2 offset = centredOffset(inputImage_.size(), contentView_.size());
    const double width = contentView_.width();
    const double height = contentView_.height();
    faces.reserve(boxes.size());
    // For a 320 x 180 view in a 320 x 320 input the offset is (0, 70), so a box at (80, 115) sized
    // 64 x 45 becomes (0.25, 0.25) sized 0.2 x 0.25.
    for (const ml::Detection& box : boxes)
        faces.push_back(
            {(box.x - offset.x) / width, (box.y - offset.y) / height, box.width / width, box.height / height});
    return faces;
}

}  // namespace zlk
