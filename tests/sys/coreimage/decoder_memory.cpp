// Inputs of a few hundred bytes that declare large pictures take no more than a few megabytes: the
// decoders refuse them before the picture's memory is taken. A suite of its own, since it counts
// every allocation of its executable (tests/support/allocation_counting.cpp).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/allocation_counting.h"
#include "sys/coreimage/image_decoder.h"

namespace zlk::sys::coreimage {
namespace {

using Bytes = std::vector<uint8_t>;

void putBigEndian(Bytes& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}

Bytes small(const char* extension) {
    cv::Mat picture(6, 8, CV_8UC3);
    cv::randu(picture, 0, 256);
    Bytes bytes;
    cv::imencode(extension, picture, bytes);
    return bytes;
}

// A small JPEG whose frame header says 4000 x 3000.
Bytes jpegDeclaringMore() {
    Bytes bytes = small(".jpg");
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xC0) {
            putBigEndian(bytes, at + 5, 3000, 2);
            putBigEndian(bytes, at + 7, 4000, 2);
            break;
        }
    }
    return bytes;
}

// A small PNG whose IHDR (with its checksum mended) says 4000 x 3000.
Bytes pngDeclaringMore() {
    Bytes bytes = small(".png");
    putBigEndian(bytes, 16, 4000, 4);
    putBigEndian(bytes, 20, 3000, 4);
    putBigEndian(bytes, 29, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes.data() + 12, 17)), 4);
    return bytes;
}

// A small BMP whose header says 4000 x 3000.
Bytes bmpDeclaringMore() {
    Bytes bytes = small(".bmp");
    for (int i = 0; i < 4; ++i) bytes[18 + i] = static_cast<uint8_t>(4000 >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<uint8_t>(3000 >> (8 * i));
    return bytes;
}

Bytes pnmDeclaringMore() {
    const std::string text = "P6\n4000 3000\n255\n" + std::string(200, '\x55');
    return Bytes(text.begin(), text.end());
}

TEST(DecoderMemory, SmallInputsDeclaringLargePicturesTakeLittleMemory) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"jpeg", jpegDeclaringMore()},
        {"png", pngDeclaringMore()},
        {"bmp", bmpDeclaringMore()},
        {"pnm", pnmDeclaringMore()},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.bytes.size(), 1000u) << c.name;
        const uint64_t before = testing_support::allocationTotals().newBytes;
        try {
            EXPECT_TRUE(decodeImageData(c.bytes.data(), c.bytes.size()).empty()) << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "JPEG data ends before the picture does") << c.name;
        }
        EXPECT_LT(testing_support::allocationTotals().newBytes - before, 4u << 20) << c.name;
    }
}

}  // namespace
}  // namespace zlk::sys::coreimage
