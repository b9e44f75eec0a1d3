// Scoped locks of a frame, and a frame presented as a CPU image.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "media/frame.h"

namespace zlk::media {

// Locks on construction, unlocks with the same access on destruction.
class LockedFrame {
public:
    explicit LockedFrame(Frame& frame, LockAccess access = LockAccess::read);
    ~LockedFrame();
    LockedFrame(const LockedFrame&) = delete;
    LockedFrame& operator=(const LockedFrame&) = delete;

    uint8_t* planeData(int32_t plane) const { return frame_->planeData(plane); }
    int32_t planeStride(int32_t plane) const { return frame_->planeStride(plane); }

private:
    Frame* frame_;
    LockAccess access_;
};

// A frame as a CPU image. bgra and rgba frames stay locked and are shown as a view of plane 0;
// nv12 frames are converted to a new bgra8 image at once and not kept locked.
// Throws std::invalid_argument for a frame of an unknown format.
class LockedImage {
public:
    LockedImage(Frame& frame, LockAccess access);
    ~LockedImage();
    LockedImage(const LockedImage&) = delete;
    LockedImage& operator=(const LockedImage&) = delete;

    const image::Image& image() const { return image_; }
    image::Image& image() { return image_; }
    // True when the image owns converted pixels (no lock held).
    bool isConverted() const { return !locked_; }
    // An image that stays valid after this object is gone: a copy of the view, or the converted
    // image itself (moved out).
    image::Image takeImage();

private:
    Frame* frame_;
    LockAccess access_;
    bool locked_ = false;
    image::Image image_;
};

}  // namespace zlk::media
