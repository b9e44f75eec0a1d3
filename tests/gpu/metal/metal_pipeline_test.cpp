// The GPU engine's own behaviour: output pixel buffers, rotation, the temporaries pool,
// beautification, denoise and the cached blurred background. What every engine shares is in the
// conformance suite (tests/engine/conformance).
#include "gpu/metal/metal_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/image_ops.h"
#include "media/locked_frame.h"
#include "media/pixel_buffer_frame.h"
#include "support/fake_models.h"
#include "support/manual_background.h"
#include "sys/metal/cpu_device.h"

namespace zlk::gpu::metal {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;
using testing_support::EllipseMatte;

constexpr USize kFrame{128, 72};

// B, G, R plus uniform noise of +-amplitude (a fixed sequence), alpha 255.
Image noisyPicture(USize size, int b, int g, int r, int amplitude) {
    Image out(size, ImageFormat::bgra8);
    uint32_t state = 12345;
    const auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return amplitude == 0 ? 0 : static_cast<int>((state >> 16) % (2 * amplitude + 1)) - amplitude;
    };
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = out.row(y) + 4 * x;
            const int n = noise();
            p[0] = static_cast<uint8_t>(b + n), p[1] = static_cast<uint8_t>(g + n), p[2] = static_cast<uint8_t>(r + n);
            p[3] = 255;
        }
    return out;
}

std::shared_ptr<media::Frame> frameOf(const Image& picture) {
    auto frame = media::makeSharedFrame(MediaFormat::bgra, picture.size());
    media::LockedImage target(*frame, LockAccess::write);
    image::copyRows(picture, target.image());
    return frame;
}

Image pixelsOf(media::Frame& frame) {
    media::LockedImage locked(frame, LockAccess::read);
    return Image(locked.image());
}

// Mean absolute difference of horizontally neighbouring colour bytes inside `area`.
double roughness(const Image& image, image::Rect area) {
    double sum = 0;
    int count = 0;
    for (auto y = uint32_t(area.y); y < uint32_t(area.y + area.height); ++y)
        for (auto x = uint32_t(area.x); x + 1 < uint32_t(area.x + area.width); ++x)
            for (int c = 0; c < 3; ++c, ++count) sum += std::abs(image.row(y)[4 * x + c] - image.row(y)[4 * x + 4 + c]);
    return sum / count;
}

bool sameArea(const Image& a, const Image& b, image::Rect area) {
    for (auto y = uint32_t(area.y); y < uint32_t(area.y + area.height); ++y)
        if (std::memcmp(a.row(y) + 4 * uint32_t(area.x), b.row(y) + 4 * uint32_t(area.x), 4 * size_t(area.width)) != 0)
            return false;
    return true;
}

// Well inside the ellipse matte, and a corner well outside it, on a small frame and on a 720p one
// (the smoothing filters' reach is set for video sizes: on a small frame they barely act).
constexpr image::Rect kPerson{56, 28, 16, 16};
constexpr image::Rect kCorner{0, 0, 24, 16};
constexpr USize kVideo{1280, 720};
constexpr image::Rect kVideoPerson{600, 320, 80, 80};
constexpr image::Rect kVideoCorner{0, 0, 200, 120};

class GpuEngine : public ::testing::Test {
protected:
    void SetUp() override {
        engine = MetalPipeline::create(sys::metal::CpuDevice::create(2), clock);
        ASSERT_TRUE(engine);
        engine->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    }

    Image run(const Image& picture) {
        const ProcessResult result = engine->process(frameOf(picture));
        EXPECT_EQ(result.code, ResultCode::ok);
        return result.frame ? pixelsOf(*result.frame) : Image();
    }

    testing_support::ManualClock clock;
    std::unique_ptr<MetalPipeline> engine;
};

TEST_F(GpuEngine, OutputBuffersGoBackToTheirPoolWhichFollowsSizeAndFormat) {
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    const Image picture = noisyPicture(kFrame, 100, 120, 140, 10);
    ProcessResult first = engine->process(frameOf(picture));
    ASSERT_EQ(first.code, ResultCode::ok);
    ASSERT_EQ(first.frame->storage(), media::FrameStorage::pixelBuffer);
    const CVPixelBufferRef buffer = media::pixelBufferOf(*first.frame);
    const CVPixelBufferPoolRef pool = engine->outputPool().pool();
    first.frame.reset();  // the engine keeps no reference: the buffer is back in the pool
    const ProcessResult second = engine->process(frameOf(picture));
    EXPECT_EQ(media::pixelBufferOf(*second.frame), buffer);
    EXPECT_EQ(engine->outputPool().pool(), pool);

    // A buffer still held is not handed out twice.
    const ProcessResult third = engine->process(frameOf(picture));
    EXPECT_NE(media::pixelBufferOf(*third.frame), buffer);

    // Another size gets a pool of its own.
    const ProcessResult smaller = engine->process(frameOf(noisyPicture({64, 36}, 100, 120, 140, 10)));
    ASSERT_EQ(smaller.code, ResultCode::ok);
    EXPECT_NE(engine->outputPool().pool(), pool);
    EXPECT_EQ(CVPixelBufferGetWidth(media::pixelBufferOf(*smaller.frame)), 64u);
}

// Only a table effect without a table: one copy pass, so whatever rotation does on the way in
// must be undone exactly on the way out.
TEST_F(GpuEngine, RotatedFramesAreTurnedUprightAndBackExactly) {
    ASSERT_EQ(engine->enableLowLightAdjustment(), ResultCode::ok);
    const Image picture = noisyPicture({40, 18}, 60, 120, 180, 50);
    for (const int32_t rotation : {0, 90, 180, 270}) {
        auto frame = frameOf(picture);
        frame->setRotation(rotation);
        const ProcessResult result = engine->process(frame);
        ASSERT_EQ(result.code, ResultCode::ok) << rotation;
        EXPECT_EQ(result.frame->size(), picture.size());
        EXPECT_EQ(result.frame->rotation(), rotation);
        EXPECT_TRUE(sameArea(pixelsOf(*result.frame), picture, {0, 0, 40, 18})) << rotation;
    }
    auto frame = frameOf(picture);
    frame->setRotation(45);
    EXPECT_THROW(engine->process(frame), std::invalid_argument);
}

// NV12 frames of odd size: the last column and row of chroma are decoded and encoded too. Only a
// table effect without a table, so the decode and encode must round trip (colours inside the RGB
// gamut; full range: one rounding each way).
TEST_F(GpuEngine, OddSizedNv12FramesRoundTripThroughTheDevice) {
    ASSERT_EQ(engine->enableLowLightAdjustment(), ResultCode::ok);
    const USize size{37, 21};
    auto frame = media::makeSharedFrame(media::FrameFormat(MediaFormat::nv12, media::RangeType::full), size);
    {
        const media::LockedFrame planes(*frame, LockAccess::write);
        for (uint32_t y = 0; y < size.height; ++y)
            for (uint32_t x = 0; x < size.width; ++x)
                planes.planeData(0)[y * planes.planeStride(0) + x] = uint8_t(60 + 3 * x + 2 * y);
        for (uint32_t y = 0; y < (size.height + 1) / 2; ++y)
            for (uint32_t x = 0; x < (size.width + 1) / 2; ++x) {
                planes.planeData(1)[y * planes.planeStride(1) + 2 * x] = uint8_t(120 + x / 2);
                planes.planeData(1)[y * planes.planeStride(1) + 2 * x + 1] = uint8_t(136 - y / 2);
            }
    }
    const ProcessResult result = engine->process(frame);
    ASSERT_EQ(result.code, ResultCode::ok);
    ASSERT_EQ(result.frame->format(), frame->format());
    const media::LockedFrame in(*frame, LockAccess::read), out(*result.frame, LockAccess::read);
    int largest[2] = {0, 0};
    for (int p = 0; p < 2; ++p) {
        const uint32_t rows = p == 0 ? size.height : (size.height + 1) / 2;
        const uint32_t bytes = p == 0 ? size.width : (size.width + 1) / 2 * 2;
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < bytes; ++x)
                largest[p] = std::max(largest[p], std::abs(in.planeData(p)[y * in.planeStride(p) + x] -
                                                           out.planeData(p)[y * out.planeStride(p) + x]));
    }
    EXPECT_LE(largest[0], 2);  // luma
    EXPECT_LE(largest[1], 2);  // chroma, the odd last column and row included
}

TEST_F(GpuEngine, ANewFrameSizeEmptiesTheTemporariesPool) {
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    auto rotated = frameOf(noisyPicture(kFrame, 100, 120, 140, 10));
    rotated->setRotation(90);
    ASSERT_EQ(engine->process(rotated).code, ResultCode::ok);
    EXPECT_EQ(engine->texturePool().freeCount(), 2u);  // the upright input and the upright result
    ASSERT_EQ(engine->process(rotated).code, ResultCode::ok);
    EXPECT_EQ(engine->texturePool().freeCount(), 2u);  // reused, not added to
    ASSERT_EQ(engine->process(frameOf(noisyPicture({64, 36}, 100, 120, 140, 10))).code, ResultCode::ok);
    EXPECT_EQ(engine->texturePool().freeCount(), 0u);
}

TEST_F(GpuEngine, BeautificationSmoothsSkinInsideThePersonOnly) {
    // Skin (R 200, G 140, B 110) everywhere, with noise.
    const Image skin = noisyPicture(kVideo, 110, 140, 200, 8);
    ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);
    const Image out = run(skin);
    EXPECT_LT(roughness(out, kVideoPerson), 0.7 * roughness(skin, kVideoPerson));
    EXPECT_TRUE(sameArea(out, skin, kVideoCorner));  // outside the person

    // Not skin (blue), and flat skin: unchanged.
    const Image blue = noisyPicture(kVideo, 200, 120, 60, 8);
    EXPECT_TRUE(sameArea(run(blue), blue, {0, 0, 1280, 720}));
    const Image flat = noisyPicture(kVideo, 110, 140, 200, 0);
    EXPECT_TRUE(sameArea(run(flat), flat, {0, 0, 1280, 720}));

    // Level 0 (skin tone 0) does nothing, so there is nothing to process.
    engine->setBeautificationParams({0.035, 0.1, 0});
    EXPECT_EQ(engine->process(frameOf(skin)).code, ResultCode::nothingToProcess);
}

TEST_F(GpuEngine, DenoiseSmoothsTheBackgroundAndTheFaceOnlyWhenAsked) {
    const Image noisy = noisyPicture(kVideo, 90, 110, 130, 12);
    ASSERT_EQ(engine->enableDenoiseBackground(), ResultCode::ok);
    const Image out = run(noisy);
    const double before = roughness(noisy, kVideoCorner), after = roughness(out, kVideoCorner);
    EXPECT_LT(after, 0.5 * before);
    EXPECT_TRUE(sameArea(out, noisy, kVideoPerson));

    engine->setDenoiseWithFace(true);  // without beautification: the whole frame
    const Image whole = run(noisy);
    EXPECT_LT(roughness(whole, kVideoPerson), 0.5 * roughness(noisy, kVideoPerson));
    EXPECT_LT(roughness(whole, kVideoCorner), 0.5 * before);

    ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);  // with it: the matte again
    EXPECT_TRUE(sameArea(run(noisy), noisy, kVideoPerson));     // (not skin: beautification leaves it)
}

// The blurred background is kept between frames and rebuilt when the background or the power
// changes; a stale one would show the old picture.
TEST_F(GpuEngine, TheBlurredBackgroundFollowsTheBackgroundAndThePower) {
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    const Image picture = noisyPicture(kFrame, 90, 110, 130, 0);
    ASSERT_EQ(engine->setBackgroundImage(noisyPicture({400, 300}, 0, 200, 0, 0)), ResultCode::ok);
    EXPECT_EQ(run(picture).row(2)[4 * 2 + 1], 200);
    EXPECT_EQ(run(picture).row(2)[4 * 2 + 1], 200);
    ASSERT_EQ(engine->setBackgroundImage(noisyPicture({400, 300}, 200, 0, 0, 0)), ResultCode::ok);
    const Image blue = run(picture);
    EXPECT_EQ(blue.row(2)[4 * 2 + 0], 200);
    EXPECT_EQ(blue.row(2)[4 * 2 + 1], 0);

    // Stripes a tenth of the background wide: a stronger blur leaves less of them.
    Image stripes(USize{400, 300}, ImageFormat::bgra8);
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x) std::memset(stripes.row(y) + 4 * x, (x / 20) % 2 ? 255 : 0, 4);
    ASSERT_EQ(engine->setBackgroundImage(stripes), ResultCode::ok);
    const double weak = roughness(run(picture), kCorner);
    ASSERT_EQ(engine->enableBlurBackground(1.0F), ResultCode::ok);
    EXPECT_LT(roughness(run(picture), kCorner), weak);
}

TEST_F(GpuEngine, EffectsThatNeedTheMatteFailWithoutAProducer) {
    auto bare = MetalPipeline::create(sys::metal::CpuDevice::create(1), clock);
    ASSERT_EQ(bare->enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_THROW(bare->process(frameOf(noisyPicture(kFrame, 1, 2, 3, 0))), std::logic_error);
    EXPECT_FALSE(MetalPipeline::create(nullptr, clock));
}

}  // namespace
}  // namespace zlk::gpu::metal
