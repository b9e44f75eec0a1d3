#include "gpu/metal/output_pixel_buffer_pool.h"

#include <new>

#include "media/pixel_buffer_frame.h"

namespace zlk::media::apple {

OutputPixelBufferPool::~OutputPixelBufferPool() { CVPixelBufferPoolRelease(pool_); }

CVPixelBufferRef OutputPixelBufferPool::get(image::USize size, FrameFormat format) {
    if (pool_ != nullptr && (size != size_ || !(format == format_))) {
        // Buffers still out keep the old pool alive until they are released.
        CVPixelBufferPoolRelease(pool_);
        pool_ = nullptr;
    }
    size_ = size;
    format_ = format;
    if (pool_ == nullptr) {
        CVPixelBufferAttributes attributes;
        attributes.width = size.width;
        attributes.height = size.height;
        attributes.pixelFormatType = pixelFormatOfFrameFormat(format);
        attributes.metalCompatible = metalCompatible_;
        CVPixelBufferPoolRef made = nullptr;
        if (CVPixelBufferPoolCreate(nullptr, &attributes, &made) != kCVReturnSuccess || made == nullptr)
            throw std::bad_alloc();
        pool_ = made;
    }
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != kCVReturnSuccess || buffer == nullptr)
        throw std::bad_alloc();
    return buffer;
}

}  // namespace zlk::media::apple
