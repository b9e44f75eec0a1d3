// Helpers shared by the colour-table tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "lut/color_lut.h"
#include "lut/lut_ops.h"

namespace zlk::image::test {

// The distribution draws int because the standard does not define uniform_int_distribution for
// uint8_t; each draw is then narrowed. The generator is shared by reference, so a seed repeats the
// data only if the calls keep their order.
inline std::vector<uint8_t> randomBytes(uint64_t count, std::mt19937& rng) {
    std::vector<uint8_t> bytes(count);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
    return bytes;
}

inline ColorLUT randomLut(LutSize size, ImageFormat format, std::mt19937& rng) {
    ColorLUT lut(size, format);
    const auto bytes = randomBytes(lut.byteCount(), rng);
    std::copy(bytes.begin(), bytes.end(), lut.data());
    return lut;
}

inline ColorLUT identityLut(LutSize size, ImageFormat format) {
    ColorLUT lut(size, format);
    fillIdentityLut(lut.data(), size, format);
    return lut;
}

// A compact image of random bytes.
inline Image randomImage(uint32_t width, uint32_t height, ImageFormat format, std::mt19937& rng) {
    Image image(width, height, format);
    // A single copy is right only because a new image has no row padding; otherwise later rows
    // would land shifted.
    const auto bytes = randomBytes(image.rowBytes() * height, rng);
    std::copy(bytes.begin(), bytes.end(), image.data());
    return image;
}

// Every pixel byte of an image (padding left out), row after row.
inline std::vector<uint8_t> pixelBytes(const Image& image) {
    // Reading through row() lets images of different strides compare by their pixels alone.
    std::vector<uint8_t> bytes;
    for (uint32_t y = 0; y < image.height(); ++y)
        bytes.insert(bytes.end(), image.row(y), image.row(y) + image.rowBytes());
    return bytes;
}

// The braces pick the vector's iterator-range constructor, as pointers cannot form a list of
// bytes.
inline std::vector<uint8_t> lutBytes(const ColorLUT& lut) { return {lut.data(), lut.data() + lut.byteCount()}; }

}  // namespace zlk::image::test
