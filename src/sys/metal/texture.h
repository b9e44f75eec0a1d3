// Textures and buffers of the compute device: memory the kernels read and write, with the CPU
// transfers the engine uses on shared storage (replaceRegion / getBytes, buffer contents).
//
// A texture either owns its texels (rows padded to 64 bytes, base aligned to 64) or wraps memory
// the caller owns, with the caller's row stride: kernels then read and write those bytes in place,
// which is how a pixel buffer's plane becomes a texture without a copy. Padding between rows is
// never read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sys/metal/types.h"

namespace zlk::sys::metal {

struct TextureDescriptor {
    TextureType textureType = TextureType::type2D;
    PixelFormat pixelFormat = PixelFormat::invalid;
    uint32_t width = 0;
    uint32_t height = 1;
    uint32_t depth = 1;  // 3D textures only; 1 for 2D
    uint32_t mipmapLevelCount = 1;  // only 1 is supported
    uint32_t arrayLength = 1;       // only 1 is supported
    TextureUsage usage = TextureUsage::shaderRead;
    StorageMode storageMode = StorageMode::shared;
    CpuCacheMode cpuCacheMode = CpuCacheMode::defaultCache;

    static TextureDescriptor texture2D(PixelFormat format, uint32_t width, uint32_t height) {
        TextureDescriptor descriptor;
        descriptor.pixelFormat = format;
        descriptor.width = width;
        descriptor.height = height;
        return descriptor;
    }
};

class Device;

// Made by Device::newTexture / newTextureWithBytesNoCopy.
class Texture {
public:
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    TextureType textureType() const { return descriptor_.textureType; }
    PixelFormat pixelFormat() const { return descriptor_.pixelFormat; }
    uint32_t width() const { return descriptor_.width; }
    uint32_t height() const { return descriptor_.height; }
    uint32_t depth() const { return descriptor_.depth; }
    TextureUsage usage() const { return descriptor_.usage; }
    StorageMode storageMode() const { return descriptor_.storageMode; }
    CpuCacheMode cpuCacheMode() const { return descriptor_.cpuCacheMode; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    size_t bytesPerImage() const { return bytesPerImage_; }
    // True when the texels are the caller's memory (newTextureWithBytesNoCopy).
    bool wrapsExternalMemory() const { return external_; }

    // Copies `bytes` (rows `bytesPerRow` apart) into the region at mipmap level 0. 2D form: the
    // region's depth must be 1. 3D form: `slice` must be 0 and images are `bytesPerImage` apart.
    // Throws std::logic_error for private storage, a level other than 0, a region outside the
    // texture or a stride shorter than a row of the region.
    void replaceRegion(const Region& region, uint32_t mipmapLevel, const void* bytes, size_t bytesPerRow);
    void replaceRegion(const Region& region, uint32_t mipmapLevel, uint32_t slice, const void* bytes,
                       size_t bytesPerRow, size_t bytesPerImage);

    // Copies the region at level 0 out into `bytes`; the same checks as replaceRegion.
    void getBytes(void* bytes, size_t bytesPerRow, const Region& region, uint32_t mipmapLevel) const;
    void getBytes(void* bytes, size_t bytesPerRow, size_t bytesPerImage, const Region& region,
                  uint32_t mipmapLevel, uint32_t slice) const;

    // Kernel side: the first texel of row y of image z. No bounds check; kernels stay inside their
    // grid and the grid inside the texture.
    uint8_t* row(uint32_t y, uint32_t z = 0) const { return texels_ + z * bytesPerImage_ + y * bytesPerRow_; }

private:
    friend class Device;
    Texture(const TextureDescriptor& descriptor, uint8_t* texels, size_t bytesPerRow, size_t bytesPerImage,
            bool external, std::function<void()> release);

    void checkCpuAccess(const Region& region, uint32_t mipmapLevel, uint32_t slice, size_t bytesPerRow,
                        size_t bytesPerImage) const;
    template <class Copy>
    void forEachRegionRow(const Region& region, size_t bytesPerRow, size_t bytesPerImage, Copy&& copy) const;

    TextureDescriptor descriptor_;
    uint8_t* texels_;
    size_t bytesPerRow_;
    size_t bytesPerImage_;
    bool external_;
    std::function<void()> release_;  // frees owned texels or tells the owner of external ones; called once
};

enum class ResourceOptions : uint32_t {
    storageModeShared = 0,
    cpuCacheModeWriteCombined = 1,
    storageModePrivate = 2 << 4,
};

constexpr ResourceOptions operator|(ResourceOptions a, ResourceOptions b) {
    return static_cast<ResourceOptions>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// Made by Device::newBuffer.
class Buffer {
public:
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    size_t length() const { return length_; }
    ResourceOptions options() const { return options_; }
    // The bytes for the CPU; null for private storage, as on the GPU.
    void* contents() const;
    // Kernel side: the bytes whatever the storage.
    uint8_t* bytes() const { return bytes_.get(); }

private:
    friend class Device;
    Buffer(size_t length, ResourceOptions options);

    size_t length_;
    ResourceOptions options_;
    std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace zlk::sys::metal
