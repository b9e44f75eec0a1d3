#include "sys/metal/texture_cache.h"

#include <limits>

#include "sys/corevideo/pixel_buffer.h"

namespace zlk::sys::metal {

namespace {

// Bytes of one element of a plane: a pixel of a single-plane buffer, a luma byte, a U,V pair.
size_t planeElementBytes(CVPixelBufferRef buffer, size_t planeIndex) {
    switch (CVPixelBufferGetPixelFormatType(buffer)) {
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32RGBA: return planeIndex == 0 ? 4 : 0;
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: return planeIndex == 0 ? 1 : (planeIndex == 1 ? 2 : 0);
        default: return 0;
    }
}

// A pooled buffer's own pages, which the device may import once and keep the import with.
class PixelBufferBlock final : public HostBlock {
public:
    PixelBufferBlock(CVPixelBufferRef buffer, corevideo::OwnBlock block) : buffer_(buffer), block_(block) {}
    uint8_t* base() const override { return block_.base; }
    size_t size() const override { return block_.size; }
    std::shared_ptr<void> kept(const void* key) const override { return corevideo::keptWith(buffer_, key); }
    void keep(const void* key, std::shared_ptr<void> object) const override {
        corevideo::keepWith(buffer_, key, std::move(object));
    }

private:
    CVPixelBufferRef buffer_;
    corevideo::OwnBlock block_;
};

}  // namespace

std::shared_ptr<TextureCache> TextureCache::create(std::shared_ptr<Device> device, uint32_t maximumTextureAge) {
    if (!device) return nullptr;
    return std::make_shared<TextureCache>(std::move(device), maximumTextureAge);
}

std::shared_ptr<Texture> TextureCache::createTextureFromImage(CVPixelBufferRef buffer, PixelFormat format, size_t width,
                                                              size_t height, size_t planeIndex) {
    if (buffer == nullptr || !CVPixelBufferIsMetalCompatible(buffer)) return nullptr;
    const corevideo::PlaneMemory plane = corevideo::planeMemory(buffer, planeIndex);
    if (plane.data == nullptr || width == 0 || height == 0 || width > plane.width || height > plane.height)
        return nullptr;
    if (bytesPerPixel(format) == 0 || bytesPerPixel(format) != planeElementBytes(buffer, planeIndex)) return nullptr;
    if (width > std::numeric_limits<uint32_t>::max() || height > std::numeric_limits<uint32_t>::max()) return nullptr;

    TextureDescriptor descriptor =
        TextureDescriptor::texture2D(format, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    descriptor.usage = TextureUsage::shaderRead | TextureUsage::shaderWrite;
    // The texture keeps the buffer (and so its memory) alive; the reference goes with the texture.
    CVPixelBufferRetain(buffer);
    const corevideo::OwnBlock own = corevideo::reusedBlock(buffer);
    const PixelBufferBlock block(buffer, own);
    auto texture = device_->newTextureWithBytesNoCopy(
        descriptor, plane.data, plane.bytesPerRow, [buffer] { CVPixelBufferRelease(buffer); },
        own.base != nullptr ? &block : nullptr);
    if (!texture) CVPixelBufferRelease(buffer);  // not made: the release callback will not run
    return texture;
}

}  // namespace zlk::sys::metal
