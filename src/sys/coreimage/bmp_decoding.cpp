// Windows and OS/2 bitmaps: 1, 4 and 8 bits with a palette (uncompressed or run-length coded),
// 16 and 32 bits with channel masks, 24 bits. Rows are stored bottom-up unless the height is
// negative, each padded to four bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

uint32_t u16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t u32(const uint8_t* p) { return u16(p) | (u16(p + 2) << 16); }

// One colour channel of a masked pixel, as 8 bits: the mask's bits shifted into the top of the
// byte (so 5-bit 31 is 248), or the top 8 of a wider field.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        bits = std::min(std::popcount(m >> shift), 32);
    }
    uint8_t operator()(uint32_t pixel) const {
        if (mask == 0) return 0;
        const uint32_t value = (pixel & mask) >> shift;
        return static_cast<uint8_t>(bits <= 8 ? value << (8 - bits) : value >> (bits - 8));
    }
};

struct Header {
    int64_t width = 0;
    int64_t height = 0;  // always positive here
    bool topDown = false;
    uint32_t bpp = 0;
    uint32_t compression = kRgb;
    uint32_t pixelOffset = 0;
    uint32_t masks[4] = {0, 0, 0, 0};     // red, green, blue, alpha
    std::array<uint32_t, 256> palette{};  // 0xAARRGGBB, opaque
};

bool readHeader(const uint8_t* data, size_t size, Header& h) {
    if (size < 26) return false;
    h.pixelOffset = u32(data + 10);
    const uint32_t infoSize = u32(data + 14);
    if (infoSize < 12 || 14 + uint64_t{infoSize} > size) return false;
    size_t paletteAt = 14 + infoSize;
    uint32_t paletteEntryBytes = 4;
    uint32_t colours = 0;
    if (infoSize == 12) {  // OS/2 1.x: 16-bit sizes, three-byte palette entries
        h.width = u16(data + 18);
        h.height = u16(data + 20);
        h.bpp = u16(data + 24);
        paletteEntryBytes = 3;
    } else {
        if (infoSize < 40) return false;
        h.width = static_cast<int32_t>(u32(data + 18));
        const int64_t height = static_cast<int32_t>(u32(data + 22));
        h.topDown = height < 0;
        h.height = std::abs(height);
        h.bpp = u16(data + 28);
        h.compression = u32(data + 30);
        colours = u32(data + 46);
        if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
            // Masks inside a longer header, or right after the 40-byte one.
            const uint32_t count = h.compression == kAlphaBitFields ? 4 : 3;
            if (54 + 4 * uint64_t{count} > size) return false;
            for (uint32_t i = 0; i < count; ++i) h.masks[i] = u32(data + 54 + 4 * i);
            if (infoSize >= 56) h.masks[3] = u32(data + 66);
            if (infoSize == 40) paletteAt += 4 * count;
        }
    }
    if (h.width <= 0 || h.height <= 0) return false;
    if (h.bpp <= 8) {
        const uint32_t most = 1u << h.bpp;
        if (colours == 0 || colours > most) colours = most;
        for (uint32_t i = 0; i < colours && paletteAt + (i + 1) * paletteEntryBytes <= size; ++i) {
            const uint8_t* e = data + paletteAt + i * paletteEntryBytes;
            h.palette[i] = 0xFF000000u | (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
        }
    }
    return h.pixelOffset < size;
}

void put(uint8_t* p, uint32_t argb) {
    p[0] = static_cast<uint8_t>(argb);
    p[1] = static_cast<uint8_t>(argb >> 8);
    p[2] = static_cast<uint8_t>(argb >> 16);
    p[3] = static_cast<uint8_t>(argb >> 24);
}

// Bytes of one uncompressed row: its pixels padded to four bytes.
uint64_t storedRowBytes(const Header& h) { return (static_cast<uint64_t>(h.width) * h.bpp + 31) / 32 * 4; }

// Rows as stored (uncompressed); the caller has checked that the file holds them all.
void readUncompressed(const uint8_t* data, const Header& h, image::Image& picture) {
    const uint64_t rowBytes = storedRowBytes(h);
    uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
    if (h.compression == kRgb && h.bpp == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;  // 5-5-5
    } else if (h.compression == kRgb && h.bpp == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;  // the fourth byte is unused
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    bool anyAlpha = false;
    for (int64_t row = 0; row < h.height; ++row) {
        const uint8_t* src = data + h.pixelOffset + rowBytes * static_cast<uint64_t>(row);
        uint8_t* dst = picture.row(static_cast<uint32_t>(h.topDown ? row : h.height - 1 - row));
        for (int64_t x = 0; x < h.width; ++x, dst += 4) {
            switch (h.bpp) {
                case 1: put(dst, h.palette[(src[x >> 3] >> (7 - (x & 7))) & 1]); break;
                case 4: put(dst, h.palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]); break;
                case 8: put(dst, h.palette[src[x]]); break;
                case 24: dst[0] = src[3 * x], dst[1] = src[3 * x + 1], dst[2] = src[3 * x + 2], dst[3] = 255; break;
                case 16:
                case 32: {
                    const uint32_t pixel = h.bpp == 16 ? u16(src + 2 * x) : u32(src + 4 * x);
                    dst[0] = blue(pixel), dst[1] = green(pixel), dst[2] = red(pixel);
                    dst[3] = masks[3] != 0 ? alpha(pixel) : 255;
                    anyAlpha = anyAlpha || dst[3] != 0;
                    break;
                }
                default: break;
            }
        }
    }
    // An alpha mask whose bits are zero everywhere marks padding, not transparency.
    if (masks[3] != 0 && !anyAlpha)
        for (uint32_t y = 0; y < picture.height(); ++y)
            for (uint32_t x = 0; x < picture.width(); ++x) picture.row(y)[4 * x + 3] = 255;
}

// Run-length coded 8- or 4-bit rows. Pixels the runs skip (delta and end-of-line codes) keep the
// palette's first colour. False when the data stops before the end-of-bitmap code or a run
// leaves the picture.
bool readRunLength(const uint8_t* data, size_t size, const Header& h, image::Image& picture) {
    const bool four = h.compression == kRle4;
    for (uint32_t y = 0; y < picture.height(); ++y)
        for (uint32_t x = 0; x < picture.width(); ++x) put(picture.row(y) + 4 * x, h.palette[0]);
    const auto plot = [&](int64_t x, int64_t row, uint32_t index) {
        if (x >= h.width || row >= h.height) return false;
        put(picture.row(static_cast<uint32_t>(h.topDown ? row : h.height - 1 - row)) + 4 * x, h.palette[index]);
        return true;
    };
    int64_t x = 0, row = 0;
    size_t at = h.pixelOffset;
    while (at + 2 <= size) {
        const uint32_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {  // a run: count pixels of one index (two alternating ones at 4 bits)
            for (uint32_t i = 0; i < count; ++i, ++x)
                if (!plot(x, row, four ? ((i & 1) ? value & 15 : value >> 4) : value)) return false;
        } else if (value == 0) {  // end of line
            x = 0;
            ++row;
        } else if (value == 1) {  // end of bitmap
            return true;
        } else if (value == 2) {  // delta
            if (at + 2 > size) return false;
            x += data[at];
            row += data[at + 1];
            at += 2;
        } else {  // `value` literal indices, padded to a 16-bit boundary
            const size_t bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > size) return false;
            for (uint32_t i = 0; i < value; ++i, ++x) {
                const uint8_t byte = data[at + (four ? i / 2 : i)];
                if (!plot(x, row, four ? ((i & 1) ? byte & 15 : byte >> 4) : byte)) return false;
            }
            at += (bytes + 1) & ~size_t{1};
        }
        if (row > h.height) return false;
    }
    return false;
}

}  // namespace

image::Image decodeBmp(const uint8_t* data, size_t size) {
    Header h;
    if (!readHeader(data, size, h)) return {};
    const bool runLength = (h.compression == kRle8 && h.bpp == 8) || (h.compression == kRle4 && h.bpp == 4);
    const bool masked =
        (h.compression == kBitFields || h.compression == kAlphaBitFields) && (h.bpp == 16 || h.bpp == 32);
    const bool plain =
        h.compression == kRgb && (h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 16 || h.bpp == 24 || h.bpp == 32);
    if (!runLength && !masked && !plain) return {};
    // Uncompressed rows are checked against the file's size before the picture's memory is taken.
    if (!runLength && storedRowBytes(h) * static_cast<uint64_t>(h.height) > size - h.pixelOffset) return {};
    image::Image picture(static_cast<uint32_t>(h.width), static_cast<uint32_t>(h.height), image::ImageFormat::bgra8);
    if (runLength) {
        if (!readRunLength(data, size, h, picture)) return {};
    } else {
        readUncompressed(data, h, picture);
    }
    return picture;
}

}  // namespace zlk::sys::coreimage
