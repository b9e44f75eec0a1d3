// The GPU kernels against the CPU engine's own operations on a real photo: where both compute the
// same effect they must agree, up to the CPU truncating where the GPU rounds.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cpu/sharpening.h"
#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/shader_fixture.h"

namespace zlk::gpu::metal::test {
namespace {

class CrossEngine : public ShaderTest {
protected:
    void SetUp() override {
        ShaderTest::SetUp();
        cv::Mat bgr = cv::imread(ZLK_TEST_DATA_DIR "/images/grace_hopper_517x606.jpg", cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty());
        cv::cvtColor(bgr, photo_, cv::COLOR_BGR2BGRA);
    }

    image::Image photoImage() {
        return image::Image::view(photo_.data, int64_t(photo_.step), {uint32_t(photo_.cols), uint32_t(photo_.rows)},
                                  image::ImageFormat::bgra8);
    }

    cv::Mat photo_;
};

// Sharpness 1 .. 1.15 (power 0 .. 0.5). Towards 1.3 the lobe reaches -0.24 and the divisor
// 4 * lobe + 1 falls to 0.025, so both engines' last-bit differences (integer luma and truncation
// on the CPU) are magnified up to 40 times on a few pixels.
class CrossEngineSharpening : public CrossEngine, public testing::WithParamInterface<float> {};

TEST_P(CrossEngineSharpening, AgreesWithTheCpuEngine) {
    const uint32_t w = uint32_t(photo_.cols), h = uint32_t(photo_.rows);
    const float sharpness = GetParam();
    image::Image cpu;
    cpu::rcasSharpen(photoImage(), cpu, sharpness);

    RcasSharpener sharpener;
    ASSERT_TRUE(sharpener.create(device_, library_));
    Texture src(texture(mtl::PixelFormat::bgra8Unorm, w, h)), dst(texture(mtl::PixelFormat::bgra8Unorm, w, h));
    src.texture()->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, photo_.data, photo_.step);
    auto commandBuffer = queue_->commandBuffer();
    sharpener.encode(*commandBuffer, src, nullptr, dst, nullptr, sharpness);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    const std::vector<uint8_t> gpu = bytes(*dst.texture());

    // Colour channels of every pixel but the last column, which the CPU engine copies.
    double total = 0, changed = 0;
    int worst = 0;
    size_t count = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* c = cpu.row(y);
        const uint8_t* original = photo_.ptr<uint8_t>(int(y));
        for (uint32_t x = 0; x + 1 < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const int d = std::abs(int(c[4 * x + ch]) - int(gpu[(size_t{y} * w + x) * 4 + ch]));
                total += d;
                worst = std::max(worst, d);
                changed += std::abs(int(c[4 * x + ch]) - int(original[4 * x + ch]));
                ++count;
            }
    }
    const double meanDifference = total / double(count), meanChange = changed / double(count);
    std::printf("RCAS %.2f on the photo: CPU vs GPU mean |diff| %.3f, largest %d; the CPU's mean change %.3f\n",
                double(sharpness), meanDifference, worst, meanChange);
    // Sharpening moves the photo's channels by meanChange on average; the engines differ by far less.
    EXPECT_LT(meanDifference, 0.75);
    EXPECT_LT(meanDifference, 0.5 * meanChange);
}

INSTANTIATE_TEST_SUITE_P(Strengths, CrossEngineSharpening, testing::Values(1.0f, 1.15f));

}  // namespace
}  // namespace zlk::gpu::metal::test
