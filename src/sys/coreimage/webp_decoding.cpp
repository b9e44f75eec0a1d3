// WebP (still pictures, lossy or lossless) through libwebp.
#include <webp/decode.h>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

image::Image decodeWebp(const uint8_t* data, size_t size) {
    int width = 0, height = 0;
    if (!WebPGetInfo(data, size, &width, &height) || width <= 0 || height <= 0) return {};
    image::Image picture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), image::ImageFormat::bgra8);
    const size_t bytes = static_cast<size_t>(picture.stride()) * picture.height();
    // A picture without alpha comes out opaque.
    if (WebPDecodeBGRAInto(data, size, picture.data(), bytes, static_cast<int>(picture.stride())) == nullptr) return {};
    return picture;
}

}  // namespace zlk::sys::coreimage
