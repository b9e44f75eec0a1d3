// Random and hand-made images for the effect tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "image/image.h"

namespace zlk::image::testing {

// An image whose rows are `padding` bytes longer than its pixels (a view into `storage`), filled
// with random bytes; padding bytes are random too, so reads past a row show up as mismatches.
struct PaddedImage {
    std::vector<uint8_t> storage;
    Image image;
};

inline PaddedImage randomPadded(uint32_t width, uint32_t height, ImageFormat format, uint32_t padding, uint32_t seed) {
    PaddedImage result;
    const int64_t stride = int64_t{width} * bytesPerPixel(format) + padding;
    result.storage.resize(static_cast<size_t>(stride * height) + 1);
    std::mt19937 random(seed);
    for (uint8_t& byte : result.storage) byte = static_cast<uint8_t>(random());
    result.image = Image::view(result.storage.data(), stride, {width, height}, format);
    return result;
}

// Random bytes in which a good share are 0 or 255, so flat and saturated neighbourhoods occur.
inline Image randomImage(uint32_t width, uint32_t height, ImageFormat format, uint32_t seed, bool saturated = false) {
    Image image(width, height, format);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < image.rowBytes(); ++x) {
            const uint32_t value = random();
            uint8_t byte = static_cast<uint8_t>(value);
            if (saturated && (value >> 8) % 3 == 0) byte = (value >> 10) % 2 ? 255 : 0;
            image.row(y)[x] = byte;
        }
    return image;
}

inline Image filled(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    Image image(width, height, ImageFormat::bgra8);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = image.row(y) + 4 * x;
            p[0] = b, p[1] = g, p[2] = r, p[3] = a;
        }
    return image;
}

inline uint8_t* pixel(Image& image, uint32_t x, uint32_t y) {
    return image.row(y) + uint64_t{x} * bytesPerPixel(image.format());
}
inline const uint8_t* pixel(const Image& image, uint32_t x, uint32_t y) {
    return image.row(y) + uint64_t{x} * bytesPerPixel(image.format());
}

inline std::vector<uint8_t> pixelBytes(const Image& image, uint32_t x, uint32_t y) {
    const uint8_t* p = pixel(image, x, y);
    return {p, p + bytesPerPixel(image.format())};
}

// True when both images have the same size and format and the same bytes in every row.
inline bool samePixels(const Image& a, const Image& b) {
    if (a.size() != b.size() || a.format() != b.format()) return false;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint64_t x = 0; x < a.rowBytes(); ++x)
            if (a.row(y)[x] != b.row(y)[x]) return false;
    return true;
}

}  // namespace zlk::image::testing
