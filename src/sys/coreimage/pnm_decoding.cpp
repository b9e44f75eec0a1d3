// Netpbm pictures: P1/P4 bitmaps, P2/P5 grey maps, P3/P6 pixel maps, as text (P1-P3) or binary
// (P4-P6), with a maximum value up to 65535 (two big-endian bytes per binary sample above 255).
// Nothing else ever reads these bytes: a file that starts like a PNM is decoded as one or refused.
#include <cctype>
#include <cstring>
#include <limits>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

namespace {

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at;

    // White space and # comments (to the end of their line).
    void skipSpace() {
        while (at < size && (std::isspace(data[at]) || data[at] == '#')) {
            if (data[at] == '#') {
                while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
            } else {
                ++at;
            }
        }
    }
    // A decimal number after white space; false when there is none or it exceeds `most`.
    bool number(uint32_t& value, uint32_t most, size_t maxDigits = 10) {
        skipSpace();
        if (at >= size || !std::isdigit(data[at])) return false;
        uint64_t v = 0;
        for (size_t digits = 0; at < size && std::isdigit(data[at]) && digits < maxDigits; ++digits) {
            v = v * 10 + (data[at++] - '0');
            if (v > most) return false;
        }
        value = static_cast<uint32_t>(v);
        return true;
    }
};

}  // namespace

image::Image decodePnm(const uint8_t* data, size_t size) {
    if (size < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6') return {};
    const int kind = data[1] - '0';
    const bool binary = kind >= 4;
    const bool bitmap = kind == 1 || kind == 4;
    const uint32_t channels = (kind == 3 || kind == 6) ? 3 : 1;
    Cursor cursor{data, size, 2};
    uint32_t width = 0, height = 0, maxValue = 1;
    if (!cursor.number(width, std::numeric_limits<uint32_t>::max()) ||
        !cursor.number(height, std::numeric_limits<uint32_t>::max()))
        return {};
    if (!bitmap && (!cursor.number(maxValue, 65535) || maxValue == 0)) return {};
    if (width == 0 || height == 0) return {};
    // One white-space byte ends the header of a binary file; its samples follow.
    if (binary && (cursor.at >= size || !std::isspace(data[cursor.at++]))) return {};

    // The samples must all be there before the picture's memory is taken: binary rows have an exact
    // size, text needs a byte per sample and (but for bitmaps) a separator between samples.
    const uint64_t samples = uint64_t{width} * height * channels;
    const uint64_t sampleBytes = maxValue > 255 ? 2 : 1;
    const uint64_t left = size - cursor.at;
    const uint64_t bitmapRowBytes = (uint64_t{width} + 7) / 8;
    if (binary && (bitmap ? bitmapRowBytes * height : samples * sampleBytes) > left) return {};
    if (!binary && (bitmap ? samples : 2 * samples - 1) > left) return {};

    // Samples scaled to 0..255: truncated for 8-bit files, rounded from 16-bit ones; values above
    // the maximum count as the maximum.
    const auto scale = [&](uint32_t value) -> uint8_t {
        if (value > maxValue) value = maxValue;
        if (maxValue <= 255) return static_cast<uint8_t>(value * 255 / maxValue);
        return static_cast<uint8_t>((uint64_t{value} * 510 + maxValue) / (2 * uint64_t{maxValue}));
    };
    image::Image picture(width, height, image::ImageFormat::bgra8);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.row(y);
        const uint8_t* binaryRow =
            data + cursor.at + (bitmap ? bitmapRowBytes : uint64_t{width} * channels * sampleBytes) * y;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = row + 4 * x;
            p[3] = 255;
            if (bitmap) {  // 1 is black
                uint32_t bit = 0;
                if (binary) {
                    bit = (binaryRow[x >> 3] >> (7 - (x & 7))) & 1;
                } else if (!cursor.number(bit, 1, 1)) {
                    return {};
                }
                p[0] = p[1] = p[2] = bit ? 0 : 255;
                continue;
            }
            uint8_t values[3];
            for (uint32_t c = 0; c < channels; ++c) {
                uint32_t value = 0;
                if (binary) {
                    const uint8_t* s = binaryRow + (uint64_t{x} * channels + c) * sampleBytes;
                    value = sampleBytes == 2 ? (uint32_t{s[0]} << 8) | s[1] : s[0];
                } else if (!cursor.number(value, std::numeric_limits<uint32_t>::max())) {
                    return {};
                }
                values[c] = scale(value);
            }
            if (channels == 1) {
                p[0] = p[1] = p[2] = values[0];
            } else {
                p[0] = values[2], p[1] = values[1], p[2] = values[0];
            }
        }
    }
    return picture;
}

}  // namespace zlk::sys::coreimage
