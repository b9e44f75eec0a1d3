/*
 * Holds a frame's lock for a scope, or shows the frame as a CPU image. The bgra and rgba paths
 * keep the lock until destruction because the image only points into plane 0, while the nv12 path
 * needs a lock just for the conversion. locked_ records which path ran, and the destructor and
 * takeImage both branch on it.
 */
#include "media/locked_frame.h"

#include <stdexcept>
#include <utility>

#include "image/image_ops.h"

namespace zlk::media {

LockedFrame::LockedFrame(Frame& frame, LockAccess access) : frame_(&frame), access_(access) { frame.lock(access); }

LockedFrame::~LockedFrame() { frame_->unlock(access_); }

LockedImage::LockedImage(Frame& frame, LockAccess access) : frame_(&frame), access_(access) {
    const image::USize size = frame.size();
    switch (frame.mediaFormat()) {
        case MediaFormat::nv12: {
            // This lock ends with the case, after the conversion has filled image_, so locked_
            // stays false and the destructor unlocks nothing.
            LockedFrame planes(frame, LockAccess::read);
            image::nv12ToBgra(planes.planeData(0), planes.planeStride(0), planes.planeData(1), planes.planeStride(1),
                              size.width, size.height, yuvRange(frame.format().range), image_);
            return;
        }
        case MediaFormat::bgra:
        case MediaFormat::rgba: {
            const auto format =
                frame.mediaFormat() == MediaFormat::bgra ? image::ImageFormat::bgra8 : image::ImageFormat::rgba8;
            frame.lock(access);
            locked_ = true;
            image_ = image::Image::view(frame.planeData(0), frame.planeStride(0), size, format);
            return;
        }
        default: throw std::invalid_argument("Unsupported frame format");
    }
}

LockedImage::~LockedImage() {
    if (locked_) frame_->unlock(access_);
}

image::Image LockedImage::takeImage() {
    if (locked_) return image::Image(image_);
    return std::move(image_);
}

}  // namespace zlk::media
