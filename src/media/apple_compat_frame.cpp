/*
 * Converts between public frames and pixel buffers in both directions: an export is built lazily
 * and cached per frame, while an import wraps the given buffer in a new adapter.
 */
#include "media/apple_compat_frame.h"

#include <utility>

#include "media/api_frame_adapter.h"
#include "media/pixel_buffer_frame.h"
#include "utils/guard.h"

namespace zlk {

AppleCompatFrameImpl::AppleCompatFrameImpl(std::shared_ptr<media::Frame> frame, bool ownsData)
    : frame_(std::move(frame)), ownsData_(ownsData) {}

CVPixelBufferRef AppleCompatFrameImpl::toCVPixelBuffer() {
    if (pixelBuffer_) return pixelBuffer_.get();
    return utils::guardCreate([&]() -> CVPixelBufferRef {
        // The second test avoids a needless copy: a frame stored in a pixel buffer can be exported
        // directly even with the flag clear.
        const bool ownPixels = ownsData_ || media::pixelBufferOf(*frame_) != nullptr;
        const std::shared_ptr<media::Frame> exported = ownPixels ? frame_ : media::Frame::deepCopy(*frame_);
        // If a step up to here throws, pixelBuffer_ stays empty and a later call starts over.
        pixelBuffer_.reset(media::presentAsPixelBuffer(exported));
        return pixelBuffer_.get();
    });
}

IFrame* AppleCompatFrameFactoryImpl::newFrameWithCVPixelBuffer(CVPixelBufferRef buffer, bool metalCompatible) {
    if (buffer == nullptr) return nullptr;
    return utils::guardCreate(
        [&]() -> IFrame* { return new APIFrameAdapter(media::wrapPixelBuffer(buffer, metalCompatible), true); });
}

}  // namespace zlk
