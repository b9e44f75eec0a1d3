/*
 * Validates CPU transfers to and from a texture, then hands them to the device's own copy. The 2D
 * forms of replaceRegion and getBytes derive an image stride and forward to the 3D forms, which
 * run checkCpuAccess before the virtual writeRegion or readRegion. A failed check throws before
 * any texel is copied.
 */
#include "sys/metal/texture.h"

#include <stdexcept>

namespace zlk::sys::metal {

Texture::~Texture() = default;

void Texture::checkCpuAccess(const Region& region, uint32_t mipmapLevel, uint32_t slice, size_t bytesPerRow,
                             size_t bytesPerImage) const {
    if (descriptor_.storageMode == StorageMode::privateStorage)
        throw std::logic_error("CPU access to a texture with private storage");
    if (mipmapLevel != 0 || slice != 0) throw std::logic_error("Texture has one mipmap level and one slice");
    const Size& s = region.size;
    const Origin& o = region.origin;
    // Summed in 64 bits: in 32 bits an origin of 4294967295 plus a width of 2 would wrap to 1 and
    // pass.
    if (uint64_t{o.x} + s.width > width() || uint64_t{o.y} + s.height > height() || uint64_t{o.z} + s.depth > depth())
        throw std::logic_error("Region outside the texture");
    const size_t rowBytes = size_t{s.width} * bytesPerPixel(pixelFormat());
    if (bytesPerRow < rowBytes) throw std::logic_error("Bytes per row shorter than a row of the region");
    // With a single image there is no next one to step to, so its stride is not checked.
    if (s.depth > 1 && bytesPerImage < bytesPerRow * s.height)
        throw std::logic_error("Bytes per image shorter than an image of the region");
}

void Texture::replaceRegion(const Region& region, uint32_t mipmapLevel, const void* bytes, size_t bytesPerRow) {
    if (region.size.depth != 1) throw std::logic_error("A 2D region has depth 1");
    replaceRegion(region, mipmapLevel, 0, bytes, bytesPerRow, bytesPerRow * region.size.height);
}

void Texture::replaceRegion(const Region& region, uint32_t mipmapLevel, uint32_t slice, const void* bytes,
                            size_t bytesPerRow, size_t bytesPerImage) {
    checkCpuAccess(region, mipmapLevel, slice, bytesPerRow, bytesPerImage);
    // Tested after the checks, so an empty region with a bad level or origin still throws, while a
    // valid one returns without using bytes.
    if (region.size.count() == 0) return;
    writeRegion(region, static_cast<const uint8_t*>(bytes), bytesPerRow, bytesPerImage);
}

void Texture::getBytes(void* bytes, size_t bytesPerRow, const Region& region, uint32_t mipmapLevel) const {
    if (region.size.depth != 1) throw std::logic_error("A 2D region has depth 1");
    getBytes(bytes, bytesPerRow, bytesPerRow * region.size.height, region, mipmapLevel, 0);
}

void Texture::getBytes(void* bytes, size_t bytesPerRow, size_t bytesPerImage, const Region& region,
                       uint32_t mipmapLevel, uint32_t slice) const {
    checkCpuAccess(region, mipmapLevel, slice, bytesPerRow, bytesPerImage);
    if (region.size.count() == 0) return;
    readRegion(region, static_cast<uint8_t*>(bytes), bytesPerRow, bytesPerImage);
}

}  // namespace zlk::sys::metal
