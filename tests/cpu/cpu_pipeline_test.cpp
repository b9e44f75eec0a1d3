#include "cpu/cpu_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "media/locked_frame.h"
#include "engine/smart_zoom_controller.h"
#include "support/fake_models.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

constexpr USize kFrame{128, 72};
constexpr USize kModel{64, 36};

using testing_support::EllipseMatte;

// Any picture: these cases are about refusals, not pixels.
Image testPicture() {
    Image picture(kFrame, ImageFormat::bgra8);
    for (uint32_t y = 0; y < kFrame.height; ++y) std::memset(picture.row(y), 128, picture.rowBytes());
    return picture;
}

std::shared_ptr<media::Frame> bgraFrame(const Image& picture) {
    auto frame = media::makeSharedFrame(MediaFormat::bgra, picture.size());
    media::LockedImage locked(*frame, LockAccess::write);
    locked.image().copyFrom(picture);
    return frame;
}

class CpuEngine : public ::testing::Test {
protected:
    CpuEngine() {
        engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
        picture = testPicture();
    }
    cpu::CPUPipeline engine;
    Image picture;
};

// The engine behaviours every engine shares are in the conformance suite
// (tests/engine/conformance); these are the CPU engine's own.

TEST_F(CpuEngine, HasNoDenoiseParameters) {
    EXPECT_EQ(engine.denoiseParams(), BilateralFilterParams{});
    engine.setDenoiseParams({1, 2, 3});
    EXPECT_EQ(engine.denoiseParams(), BilateralFilterParams{});
}

// A frame without pixels is refused whatever its format and whichever effect is on, not answered
// with an empty frame.
TEST_F(CpuEngine, FramesWithoutPixelsAreInvalidArguments) {
    ASSERT_EQ(engine.enableSharpening(), ResultCode::ok);
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::rgba, MediaFormat::nv12})
        for (const USize size : {USize{0, 72}, USize{128, 0}, USize{0, 0}}) {
            const ProcessResult result = engine.process(media::makeSharedFrame(format, size));
            EXPECT_EQ(result.code, ResultCode::invalidArgument)
                << static_cast<int>(format) << " " << size.width << "x" << size.height;
            EXPECT_EQ(result.frame, nullptr);
        }
    // Even with no effect on: the frame is checked first.
    cpu::CPUPipeline idle;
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
    cpu::CPUPipeline other;
    other.setMatteProducer(std::make_shared<HalfSizeMatte>(), 0);
    ASSERT_EQ(other.enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_THROW(other.process(bgraFrame(picture)), std::invalid_argument);
}

TEST_F(CpuEngine, MissingProducerIsAnError) {
    cpu::CPUPipeline bare;
    ASSERT_EQ(bare.enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_THROW(bare.process(bgraFrame(picture)), std::logic_error);
}

}  // namespace
}  // namespace zlk
