/*
 * Keeps one CVPixelBufferPool and takes a new buffer from it on each get, making the pool on the
 * first call and again after a change of size or format. A failed creation leaves pool_ null, so a
 * later get tries again. Only the canary pointer is atomic and shared by all pools; pool_, size_
 * and format_ are plain members, so calls to get on one object must not overlap.
 */
#include "gpu/metal/output_pixel_buffer_pool.h"

#include <atomic>
#include <new>

#include "media/pixel_buffer_frame.h"

namespace zlk::gpu::metal {

namespace {

std::atomic<const std::array<uint8_t, 4>*> canary{nullptr};

void fillWithCanary(CVPixelBufferRef buffer, const std::array<uint8_t, 4>& pattern) {
    if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return;
    const bool planar = CVPixelBufferIsPlanar(buffer);
    const size_t planes = planar ? CVPixelBufferGetPlaneCount(buffer) : 1;
    for (size_t p = 0; p < planes; ++p) {
        auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(buffer, p)
                                                  : CVPixelBufferGetBaseAddress(buffer));
        // The stride can exceed the visible width, so padding at a row's end is filled too; with 6
        // bytes per row a pattern ABCD gives ABCDAB, and the next row starts at A again.
        const size_t bytesPerRow =
            planar ? CVPixelBufferGetBytesPerRowOfPlane(buffer, p) : CVPixelBufferGetBytesPerRow(buffer);
        const size_t rows = planar ? CVPixelBufferGetHeightOfPlane(buffer, p) : CVPixelBufferGetHeight(buffer);
        for (size_t y = 0; y < rows; ++y)
            for (size_t x = 0; x < bytesPerRow; ++x) base[y * bytesPerRow + x] = pattern[x % 4];
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
}

}  // namespace

void OutputPixelBufferPool::setCanaryForTesting(const std::array<uint8_t, 4>* pattern) { canary = pattern; }

OutputPixelBufferPool::~OutputPixelBufferPool() { CVPixelBufferPoolRelease(pool_); }

CVPixelBufferRef OutputPixelBufferPool::get(image::USize size, media::FrameFormat format) {
    if (pool_ != nullptr && (size != size_ || !(format == format_))) {
        // Buffers still out keep the old pool alive until they are released.
        CVPixelBufferPoolRelease(pool_);
        // Cleared at once because the creation below can throw, and the destructor would then
        // release the old pool a second time.
        pool_ = nullptr;
    }
    size_ = size;
    format_ = format;
    if (pool_ == nullptr) {
        CVPixelBufferAttributes attributes;
        attributes.width = size.width;
        attributes.height = size.height;
        attributes.pixelFormatType = media::pixelFormatOfFrameFormat(format);
        attributes.metalCompatible = metalCompatible_;
        CVPixelBufferPoolRef made = nullptr;
        if (CVPixelBufferPoolCreate(nullptr, &attributes, &made) != kCVReturnSuccess || made == nullptr)
            throw std::bad_alloc();
        pool_ = made;
    }
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer) != kCVReturnSuccess || buffer == nullptr)
        throw std::bad_alloc();
    // Loaded once, so the null test and the fill use the same pointer.
    if (const std::array<uint8_t, 4>* pattern = canary.load()) fillWithCanary(buffer, *pattern);
    return buffer;
}

}  // namespace zlk::gpu::metal
