// Textures and buffers of a compute device: memory the kernels read and write, with the CPU
// transfers the engine uses on shared storage (replaceRegion / getBytes, buffer contents). These are
// the interfaces the engine holds; each device implements them (cpu_texture.h for the CPU device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/metal/types.h"

namespace zlk::sys::metal {

struct TextureDescriptor {
    TextureType textureType = TextureType::type2D;
    PixelFormat pixelFormat = PixelFormat::invalid;
    uint32_t width = 0;
    uint32_t height = 1;
    uint32_t depth = 1;             // 3D textures only; 1 for 2D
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

// True for what every device can make: a valid format, no zero size, one mipmap level and one
// array slice, depth 1 for 2D.
constexpr bool isValidDescriptor(const TextureDescriptor& d) {
    if (bytesPerPixel(d.pixelFormat) == 0 || d.width == 0 || d.height == 0 || d.depth == 0) return false;
    if (d.mipmapLevelCount != 1 || d.arrayLength != 1) return false;
    if (d.textureType == TextureType::type2D) return d.depth == 1;
    return d.textureType == TextureType::type3D;
}

// A texture of a compute device, made by Device::newTexture / newTextureWithBytesNoCopy. Each
// device has its own kind (CpuTexture, the Vulkan device's images); kernels only ever see textures
// of the device they run on.
class Texture {
public:
    virtual ~Texture();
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
    // True when the texels are the caller's memory (newTextureWithBytesNoCopy).
    bool wrapsExternalMemory() const { return external_; }

    // Copies `bytes` (rows `bytesPerRow` apart) into the region at mipmap level 0. 2D form: the
    // region's depth must be 1. 3D form: `slice` must be 0 and images are `bytesPerImage` apart.
    // Throws std::logic_error for private storage, a level other than 0, a region outside the
    // texture or a stride shorter than a row of the region. The copy is done when the call returns.
    void replaceRegion(const Region& region, uint32_t mipmapLevel, const void* bytes, size_t bytesPerRow);
    void replaceRegion(const Region& region, uint32_t mipmapLevel, uint32_t slice, const void* bytes,
                       size_t bytesPerRow, size_t bytesPerImage);

    // Copies the region at level 0 out into `bytes`; the same checks as replaceRegion.
    void getBytes(void* bytes, size_t bytesPerRow, const Region& region, uint32_t mipmapLevel) const;
    void getBytes(void* bytes, size_t bytesPerRow, size_t bytesPerImage, const Region& region, uint32_t mipmapLevel,
                  uint32_t slice) const;

protected:
    Texture(const TextureDescriptor& descriptor, bool external) : descriptor_(descriptor), external_(external) {}

    // The device's copies, called after the checks above passed (a 2D region as depth 1).
    virtual void writeRegion(const Region& region, const uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) = 0;
    virtual void readRegion(const Region& region, uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) const = 0;

private:
    void checkCpuAccess(const Region& region, uint32_t mipmapLevel, uint32_t slice, size_t bytesPerRow,
                        size_t bytesPerImage) const;

    TextureDescriptor descriptor_;
    bool external_;
};

enum class ResourceOptions : uint32_t {
    storageModeShared = 0,
    cpuCacheModeWriteCombined = 1,
    storageModePrivate = 2 << 4,
};

constexpr ResourceOptions operator|(ResourceOptions a, ResourceOptions b) {
    return static_cast<ResourceOptions>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr bool isPrivate(ResourceOptions options) {
    return (static_cast<uint32_t>(options) & static_cast<uint32_t>(ResourceOptions::storageModePrivate)) != 0;
}

// A buffer of a compute device, made by Device::newBuffer.
class Buffer {
public:
    virtual ~Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    size_t length() const { return length_; }
    ResourceOptions options() const { return options_; }
    // The bytes for the CPU; null for private storage, as on the GPU. What the CPU writes here is
    // what the next command buffer committed reads.
    virtual void* contents() const = 0;

protected:
    Buffer(size_t length, ResourceOptions options) : length_(length), options_(options) {}

private:
    size_t length_;
    ResourceOptions options_;
};

}  // namespace zlk::sys::metal
