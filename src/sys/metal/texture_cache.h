// The texture cache: a pixel buffer's plane seen as a texture without a copy. Kernels that read
// the texture read the buffer's pixels, and kernels that write it write them.
//
// A texture made here holds a reference to its pixel buffer, so the buffer's memory stays valid as
// long as the texture does (dropping the texture is the platform's releasing of the Core Video
// texture reference). Only buffers made Metal-compatible can be bound, as on the platform, where
// other buffers lack the GPU-visible memory a texture needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/metal/device.h"
#include "zlk/pixel_buffer.h"

namespace zlk::sys::metal {

class TextureCache {
public:
    // Null without a device. `maximumTextureAge` is recorded only: textures here are never kept
    // by the cache, they live exactly as long as their holders.
    static std::shared_ptr<TextureCache> create(std::shared_ptr<Device> device, uint32_t maximumTextureAge);

    TextureCache(std::shared_ptr<Device> device, uint32_t maximumTextureAge)
        : device_(std::move(device)), maximumTextureAge_(maximumTextureAge) {}

    uint32_t maximumTextureAge() const { return maximumTextureAge_; }

    // A 2D texture of `format`, `width` x `height`, over plane `planeIndex` of `buffer` (plane 0 of
    // a single-plane buffer), shared storage, shader read and write. Null when the buffer is null
    // or not Metal-compatible, the plane is missing or smaller than the texture, or the format's
    // texel is not the plane's element (4 bytes for "BGRA"/"RGBA", 1 for NV12 luma, 2 for chroma).
    std::shared_ptr<Texture> createTextureFromImage(CVPixelBufferRef buffer, PixelFormat format, size_t width,
                                                    size_t height, size_t planeIndex);

private:
    std::shared_ptr<Device> device_;
    uint32_t maximumTextureAge_;
};

}  // namespace zlk::sys::metal
