// The two engines on a real photo with the same fixed matte: where they compute the same effect
// they agree up to rounding (the CPU engine truncates where the GPU rounds, and samples the matte
// through its own scaling), and the blur, which differs by design, leaves the person alone in both.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu/cpu_pipeline.h"
#include "gpu/metal/metal_pipeline.h"
#include "image/image_ops.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/lut_ops.h"
#include "media/locked_frame.h"
#include "support/fake_models.h"
#include "sys/metal/cpu_device.h"
#include "utils/files.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

Image photo() {
    cv::Mat bgr = cv::imread(ZLK_TEST_DATA_DIR "/images/grace_hopper_517x606.jpg", cv::IMREAD_COLOR);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    Image out(USize{uint32_t(bgra.cols), uint32_t(bgra.rows)}, ImageFormat::bgra8);
    for (uint32_t y = 0; y < out.height(); ++y) std::memcpy(out.row(y), bgra.ptr(int(y)), out.rowBytes());
    return out;
}

Image run(IPipelineEngine& engine, const Image& picture) {
    auto frame = media::makeSharedFrame(MediaFormat::bgra, picture.size());
    {
        media::LockedImage target(*frame, LockAccess::write);
        image::copyRows(picture, target.image());
    }
    const ProcessResult result = engine.process(frame);
    EXPECT_EQ(result.code, ResultCode::ok);
    if (!result.frame) return {};
    media::LockedImage locked(*result.frame, LockAccess::read);
    return Image(locked.image());
}

// Mean absolute difference of the colour channels (alpha too when `withAlpha`).
double meanDifference(const Image& a, const Image& b, bool withAlpha = false) {
    double sum = 0;
    uint64_t count = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x)
            for (int c = 0; c < (withAlpha ? 4 : 3); ++c, ++count)
                sum += std::abs(int(a.row(y)[4 * x + c]) - int(b.row(y)[4 * x + c]));
    return sum / double(count);
}

image::ColorLUT cubeTable() {
    image::ColorFilterLutProducer producer(utils::readFile(ZLK_TEST_DATA_DIR "/luts/teal_and_orange_cinema.cube"));
    image::ColorLUT lut(producer.lutSize(), ImageFormat::rgba8);
    producer.produce(lut.data());
    return lut;
}

class EngineAgreement : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = gpu::metal::MetalPipeline::create(sys::metal::CpuDevice::create(2));
        ASSERT_TRUE(gpu);
        for (IPipelineEngine* engine : {static_cast<IPipelineEngine*>(&cpu), static_cast<IPipelineEngine*>(gpu.get())})
            engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
        picture = photo();
    }

    // Runs both engines, prints the difference and checks it.
    void expectAgreement(const char* what, double limit, bool withAlpha = false) {
        const double difference = meanDifference(run(cpu, picture), run(*gpu, picture), withAlpha);
        std::printf("  %s: mean absolute difference %.3f\n", what, difference);
        EXPECT_LT(difference, limit) << what;
    }

    cpu::CPUPipeline cpu;
    std::unique_ptr<gpu::metal::MetalPipeline> gpu;
    Image picture;
};

TEST_F(EngineAgreement, ReplacementAndRemoval) {
    Image background(USize{300, 200}, ImageFormat::bgra8);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x) {
            uint8_t* p = background.row(y) + 4 * x;
            p[0] = uint8_t(x * 255 / 299), p[1] = uint8_t(y * 255 / 199), p[2] = 128, p[3] = 255;
        }
    for (IPipelineEngine* engine : {static_cast<IPipelineEngine*>(&cpu), static_cast<IPipelineEngine*>(gpu.get())}) {
        ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
        ASSERT_EQ(engine->setBackgroundImage(background), ResultCode::ok);
    }
    expectAgreement("replacement", 1.5);
    cpu.clearBackgroundImage();
    gpu->clearBackgroundImage();
    expectAgreement("removal (alpha included)", 1.5, true);
}

TEST_F(EngineAgreement, ColourTable) {
    const image::ColorLUT table = cubeTable();
    // Each engine gets the table as the pipeline hands it: the CPU engine the 256^3 expansion.
    image::ColorLUT expanded;
    image::resampleColorLut(table, expanded, {256, 256, 256}, ImageFormat::rgb8);
    ASSERT_EQ(cpu.enableColorCorrection(), ResultCode::ok);
    ASSERT_TRUE(cpu.setColorCorrectionLut(expanded));
    ASSERT_EQ(gpu->enableColorCorrection(), ResultCode::ok);
    ASSERT_TRUE(gpu->setColorCorrectionLut(table));
    expectAgreement("colour table", 1.0);
}

TEST_F(EngineAgreement, Sharpening) {
    for (IPipelineEngine* engine : {static_cast<IPipelineEngine*>(&cpu), static_cast<IPipelineEngine*>(gpu.get())}) {
        ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
        engine->setSharpeningPower(0.5F);
    }
    expectAgreement("sharpening", 1.0);
}

TEST_F(EngineAgreement, BlurKeepsThePersonInBoth) {
    ASSERT_EQ(cpu.enableBlurBackground(1.0F), ResultCode::ok);
    ASSERT_EQ(gpu->enableBlurBackground(1.0F), ResultCode::ok);
    // Well inside the ellipse (its middle third of the width, two thirds of the height).
    const image::Rect person{picture.width() * 0.45, picture.height() * 0.4, picture.width() * 0.1,
                             picture.height() * 0.2};
    const Image original = picture.subImage(person);
    for (IPipelineEngine* engine : {static_cast<IPipelineEngine*>(&cpu), static_cast<IPipelineEngine*>(gpu.get())}) {
        const Image out = run(*engine, picture);
        EXPECT_LT(meanDifference(out.subImage(person), original), 0.5);
        EXPECT_GT(meanDifference(out.subImage({0, 0, 60, 60}), picture.subImage({0, 0, 60, 60})), 1.0);
    }
}

// Denoise on the photo with camera-like noise added: the background's high-frequency energy (mean
// squared 4-neighbour Laplacian of the colour channels) falls by about half; the person,
// with the face flag off, is left as it was.
double highFrequencyEnergy(const Image& image, image::Rect area) {
    double sum = 0;
    uint64_t count = 0;
    for (auto y = uint32_t(area.y) + 1; y + 1 < uint32_t(area.y + area.height); ++y)
        for (auto x = uint32_t(area.x) + 1; x + 1 < uint32_t(area.x + area.width); ++x)
            for (int c = 0; c < 3; ++c, ++count) {
                const auto at = [&](uint32_t px, uint32_t py) { return double(image.row(py)[4 * px + c]); };
                const double l = 4 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
                sum += l * l;
            }
    return sum / double(count);
}

TEST_F(EngineAgreement, DenoiseRemovesMostOfTheBackgroundNoiseAndLeavesThePerson) {
    Image noisy(picture);
    uint32_t state = 7;
    for (uint32_t y = 0; y < noisy.height(); ++y)
        for (uint32_t x = 0; x < 4 * noisy.width(); ++x) {
            if (x % 4 == 3) continue;
            state = state * 1664525u + 1013904223u;
            const int n = int((state >> 16) % 25) - 12;  // +-12, about the noise of a dim webcam
            noisy.row(y)[x] = uint8_t(std::clamp(int(noisy.row(y)[x]) + n, 0, 255));
        }
    ASSERT_EQ(gpu->enableDenoiseBackground(), ResultCode::ok);
    gpu->setDenoiseParams({0.024, 0.067, 0});  // the pipeline's power 1
    const Image out = run(*gpu, noisy);
    const image::Rect background{picture.width() - 100.0, 0, 100, 120};  // the plain wall, top right
    const double factor = highFrequencyEnergy(noisy, background) / highFrequencyEnergy(out, background);
    std::printf("  denoise: background high-frequency energy down %.1f times\n", factor);
    EXPECT_GT(factor, 1.8);  // 2.1 measured: the filters' reach is set for video frames, this photo is 517 wide
    const image::Rect person{picture.width() * 0.45, picture.height() * 0.4, picture.width() * 0.1,
                             picture.height() * 0.2};
    EXPECT_EQ(meanDifference(out.subImage(person), noisy.subImage(person)), 0.0);
}

}  // namespace
}  // namespace zlk
