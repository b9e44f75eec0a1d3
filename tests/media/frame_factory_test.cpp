/*
 * Exercises the factory that wraps or copies raw BGRA and NV12 planes and decodes pictures into
 * frames. Tests on raw planes create a frame, lock it and compare pointers, strides and chosen
 * bytes with the source memory. Decoding tests encode small pictures with OpenCV, sometimes patch
 * the bytes, and check the size or a null result. The fixture's recording logger separates silent
 * failures from refusals that leave a message.
 */
#include "media/frame_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/recording_logger.h"
#include "support/released.h"

namespace zlk {
namespace {

using testing::FramePtr;
using testing::LockPtr;
using testing::RecordingLogger;
using testing::Released;

// GoogleTest builds a new fixture for each test, so the recorded messages start empty and the
// factory carries nothing over from an earlier test.
class FrameFactoryTest : public ::testing::Test {
protected:
    // Must stay declared before the factory: members are initialised in declaration order, and the
    // factory's initialiser reads this pointer.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<IFrameFactory, Released> factory{new FrameFactory(logger)};
};

TEST_F(FrameFactoryTest, CopyIsCompactAndIndependent) {
    std::vector<uint8_t> pixels(3 * 20);  // 3 rows of 4 BGRA pixels, 20-byte rows
    std::iota(pixels.begin(), pixels.end(), uint8_t{0});
    FramePtr frame(factory->newBGRAFrame(pixels.data(), 20, 4, 3, true));
    ASSERT_NE(frame, nullptr);
    // Clearing the source after creation proves independence: a frame still pointing at it would
    // read 0 in the checks below.
    pixels.assign(pixels.size(), 0);
    LockPtr locked(frame->lock(LockAccess::read));
    EXPECT_EQ(locked->bytesPerLineOfPlanar(0), 16);
    EXPECT_EQ(locked->dataPointerOfPlanar(0)[16], 20);  // row 1 starts at the caller's byte 20
    // Last byte of the compact copy: row 2, byte 15 is 2 * 16 + 15 = 47 there and 2 * 20 + 15 = 55
    // in the source.
    EXPECT_EQ(locked->dataPointerOfPlanar(0)[47], 55);
}

TEST_F(FrameFactoryTest, ReferenceKeepsTheCallersPlanes) {
    // With the last argument false the frame points into these vectors, so they are declared first
    // and destroyed after the lock and the frame.
    std::vector<uint8_t> luma(10 * 4), chroma(12 * 2);
    FramePtr frame(factory->newNV12Frame(luma.data(), 10, chroma.data(), 12, 8, 4, false));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->format(), MediaFormat::nv12);
    LockPtr locked(frame->lock(LockAccess::readWrite));
    EXPECT_EQ(locked->dataPointerOfPlanar(0), luma.data());
    EXPECT_EQ(locked->dataPointerOfPlanar(1), chroma.data());
    EXPECT_EQ(locked->bytesPerLineOfPlanar(1), 12);
}

TEST_F(FrameFactoryTest, Nv12CopyTakesHalfTheRowsOfChroma) {
    std::vector<uint8_t> luma(8 * 4, 1), chroma(8 * 3, 2);  // one chroma row more than needed
    // Byte 16 opens the spare third row; an 8x4 picture needs only 4 / 2 = 2 chroma rows of 8
    // bytes.
    chroma[16] = 99;
    FramePtr frame(factory->newNV12Frame(luma.data(), 8, chroma.data(), 8, 8, 4, true));
    ASSERT_NE(frame, nullptr);
    LockPtr locked(frame->lock(LockAccess::read));
    // Luma takes 8 * 4 = 32 bytes, and chroma follows it in the copy without a gap.
    EXPECT_EQ(locked->dataPointerOfPlanar(1), locked->dataPointerOfPlanar(0) + 32);
    EXPECT_EQ(locked->dataPointerOfPlanar(1)[15], 2);
}

TEST_F(FrameFactoryTest, PlanesThatCannotBeReadSafelyGiveNull) {
    std::vector<uint8_t> memory(64);
    EXPECT_EQ(factory->newBGRAFrame(nullptr, 16, 4, 4, true), nullptr);
    EXPECT_EQ(factory->newBGRAFrame(memory.data(), 15, 4, 4, false), nullptr);  // a row needs 16 bytes
    // 2^31 is one more than an int32_t can hold, so this stride is refused even for a single row.
    EXPECT_EQ(factory->newBGRAFrame(memory.data(), 0x80000000U, 4, 1, true), nullptr);
    EXPECT_EQ(factory->newNV12Frame(memory.data(), 8, nullptr, 8, 8, 4, true), nullptr);
    EXPECT_TRUE(logger->messages.empty());
}

TEST_F(FrameFactoryTest, DecodesFilesAndBytesToBgra) {
    // A 3x2 grey PNG: decoded pictures are BGRA whatever their stored layout.
    cv::Mat gray(2, 3, CV_8UC1, cv::Scalar(77));
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", gray, png));
    FramePtr frame(factory->imageWithData(png.data(), png.size()));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->format(), MediaFormat::bgra);
    EXPECT_EQ(frame->width(), 3u);
    EXPECT_EQ(frame->height(), 2u);
    LockPtr locked(frame->lock(LockAccess::read));
    const uint8_t* p = locked->dataPointerOfPlanar(0);
    // Grey 77 is spread to the colour channels, and the alpha the PNG lacks becomes 255.
    EXPECT_EQ(p[0], 77);
    EXPECT_EQ(p[3], 255);

    const std::string path = std::string(ZLK_TEST_DATA_DIR) + "/images/grace_hopper_517x606.jpg";
    FramePtr photo(factory->imageWithContentOfFile(path.c_str()));
    ASSERT_NE(photo, nullptr) << path;
    EXPECT_EQ(photo->width(), 517u);
    EXPECT_EQ(photo->height(), 606u);
}

// A photo taken with the camera on its side (EXIF orientation 6) comes out upright, as a viewer
// shows it: 16 x 8 as stored, 8 x 16 as a frame, from bytes and from a file alike.
TEST_F(FrameFactoryTest, PhotosComeOutUprightByTheirExifOrientation) {
    std::vector<uint8_t> stored;
    // cv::Mat takes rows before columns, so this is 16 wide and 8 high.
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(8, 16, CV_8UC1, cv::Scalar(90)), stored));
    // APP1: "Exif", then a big-endian TIFF structure whose one entry is orientation (0x0112) = 6.
    const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                            0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0,  0, 0, 0, 0};
    // The segment goes right after the two-byte start-of-image marker. Its length field, 0x0022 =
    // 34, counts itself but not the FF E1 before it, which gives the array's 36 bytes; adding an
    // entry means changing both.
    std::vector<uint8_t> photo(stored.begin(), stored.begin() + 2);
    photo.insert(photo.end(), std::begin(app1), std::end(app1));
    photo.insert(photo.end(), stored.begin() + 2, stored.end());
    const std::string path = ::testing::TempDir() + "frame_factory_orientation_6.jpg";
    {
        // The inner scope closes the stream, so all bytes are flushed before the factory opens the
        // path.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
    }
    FramePtr fromBytes(factory->imageWithData(photo.data(), photo.size()));
    FramePtr fromFile(factory->imageWithContentOfFile(path.c_str()));
    // Removed ahead of the assertions, since a failing ASSERT returns at once and would leave the
    // file behind.
    std::remove(path.c_str());
    for (const FramePtr* frame : {&fromBytes, &fromFile}) {
        ASSERT_NE(*frame, nullptr);
        EXPECT_EQ((*frame)->width(), 8u);
        EXPECT_EQ((*frame)->height(), 16u);
    }
}

TEST_F(FrameFactoryTest, UnreadablePicturesGiveNullWithoutLogging) {
    const uint8_t garbage[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(factory->imageWithData(garbage, sizeof garbage), nullptr);
    EXPECT_EQ(factory->imageWithData(nullptr, 0), nullptr);
    EXPECT_EQ(factory->imageWithContentOfFile("/nonexistent/picture.png"), nullptr);
    EXPECT_EQ(factory->imageWithContentOfFile(ZLK_TEST_DATA_DIR), nullptr);  // a directory
    EXPECT_EQ(factory->imageWithContentOfFile(nullptr), nullptr);
    EXPECT_TRUE(logger->messages.empty());
    EXPECT_EQ(factory->extension(1), nullptr);
}

// Refusals the caller cannot tell from a damaged file are logged with their reason.
TEST_F(FrameFactoryTest, RefusedPicturesGiveNullAndLogWhy) {
    std::vector<uint8_t> tiff;
    ASSERT_TRUE(cv::imencode(".tiff", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), tiff));
    EXPECT_EQ(factory->imageWithData(tiff.data(), tiff.size()), nullptr);
    // A PNG whose header declares 30000 x 20000 pixels.
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), png));
    // Big-endian width and height: 0x7530 = 30000 and 0x4E20 = 20000, together 600 megapixels.
    const uint8_t size[] = {0, 0, 0x75, 0x30, 0, 0, 0x4E, 0x20};
    // The width sits at offset 16, after the 8-byte signature, the 4-byte chunk length and the
    // 4-byte IHDR tag. The chunk's CRC is not recomputed, yet the budget message is still the one
    // expected.
    std::copy(std::begin(size), std::end(size), png.begin() + 16);
    EXPECT_EQ(factory->imageWithData(png.data(), png.size()), nullptr);
    // Comparing the whole list fixes the number, order and exact text of the messages: TIFF first,
    // then the oversized PNG.
    EXPECT_EQ(logger->messages,
              (std::vector<std::string>{
                  "loadImage error: TIFF pictures are not decoded (JPEG, PNG, BMP, WebP and PNM are)",
                  "loadImage error: Picture of 30000x20000 pixels is over the decoding budget of 100 megapixels"}));
}

}  // namespace
}  // namespace zlk
