#include "pipeline/engine_factory.h"

#include "cpu/cpu_pipeline.h"

namespace zlk {

namespace {

std::shared_ptr<IPipelineEngine> createCpuEngine() { return std::make_shared<CPUPipeline>(); }

// The GPU engine is not part of this build yet: its backend yields no engine, as a missing device would.
std::shared_ptr<IPipelineEngine> createGpuEngine() { return nullptr; }

}  // namespace

std::shared_ptr<IPipelineEngine> createEngine(int32_t backend) {
    switch (static_cast<Backend>(backend)) {
        case Backend::cpu: return createCpuEngine();
        case Backend::gpu: return createGpuEngine();
        default: return nullptr;
    }
}

}  // namespace zlk
