#include "sys/coreimage/image_decoder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"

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

// ---------------------------------------------------------------------------------------------
// The decoders give the pixels OpenCV's codecs gave (the library's decoder before it decoded each
// format itself): read with IMREAD_UNCHANGED, 16-bit samples scaled to 8 with rounding, grey and
// colour widened to BGRA.
image::Image throughOpenCv(const Bytes& bytes) {
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (decoded.empty()) return {};
    cv::Mat eight = decoded;
    if (decoded.depth() == CV_16U) decoded.convertTo(eight, CV_8U, 1.0 / 257.0);
    image::Image result(static_cast<uint32_t>(eight.cols), static_cast<uint32_t>(eight.rows),
                        image::ImageFormat::bgra8);
    cv::Mat target = image::asMat(result);
    switch (eight.channels()) {
        case 1: cv::cvtColor(eight, target, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(eight, target, cv::COLOR_BGR2BGRA); break;
        default: eight.copyTo(target); break;
    }
    return result;
}

// Bytes that differ between two pictures of the same size (all of them when the sizes differ).
size_t differingBytes(const image::Image& a, const image::Image& b) {
    if (a.size() != b.size()) return std::max<size_t>(1, a.rowBytes() * a.height());
    size_t count = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint64_t x = 0; x < a.rowBytes(); ++x) count += a.row(y)[x] != b.row(y)[x];
    return count;
}

Bytes readBytes(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    Bytes bytes;
    if (file == nullptr) return bytes;
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
    std::fclose(file);
    return bytes;
}

// A picture with detail in every channel: gradients, a diagonal and noise.
cv::Mat detailed(int width, int height, int type) {
    cv::Mat picture(height, width, type);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256));
    cv::GaussianBlur(picture, picture, cv::Size(5, 5), 1.5);
    return picture;
}

Bytes encodedMat(const char* extension, const cv::Mat& picture, const std::vector<int>& params = {}) {
    Bytes bytes;
    if (!cv::imencode(extension, picture, bytes, params)) ADD_FAILURE() << "OpenCV cannot write " << extension;
    return bytes;
}

// A PNG libpng writes as asked: colour type, bit depth, interlacing; a full palette (with
// transparency for the first three entries) when the type is a palette, a transparent grey or
// colour value when `transparentValue` is set.
Bytes pngWritten(int colourType, int depth, bool interlaced, bool transparentValue = false) {
    const int width = 19, height = 11;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t count) {
            auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + count);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, depth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        png_byte alpha[3] = {0, 90, 200};
        for (int i = 0; i < 256; ++i)
            palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
        png_set_PLTE(png, info, palette, 1 << depth);
        png_set_tRNS(png, info, alpha, 3, nullptr);
    } else if (transparentValue) {
        png_color_16 value{};
        value.gray = value.red = value.green = value.blue = 1;
        png_set_tRNS(png, info, nullptr, 0, &value);
    }
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const size_t rowBytes = (static_cast<size_t>(width) * channels * depth + 7) / 8;
    std::vector<png_byte> rows(rowBytes * height);
    cv::Mat noise(1, static_cast<int>(rows.size()), CV_8UC1, rows.data());
    cv::randu(noise, 0, 256);
    rows[0] = 0, rows[1] = 1;  // the transparent value 1, as an 8-bit sample and a 16-bit one
    std::vector<png_bytep> pointers;
    for (int y = 0; y < height; ++y) pointers.push_back(rows.data() + rowBytes * y);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A JPEG libjpeg writes from 8-bit samples in `space` (CMYK is written inverted, with the Adobe
// marker, as Adobe's writers do).
Bytes jpegWritten(const cv::Mat& samples, J_COLOR_SPACE space, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(samples.cols);
    info.image_height = static_cast<JDIMENSION>(samples.rows);
    info.input_components = samples.channels();
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < samples.rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.ptr(y));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    Bytes bytes(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return bytes;
}

// A bitmap with a 40-byte header: `bpp` bits, `compression` (0 none, 1 RLE8, 2 RLE4, 3 masks), the
// given masks (after the header) or palette (0..15 grey-blue ramp), then `pixels` as stored.
Bytes bmpWritten(int32_t width, int32_t height, uint32_t bpp, uint32_t compression, const Bytes& pixels,
                 std::vector<uint32_t> masks = {}) {
    const uint32_t colours = bpp <= 8 ? 1u << bpp : 0;
    const uint32_t offset = 54 + 4 * static_cast<uint32_t>(masks.size()) + 4 * colours;
    Bytes bytes(offset, 0);
    bytes[0] = 'B', bytes[1] = 'M';
    putLittleEndian(bytes, 2, offset + static_cast<uint32_t>(pixels.size()), 4);
    putLittleEndian(bytes, 10, offset, 4);
    putLittleEndian(bytes, 14, 40, 4);
    putLittleEndian(bytes, 18, static_cast<uint32_t>(width), 4);
    putLittleEndian(bytes, 22, static_cast<uint32_t>(height), 4);
    putLittleEndian(bytes, 26, 1, 2);
    putLittleEndian(bytes, 28, bpp, 2);
    putLittleEndian(bytes, 30, compression, 4);
    for (size_t i = 0; i < masks.size(); ++i) putLittleEndian(bytes, 54 + 4 * i, masks[i], 4);
    for (uint32_t i = 0; i < colours; ++i) {
        const size_t at = 54 + 4 * masks.size() + 4 * i;
        bytes[at] = static_cast<uint8_t>(255 - 16 * (i % 16)), bytes[at + 1] = static_cast<uint8_t>(16 * (i % 16));
        bytes[at + 2] = static_cast<uint8_t>(i);
    }
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

Bytes randomBytes(size_t count) {
    Bytes bytes(count);
    cv::Mat view(1, static_cast<int>(count), CV_8UC1, bytes.data());
    cv::randu(view, 0, 256);
    return bytes;
}

TEST(DecodeImage, GivesThePixelsOpenCvsCodecsGave) {
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    for (const auto& entry : std::filesystem::directory_iterator(ZLK_TEST_DATA_DIR "/images")) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".jpg" || extension == ".png")
            cases.push_back({entry.path().filename(), readBytes(entry.path())});
    }
    ASSERT_GE(cases.size(), 9u);
    const cv::Mat colour = detailed(61, 37, CV_8UC3), grey = detailed(61, 37, CV_8UC1);
    const cv::Mat alpha = detailed(61, 37, CV_8UC4), deep = detailed(61, 37, CV_16UC3);
    const cv::Mat deepAlpha = detailed(61, 37, CV_16UC4), deepGrey = detailed(61, 37, CV_16UC1);
    cv::Mat cmyk = detailed(61, 37, CV_8UC4);
    const std::vector<Case> made = {
        {"jpeg colour 4:2:0", encodedMat(".jpg", colour)},
        {"jpeg grey", encodedMat(".jpg", grey)},
        {"jpeg progressive", encodedMat(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"jpeg restart intervals", encodedMat(".jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
        {"jpeg cmyk", jpegWritten(cmyk, JCS_CMYK, false)},
        {"jpeg cmyk progressive", jpegWritten(cmyk, JCS_CMYK, true)},
        {"png colour", encodedMat(".png", colour)},
        {"png grey", encodedMat(".png", grey)},
        {"png alpha", encodedMat(".png", alpha)},
        {"png 16-bit", encodedMat(".png", deep)},
        {"png 16-bit alpha", encodedMat(".png", deepAlpha)},
        {"png 16-bit grey", encodedMat(".png", deepGrey)},
        {"png bilevel", encodedMat(".png", grey > 128, {cv::IMWRITE_PNG_BILEVEL, 1})},
        {"png palette 4-bit with transparency", pngWritten(PNG_COLOR_TYPE_PALETTE, 4, false)},
        {"png palette 8-bit interlaced", pngWritten(PNG_COLOR_TYPE_PALETTE, 8, true)},
        {"png grey 2-bit", pngWritten(PNG_COLOR_TYPE_GRAY, 2, false)},
        {"png grey and alpha 16-bit interlaced", pngWritten(PNG_COLOR_TYPE_GRAY_ALPHA, 16, true)},
        {"png colour interlaced", pngWritten(PNG_COLOR_TYPE_RGB, 8, true)},
        {"png colour 16-bit with a transparent value", pngWritten(PNG_COLOR_TYPE_RGB, 16, false, true)},
        {"png alpha interlaced", pngWritten(PNG_COLOR_TYPE_RGB_ALPHA, 8, true)},
        {"webp lossy", encodedMat(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80})},
        {"webp lossless alpha", encodedMat(".webp", alpha, {cv::IMWRITE_WEBP_QUALITY, 101})},
        {"bmp colour", encodedMat(".bmp", colour)},
        {"bmp grey (palette)", encodedMat(".bmp", grey)},
        {"bmp alpha", encodedMat(".bmp", alpha)},
        {"bmp 1-bit", bmpWritten(13, 5, 1, 0, randomBytes(4 * 5))},
        {"bmp 4-bit top-down", bmpWritten(13, -5, 4, 0, randomBytes(8 * 5))},
        {"bmp 16-bit 5-5-5", bmpWritten(13, 5, 16, 0, randomBytes(28 * 5))},
        {"bmp 16-bit 5-6-5 masks", bmpWritten(13, 5, 16, 3, randomBytes(28 * 5), {0xF800, 0x07E0, 0x001F})},
        // Runs, a literal (padded), a delta, an end of line, an end of bitmap before the last row.
        {"bmp rle8",
         bmpWritten(9, 4, 8, 1, {3, 7, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 2, 4, 0, 0, 9, 200, 0, 0, 4, 5, 0, 1})},
        // (OpenCV's reader wanted bytes after the end of the run-length data.)
        {"bmp rle4", bmpWritten(9, 3, 4, 2, {5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 9, 0xAB, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"pgm", encodedMat(".pgm", grey)},
        {"ppm", encodedMat(".ppm", colour)},
        {"ppm 16-bit", encodedMat(".ppm", deep)},
        {"ppm text", encodedMat(".ppm", colour, {cv::IMWRITE_PXM_BINARY, 0})},
        {"pgm 16-bit text", encodedMat(".pgm", deepGrey, {cv::IMWRITE_PXM_BINARY, 0})},
        {"pbm", encodedMat(".pbm", grey > 100)},
        {"pbm text", encodedMat(".pbm", grey > 100, {cv::IMWRITE_PXM_BINARY, 0})},
    };
    cases.insert(cases.end(), made.begin(), made.end());
    for (const Case& c : cases) {
        const image::Image ours = decodeImageData(c.bytes.data(), c.bytes.size(), Orientation::asStored);
        const image::Image theirs = throughOpenCv(c.bytes);
        ASSERT_FALSE(theirs.empty()) << c.name;
        EXPECT_EQ(ours.size(), theirs.size()) << c.name;
        EXPECT_EQ(differingBytes(ours, theirs), 0u) << c.name;
    }
}

// Where OpenCV's readers were wrong, the decoder follows the format: a PNM sample is a fraction of
// the file's maximum value (OpenCV kept binary 8-bit samples and every 16-bit sample unscaled).
TEST(DecodeImage, PnmSamplesAreScaledByTheMaximumValue) {
    const struct {
        std::string bytes;
        uint8_t grey;
    } cases[] = {
        {"P5 1 1 100\n" + std::string(1, '\x32'), 127},        // 50 of 100, truncated
        {"P5 1 1 100\n" + std::string(1, '\xC8'), 255},        // over the maximum: the maximum
        {"P2 1 1 100\n50\n", 127},                             // the same as text
        {"P5 1 1 1023\n" + std::string("\x01\xFF", 2), 127},   // 511 of 1023, rounded
        {"P5 1 1 65535\n" + std::string("\x80\x00", 2), 128},  // 32768 of 65535
        {"P1 1 1 1", 0},                                       // a set bit is black
        {"P4 1 1\n" + std::string(1, '\x00'), 255},
    };
    for (const auto& c : cases) {
        const image::Image picture = decodeImageData(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        ASSERT_EQ(picture.size(), (image::USize{1, 1})) << c.bytes;
        EXPECT_EQ(picture.row(0)[0], c.grey) << c.bytes;
        EXPECT_EQ(picture.row(0)[2], c.grey) << c.bytes;
        EXPECT_EQ(picture.row(0)[3], 255) << c.bytes;
    }
}

// A grey PNG's transparent value (tRNS) is transparency, as it is for colour PNGs; OpenCV dropped it
// for grey ones.
TEST(DecodeImage, GreyPngsKeepTheirTransparentValue) {
    const Bytes bytes = pngWritten(PNG_COLOR_TYPE_GRAY, 8, false, true);
    const image::Image picture = decodeImageData(bytes.data(), bytes.size());
    const image::Image opaque = throughOpenCv(bytes);
    ASSERT_EQ(picture.size(), opaque.size());
    size_t transparent = 0;
    for (uint32_t y = 0; y < picture.height(); ++y) {
        for (uint32_t x = 0; x < picture.width(); ++x) {
            const uint8_t* p = picture.row(y) + 4 * x;
            EXPECT_EQ(p[3], p[0] == 1 ? 0 : 255);
            EXPECT_EQ(p[0], opaque.row(y)[4 * x]);
            transparent += p[3] == 0;
        }
    }
    EXPECT_GT(transparent, 0u);
}

// Damaged pictures of every format are no picture (and never a crash or a grey fill).
TEST(DecodeImage, DamagedPicturesAreNotPictures) {
    const cv::Mat colour = detailed(40, 30, CV_8UC3);
    const Bytes png = encodedMat(".png", colour), bmp = encodedMat(".bmp", colour);
    const Bytes ppm = encodedMat(".ppm", colour), webp = encodedMat(".webp", colour);
    Bytes badCrc = png;
    badCrc[40] ^= 0xFF;  // inside IDAT
    Bytes badPalette = encodedMat(".bmp", detailed(40, 30, CV_8UC1));
    putLittleEndian(badPalette, 30, 7, 4);  // an unknown compression
    const Bytes cases[] = {
        Bytes(png.begin(), png.end() - 40),  // IDAT cut short
        badCrc,
        Bytes(bmp.begin(), bmp.end() - 7),  // the last row cut short
        badPalette,
        Bytes(ppm.begin(), ppm.end() - 1),    // one sample missing
        withText("P3 2 1 255\n1 2 3 4 5\n"),  // text samples missing
        withText("P2 1 1 255\n-1\n", 0),      // not a number
        withText("P5 2 2 0\n", 8),            // a maximum of 0
        Bytes(webp.begin(), webp.begin() + static_cast<long>(webp.size() / 2)),
    };
    for (const Bytes& bytes : cases) EXPECT_TRUE(decodeImageData(bytes.data(), bytes.size()).empty());
}

// A JPEG whose entropy-coded data stops early but still ends with an end-of-image marker would
// come out grey below the break: refused like a cut file.
TEST(DecodeImage, JpegDataThatBreaksOffBeforeItsEndMarkerIsRefused) {
    const Bytes whole = encodedMat(".jpg", detailed(64, 48, CV_8UC3));
    Bytes brokenOff(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    brokenOff.insert(brokenOff.end(), {0xFF, 0xD9});
    // The same data declaring 4000 x 3000: too few bytes for one bit per block, refused from the
    // header (a few hundred bytes never take the 48 MB such a picture would).
    Bytes declaringMore = whole;
    for (size_t at = 2; at + 9 < declaringMore.size(); ++at) {
        if (declaringMore[at] == 0xFF && declaringMore[at + 1] == 0xC0) {
            putBigEndian(declaringMore, at + 5, 3000, 2);
            putBigEndian(declaringMore, at + 7, 4000, 2);
            break;
        }
    }
    for (const Bytes& bytes : {brokenOff, declaringMore}) {
        try {
            decodeImageData(bytes.data(), bytes.size());
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "JPEG data ends before the picture does");
        }
    }
}

// A file that passes the PNM gate is read by the PNM decoder and nothing else: a "PNM" carrying a
// DICOM preamble and its "DICM" tag at byte 128 (which OpenCV's codecs handed to their DICOM
// reader) is read as a PNM: the 222-byte one declares 4096 x 4096 and lacks its samples (refused
// before any memory is taken for them), the 134-byte one is a 7 x 5 picture of the bytes after its header.
Bytes pnmDicomPolyglot(size_t size) {
    Bytes bytes = withText(size == 222 ? "P5\n4096 4096\n255\n" : "P6\n7 5\n255\n", 0);
    bytes.resize(128, 0);
    const char dicom[] =
        "DICM\x02\x00\x10\x00UI\x14\x00"
        "1.2.840.10008.1.2.1\x00"                      // transfer syntax
        "\x28\x00\x10\x00US\x02\x00\xFF\xFF"           // rows
        "\x28\x00\x11\x00US\x02\x00\xFF\xFF"           // columns
        "\x28\x00\x00\x01US\x02\x00\x10\x00"           // bits allocated
        "\xE0\x7F\x10\x00OW\x00\x00\xF0\xFF\xFF\xAF";  // pixel data, 2.9 GB
    bytes.insert(bytes.end(), dicom, dicom + sizeof dicom - 1);
    bytes.resize(size, 0x55);
    return bytes;
}

TEST(DecodeImage, OnlyThePnmDecoderReadsWhatThePnmGateAdmitted) {
    for (const size_t size : {size_t{222}, size_t{134}}) {
        const Bytes bytes = pnmDicomPolyglot(size);
        ASSERT_EQ(bytes.size(), size);
        ASSERT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");
        const std::optional<PictureHeader> header = readPictureHeader(bytes.data(), bytes.size());
        ASSERT_TRUE(header) << size;
        EXPECT_EQ(header->format, PictureFormat::pnm) << size;
    }
    const Bytes large = pnmDicomPolyglot(222);
    EXPECT_TRUE(decodeImageData(large.data(), large.size()).empty());
    const Bytes small = pnmDicomPolyglot(134);
    const image::Image picture = decodeImageData(small.data(), small.size());
    ASSERT_EQ(picture.size(), (image::USize{7, 5}));
    EXPECT_EQ(picture.row(0)[0], 0);  // the zeros after the header
    EXPECT_EQ(picture.row(4)[4 * 6 + 3], 255);
}

// ---------------------------------------------------------------------------------------------
// EXIF orientation. The stored picture is 3 x 2 blocks of 8 x 8 pixels, each its own grey:
//   A B C
//   D E F
// and each orientation shows it as EXIF defines (tag 0x0112: where the stored rows and columns go).
constexpr uint8_t kBlockGrey[6] = {20, 60, 100, 140, 180, 220};  // A..F

// An APP1 segment with a big- or little-endian TIFF structure whose first directory holds
// `orientation`, inserted after SOI.
Bytes withExifOrientation(const Bytes& jpeg, int orientation, bool littleEndian) {
    Bytes tiff = littleEndian ? Bytes{'I', 'I', 42, 0, 8, 0, 0, 0} : Bytes{'M', 'M', 0, 42, 0, 0, 0, 8};
    const auto put16 = [&](uint32_t v) {
        tiff.push_back(static_cast<uint8_t>(littleEndian ? v : v >> 8));
        tiff.push_back(static_cast<uint8_t>(littleEndian ? v >> 8 : v));
    };
    const auto put32 = [&](uint32_t v) {
        littleEndian ? (put16(v & 0xFFFF), put16(v >> 16)) : (put16(v >> 16), put16(v & 0xFFFF));
    };
    put16(2);                                              // two entries
    put16(0x010F), put16(2), put32(4), put32(0x6F6C6B7A);  // Make, ASCII "zlko" in the entry
    put16(0x0112), put16(3), put32(1), put16(static_cast<uint32_t>(orientation)), put16(0);
    put32(0);  // no next directory
    Bytes segment{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    putBigEndian(segment, 2, static_cast<uint32_t>(segment.size() - 2), 2);
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes blocksJpeg() {
    cv::Mat stored(16, 24, CV_8UC1);
    for (int i = 0; i < 6; ++i) stored(cv::Rect(8 * (i % 3), 8 * (i / 3), 8, 8)).setTo(kBlockGrey[i]);
    return encodedMat(".jpg", stored, {cv::IMWRITE_JPEG_QUALITY, 100});
}

// The block (0..5 for A..F) at block position (column, row) of a decoded picture, by its grey.
int blockAt(const image::Image& picture, int column, int row) {
    const uint8_t grey = picture.row(static_cast<uint32_t>(8 * row + 4))[4 * (8 * column + 4)];
    for (int i = 0; i < 6; ++i)
        if (std::abs(grey - kBlockGrey[i]) <= 4) return i;
    return -1;
}

TEST(Orientation, EachOfTheEightOrientationsComesOutUpright) {
    const struct {
        int orientation;
        const char* shown;  // rows of blocks as a viewer shows the picture
    } cases[] = {
        {1, "ABC/DEF"},  {2, "CBA/FED"},  {3, "FED/CBA"},  {4, "DEF/ABC"},
        {5, "AD/BE/CF"}, {6, "DA/EB/FC"}, {7, "FC/EB/DA"}, {8, "CF/BE/AD"},
    };
    const Bytes stored = blocksJpeg();
    for (const auto& c : cases) {
        for (const bool little : {false, true}) {
            const Bytes bytes = withExifOrientation(stored, c.orientation, little);
            EXPECT_EQ(pictureOrientation(bytes.data(), bytes.size()), c.orientation);
            const image::Image picture = decodeImageData(bytes.data(), bytes.size());
            std::string shown;
            const int columns = c.orientation >= 5 ? 2 : 3, rows = c.orientation >= 5 ? 3 : 2;
            ASSERT_EQ(picture.size(), (image::USize{8u * columns, 8u * rows})) << c.orientation;
            for (int row = 0; row < rows; ++row) {
                if (row > 0) shown += '/';
                for (int column = 0; column < columns; ++column)
                    shown += static_cast<char>('A' + blockAt(picture, column, row));
            }
            EXPECT_EQ(shown, c.shown) << "orientation " << c.orientation << (little ? " (II)" : " (MM)");
            // Asked for as stored, the rows are those of the file.
            const image::Image asStored = decodeImageData(bytes.data(), bytes.size(), Orientation::asStored);
            EXPECT_EQ(asStored.size(), (image::USize{24, 16}));
            EXPECT_EQ(blockAt(asStored, 2, 0), 2);
        }
    }
}

// PNG (eXIf chunk) and WebP (EXIF chunk) carry the same block; damaged or absent blocks and
// out-of-range values leave the picture as stored.
Bytes pngWithChunk(const Bytes& png, const char* type, const Bytes& payload) {
    Bytes chunk(4, 0);
    putBigEndian(chunk, 0, static_cast<uint32_t>(payload.size()), 4);
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    chunk.resize(chunk.size() + 4);
    putBigEndian(chunk, chunk.size() - 4, static_cast<uint32_t>(crc), 4);
    Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

Bytes tiffWithOrientation(int orientation) {
    const Bytes jpeg = withExifOrientation(Bytes{0xFF, 0xD8}, orientation, true);
    return Bytes(jpeg.begin() + 12, jpeg.end());  // the TIFF structure alone: after SOI, APP1's header
}

TEST(Orientation, PngAndWebpCarryItTooAndBadBlocksChangeNothing) {
    cv::Mat stored(2, 3, CV_8UC3);
    for (int i = 0; i < 6; ++i) stored.at<cv::Vec3b>(i / 3, i % 3) = cv::Vec3b(kBlockGrey[i], 0, 0);
    const Bytes png = encodedMat(".png", stored);
    const Bytes turned = pngWithChunk(png, "eXIf", tiffWithOrientation(6));
    const image::Image upright = decodeImageData(turned.data(), turned.size());
    ASSERT_EQ(upright.size(), (image::USize{2, 3}));
    EXPECT_EQ(upright.row(0)[0], kBlockGrey[3]);  // D A on top
    EXPECT_EQ(upright.row(0)[4], kBlockGrey[0]);

    const Bytes webp = encodedMat(".webp", stored, {cv::IMWRITE_WEBP_QUALITY, 101});
    Bytes exif = tiffWithOrientation(8);
    Bytes chunk{'E', 'X', 'I', 'F', 0, 0, 0, 0};
    putLittleEndian(chunk, 4, static_cast<uint32_t>(exif.size()), 4);
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    if (exif.size() % 2) chunk.push_back(0);
    Bytes withExif = webp;
    withExif.insert(withExif.end(), chunk.begin(), chunk.end());
    putLittleEndian(withExif, 4, static_cast<uint32_t>(withExif.size() - 8), 4);
    EXPECT_EQ(pictureOrientation(withExif.data(), withExif.size()), 8);
    const image::Image webpUpright = decodeImageData(withExif.data(), withExif.size());
    ASSERT_EQ(webpUpright.size(), (image::USize{2, 3}));
    EXPECT_EQ(webpUpright.row(0)[0], kBlockGrey[2]);  // C F on top

    Bytes cutTiff = tiffWithOrientation(6);
    cutTiff.resize(20);
    const Bytes unchanged[] = {
        pngWithChunk(png, "eXIf", tiffWithOrientation(9)),  // out of range
        pngWithChunk(png, "eXIf", tiffWithOrientation(0)),
        pngWithChunk(png, "eXIf", cutTiff),                                               // the entry cut off
        pngWithChunk(png, "eXIf", withText(std::string("MM\0*\xFF\xFF\xFF\xFF", 8), 0)),  // directory past the end
        png,
    };
    for (const Bytes& bytes : unchanged) {
        EXPECT_EQ(pictureOrientation(bytes.data(), bytes.size()), 1);
        EXPECT_EQ(decodeImageData(bytes.data(), bytes.size()).size(), (image::USize{3, 2}));
    }
}

}  // namespace
}  // namespace zlk::sys::coreimage
