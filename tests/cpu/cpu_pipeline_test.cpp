#include "cpu/cpu_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "media/locked_frame.h"
#include "engine/smart_zoom_controller.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

constexpr USize kFrame{128, 72};
constexpr USize kModel{64, 36};

// A person as a centred ellipse covering the middle third of the frame.
class EllipseMatte final : public ml::IMatteProducer {
public:
    USize inputSize() override { return kModel; }
    USize outputSize() override { return kModel; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < kModel.height; ++y)
            for (uint32_t x = 0; x < kModel.width; ++x) {
                const double dx = (x + 0.5 - kModel.width / 2.0) / (kModel.width / 6.0);
                const double dy = (y + 0.5 - kModel.height / 2.0) / (kModel.height / 3.0);
                matte[y * stride + x] = dx * dx + dy * dy <= 1.0 ? 255 : 0;
            }
    }
};

// Always reports one face in the upper left part of its input.
class FixedFace final : public ml::IObjectDetector {
public:
    USize inputSize() override { return {320, 240}; }
    std::vector<ml::Detection> detect(const uint8_t*, size_t) override {
        ++runs;
        return {{40, 40, 30, 40, 0.9F}};
    }
    int runs = 0;
};

// Background: fine vertical stripes that a blur must smooth; person: a flat colour.
Image testPicture() {
    Image picture(kFrame, ImageFormat::bgra8);
    for (uint32_t y = 0; y < kFrame.height; ++y)
        for (uint32_t x = 0; x < kFrame.width; ++x) {
            uint8_t* p = picture.row(y) + x * 4;
            const bool stripe = (x / 2) % 2 == 0;
            p[0] = stripe ? 220 : 30;
            p[1] = stripe ? 200 : 50;
            p[2] = stripe ? 180 : 70;
            p[3] = 255;
        }
    // The person region (well inside the ellipse) is flat.
    for (uint32_t y = 30; y < 42; ++y)
        for (uint32_t x = 56; x < 72; ++x) {
            uint8_t* p = picture.row(y) + x * 4;
            p[0] = 90, p[1] = 100, p[2] = 110;
        }
    return picture;
}

std::shared_ptr<media::Frame> bgraFrame(const Image& picture) {
    auto frame = media::makeSharedFrame(MediaFormat::bgra, picture.size());
    media::LockedImage locked(*frame, LockAccess::write);
    locked.image().copyFrom(picture);
    return frame;
}

Image pixelsOf(media::Frame& frame) {
    media::LockedImage locked(frame, LockAccess::read);
    return locked.takeImage();
}

const uint8_t* pixel(const Image& image, uint32_t x, uint32_t y) { return image.row(y) + x * 4; }

class CpuEngine : public ::testing::Test {
protected:
    CpuEngine() {
        engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
        picture = testPicture();
    }
    Image run(const Image& input) {
        const ProcessResult result = engine.process(bgraFrame(input));
        EXPECT_EQ(result.code, ResultCode::ok);
        if (!result.frame) return {};
        EXPECT_EQ(result.frame->size(), input.size());
        return pixelsOf(*result.frame);
    }
    CPUPipeline engine;
    Image picture;
};

TEST_F(CpuEngine, SwitchesAndTheirRanges) {
    EXPECT_EQ(engine.process(bgraFrame(picture)).code, ResultCode::nothingToProcess);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(engine.enableBlurBackground(bad), ResultCode::invalidArgument);
        EXPECT_FALSE(engine.isBlurBackgroundEnabled(nullptr));
    }
    struct Case {
        float given, stored;
    };
    for (const Case c : {Case{1.7F, 1.0F}, Case{-0.2F, 0.0F}, Case{0.25F, 0.25F}}) {
        ASSERT_EQ(engine.enableBlurBackground(c.given), ResultCode::ok);
        float power = -1;
        EXPECT_TRUE(engine.isBlurBackgroundEnabled(&power));
        EXPECT_EQ(power, c.stored);
    }
    EXPECT_EQ(engine.enableBeautification(), ResultCode::failed);
    EXPECT_EQ(engine.enableDenoiseBackground(), ResultCode::failed);
    EXPECT_EQ(engine.enableFaceDetectorEffect(), ResultCode::failed);
    EXPECT_FALSE(engine.isBeautificationEnabled());
    EXPECT_FALSE(engine.isDenoiseBackgroundEnabled());
    EXPECT_EQ(engine.beautificationParams(), (BilateralFilterParams{0.035, 0.1, 0.48}));
    EXPECT_EQ(engine.denoiseParams(), BilateralFilterParams{});
}

TEST_F(CpuEngine, BlurSmoothsTheBackgroundAndKeepsThePerson) {
    ASSERT_EQ(engine.enableBlurBackground(1.0F), ResultCode::ok);
    const Image out = run(picture);
    // Neighbouring stripe pixels in a corner come much closer together.
    const int before = std::abs(pixel(picture, 4, 4)[0] - pixel(picture, 6, 4)[0]);
    const int after = std::abs(pixel(out, 4, 4)[0] - pixel(out, 6, 4)[0]);
    EXPECT_LT(after, before / 4);
    for (const auto& [x, y] : {std::pair{60u, 34u}, std::pair{64u, 36u}, std::pair{70u, 40u}})
        for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel(out, x, y)[c], pixel(picture, x, y)[c]) << x << "," << y;
}

TEST_F(CpuEngine, ReplacementShowsTheBackgroundWhereTheMatteIsZero) {
    Image green(32, 18, ImageFormat::bgra8);
    for (uint32_t i = 0; i < 32 * 18; ++i) {
        green.data()[i * 4 + 1] = 200;
        green.data()[i * 4 + 3] = 255;
    }
    ASSERT_EQ(engine.enableReplaceBackground(), ResultCode::ok);
    engine.setBackgroundImage(green);
    const Image out = run(picture);
    EXPECT_EQ(pixel(out, 2, 2)[0], 0);
    EXPECT_EQ(pixel(out, 2, 2)[1], 200);
    EXPECT_EQ(pixel(out, 125, 70)[1], 200);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel(out, 64, 36)[c], pixel(picture, 64, 36)[c]);

    engine.clearBackgroundImage();  // now removal: the shaped matte becomes alpha
    const Image removed = run(picture);
    EXPECT_EQ(pixel(removed, 2, 2)[3], 0);
    EXPECT_EQ(pixel(removed, 64, 36)[3], 255);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel(removed, 2, 2)[c], pixel(picture, 2, 2)[c]);
}

// A table mapping every colour to (B, G, R) = (30, 20, 10).
image::ColorLUT constantTable() {
    image::ColorLUT lut({2, 2, 2}, ImageFormat::rgba8);
    for (int i = 0; i < 8; ++i) {
        lut.data()[i * 4 + 0] = 10;
        lut.data()[i * 4 + 1] = 20;
        lut.data()[i * 4 + 2] = 30;
        lut.data()[i * 4 + 3] = 255;
    }
    return lut;
}

TEST_F(CpuEngine, TablesFollowTheBlurButPrecedeTheReplacement) {
    ASSERT_EQ(engine.enableColorCorrection(), ResultCode::ok);
    const Image unchanged = run(picture);  // enabled without a table: the frame passes through
    EXPECT_EQ(std::memcmp(unchanged.data(), picture.data(), picture.rowBytes() * picture.height()), 0);

    engine.setColorCorrectionLut(constantTable());
    ASSERT_EQ(engine.enableBlurBackground(0.5F), ResultCode::ok);
    const Image blurred = run(picture);
    for (const auto& [x, y] : {std::pair{2u, 2u}, std::pair{64u, 36u}}) {
        EXPECT_EQ(pixel(blurred, x, y)[0], 30) << x;  // the blurred background is corrected too
        EXPECT_EQ(pixel(blurred, x, y)[2], 10) << x;
    }

    Image blue(16, 9, ImageFormat::bgra8);
    for (uint32_t i = 0; i < 16 * 9; ++i) blue.data()[i * 4] = blue.data()[i * 4 + 3] = 255;
    engine.disableBlurBackground();
    ASSERT_EQ(engine.enableReplaceBackground(), ResultCode::ok);
    engine.setBackgroundImage(blue);
    const Image replaced = run(picture);
    EXPECT_EQ(pixel(replaced, 64, 36)[0], 30);   // the person is corrected
    EXPECT_EQ(pixel(replaced, 2, 2)[0], 255);    // the replacement background is not
    EXPECT_EQ(pixel(replaced, 2, 2)[2], 0);
}

TEST_F(CpuEngine, SmartZoomAloneKeepsTheSizeAndFramesTheFace) {
    auto detector = std::make_shared<FixedFace>();
    engine.setFaceDetector(detector);
    auto controller = std::make_shared<SmartZoomController>();
    controller->setLevel(0.8);
    engine.setSmartZoomController(controller);
    ASSERT_EQ(engine.enableSmartZoom(), ResultCode::ok);
    Image out;
    for (int i = 0; i < 30; ++i) out = run(picture);
    EXPECT_EQ(detector->runs, 1);  // once at once, then at most every 110 ms
    const image::Rect crop = controller->cropRect(kFrame);
    EXPECT_LT(crop.width, kFrame.width * 0.9);
    EXPECT_NE(std::memcmp(out.data(), picture.data(), picture.rowBytes() * picture.height()), 0);
    engine.enableSmartZoom();  // forces a detection on the next frame
    run(picture);
    EXPECT_EQ(detector->runs, 2);
}

TEST_F(CpuEngine, SharpeningIsMaskedByTheMatteUnderReplacement) {
    ASSERT_EQ(engine.enableReplaceBackground(), ResultCode::ok);
    const Image plain = run(picture);  // removal, unsharpened
    ASSERT_EQ(engine.enableSharpening(), ResultCode::ok);
    engine.setSharpeningPower(1.0F);
    const Image sharp = run(picture);
    // Background (mask 0): untouched. Person edge: sharpened.
    EXPECT_EQ(std::memcmp(pixel(sharp, 0, 2), pixel(plain, 0, 2), 40 * 4), 0);
    int changed = 0;
    for (uint32_t x = 50; x < 78; ++x) changed += pixel(sharp, x, 30)[0] != pixel(plain, x, 30)[0];
    EXPECT_GT(changed, 0);
}

TEST_F(CpuEngine, Nv12InBothRangesMatchesTheBgraPathThroughLimitedRange) {
    ASSERT_EQ(engine.enableBlurBackground(0.6F), ResultCode::ok);
    ASSERT_EQ(engine.enableSharpening(), ResultCode::ok);
    std::vector<uint8_t> luma(kFrame.width * kFrame.height), chroma(kFrame.width * kFrame.height / 2);
    image::bgraToNv12(picture, luma.data(), kFrame.width, chroma.data(), kFrame.width);
    Image decoded;
    image::nv12ToBgra(luma.data(), kFrame.width, chroma.data(), kFrame.width, kFrame.width, kFrame.height, decoded);
    const Image expectedBgra = run(decoded);
    std::vector<uint8_t> expectedLuma(luma.size()), expectedChroma(chroma.size());
    image::bgraToNv12(expectedBgra, expectedLuma.data(), kFrame.width, expectedChroma.data(), kFrame.width);

    for (const media::RangeType range : {media::RangeType::video, media::RangeType::full}) {
        uint8_t* planes[] = {luma.data(), chroma.data()};
        const int32_t strides[] = {static_cast<int32_t>(kFrame.width), static_cast<int32_t>(kFrame.width)};
        std::shared_ptr<media::Frame> input =
            media::Frame::wrap(planes, strides, media::FrameFormat(MediaFormat::nv12, range), kFrame);
        const ProcessResult result = engine.process(input);
        ASSERT_EQ(result.code, ResultCode::ok);
        ASSERT_EQ(result.frame->mediaFormat(), MediaFormat::nv12);
        media::LockedFrame out(*result.frame);
        EXPECT_EQ(std::memcmp(out.planeData(0), expectedLuma.data(), expectedLuma.size()), 0);
        EXPECT_EQ(std::memcmp(out.planeData(1), expectedChroma.data(), expectedChroma.size()), 0);
    }
}

TEST_F(CpuEngine, RgbaAndPaddedCallerMemoryGiveTheSameResult) {
    ASSERT_EQ(engine.enableBlurBackground(0.4F), ResultCode::ok);
    const Image expected = run(picture);

    // Caller memory with padded rows.
    const int32_t stride = static_cast<int32_t>(kFrame.width * 4 + 12);
    std::vector<uint8_t> memory(static_cast<size_t>(stride) * kFrame.height);
    for (uint32_t y = 0; y < kFrame.height; ++y)
        std::memcpy(memory.data() + y * stride, picture.row(y), picture.rowBytes());
    uint8_t* planes[] = {memory.data()};
    const int32_t strides[] = {stride};
    const ProcessResult padded = engine.process(media::Frame::wrap(planes, strides, MediaFormat::bgra, kFrame));
    ASSERT_EQ(padded.code, ResultCode::ok);
    const Image paddedOut = pixelsOf(*padded.frame);
    EXPECT_EQ(std::memcmp(paddedOut.data(), expected.data(), expected.rowBytes() * expected.height()), 0);

    Image rgba;
    image::convertImageFormat(picture, rgba, ImageFormat::rgba8);
    auto rgbaFrame = media::makeSharedFrame(MediaFormat::rgba, kFrame);
    {
        media::LockedImage locked(*rgbaFrame, LockAccess::write);
        locked.image().copyFrom(rgba);
    }
    const ProcessResult swapped = engine.process(rgbaFrame);
    ASSERT_EQ(swapped.code, ResultCode::ok);
    ASSERT_EQ(swapped.frame->mediaFormat(), MediaFormat::rgba);
    Image back;
    image::convertImageFormat(pixelsOf(*swapped.frame), back, ImageFormat::bgra8);
    EXPECT_EQ(std::memcmp(back.data(), expected.data(), expected.rowBytes() * expected.height()), 0);
}

// A frame without pixels is refused whatever its format and whichever effect is on, not answered
// with an empty frame.
TEST_F(CpuEngine, FramesWithoutPixelsAreInvalidArguments) {
    ASSERT_EQ(engine.enableSharpening(), ResultCode::ok);
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::rgba, MediaFormat::nv12})
        for (const USize size : {USize{0, 72}, USize{128, 0}, USize{0, 0}}) {
            const ProcessResult result = engine.process(media::makeSharedFrame(format, size));
            EXPECT_EQ(result.code, ResultCode::invalidArgument) << static_cast<int>(format) << " " << size.width << "x" << size.height;
            EXPECT_EQ(result.frame, nullptr);
        }
    // Even with no effect on: the frame is checked first.
    CPUPipeline idle;
    EXPECT_EQ(idle.process(media::makeSharedFrame(MediaFormat::bgra, USize{0, 72})).code, ResultCode::invalidArgument);
}

// A producer whose matte is smaller than its input.
class HalfSizeMatte final : public ml::IMatteProducer {
public:
    USize inputSize() override { return kModel; }
    USize outputSize() override { return {kModel.width / 2, kModel.height / 2}; }
    void produce(const uint8_t*, size_t, uint8_t*, size_t) override {}
};

TEST_F(CpuEngine, BlurRefusesAMatteOfAnotherSizeThanTheModelInput) {
    CPUPipeline other;
    other.setMatteProducer(std::make_shared<HalfSizeMatte>(), 0);
    ASSERT_EQ(other.enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_THROW(other.process(bgraFrame(picture)), std::invalid_argument);
}

TEST_F(CpuEngine, MissingProducerIsAnError) {
    CPUPipeline bare;
    ASSERT_EQ(bare.enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_THROW(bare.process(bgraFrame(picture)), std::logic_error);
}

}  // namespace
}  // namespace zlk
