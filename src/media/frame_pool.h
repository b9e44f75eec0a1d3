// Output frames whose pixel memory is kept for the next frame of the same format and size.
//
// A frame's pixels, freshly allocated, are pages the kernel has yet to hand over: glibc returns a
// freed block of megabytes to the system, so an application that keeps the last result while the
// next frame is made gets new memory every other frame, and the first write to each page faults
// (about 8 ms for the 3.7 MB of a 720p frame, more than the frame's own work). Blocks released
// here go back to the pool instead.
#pragma once

#include <cstdint>
#include <memory>

#include "media/frame.h"

namespace zlk::media {

class FramePool {
public:
    // Keeps up to `keep` released blocks of the current format and size.
    explicit FramePool(uint32_t keep = 2);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A frame laid out as Frame::allocate lays it out, over a kept block when there is one (its
    // pixels are whatever they were, as allocate's are uninitialised). A request of another format
    // or size drops the kept blocks. Frames may outlive the pool; their blocks are then freed.
    // Throws as Frame::allocate does.
    std::shared_ptr<Frame> get(FrameFormat format, image::USize size);

    // Blocks kept now; for tests.
    uint32_t keptBlocks() const;

    // Where released blocks go; shared with the frames.
    struct Shelf;

private:
    std::shared_ptr<Shelf> shelf_;
};

}  // namespace zlk::media
