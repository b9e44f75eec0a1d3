// The GPU engine made on the Vulkan device gives the frames it gives on the CPU device. What every
// engine owes the pipeline is checked on it by the conformance suite (vulkan_engine_conformance_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "gpu/metal/metal_pipeline.h"
#include "image/image_ops.h"
#include "media/locked_frame.h"
#include "media/pixel_buffer_frame.h"
#include "support/fake_models.h"
#include "support/manual_background.h"
#include "support/recording_logger.h"
#include "support/vulkan_device.h"
#include "sys/metal/cpu_device.h"
#include "sys/vulkan/compute_device.h"
#include "zlk/pixel_buffer.h"

namespace zlk::gpu::metal {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

constexpr USize kFrame{64, 36};

Image picture(USize size) {
    Image out(size, ImageFormat::bgra8);
    uint32_t state = 99;
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t* p = out.row(y) + 4 * x;
            p[0] = uint8_t(40 + 2 * x + (state >> 29)), p[1] = uint8_t(90 + 3 * y), p[2] = uint8_t(200 - 2 * x),
            p[3] = 255;
        }
    return out;
}

std::shared_ptr<media::Frame> frameOf(const Image& image) {
    auto frame = media::makeSharedFrame(MediaFormat::bgra, image.size());
    media::LockedImage target(*frame, LockAccess::write);
    image::copyRows(image, target.image());
    return frame;
}

Image pixelsOf(media::Frame& frame) {
    media::LockedImage locked(frame, LockAccess::read);
    return Image(locked.image());
}

class VulkanEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        vulkan_ = zlk::test::makeTestVulkanDevice(reason);
        if (!vulkan_) GTEST_SKIP() << "No Vulkan device: " << reason;
        onVulkan_ = MetalPipeline::create(vulkan_, clock_);
        onCpu_ = MetalPipeline::create(sys::metal::CpuDevice::create(2), clock_);
        ASSERT_TRUE(onVulkan_ && onCpu_);
        for (MetalPipeline* engine : {onVulkan_.get(), onCpu_.get()})
            engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
    }
    void TearDown() override {
        onVulkan_.reset();
        if (vulkan_) zlk::test::expectNoValidationMessages(*vulkan_);
    }

    testing_support::ManualClock clock_;
    std::shared_ptr<sys::vulkan::VulkanDevice> vulkan_;
    std::unique_ptr<MetalPipeline> onVulkan_, onCpu_;
};

TEST_F(VulkanEngine, BlurBeautificationAndSharpeningComeOutAsOnTheCpuDevice) {
    for (MetalPipeline* engine : {onVulkan_.get(), onCpu_.get()}) {
        ASSERT_EQ(engine->enableBlurBackground(0.6f), ResultCode::ok);
        ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);
        ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    }
    const Image input = picture(kFrame);
    const ProcessResult reference = onCpu_->process(frameOf(input));
    const ProcessResult result = onVulkan_->process(frameOf(input));
    ASSERT_EQ(reference.code, ResultCode::ok);
    ASSERT_EQ(result.code, ResultCode::ok);
    const Image expected = pixelsOf(*reference.frame), actual = pixelsOf(*result.frame);
    int largest = 0;
    for (uint32_t y = 0; y < kFrame.height; ++y)
        for (uint32_t x = 0; x < 4 * kFrame.width; ++x)
            largest = std::max(largest, std::abs(int(expected.row(y)[x]) - int(actual.row(y)[x])));
    // Each pass agrees within one level; a level of difference can grow by one in the passes after it.
    EXPECT_LE(largest, 2);
    std::printf("largest difference of the blurred, beautified and sharpened frame: %d\n", largest);
}

// Frame after frame of one kind the engine reuses what it made: no new images, buffers, memory or
// pipelines once the first frames have made them (the textures over each frame's pixel buffers and
// the imports of the output pool's pages included), for BGRA and for NV12 frames.
TEST_F(VulkanEngine, SteadyFramesMakeNoNewVulkanObjects) {
    ASSERT_EQ(onVulkan_->enableBlurBackground(0.6f), ResultCode::ok);
    ASSERT_EQ(onVulkan_->enableBeautification(), ResultCode::ok);
    ASSERT_EQ(onVulkan_->enableSharpening(), ResultCode::ok);
    const Image input = picture(kFrame);
    auto nv12 = media::makeSharedFrame(media::FrameFormat(MediaFormat::nv12, media::RangeType::video), kFrame);
    const std::function<std::shared_ptr<media::Frame>()> kinds[] = {[&] { return frameOf(input); },
                                                                    [&] { return nv12; }};
    for (const auto& frame : kinds) {
        for (int i = 0; i < 2; ++i) ASSERT_EQ(onVulkan_->process(frame()).code, ResultCode::ok);
        const int64_t made = vulkan_->madeObjectCount();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(onVulkan_->process(frame()).code, ResultCode::ok);
        EXPECT_EQ(vulkan_->madeObjectCount(), made);
    }
    // The output frames come from the engine's pixel-buffer pool: their pages are taken in place.
    if (vulkan_->importsHostMemory()) {
        EXPECT_GT(vulkan_->importedBlockCount(), 0);
    }
}

// A device the driver reports lost (a GPU reset, a driver update) fails every frame from then on
// with the reason in the log, without a crash; new engines get a new device.
TEST_F(VulkanEngine, ALostDeviceFailsFramesAndIsNotHandedOutAgain) {
    zlk::testing::RecordingLogger logger;
    auto engine = MetalPipeline::create(vulkan_, clock_, &logger);
    ASSERT_TRUE(engine);
    engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
    ASSERT_EQ(engine->enableBlurBackground(0.6f), ResultCode::ok);
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    const Image input = picture(kFrame);
    ASSERT_EQ(engine->process(frameOf(input)).code, ResultCode::ok);

    vulkan_->loseForTesting();
    for (int i = 0; i < 2; ++i) {
        const ProcessResult lost = engine->process(frameOf(input));
        EXPECT_EQ(lost.code, ResultCode::failed);
        EXPECT_FALSE(lost.frame);
    }
    ASSERT_FALSE(logger.messages.empty());
    EXPECT_NE(logger.messages.back().find("device lost"), std::string::npos) << logger.messages.back();

    const auto made = sys::vulkan::chooseComputeDevice(sys::vulkan::ComputeDevicePreference::vulkan, true);
    ASSERT_TRUE(made.device) << made.description;
    const auto* fresh = dynamic_cast<const sys::vulkan::VulkanDevice*>(made.device.get());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->isLost());
}

// What a device without an optional capability runs (writes of unformatted storage images, the
// driver's properties, Vulkan 1.2, host-coherent memory for imports) gives the same frames, BGRA
// and NV12, as the device with everything, under the validation layer.
TEST_F(VulkanEngine, DevicesWithoutOptionalCapabilitiesGiveTheSameFrames) {
    const auto frames = [&](const std::shared_ptr<sys::vulkan::VulkanDevice>& device) {
        auto engine = MetalPipeline::create(device, clock_);
        EXPECT_TRUE(engine);
        if (!engine) return std::vector<Image>{};
        engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
        engine->enableBlurBackground(0.6f);
        engine->enableBeautification();
        engine->enableSharpening();
        auto nv12 = media::makeSharedFrame(media::FrameFormat(MediaFormat::nv12, media::RangeType::video), kFrame);
        {
            media::LockedFrame locked(*nv12, LockAccess::write);
            for (int32_t plane = 0; plane < 2; ++plane) {
                uint8_t* bytes = locked.planeData(plane);
                for (uint32_t y = 0; y < (plane ? kFrame.height / 2 : kFrame.height); ++y)
                    for (uint32_t x = 0; x < kFrame.width; ++x)
                        bytes[y * size_t(locked.planeStride(plane)) + x] = uint8_t(60 + x * 2 + y + plane * 40);
            }
        }
        std::vector<Image> out;
        for (const auto& frame : {frameOf(picture(kFrame)), nv12}) {
            const ProcessResult result = engine->process(frame);
            EXPECT_EQ(result.code, ResultCode::ok);
            if (!result.frame) return out;
            media::LockedFrame locked(*result.frame, LockAccess::read);
            for (int32_t plane = 0; plane < (frame == nv12 ? 2 : 1); ++plane) {
                const uint32_t rows = plane ? kFrame.height / 2 : kFrame.height;
                const uint32_t rowBytes = frame == nv12 ? kFrame.width : kFrame.width * 4;
                Image copy(USize{rowBytes, rows}, ImageFormat::gray8);
                for (uint32_t y = 0; y < rows; ++y)
                    std::memcpy(copy.row(y), locked.planeData(plane) + y * size_t(locked.planeStride(plane)), rowBytes);
                out.push_back(std::move(copy));
            }
        }
        return out;
    };
    const std::vector<Image> expected = frames(vulkan_);
    ASSERT_EQ(expected.size(), 3u);
    for (const uint32_t hidden : {sys::vulkan::Capability::storageWithoutFormat |
                                      sys::vulkan::Capability::driverProperties | sys::vulkan::Capability::vulkan12,
                                  uint32_t{sys::vulkan::Capability::hostMemoryImportCoherent}}) {
        SCOPED_TRACE(hidden);
        sys::vulkan::DeviceOptions options;
        options.hiddenCapabilities = hidden;
        std::string reason;
        auto device = zlk::test::makeTestVulkanDevice(reason, nullptr, true, options);
        ASSERT_TRUE(device) << reason;
        const std::vector<Image> actual = frames(device);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            for (uint32_t y = 0; y < expected[i].height(); ++y)
                ASSERT_EQ(std::memcmp(expected[i].row(y), actual[i].row(y), expected[i].width()), 0)
                    << "plane " << i << " row " << y;
        if (hidden == sys::vulkan::Capability::hostMemoryImportCoherent) {
            EXPECT_EQ(device->importedBlockCount(), 0) << "imported without host-coherent memory";
        }
        zlk::test::expectNoValidationMessages(*device);
    }
}

// Bytes copied between caller memory and the device per steady frame of pixel buffers with a
// matte (blur, then sharpening: a read-back run and the frame's run): the input goes in once,
// however many runs read it, and the output, which the last pass writes whole, only comes out.
TEST_F(VulkanEngine, APixelBufferFrameCopiesItsInputInOnceAndItsOutputOnlyOut) {
    ASSERT_EQ(onVulkan_->enableBlurBackground(0.6f), ResultCode::ok);
    ASSERT_EQ(onVulkan_->enableSharpening(), ResultCode::ok);
    CVPixelBufferAttributes attributes;
    attributes.width = kFrame.width;
    attributes.height = kFrame.height;
    attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
    attributes.metalCompatible = true;
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, &attributes, &pool), kCVReturnSuccess);
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &buffer), kCVReturnSuccess);
    auto input = media::wrapPixelBuffer(buffer, true);
    CVPixelBufferRelease(buffer);
    {
        const Image pixels = picture(kFrame);
        media::LockedImage target(*input, LockAccess::write);
        image::copyRows(pixels, target.image());
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(onVulkan_->process(input).code, ResultCode::ok);
    const uint64_t in = vulkan_->uploadedBytes(), out = vulkan_->downloadedBytes();
    const uint64_t waits = vulkan_->fenceWaitCount();
    ASSERT_EQ(onVulkan_->process(input).code, ResultCode::ok);
    const uint64_t frameBytes = uint64_t{kFrame.width} * kFrame.height * 4;
    EXPECT_EQ(vulkan_->uploadedBytes() - in, frameBytes);
    EXPECT_EQ(vulkan_->downloadedBytes() - out, frameBytes);
    // The frame's run alone: the network's input is shrunk from the frame where the CPU reads it,
    // and the matte's upload is a copy in host memory.
    EXPECT_EQ(vulkan_->fenceWaitCount() - waits, 1u);
    input.reset();
    CVPixelBufferPoolRelease(pool);
}

// A frame in memory with a matte waits for the device once, as a pixel buffer does: the frame's
// upload and the matte's upload go with the run, and the network's input is shrunk from the frame
// in host memory, not read back through a run of its own.
TEST_F(VulkanEngine, AMemoryFrameWithAMatteWaitsForTheDeviceOnce) {
    ASSERT_EQ(onVulkan_->enableBlurBackground(0.6f), ResultCode::ok);
    ASSERT_EQ(onVulkan_->enableSharpening(), ResultCode::ok);
    const auto frame = frameOf(picture(kFrame));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(onVulkan_->process(frame).code, ResultCode::ok);
    const uint64_t waits = vulkan_->fenceWaitCount();
    ASSERT_EQ(onVulkan_->process(frame).code, ResultCode::ok);
    EXPECT_EQ(vulkan_->fenceWaitCount() - waits, 1u);
}

// A frame turned upright on the device, or an NV12 frame decoded there, is a texture the CPU cannot
// read: the device shrinks it for the network, and only the network's input comes back besides
// the output (the whole frame came back before). The turn or the decoding rides with the matte's
// run, so the frame waits for the device twice: for the network's input, and at the end.
TEST_F(VulkanEngine, AFrameTheCpuCannotReadBringsBackOnlyTheNetworksInput) {
    const USize networkInput{16, 9};
    onVulkan_->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(networkInput), 0);
    ASSERT_EQ(onVulkan_->enableBlurBackground(0.6f), ResultCode::ok);
    auto turned = frameOf(picture({kFrame.height, kFrame.width}));
    turned->setRotation(90);
    auto nv12 = media::makeSharedFrame(media::FrameFormat(MediaFormat::nv12, media::RangeType::video), kFrame);
    const uint64_t pixels = uint64_t{kFrame.width} * kFrame.height;
    for (const auto& [frame, outputBytes] : {std::pair{turned, pixels * 4}, std::pair{nv12, pixels * 3 / 2}}) {
        SCOPED_TRACE(frame == nv12 ? "nv12" : "turned");
        for (int i = 0; i < 2; ++i) ASSERT_EQ(onVulkan_->process(frame).code, ResultCode::ok);
        const uint64_t readBack = vulkan_->readBackBytes(), waits = vulkan_->fenceWaitCount();
        ASSERT_EQ(onVulkan_->process(frame).code, ResultCode::ok);
        EXPECT_EQ(vulkan_->readBackBytes() - readBack,
                  outputBytes + uint64_t{networkInput.width} * networkInput.height * 4);
        EXPECT_EQ(vulkan_->fenceWaitCount() - waits, 2u);
    }
}

// A run the device does not finish in time fails its frame with the reason logged; what the run
// uses is held until the late work is done, and the next frames, given time, come out again.
TEST_F(VulkanEngine, AFrameTheDeviceDoesNotFinishInTimeFailsWithTheReason) {
    zlk::testing::RecordingLogger logger;
    auto engine = MetalPipeline::create(vulkan_, clock_, &logger);
    ASSERT_TRUE(engine);
    engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
    // With region tracking on, the late frame is also the first whose matte is the size of the
    // region round the person: the textures made for it must outlive their late work too.
    ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    const Image input = picture({640, 360});
    ASSERT_EQ(engine->process(frameOf(input)).code, ResultCode::ok);

    vulkan_->setFenceTimeoutForTesting(0);
    const ProcessResult late = engine->process(frameOf(input));
    vulkan_->setFenceTimeoutForTesting(20000);
    if (late.code == ResultCode::ok) GTEST_SKIP() << "the device finished before it was asked";
    EXPECT_EQ(late.code, ResultCode::failed);
    EXPECT_FALSE(late.frame);
    ASSERT_FALSE(logger.messages.empty());
    EXPECT_NE(logger.messages.back().find("no answer within 0 ms"), std::string::npos) << logger.messages.back();
    for (int i = 0; i < 200 && vulkan_->lateRunCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(vulkan_->lateRunCount(), 0u);
    EXPECT_EQ(engine->process(frameOf(input)).code, ResultCode::ok);
}

// Frames whose bilateral data is more than one storage-buffer binding reaches on devices that
// offer the 128 MiB Vulkan guarantees (lavapipe among them): beautification and denoise run under
// the validation layer without a message. A CPU driver takes about 25 s for them: they run when
// ZLK_LARGE_FRAMES is set.
TEST(VulkanEngineLargeFrames, BeautificationAndDenoiseOf4KAnd8KFramesRunWithoutAValidationMessage) {
    if (!std::getenv("ZLK_LARGE_FRAMES")) GTEST_SKIP() << "ZLK_LARGE_FRAMES unset";
    std::string reason;
    bool validated = false;
    auto device = zlk::test::makeTestVulkanDevice(reason, &validated);
    if (!device) GTEST_SKIP() << "No Vulkan device: " << reason;
    testing_support::ManualClock clock;
    for (const USize size : {USize{4096, 2160}, USize{7680, 4320}}) {
        SCOPED_TRACE(size.width);
        const uint64_t data = uint64_t{size.width} * size.height * 16;
        EXPECT_GT(data, uint64_t{1} << 27) << "the data must need slices on a 128 MiB device";
        auto engine = MetalPipeline::create(device, clock);
        ASSERT_TRUE(engine);
        engine->setMatteProducer(std::make_shared<testing_support::EllipseMatte>(), 0);
        ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);
        ASSERT_EQ(engine->enableDenoiseBackground(), ResultCode::ok);
        const ProcessResult result = engine->process(frameOf(picture(size)));
        ASSERT_EQ(result.code, ResultCode::ok);
    }
    std::printf("validation layer %s; storage-buffer binding reach %llu bytes, slices of %llu\n",
                validated ? "on" : "off", static_cast<unsigned long long>(device->storageBufferRange()),
                static_cast<unsigned long long>(device->storageSliceBytes()));
    zlk::test::expectNoValidationMessages(*device);
}

}  // namespace
}  // namespace zlk::gpu::metal
