// Textures and buffers of the CPU device (cpu_device.h): memory in the process that kernels read
// and write in place.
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

#include "sys/metal/texture.h"

namespace zlk::sys::metal {

class CpuDevice;

class CpuTexture final : public Texture {
public:
    ~CpuTexture() override;

    size_t bytesPerRow() const { return bytesPerRow_; }
    size_t bytesPerImage() const { return bytesPerImage_; }

    // Kernel side: the first texel of row y of image z. No bounds check; kernels stay inside their
    // grid and the grid inside the texture.
    uint8_t* row(uint32_t y, uint32_t z = 0) const { return texels_ + z * bytesPerImage_ + y * bytesPerRow_; }

private:
    friend class CpuDevice;
    CpuTexture(const TextureDescriptor& descriptor, uint8_t* texels, size_t bytesPerRow, size_t bytesPerImage,
               bool external, std::function<void()> release);

    void writeRegion(const Region& region, const uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) override;
    void readRegion(const Region& region, uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) const override;

    uint8_t* texels_;
    size_t bytesPerRow_;
    size_t bytesPerImage_;
    std::function<void()> release_;  // frees owned texels or tells the owner of external ones; called once
};

class CpuBuffer final : public Buffer {
public:
    void* contents() const override { return isPrivate(options()) ? nullptr : bytes_.get(); }
    // Kernel side: the bytes whatever the storage.
    uint8_t* bytes() const { return bytes_.get(); }

private:
    friend class CpuDevice;
    CpuBuffer(size_t length, ResourceOptions options)
        : Buffer(length, options), bytes_(new uint8_t[length == 0 ? 1 : length]()) {}

    std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace zlk::sys::metal
