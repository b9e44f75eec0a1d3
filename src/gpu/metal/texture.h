// Textures as the GPU engine holds them, and the pool of same-size temporaries reused frame after
// frame.
#pragma once

#include <memory>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"
#include "sys/metal/device.h"

namespace zlk::gpu::metal {

namespace mtl = sys::metal;

// One device texture. Handed around uniquely owned (engine slots) or shared (pool and conversion
// results).
class Texture {
public:
    explicit Texture(std::shared_ptr<mtl::Texture> texture) : texture_(std::move(texture)) {}

    const std::shared_ptr<mtl::Texture>& texture() const { return texture_; }
    image::USize size() const { return {texture_->width(), texture_->height()}; }
    mtl::PixelFormat pixelFormat() const { return texture_->pixelFormat(); }

private:
    std::shared_ptr<mtl::Texture> texture_;
};

// The texture format an image of `format` is uploaded to: gray8 -> R8, bgra8 -> BGRA8, rgba8 ->
// RGBA8; invalid for every other format (it cannot be uploaded).
mtl::PixelFormat pixelFormatFor(image::ImageFormat format);

// Temporaries by size and format. A texture handed out goes back to the pool's free list when its
// last user lets go, unless the pool was reset (or destroyed) meanwhile: then it is released.
// Single-threaded: every reference must be dropped on the engine's thread.
class TexturePool {
public:
    explicit TexturePool(std::shared_ptr<mtl::Device> device);

    // A free texture of this size and format, or a new one (private storage, shader read and
    // write). Throws std::invalid_argument for an empty size and std::bad_alloc when the device
    // cannot make the texture.
    std::shared_ptr<Texture> temp(image::USize size, mtl::PixelFormat format);
    // Forgets every free texture; textures in use are released, not pooled, when they come back.
    void reset();

    // Free textures waiting for reuse.
    size_t freeCount() const;

private:
    struct Impl {
        std::shared_ptr<mtl::Device> device;
        // Most recently returned last; searched from the back, so a texture just returned is the
        // first one handed out again.
        std::vector<std::unique_ptr<Texture>> free;
    };

    std::shared_ptr<mtl::Device> device_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zlk::gpu::metal
