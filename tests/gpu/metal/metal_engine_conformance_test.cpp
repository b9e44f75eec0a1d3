// The engine conformance suite on the GPU engine.
#include "engine/conformance/engine_conformance.h"
#include "gpu/metal/metal_pipeline.h"
#include "output_canary.h"
#include "sys/metal/cpu_device.h"

namespace zlk::conformance {
namespace {

EngineProfile gpuEngineProfile() {
    EngineProfile profile;
    profile.name = "gpu";
    profile.make = [](const utils::IClock& clock) -> std::unique_ptr<IPipelineEngine> {
        return gpu::metal::MetalPipeline::create(sys::metal::CpuDevice::create(2), clock);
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
