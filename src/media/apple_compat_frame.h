// The pixel-buffer extensions of public frames (IFrame::extension(1)) and of the frame factory
// (IFrameFactory::extension(2)). Each is made by its owner on the first request and lives as long
// as the owner; callers never release them.
#pragma once

#include <memory>

#include "media/frame.h"
#include "sys/corevideo/pixel_buffer.h"
#include "zlk/frame.h"

namespace zlk {

// A public frame shown as a pixel buffer. The buffer is made on the first call and kept: the
// frame's own buffer when it is stored in one; otherwise a buffer over the frame's planes, or over a
// copy of them when the frame references caller memory (`ownsData` clear), so that the buffer does
// not change when the caller reuses its memory. Nothing is kept when that fails.
class AppleCompatFrameImpl final : public IAppleCompatFrame {
public:
    AppleCompatFrameImpl(std::shared_ptr<media::Frame> frame, bool ownsData);
    ~AppleCompatFrameImpl() override = default;
    AppleCompatFrameImpl(const AppleCompatFrameImpl&) = delete;
    AppleCompatFrameImpl& operator=(const AppleCompatFrameImpl&) = delete;

    // Null on failure; the buffer belongs to this object.
    CVPixelBufferRef toCVPixelBuffer() override;

private:
    std::shared_ptr<media::Frame> frame_;
    bool ownsData_;
    sys::corevideo::PixelBufferHolder pixelBuffer_;
};

// Makes public frames over pixel buffers.
class AppleCompatFrameFactoryImpl final : public IAppleCompatFrameFactory {
public:
    AppleCompatFrameFactoryImpl() = default;
    ~AppleCompatFrameFactoryImpl() override = default;

    // A frame of storage pixelBuffer that holds its own reference to the buffer; null for a null
    // buffer or one of a type frames do not have.
    IFrame* newFrameWithCVPixelBuffer(CVPixelBufferRef buffer, bool metalCompatible) override;
};

}  // namespace zlk
