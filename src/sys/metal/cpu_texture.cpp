/*
 * Keeps a texture's texels in plain memory handed to it, and copies regions in and out row by row.
 * Rows and images are found by byte strides, and the release callback runs when the texture is
 * destroyed.
 */
#include "sys/metal/cpu_texture.h"

#include <cstring>
#include <utility>

namespace zlk::sys::metal {

CpuTexture::CpuTexture(const TextureDescriptor& descriptor, uint8_t* texels, size_t bytesPerRow, size_t bytesPerImage,
                       bool external, std::function<void()> release)
    : Texture(descriptor, external),
      texels_(texels),
      bytesPerRow_(bytesPerRow),
      bytesPerImage_(bytesPerImage),
      release_(std::move(release)) {}

CpuTexture::~CpuTexture() {
    if (release_) release_();
}

// The region must lie inside the texture, and the source must not overlap it. Each side has its
// own strides; only the region's pixels are written, so padding stays untouched. At 4 bytes per
// pixel, origin x 2 starts 8 bytes into the row.
void CpuTexture::writeRegion(const Region& region, const uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) {
    const size_t bpp = bytesPerPixel(pixelFormat());
    const size_t rowBytes = size_t{region.size.width} * bpp;
    for (uint32_t z = 0; z < region.size.depth; ++z)
        for (uint32_t y = 0; y < region.size.height; ++y)
            std::memcpy(row(region.origin.y + y, region.origin.z + z) + region.origin.x * bpp,
                        bytes + z * bytesPerImage + y * bytesPerRow, rowBytes);
}

void CpuTexture::readRegion(const Region& region, uint8_t* bytes, size_t bytesPerRow, size_t bytesPerImage) const {
    const size_t bpp = bytesPerPixel(pixelFormat());
    const size_t rowBytes = size_t{region.size.width} * bpp;
    for (uint32_t z = 0; z < region.size.depth; ++z)
        for (uint32_t y = 0; y < region.size.height; ++y)
            std::memcpy(bytes + z * bytesPerImage + y * bytesPerRow,
                        row(region.origin.y + y, region.origin.z + z) + region.origin.x * bpp, rowBytes);
}

}  // namespace zlk::sys::metal
