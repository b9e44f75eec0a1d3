// The network's input made on the compute device (areaShrink): the matte request's bytes from a
// rectangle of a texture, and the GPU engine using it for frames the CPU cannot read.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gpu/metal/area_shrink_check.h"
#include "gpu/metal/metal_pipeline.h"
#include "media/locked_frame.h"
#include "support/manual_background.h"
#include "sys/metal/cpu_device.h"

namespace zlk::gpu::metal::test {
namespace {

TEST(AreaShrink, TheCpuDeviceGivesTheMatteRequestsBytesForEveryRectangle) {
    expectAreaShrinkAsTheMatteRequest(mtl::CpuDevice::create(2));
}

TEST(AreaShrink, RectanglesOutsideTheSourceAndSourcesWithoutColourAreRefused) {
    std::shared_ptr<mtl::Device> device = mtl::CpuDevice::create(1);
    std::string error;
    auto library = device->newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    AreaShrinkKernel kernel;
    ASSERT_TRUE(kernel.create(device, library));
    const auto make = [&](mtl::PixelFormat format, uint32_t w, uint32_t h) {
        return Texture(device->newTexture(mtl::TextureDescriptor::texture2D(format, w, h)));
    };
    const Texture frame = make(mtl::PixelFormat::bgra8Unorm, 40, 30), input = make(mtl::PixelFormat::bgra8Unorm, 8, 8);
    auto queue = device->newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    for (const mtl::Region rect :
         {mtl::Region::make2D(0, 0, 41, 30), mtl::Region::make2D(39, 0, 2, 30), mtl::Region::make2D(0, 29, 40, 2),
          mtl::Region::make2D(5, 5, 0, 3), mtl::Region::make2D(0xffffffffu, 0, 2, 2)})
        EXPECT_THROW(kernel.encode(*commandBuffer, frame, &rect, input), std::invalid_argument);
    EXPECT_THROW(kernel.encode(*commandBuffer, make(mtl::PixelFormat::r8Unorm, 40, 30), nullptr, input),
                 std::invalid_argument);
}

// Records the input the network is given.
class RecordingMatte final : public ml::IMatteProducer {
public:
    explicit RecordingMatte(image::USize size) : size_(size) {}
    image::USize inputSize() override { return size_; }
    image::USize outputSize() override { return size_; }
    void produce(const uint8_t* input, size_t stride, uint8_t* matte, size_t matteStride) override {
        seen = image::Image(image::Image::view(const_cast<uint8_t*>(input), static_cast<int64_t>(stride), size_,
                                               image::ImageFormat::bgra8));
        for (uint32_t y = 0; y < size_.height; ++y) std::memset(matte + y * matteStride, 255, size_.width);
    }
    image::Image seen;

private:
    image::USize size_;
};

// A turned frame reaches the matte as a texture of the device's own (the frame turned upright), which
// the CPU cannot read: the network still gets the matte request's shrink of the upright frame.
TEST(AreaShrink, TheEngineGivesTheNetworkTheSameInputForAFrameTheCpuCannotRead) {
    testing_support::ManualClock clock;
    auto engine = MetalPipeline::create(mtl::CpuDevice::create(2), clock);
    ASSERT_TRUE(engine);
    auto network = std::make_shared<RecordingMatte>(image::USize{37, 23});
    engine->setMatteProducer(network, 0);
    ASSERT_EQ(engine->enableBlurBackground(0.5f), ResultCode::ok);
    const image::Image upright = areaShrinkFrame({150, 90}, false);
    // Stored turned a quarter counter-clockwise, marked to be turned clockwise: upright on the device.
    auto frame = media::makeSharedFrame(MediaFormat::bgra, {90, 150});
    {
        media::LockedImage target(*frame, LockAccess::write);
        for (uint32_t y = 0; y < 150; ++y)
            for (uint32_t x = 0; x < 90; ++x)
                std::memcpy(target.image().row(y) + 4 * x, upright.row(89 - x) + 4 * y, 4);
    }
    frame->setRotation(90);
    ASSERT_EQ(engine->process(frame).code, ResultCode::ok);
    AreaShrinkCase whole{{150, 90}, mtl::Region::make2D(0, 0, 150, 90), {37, 23}};
    const image::Image expected = areaShrinkExpected(upright, whole);
    ASSERT_EQ(network->seen.size(), expected.size());
    for (uint32_t y = 0; y < expected.height(); ++y)
        ASSERT_EQ(std::memcmp(network->seen.row(y), expected.row(y), 4 * expected.width()), 0) << "row " << y;
}

}  // namespace
}  // namespace zlk::gpu::metal::test
