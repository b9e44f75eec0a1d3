// The engine conformance suite on the GPU engine.
#include "engine/conformance/engine_conformance.h"
#include "gpu/metal/metal_pipeline.h"
#include "gpu/metal/output_pixel_buffer_pool.h"
#include "sys/metal/cpu_device.h"

namespace zlk::conformance {
namespace {

EngineProfile gpuEngineProfile() {
    EngineProfile profile;
    profile.name = "gpu";
    profile.make = [](const utils::IClock& clock) -> std::unique_ptr<IPipelineEngine> {
        return apple::MetalPipeline::create(sys::metal::CpuDevice::create(2), clock);
    };
    profile.hasBeautification = true;
    profile.keepsRotation = true;
    // NV12 goes through the device's float conversions, and sharpening magnifies their last-bit
    // differences from the integer ones: measured 5 (video) and 7 (full).
    profile.nv12Tolerance = 8;
    // The blur copies the person as sampled through the smoothed matte.
    profile.blurPersonTolerance = 2;
    return profile;
}

// Every output buffer starts as canary bytes, so a frame the engine did not wholly write fails.
class OutputCanary : public ::testing::Environment {
public:
    void SetUp() override { media::apple::OutputPixelBufferPool::setCanaryForTesting(&kOutputCanary); }
    void TearDown() override { media::apple::OutputPixelBufferPool::setCanaryForTesting(nullptr); }
};
const auto* const outputCanary = ::testing::AddGlobalTestEnvironment(new OutputCanary);

INSTANTIATE_TEST_SUITE_P(Gpu, EngineConformance,
                         ::testing::Combine(::testing::Values(gpuEngineProfile()),
                                            ::testing::ValuesIn(memoryFrameSources())),
                         conformanceCaseName);

INSTANTIATE_TEST_SUITE_P(GpuPixelBuffers, EngineConformance,
                         ::testing::Combine(::testing::Values(gpuEngineProfile()),
                                            ::testing::ValuesIn(pixelBufferFrameSources())),
                         conformanceCaseName);

}  // namespace
}  // namespace zlk::conformance
