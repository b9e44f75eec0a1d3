// Public frame handles: thin wrappers that share ownership of an internal frame.
#pragma once

#include <cstdint>
#include <memory>

#include "media/frame.h"
#include "media/locked_frame.h"
#include "zlk/frame.h"

namespace zlk {

class AppleCompatFrameImpl;

// The public frame. `ownsData` is set when the internal frame owns its pixels (a copy, a decoded
// image, a pipeline output, a pixel buffer) and clear when it references caller memory.
class APIFrameAdapter final : public IFrame {
public:
    APIFrameAdapter(std::shared_ptr<media::Frame> frame, bool ownsData);

    void release() override;
    MediaFormat format() override;
    uint32_t width() override;
    uint32_t height() override;
    ILockedFrameData* lock(LockAccess access) override;
    void* extension(int32_t id) override;

    const std::shared_ptr<media::Frame>& frame() const { return frame_; }
    bool ownsData() const { return ownsData_; }

private:
    ~APIFrameAdapter() override;

    std::shared_ptr<media::Frame> frame_;
    bool ownsData_;
    // Made on the first extension(1) and kept; goes (with its pixel buffer) before the frame share.
    std::unique_ptr<AppleCompatFrameImpl> pixelBufferExtension_;
};

// A public lock: keeps the frame alive and locked until released; releasing a lock that included
// write access bumps the frame's version so that cached copies notice the change.
class LockedFrameData final : public ILockedFrameData {
public:
    LockedFrameData(std::shared_ptr<media::Frame> frame, LockAccess access);

    void release() override;
    int32_t bytesPerLineOfPlanar(int32_t plane) override;
    uint8_t* dataPointerOfPlanar(int32_t plane) override;

private:
    ~LockedFrameData() override = default;
    bool validPlane(int32_t plane) const;

    std::shared_ptr<media::Frame> frame_;
    media::LockedFrame lock_;
    bool write_;
};

// The internal side of a public frame.
struct InternalFrame {
    std::shared_ptr<media::Frame> frame;
    bool ownsData = false;
};

// The internal frame behind a public frame. Throws std::invalid_argument for null or for a frame
// this library did not make (any other IFrame implementation), which can't be processed.
InternalFrame internalFrame(IFrame* frame);

// Rotation of a public frame's internal frame, in degrees (the public interface has no operation
// for it). Both throw std::invalid_argument as internalFrame() does.
int32_t frameRotation(IFrame* frame);
void setFrameRotation(IFrame* frame, int32_t degrees);

}  // namespace zlk
