#include "sys/coreimage/image_decoder.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <opencv2/core.hpp>

#include "image/image_ops.h"
#include "sys/coreimage/picture_codecs.h"
#include "utils/files.h"

namespace zlk::sys::coreimage {

namespace {

bool startsWith(const uint8_t* data, size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

uint32_t bigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t bigEndian32(const uint8_t* p) { return (bigEndian16(p) << 16) | bigEndian16(p + 2); }
uint32_t littleEndian16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t littleEndian24(const uint8_t* p) { return littleEndian16(p) | (uint32_t{p[2]} << 16); }
uint32_t littleEndian32(const uint8_t* p) { return littleEndian24(p) | (uint32_t{p[3]} << 24); }

// Formats that OpenCV may be able to decode but that this library does not accept, by signature:
// each is a decoder of its own, and so more code that hostile bytes can reach.
const char* refusedFormatName(const uint8_t* data, size_t size) {
    static const struct {
        std::string_view signature;
        const char* name;
    } kRefused[] = {
        {std::string_view("\0\0\0\x0CjP  ", 8), "JPEG 2000"},
        {"\xFF\x4F\xFF\x51", "JPEG 2000"},
        {"\x76\x2F\x31\x01", "OpenEXR"},
        {std::string_view("II*\0", 4), "TIFF"},
        {std::string_view("MM\0*", 4), "TIFF"},
        {"PF", "PFM"},
        {"Pf", "PFM"},
        {"P7", "PAM"},
        {"\x59\xA6\x6A\x95", "Sun raster"},
        {"#?RADIANCE", "Radiance HDR"},
        {"#?RGBE", "Radiance HDR"},
        {"GIF8", "GIF"},
    };
    for (const auto& refused : kRefused)
        if (startsWith(data, size, refused.signature)) return refused.name;
    return nullptr;
}

std::optional<PictureHeader> pngHeader(const uint8_t* data, size_t size) {
    // Signature, then the IHDR chunk: length, type, width, height (big-endian).
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
    return PictureHeader{PictureFormat::png, {bigEndian32(data + 16), bigEndian32(data + 20)}};
}

std::optional<PictureHeader> jpegHeader(const uint8_t* data, size_t size) {
    // Markers after SOI, each with a big-endian length that counts itself, up to the first frame
    // header (SOF0..SOF15 but DHT, JPG and DAC), which holds the height and then the width.
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return std::nullopt;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end or scan before a frame
        const size_t length = bigEndian16(data + at + 2);
        if (length < 2) return std::nullopt;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (at + 9 > size || length < 7) return std::nullopt;
            return PictureHeader{PictureFormat::jpeg, {bigEndian16(data + at + 7), bigEndian16(data + at + 5)}};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// Whether the JPEG's data reaches its end-of-image marker. Inside the entropy-coded data a 0xFF
// byte is followed by 0x00 or a restart marker, so the first FF D9 after the first scan header is
// the end of the picture (an end marker before it belongs to a thumbnail in the metadata).
bool jpegReachesItsEnd(const uint8_t* data, size_t size) {
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return false;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF || marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += marker == 0xFF ? 1 : 2;
            continue;
        }
        if (marker == 0xD9) return false;
        if (marker == 0xDA) break;
        at += 2 + bigEndian16(data + at + 2);
    }
    for (; at + 1 < size; ++at)
        if (data[at] == 0xFF && data[at + 1] == 0xD9) return true;
    return false;
}

std::optional<PictureHeader> bmpHeader(const uint8_t* data, size_t size) {
    if (size < 26) return std::nullopt;
    const uint32_t infoSize = littleEndian32(data + 14);
    if (infoSize == 12)
        return PictureHeader{PictureFormat::bmp, {littleEndian16(data + 18), littleEndian16(data + 20)}};
    const auto width = static_cast<int32_t>(littleEndian32(data + 18));
    const auto height = static_cast<int32_t>(littleEndian32(data + 22));  // negative: rows top-down
    if (width < 0 || height == std::numeric_limits<int32_t>::min()) return std::nullopt;
    return PictureHeader{PictureFormat::bmp, {static_cast<uint32_t>(width), static_cast<uint32_t>(std::abs(height))}};
}

std::optional<PictureHeader> webpHeader(const uint8_t* data, size_t size) {
    // RIFF container; the first chunk says which bitstream follows and where its size is.
    if (size < 30) return std::nullopt;
    const uint8_t* chunk = data + 20;
    if (std::memcmp(data + 12, "VP8 ", 4) == 0) {  // lossy: frame tag, start code, 14-bit sizes
        if (chunk[3] != 0x9D || chunk[4] != 0x01 || chunk[5] != 0x2A) return std::nullopt;
        return PictureHeader{PictureFormat::webp,
                             {littleEndian16(chunk + 6) & 0x3FFF, littleEndian16(chunk + 8) & 0x3FFF}};
    }
    if (std::memcmp(data + 12, "VP8L", 4) == 0) {  // lossless: signature, then 14-bit sizes minus one
        if (chunk[0] != 0x2F) return std::nullopt;
        const uint32_t bits = littleEndian32(chunk + 1);
        return PictureHeader{PictureFormat::webp, {(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1}};
    }
    if (std::memcmp(data + 12, "VP8X", 4) == 0)  // extended: 24-bit canvas sizes minus one
        return PictureHeader{PictureFormat::webp, {littleEndian24(chunk + 4) + 1, littleEndian24(chunk + 7) + 1}};
    return std::nullopt;
}

std::optional<PictureHeader> pnmHeader(const uint8_t* data, size_t size) {
    // "P1".."P6", then width and height as decimal text, with white space and # comments between.
    size_t at = 2;
    uint32_t sides[2] = {0, 0};
    for (uint32_t& side : sides) {
        while (at < size && (std::isspace(data[at]) || data[at] == '#')) {
            if (data[at] == '#') {
                while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
            } else {
                ++at;
            }
        }
        if (at >= size || !std::isdigit(data[at])) return std::nullopt;
        uint64_t value = 0;
        while (at < size && std::isdigit(data[at])) {
            value = value * 10 + (data[at++] - '0');
            if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        }
        side = static_cast<uint32_t>(value);
    }
    return PictureHeader{PictureFormat::pnm, {sides[0], sides[1]}};
}

}  // namespace

std::optional<PictureHeader> readPictureHeader(const uint8_t* data, size_t size) {
    if (data == nullptr) return std::nullopt;
    if (const char* refused = refusedFormatName(data, size))
        throw std::invalid_argument(std::string(refused) + " pictures are not decoded (" + kDecodedFormats + " are)");
    if (startsWith(data, size, "\x89PNG\r\n\x1A\n")) return pngHeader(data, size);
    if (startsWith(data, size, "\xFF\xD8\xFF")) return jpegHeader(data, size);
    if (startsWith(data, size, "BM")) return bmpHeader(data, size);
    if (startsWith(data, size, "RIFF") && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0)
        return webpHeader(data, size);
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6') return pnmHeader(data, size);
    return std::nullopt;
}

image::Image decodeImageFile(const std::string& path, Orientation orientation) {
    // Read the bytes ourselves: the decoder then never sees a path that is not a regular file.
    const std::string bytes = utils::readFile(path);
    return decodeImageData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), orientation);
}

image::Image decodeImageData(const uint8_t* data, size_t size, Orientation orientation) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
    // The header decides before any pixel is decoded: only the formats named in kDecodedFormats
    // reach a decoder, only the decoder of the format the header names, and only pictures within
    // the pixel budget.
    const std::optional<PictureHeader> header = readPictureHeader(data, size);
    if (!header || !header->size.nonEmpty()) return {};
    if (uint64_t{header->size.width} * header->size.height > kMaxDecodedPixels)
        throw std::invalid_argument("Picture of " + std::to_string(header->size.width) + "x" +
                                    std::to_string(header->size.height) + " pixels is over the decoding budget of " +
                                    std::to_string(kMaxDecodedPixels / 1000000) + " megapixels");
    if (header->format == PictureFormat::jpeg && !jpegReachesItsEnd(data, size))
        throw std::invalid_argument("JPEG data ends before the picture does");
    image::Image picture;
    switch (header->format) {
        case PictureFormat::jpeg: picture = decodeJpeg(data, size); break;
        case PictureFormat::png: picture = decodePng(data, size); break;
        case PictureFormat::bmp: picture = decodeBmp(data, size); break;
        case PictureFormat::webp: picture = decodeWebp(data, size); break;
        case PictureFormat::pnm: picture = decodePnm(data, size); break;
    }
    // A decoder that disagrees with the header about the size has read something else.
    if (picture.empty() || picture.size() != header->size) return {};
    if (orientation == Orientation::asStored) return picture;
    const int turn = pictureOrientation(data, size);
    return turn == 1 ? picture : turnUpright(picture, turn);
}

int pictureOrientation(const uint8_t* data, size_t size) {
    if (data == nullptr) return 1;
    if (startsWith(data, size, "\xFF\xD8\xFF")) return jpegOrientation(data, size);
    if (startsWith(data, size, "\x89PNG\r\n\x1A\n")) return pngOrientation(data, size);
    if (startsWith(data, size, "RIFF") && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0)
        return webpOrientation(data, size);
    return 1;
}

image::Image turnUpright(const image::Image& stored, int orientation) {
    if (orientation < 2 || orientation > 8 || stored.empty()) return stored;
    const bool swapsSides = orientation >= 5;
    image::Image upright(swapsSides ? stored.height() : stored.width(), swapsSides ? stored.width() : stored.height(),
                         stored.format());
    const cv::Mat from = image::asMat(stored);
    cv::Mat to = image::asMat(upright);
    switch (orientation) {
        case 2: cv::flip(from, to, 1); break;                                 // mirrored left to right
        case 3: cv::rotate(from, to, cv::ROTATE_180); break;                  // upside down
        case 4: cv::flip(from, to, 0); break;                                 // mirrored top to bottom
        case 5: cv::transpose(from, to); break;                               // mirrored along the diagonal
        case 6: cv::rotate(from, to, cv::ROTATE_90_CLOCKWISE); break;         // on its left side
        case 7: cv::transpose(from, to), cv::flip(to, to, -1); break;         // mirrored and on its side
        case 8: cv::rotate(from, to, cv::ROTATE_90_COUNTERCLOCKWISE); break;  // on its right side
        default: break;
    }
    return upright;
}

}  // namespace zlk::sys::coreimage
