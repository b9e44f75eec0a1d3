#include "sys/metal/texture.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace zlk::sys::metal {

Texture::Texture(const TextureDescriptor& descriptor, uint8_t* texels, size_t bytesPerRow, size_t bytesPerImage,
                 bool external, std::function<void()> release)
    : descriptor_(descriptor),
      texels_(texels),
      bytesPerRow_(bytesPerRow),
      bytesPerImage_(bytesPerImage),
      external_(external),
      release_(std::move(release)) {}

Texture::~Texture() {
    if (release_) release_();
}

void Texture::checkCpuAccess(const Region& region, uint32_t mipmapLevel, uint32_t slice, size_t bytesPerRow,
                             size_t bytesPerImage) const {
    if (descriptor_.storageMode == StorageMode::privateStorage)
        throw std::logic_error("CPU access to a texture with private storage");
    if (mipmapLevel != 0 || slice != 0) throw std::logic_error("Texture has one mipmap level and one slice");
    const Size& s = region.size;
    const Origin& o = region.origin;
    if (uint64_t{o.x} + s.width > width() || uint64_t{o.y} + s.height > height() ||
        uint64_t{o.z} + s.depth > depth())
        throw std::logic_error("Region outside the texture");
    const size_t rowBytes = size_t{s.width} * bytesPerPixel(pixelFormat());
    if (bytesPerRow < rowBytes) throw std::logic_error("Bytes per row shorter than a row of the region");
    if (s.depth > 1 && bytesPerImage < bytesPerRow * s.height)
        throw std::logic_error("Bytes per image shorter than an image of the region");
}

// Calls copy(first texel of the row in the texture, offset of the row in the caller's bytes, bytes of
// the row) for every row of the region.
template <class Copy>
void Texture::forEachRegionRow(const Region& region, size_t bytesPerRow, size_t bytesPerImage, Copy&& copy) const {
    const size_t bpp = bytesPerPixel(pixelFormat());
    const size_t rowBytes = size_t{region.size.width} * bpp;
    if (rowBytes == 0) return;
    for (uint32_t z = 0; z < region.size.depth; ++z)
        for (uint32_t y = 0; y < region.size.height; ++y)
            copy(row(region.origin.y + y, region.origin.z + z) + region.origin.x * bpp, z * bytesPerImage + y * bytesPerRow,
                 rowBytes);
}

void Texture::replaceRegion(const Region& region, uint32_t mipmapLevel, const void* bytes, size_t bytesPerRow) {
    if (region.size.depth != 1) throw std::logic_error("A 2D region has depth 1");
    replaceRegion(region, mipmapLevel, 0, bytes, bytesPerRow, bytesPerRow * region.size.height);
}

void Texture::replaceRegion(const Region& region, uint32_t mipmapLevel, uint32_t slice, const void* bytes,
                            size_t bytesPerRow, size_t bytesPerImage) {
    checkCpuAccess(region, mipmapLevel, slice, bytesPerRow, bytesPerImage);
    forEachRegionRow(region, bytesPerRow, bytesPerImage, [&](uint8_t* texels, size_t offset, size_t rowBytes) {
        std::memcpy(texels, static_cast<const uint8_t*>(bytes) + offset, rowBytes);
    });
}

void Texture::getBytes(void* bytes, size_t bytesPerRow, const Region& region, uint32_t mipmapLevel) const {
    if (region.size.depth != 1) throw std::logic_error("A 2D region has depth 1");
    getBytes(bytes, bytesPerRow, bytesPerRow * region.size.height, region, mipmapLevel, 0);
}

void Texture::getBytes(void* bytes, size_t bytesPerRow, size_t bytesPerImage, const Region& region,
                       uint32_t mipmapLevel, uint32_t slice) const {
    checkCpuAccess(region, mipmapLevel, slice, bytesPerRow, bytesPerImage);
    forEachRegionRow(region, bytesPerRow, bytesPerImage, [&](const uint8_t* texels, size_t offset, size_t rowBytes) {
        std::memcpy(static_cast<uint8_t*>(bytes) + offset, texels, rowBytes);
    });
}

Buffer::Buffer(size_t length, ResourceOptions options)
    : length_(length), options_(options), bytes_(new uint8_t[length == 0 ? 1 : length]()) {}

void* Buffer::contents() const {
    const bool isPrivate = (static_cast<uint32_t>(options_) & static_cast<uint32_t>(ResourceOptions::storageModePrivate)) != 0;
    return isPrivate ? nullptr : bytes_.get();
}

}  // namespace zlk::sys::metal
