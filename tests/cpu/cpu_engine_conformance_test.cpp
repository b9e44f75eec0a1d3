// The engine conformance suite on the CPU engine.
#include "cpu/cpu_pipeline.h"
#include "engine/conformance/engine_conformance.h"

namespace zlk::conformance {
namespace {

EngineProfile cpuEngineProfile() {
    EngineProfile profile;
    profile.name = "cpu";
    profile.make = [](const utils::IClock& clock) { return std::make_unique<cpu::CPUPipeline>(clock); };
    // Beautification and denoise are GPU effects; the CPU engine ignores rotation and decodes NV12
    // with the same limited-range conversion whatever the range, so its NV12 results are exact.
    profile.hasBeautification = false;
    profile.keepsRotation = false;
    profile.nv12Tolerance = 0;
    profile.blurPersonTolerance = 0;
    return profile;
}

INSTANTIATE_TEST_SUITE_P(Cpu, EngineConformance,
                         ::testing::Combine(::testing::Values(cpuEngineProfile()),
                                            ::testing::ValuesIn(memoryFrameSources())),
                         conformanceCaseName);

INSTANTIATE_TEST_SUITE_P(CpuPixelBuffers, EngineConformance,
                         ::testing::Combine(::testing::Values(cpuEngineProfile()),
                                            ::testing::ValuesIn(pixelBufferFrameSources())),
                         conformanceCaseName);

}  // namespace
}  // namespace zlk::conformance
