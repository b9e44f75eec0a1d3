// The engine conformance suite on the CPU engine.
#include "cpu/cpu_pipeline.h"
#include "engine/conformance/engine_conformance.h"

namespace zlk::conformance {
namespace {

EngineSpec cpuEngineSpec() {
    EngineSpec spec;
    spec.name = "cpu";
    spec.make = [] { return std::make_unique<CPUPipeline>(); };
    // Beautification and denoise are GPU effects; the CPU engine ignores rotation and decodes NV12
    // with the same limited-range conversion whatever the range, so its NV12 results are exact.
    spec.hasBeautification = false;
    spec.keepsRotation = false;
    spec.nv12Tolerance = 0;
    spec.blurPersonTolerance = 0;
    return spec;
}

INSTANTIATE_TEST_SUITE_P(Cpu, EngineConformance,
                         ::testing::Combine(::testing::Values(cpuEngineSpec()),
                                            ::testing::ValuesIn(memoryFrameSources())),
                         conformanceCaseName);

}  // namespace
}  // namespace zlk::conformance
