// Where each format keeps its EXIF block, and the orientation tag inside it.
#include <cstring>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

namespace {

constexpr int kUpright = 1;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// An EXIF payload may start with "Exif\0\0" (JPEG always, PNG and WebP writers sometimes).
int exifOrientation(const uint8_t* data, size_t size) {
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) return tiffOrientation(data + 6, size - 6);
    return tiffOrientation(data, size);
}

}  // namespace

int tiffOrientation(const uint8_t* data, size_t size) {
    if (size < 8) return kUpright;
    const bool little = std::memcmp(data, "II*\0", 4) == 0;
    if (!little && std::memcmp(data, "MM\0*", 4) != 0) return kUpright;
    const auto u16 = [&](size_t at) { return little ? le16(data + at) : be16(data + at); };
    const auto u32 = [&](size_t at) { return little ? le32(data + at) : be32(data + at); };
    const uint64_t directory = u32(4);
    if (directory + 2 > size) return kUpright;
    const uint32_t entries = u16(directory);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + 12 * uint64_t{i};
        if (entry + 12 > size) break;
        // Tag 0x0112, type SHORT (3), one value, held in the entry itself.
        if (u16(entry) != 0x0112) continue;
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return kUpright;
        const uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : kUpright;
    }
    return kUpright;
}

int jpegOrientation(const uint8_t* data, size_t size) {
    // The segments before the first scan; the first APP1 that holds EXIF counts.
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return kUpright;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return kUpright;
        const size_t length = be16(data + at + 2);
        if (length < 2 || at + 2 + length > size) return kUpright;
        if (marker == 0xE1 && length >= 8 && std::memcmp(data + at + 4, "Exif\0\0", 6) == 0)
            return exifOrientation(data + at + 4, length - 2);
        at += 2 + length;
    }
    return kUpright;
}

int pngOrientation(const uint8_t* data, size_t size) {
    for (size_t at = 8; at + 12 <= size;) {
        const uint64_t length = be32(data + at);
        if (at + 12 + length > size) return kUpright;
        if (std::memcmp(data + at + 4, "eXIf", 4) == 0) return exifOrientation(data + at + 8, length);
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return kUpright;
        at += 12 + length;
    }
    return kUpright;
}

int webpOrientation(const uint8_t* data, size_t size) {
    // Chunks of the RIFF container after "RIFF", its size and "WEBP"; each padded to an even size.
    for (size_t at = 12; at + 8 <= size;) {
        const uint64_t length = le32(data + at + 4);
        if (at + 8 + length > size) return kUpright;
        if (std::memcmp(data + at, "EXIF", 4) == 0) return exifOrientation(data + at + 8, length);
        at += 8 + length + (length & 1);
    }
    return kUpright;
}

}  // namespace zlk::sys::coreimage
