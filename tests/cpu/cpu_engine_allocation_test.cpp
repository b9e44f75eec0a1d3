// Steady-state frames allocate nothing but the output frame's records: after a warm-up (caches
// filled, work images sized), every processed frame makes exactly the allocations that taking an
// output frame of its format from a pool with a kept block makes (its pixels are reused), for BGRA
// and NV12 and every effect whose work is per frame. Linked with the counting allocator
// (tests/support/allocation_counting.cpp), which counts malloc as well as new.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cpu/cpu_pipeline.h"
#include "media/frame.h"
#include "media/frame_pool.h"
#include "ml/factory.h"
#include "support/allocation_counting.h"
#include "support/engine_inputs.h"

namespace zlk {
namespace {

using image::ImageFormat;
using image::USize;
using testing_support::allocationTotals;

constexpr USize kFrame{320, 180};
constexpr USize kModel{64, 36};

class EllipseMatte final : public ml::IMatteProducer {
public:
    USize inputSize() override { return kModel; }
    USize outputSize() override { return kModel; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < kModel.height; ++y)
            for (uint32_t x = 0; x < kModel.width; ++x) {
                const double dx = (x + 0.5 - kModel.width / 2.0) / (kModel.width / 5.0);
                const double dy = (y + 0.5 - kModel.height * 0.6) / (kModel.height / 2.2);
                matte[y * stride + x] = dx * dx + dy * dy <= 1.0 ? 255 : 0;
            }
    }
};

struct Case {
    const char* name;
    void (*configure)(cpu::CPUPipeline&);
};

const Case kCases[] = {
    {"blur", [](cpu::CPUPipeline& e) { e.enableBlurBackground(0.5F); }},
    {"replacement",
     [](cpu::CPUPipeline& e) {
         e.enableReplaceBackground();
         e.setBackgroundImage(testing_support::gradient({640, 360}));
     }},
    {"replacement_blur",
     [](cpu::CPUPipeline& e) {
         e.enableReplaceBackground();
         e.enableBlurBackground(0.5F);
         e.setBackgroundImage(testing_support::gradient({300, 400}));
     }},
    {"removal", [](cpu::CPUPipeline& e) { e.enableReplaceBackground(); }},
    // The edge refinement keeps its guide, grey pictures and coefficient rows from frame to frame.
    {"blur_refined",
     [](cpu::CPUPipeline& e) {
         e.setMatteRefinement(true);
         e.enableBlurBackground(0.5F);
     }},
    {"removal_refined",
     [](cpu::CPUPipeline& e) {
         e.setMatteRefinement(true);
         e.enableReplaceBackground();
     }},
    {"sharpening", [](cpu::CPUPipeline& e) { e.enableSharpening(); }},
    {"table_33",
     [](cpu::CPUPipeline& e) {
         e.enableColorCorrection();
         e.setColorCorrectionLut(testing_support::identityTable({33, 33, 33}, ImageFormat::rgba8));
     }},
    {"blur_table_256_sharpening",
     [](cpu::CPUPipeline& e) {
         e.enableBlurBackground(0.5F);
         e.enableColorCorrection();
         e.setColorCorrectionLut(testing_support::identityTable({256, 256, 256}, ImageFormat::rgb8));
         e.enableSharpening();
     }},
};

// Allocations made by `body`: operator new calls, and malloc calls where those are counted.
template <class Body>
std::pair<uint64_t, uint64_t> allocationsOf(Body&& body) {
    const auto before = allocationTotals();
    body();
    const auto after = allocationTotals();
    return {after.newCalls - before.newCalls, after.mallocCalls - before.mallocCalls};
}

// The anchor: an output frame of this format taken from a pool that has a block of its size.
std::pair<uint64_t, uint64_t> pooledFrameAllocations(MediaFormat format, USize size) {
    media::FramePool pool;
    pool.get(format, size);
    return allocationsOf([&] { pool.get(format, size); });
}

TEST(CpuEngineAllocations, SteadyFramesAllocateOnlyTheOutputFrame) {
    constexpr int kWarmUp = 5;
    constexpr int kFrames = 8;
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::nv12}) {
        const auto outputFrame = pooledFrameAllocations(format, kFrame);
        ASSERT_GT(outputFrame.first, 0u);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (format == MediaFormat::nv12 ? " nv12" : " bgra"));
            cpu::CPUPipeline engine;
            engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
            c.configure(engine);
            const auto frame = testing_support::gradientFrame(format, kFrame);
            for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(engine.process(frame).code, ResultCode::ok);
            for (int i = 0; i < kFrames; ++i) {
                const auto made = allocationsOf([&] { ASSERT_EQ(engine.process(frame).code, ResultCode::ok); });
                EXPECT_EQ(made.first, outputFrame.first) << "operator new, frame " << i;
                if (testing_support::countsMalloc()) {
                    EXPECT_EQ(made.second, outputFrame.second) << "malloc, frame " << i;
                }
            }
        }
    }
}

// Person wherever the network's input is green: a matte that follows the picture, so that the
// matte request keeps a region round the person from frame to frame.
class GreenMatte final : public ml::IMatteProducer {
public:
    explicit GreenMatte(USize size) : size_(size) {}
    USize inputSize() override { return size_; }
    USize outputSize() override { return size_; }
    void produce(const uint8_t* bgra, size_t stride, uint8_t* matte, size_t matteStride) override {
        for (uint32_t y = 0; y < size_.height; ++y)
            for (uint32_t x = 0; x < size_.width; ++x)
                matte[y * matteStride + x] = bgra[y * stride + 4 * x + 1] >= 128 ? 255 : 0;
    }

private:
    USize size_;
};

// With the network seeing a region round one person (the square network, a frame-size matte, the
// blur's own whole-frame picture), steady frames still allocate only the output frame.
TEST(CpuEngineAllocations, SteadyFramesWithARegionRoundThePersonAllocateOnlyTheOutputFrame) {
    const auto outputFrame = pooledFrameAllocations(MediaFormat::bgra, kFrame);
    auto frame = testing_support::gradientFrame(MediaFormat::bgra, kFrame);
    {
        const media::LockedFrame planes(*frame, LockAccess::write);
        for (uint32_t y = 50; y < 180; ++y)
            for (uint32_t x = 140; x < 180; ++x) planes.planeData(0)[y * planes.planeStride(0) + 4 * x + 1] = 255;
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cpu::CPUPipeline engine;
        engine.setMatteProducer(std::make_shared<GreenMatte>(kModel), 0);
        engine.setMatteProducer(std::make_shared<GreenMatte>(USize{48, 48}), 1);
        c.configure(engine);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(engine.process(frame).code, ResultCode::ok);
        for (int i = 0; i < 8; ++i) {
            const auto made = allocationsOf([&] { ASSERT_EQ(engine.process(frame).code, ResultCode::ok); });
            EXPECT_EQ(made.first, outputFrame.first) << "operator new, frame " << i;
            if (testing_support::countsMalloc()) {
                EXPECT_EQ(made.second, outputFrame.second) << "malloc, frame " << i;
            }
        }
    }
}

// An application that shows each result until the next is made holds one output frame while the
// engine writes another; their pixels still come from the pool, so no frame gets fresh pages.
TEST(CpuEngineAllocations, HoldingThePreviousOutputStillReusesItsPixels) {
    const auto outputFrame = pooledFrameAllocations(MediaFormat::bgra, kFrame);
    cpu::CPUPipeline engine;
    engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    engine.enableBlurBackground(0.5F);
    const auto frame = testing_support::gradientFrame(MediaFormat::bgra, kFrame);
    std::shared_ptr<media::Frame> shown;
    for (int i = 0; i < 5; ++i) shown = engine.process(frame).frame;
    for (int i = 0; i < 8; ++i) {
        ProcessResult next;
        const auto made = allocationsOf([&] { next = engine.process(frame); });
        ASSERT_EQ(next.code, ResultCode::ok);
        EXPECT_EQ(made.first, outputFrame.first) << "operator new, frame " << i;
        shown = std::move(next.frame);
    }
}

// The same with the shipped preset-1 network in place of the ellipse: its tensors and outputs are
// reused from frame to frame too.
TEST(CpuEngineAllocations, SteadyFramesWithTheShippedNetworkAllocateOnlyTheOutputFrame) {
    constexpr USize kCameraFrame{640, 360};
    const auto outputFrame = pooledFrameAllocations(MediaFormat::bgra, kCameraFrame);
    const std::shared_ptr<ml::IMatteProducer> network = ml::Factory().createMatteProducer(1, 0, false);
    ASSERT_NE(network, nullptr);
    cpu::CPUPipeline engine;
    engine.setMatteProducer(network, 0);
    engine.enableBlurBackground(0.5F);
    const auto frame = testing_support::gradientFrame(MediaFormat::bgra, kCameraFrame);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(engine.process(frame).code, ResultCode::ok);
    for (int i = 0; i < 3; ++i) {
        const auto made = allocationsOf([&] { ASSERT_EQ(engine.process(frame).code, ResultCode::ok); });
        EXPECT_EQ(made.first, outputFrame.first) << "operator new, frame " << i;
        if (testing_support::countsMalloc()) {
            EXPECT_EQ(made.second, outputFrame.second) << "malloc, frame " << i;
        }
    }
}

}  // namespace
}  // namespace zlk
