#include "sys/coreimage/image_decoder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace zlk::sys::coreimage {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const char* extension, int width = 7, int height = 5) {
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar(10, 120, 230));
    Bytes bytes;
    if (!cv::imencode(extension, picture, bytes)) ADD_FAILURE() << "OpenCV cannot write " << extension;
    return bytes;
}

Bytes withText(std::string text, size_t padding = 64) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(bytes.size() + padding, 0);
    return bytes;
}

void putBigEndian(Bytes& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}
void putLittleEndian(Bytes& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Headers of each decoded format declaring width x height, followed by nothing decodable.
Bytes pngDeclaring(uint32_t width, uint32_t height) {
    Bytes bytes = encoded(".png");
    putBigEndian(bytes, 16, width, 4);
    putBigEndian(bytes, 20, height, 4);
    return bytes;
}
Bytes jpegDeclaring(uint32_t width, uint32_t height) {
    // SOI, an APP0 segment to skip, then SOF0: length 11, precision 8, height, width, 1 component.
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J',  'F',  0xFF, 0xC0, 0x00,
                0x0B, 0x08, 0,    0,    0,    0,    0x01, 0x01, 0x11, 0x00};
    putBigEndian(bytes, 13, height, 2);
    putBigEndian(bytes, 15, width, 2);
    return bytes;
}
Bytes bmpDeclaring(uint32_t width, uint32_t height) {
    Bytes bytes = encoded(".bmp");
    putLittleEndian(bytes, 18, width, 4);
    putLittleEndian(bytes, 22, height, 4);
    return bytes;
}
Bytes webpDeclaring(uint32_t width, uint32_t height) {
    Bytes bytes = withText(std::string("RIFF\x20\0\0\0WEBPVP8X", 16), 20);
    putLittleEndian(bytes, 24, width - 1, 3);
    putLittleEndian(bytes, 27, height - 1, 3);
    return bytes;
}
Bytes pnmDeclaring(uint32_t width, uint32_t height) {
    return withText("P6\n# made by hand\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n", 16);
}

TEST(PictureHeader, DecodedFormatsAreToldApartByTheirFirstBytes) {
    const struct {
        const char* extension;
        PictureFormat format;
    } cases[] = {
        {".jpg", PictureFormat::jpeg},  {".png", PictureFormat::png}, {".bmp", PictureFormat::bmp},
        {".webp", PictureFormat::webp}, {".ppm", PictureFormat::pnm},
    };
    for (const auto& c : cases) {
        const Bytes bytes = encoded(c.extension);
        const std::optional<PictureHeader> header = readPictureHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(header) << c.extension;
        EXPECT_EQ(header->format, c.format) << c.extension;
        EXPECT_EQ(header->size, (image::USize{7, 5})) << c.extension;
        const image::Image picture = decodeImageData(bytes.data(), bytes.size());
        EXPECT_EQ(picture.size(), (image::USize{7, 5})) << c.extension;
    }
    // Lossless WebP and a top-down BMP carry their sizes differently.
    const Bytes lossless = [] {
        cv::Mat picture(5, 7, CV_8UC4, cv::Scalar(1, 2, 3, 4));
        Bytes bytes;
        cv::imencode(".webp", picture, bytes, {cv::IMWRITE_WEBP_QUALITY, 101});
        return bytes;
    }();
    EXPECT_EQ(readPictureHeader(lossless.data(), lossless.size())->size, (image::USize{7, 5}));
    Bytes topDown = bmpDeclaring(7, static_cast<uint32_t>(-5));
    EXPECT_EQ(readPictureHeader(topDown.data(), topDown.size())->size, (image::USize{7, 5}));
}

TEST(PictureHeader, OtherFormatsAreRefusedByName) {
    const struct {
        Bytes bytes;
        const char* name;
    } cases[] = {
        {encoded(".tiff"), "TIFF"},
        {withText(std::string("MM\0*", 4)), "TIFF"},
        {withText(std::string("\0\0\0\x0CjP  \r\n\x87\n", 12)), "JPEG 2000"},
        {withText("\xFF\x4F\xFF\x51"), "JPEG 2000"},
        {withText("\x76\x2F\x31\x01"), "OpenEXR"},
        {withText("PF\n7 5\n-1.0\n"), "PFM"},
        {withText("P7\nWIDTH 7\n"), "PAM"},
        {withText("\x59\xA6\x6A\x95"), "Sun raster"},
        {withText("#?RADIANCE\n"), "Radiance HDR"},
        {withText("GIF89a"), "GIF"},
    };
    for (const auto& c : cases) {
        try {
            decodeImageData(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string(c.name) + " pictures are not decoded (JPEG, PNG, BMP, WebP and PNM are)");
        }
    }
}

// The budget is decided from the header, before any pixel is decoded (a 1 MB PNG can declare
// gigabytes of pixels); the pictures here have nothing behind their headers.
TEST(PictureHeader, PicturesOverThePixelBudgetAreRefusedFromTheHeader) {
    using Make = Bytes (*)(uint32_t, uint32_t);
    const struct {
        const char* name;
        Make make;
        uint32_t maxSide;  // the largest side the format can declare
    } cases[] = {
        {"png", pngDeclaring, 1u << 31},   {"jpeg", jpegDeclaring, 65535},  {"bmp", bmpDeclaring, 1u << 30},
        {"webp", webpDeclaring, 1u << 24}, {"pnm", pnmDeclaring, 1u << 31},
    };
    for (const auto& c : cases) {
        // 10000 x 10000 is exactly the budget: read on (and found undecodable, or a JPEG without
        // its data), not refused for its size.
        const Bytes atBudget = c.make(10000, 10000);
        try {
            EXPECT_TRUE(decodeImageData(atBudget.data(), atBudget.size()).empty()) << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "JPEG data ends before the picture does") << c.name;
        }
        for (const auto& [width, height] :
             {std::pair{10000u, 10001u}, std::pair{c.maxSide, c.maxSide}, std::pair{60000u, 60000u}}) {
            const Bytes over = c.make(width, height);
            try {
                decodeImageData(over.data(), over.size());
                ADD_FAILURE() << c.name << " " << width << "x" << height << ": not refused";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), "Picture of " + std::to_string(width) + "x" +
                                                         std::to_string(height) +
                                                         " pixels is over the decoding budget of 100 megapixels")
                    << c.name;
            }
        }
    }
}

TEST(PictureHeader, CutShortOrUnknownBytesAreNotPictures) {
    const Bytes png = encoded(".png");
    const Bytes jpeg = jpegDeclaring(7, 5);
    const Bytes cases[] = {
        Bytes(png.begin(), png.begin() + 20),    // signature, IHDR cut before the height
        Bytes(jpeg.begin(), jpeg.begin() + 12),  // SOF cut short
        {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},    // a scan before any frame header
        withText("BM", 4),
        withText(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), 4),
        withText("P6 7"),
        withText("hello, world"),
    };
    for (const Bytes& bytes : cases) {
        EXPECT_FALSE(readPictureHeader(bytes.data(), bytes.size()));
        EXPECT_TRUE(decodeImageData(bytes.data(), bytes.size()).empty());
    }
}

// A JPEG cut before its end would decode with grey where the data is missing: it is refused with the
// reason. Bytes after the end marker, and a thumbnail's own end marker before the picture, are fine.
TEST(DecodeImage, JpegDataThatStopsEarlyIsRefused) {
    const Bytes whole = encoded(".jpg", 64, 48);
    ASSERT_FALSE(decodeImageData(whole.data(), whole.size()).empty());
    for (const size_t length : {whole.size() / 2, whole.size() - 2}) {
        try {
            decodeImageData(whole.data(), length);
            ADD_FAILURE() << length << " of " << whole.size() << " bytes: accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "JPEG data ends before the picture does");
        }
    }
    Bytes trailing = whole;
    trailing.insert(trailing.end(), {0x00, 0x11, 0x22});
    EXPECT_FALSE(decodeImageData(trailing.data(), trailing.size()).empty());
    // An APP1 segment holding an end marker, as a metadata thumbnail does, right after SOI.
    Bytes thumbnail(whole.begin(), whole.begin() + 2);
    thumbnail.insert(thumbnail.end(), {0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9});
    thumbnail.insert(thumbnail.end(), whole.begin() + 2, whole.end());
    EXPECT_FALSE(decodeImageData(thumbnail.data(), thumbnail.size()).empty());
    const Bytes cut(thumbnail.begin(), thumbnail.end() - 2);
    EXPECT_THROW(decodeImageData(cut.data(), cut.size()), std::invalid_argument);
}

}  // namespace
}  // namespace zlk::sys::coreimage
