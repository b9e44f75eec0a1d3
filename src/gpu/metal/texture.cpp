/*
 * Hands out textures for temporary use and recycles them by exact size and pixel format. A request
 * takes a match from the free list or asks the device for a new texture, and the shared pointer's
 * deleter puts it back when the last owner lets go. The free list sits in a state block that
 * deleters reference only weakly, so a texture may outlive its pool.
 */
#include "gpu/metal/texture.h"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace zlk::gpu::metal {

mtl::PixelFormat pixelFormatFor(image::ImageFormat format) {
    switch (format) {
        case image::ImageFormat::gray8: return mtl::PixelFormat::r8Unorm;
        case image::ImageFormat::bgra8: return mtl::PixelFormat::bgra8Unorm;
        case image::ImageFormat::rgba8: return mtl::PixelFormat::rgba8Unorm;
        default: return mtl::PixelFormat::invalid;
    }
}

TexturePool::TexturePool(std::shared_ptr<mtl::Device> device)
    : device_(std::move(device)), impl_(std::make_shared<Impl>(Impl{device_, {}})) {}

std::shared_ptr<Texture> TexturePool::temp(image::USize size, mtl::PixelFormat format) {
    if (!size.nonEmpty()) throw std::invalid_argument("Empty texture size");
    std::unique_ptr<Texture> texture;
    auto& free = impl_->free;
    // Searching from the back reuses the most recently returned match first; an empty list skips
    // the loop.
    for (size_t i = free.size(); i-- > 0;) {
        if (free[i]->size() == size && free[i]->pixelFormat() == format) {
            texture = std::move(free[i]);
            // The move left a null slot, which a later search would dereference.
            free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (!texture) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
        descriptor.storageMode = mtl::StorageMode::privateStorage;
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
        auto made = impl_->device->newTexture(descriptor);
        if (!made) throw std::bad_alloc();
        texture = std::make_unique<Texture>(std::move(made));
    }
    // The deleter returns the texture to the pool it came from, if that pool still exists.
    std::weak_ptr<Impl> origin = impl_;
    return {texture.release(), [origin](Texture* returned) {
                std::unique_ptr<Texture> owned(returned);
                auto impl = origin.lock();
                if (!impl) return;
                try {
                    impl->free.push_back(std::move(owned));
                } catch (const std::bad_alloc&) {
                    // Not pooled: `owned` releases it.
                }
            }};
}

// Textures still in use refer to the old state, so on release they are destroyed instead of
// joining the new free list.
void TexturePool::reset() { impl_ = std::make_shared<Impl>(Impl{device_, {}}); }

size_t TexturePool::freeCount() const { return impl_->free.size(); }

}  // namespace zlk::gpu::metal
