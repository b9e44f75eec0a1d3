// Steady-state frames of the GPU engine make no new textures and no pixel memory, and hardly any
// heap blocks: after a warm-up, command buffers, their encoders, dispatch lists and the device's
// jobs are used again, so what a frame allocates is the output frame's records (2 blocks) and the
// texture binding the output pixel buffer's memory (3: the texture, its release callback, the
// engine's handle) - 5 blocks for BGRA. NV12 frames bind both planes of the output buffer and of
// the uploaded input through textures kept alive by completed handlers: 11 blocks. Recording into
// new command buffers each frame would add a dozen or more; a frame texture or work image remade
// every frame would add its 900 KiB. Linked with the counting allocator
// (tests/support/allocation_counting.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "gpu/metal/metal_pipeline.h"
#include "media/frame.h"
#include "support/allocation_counting.h"
#include "support/engine_inputs.h"
#include "support/fake_models.h"
#include "sys/metal/cpu_device.h"

namespace zlk {
namespace {

using image::ImageFormat;
using image::USize;
using testing_support::allocationTotals;

constexpr USize kFrame{640, 360};
// Half a frame-sized texture.
constexpr uint64_t kMostBytesPerFrame = uint64_t{kFrame.width} * kFrame.height * 4 / 2;
// Heap blocks per steady frame (see above).
constexpr uint64_t kMostBgraBlocks = 5;
constexpr uint64_t kMostNv12Blocks = 11;
// Over all measured frames: on a busy machine the device's threads now and then still hold what a
// frame would reuse, and a block is made instead (seen: one in six runs, one block).
constexpr uint64_t kTimingSlack = 4;

struct Case {
    const char* name;
    void (*configure)(IPipelineEngine&);
};

const Case kCases[] = {
    {"blur", [](IPipelineEngine& e) { e.enableBlurBackground(0.5F); }},
    {"replacement",
     [](IPipelineEngine& e) {
         e.enableReplaceBackground();
         e.setBackgroundImage(testing_support::gradient({640, 360}));
     }},
    {"replacement_blur",
     [](IPipelineEngine& e) {
         e.enableReplaceBackground();
         e.enableBlurBackground(0.5F);
         e.setBackgroundImage(testing_support::gradient({300, 400}));
     }},
    {"removal", [](IPipelineEngine& e) { e.enableReplaceBackground(); }},
    {"removal_refined",
     [](IPipelineEngine& e) {
         e.setMatteRefinement(true);
         e.enableReplaceBackground();
     }},
    {"sharpening", [](IPipelineEngine& e) { e.enableSharpening(); }},
    {"beautification_denoise",
     [](IPipelineEngine& e) {
         e.enableBeautification();
         e.enableDenoiseBackground();
     }},
    {"everything",
     [](IPipelineEngine& e) {
         e.enableBlurBackground(0.5F);
         e.enableColorCorrection();
         e.setColorCorrectionLut(testing_support::identityTable({33, 33, 33}, ImageFormat::rgba8));
         e.enableLowLightAdjustment();
         e.setLowLightLut(testing_support::identityTable({33, 33, 33}, ImageFormat::rgba8));
         e.enableBeautification();
         e.enableSharpening();
     }},
};

TEST(GpuEngineAllocations, SteadyFramesMakeNoTexturesAndNoPixelMemory) {
    constexpr int kWarmUp = 3;
    constexpr int kFrames = 4;
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::nv12}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (format == MediaFormat::nv12 ? " nv12" : " bgra"));
            auto engine = gpu::metal::MetalPipeline::create(sys::metal::CpuDevice::create(2));
            ASSERT_TRUE(engine);
            engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
            c.configure(*engine);
            const auto frame = testing_support::gradientFrame(format, kFrame);
            for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(engine->process(frame).code, ResultCode::ok);
            const auto before = allocationTotals();
            for (int i = 0; i < kFrames; ++i) ASSERT_EQ(engine->process(frame).code, ResultCode::ok);
            const auto after = allocationTotals();
            const uint64_t bytes = testing_support::countsMalloc() ? after.mallocBytes - before.mallocBytes
                                                                   : after.newBytes - before.newBytes;
            const uint64_t calls = after.newCalls - before.newCalls;
            std::printf("  %s %s: %.0f allocations, %.0f bytes per frame\n", c.name,
                        format == MediaFormat::nv12 ? "nv12" : "bgra", double(calls) / kFrames,
                        double(bytes) / kFrames);
            EXPECT_LT(bytes / kFrames, kMostBytesPerFrame);
            EXPECT_LE(calls, uint64_t{kFrames} * (format == MediaFormat::nv12 ? kMostNv12Blocks : kMostBgraBlocks) +
                                 kTimingSlack);
        }
    }
}

}  // namespace
}  // namespace zlk
