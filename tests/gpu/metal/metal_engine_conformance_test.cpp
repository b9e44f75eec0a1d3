// The engine conformance suite on the GPU engine.
#include "gpu_engine_profile.h"
#include "output_canary.h"
#include "sys/metal/cpu_device.h"

namespace zlk::conformance {
namespace {

EngineProfile cpuDeviceProfile() {
    return gpuEngineProfile("gpu", [] { return sys::metal::CpuDevice::create(2); });
}

// Every output buffer starts as canary bytes, so a frame the engine did not wholly write fails.
const auto* const outputCanary = ::testing::AddGlobalTestEnvironment(new OutputCanary);

INSTANTIATE_TEST_SUITE_P(Gpu, EngineConformance,
                         ::testing::Combine(::testing::Values(cpuDeviceProfile()),
                                            ::testing::ValuesIn(memoryFrameSources())),
                         conformanceCaseName);

INSTANTIATE_TEST_SUITE_P(GpuPixelBuffers, EngineConformance,
                         ::testing::Combine(::testing::Values(cpuDeviceProfile()),
                                            ::testing::ValuesIn(pixelBufferFrameSources())),
                         conformanceCaseName);

}  // namespace
}  // namespace zlk::conformance
