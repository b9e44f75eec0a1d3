/*
 * Turns a backend number into a new engine: the CPU pipeline, whatever the Metal factory returns,
 * or null for other numbers.
 */
#include "pipeline/engine_factory.h"

#include "cpu/cpu_pipeline.h"
#include "gpu/metal/gpu_engine.h"

namespace zlk {

std::shared_ptr<IPipelineEngine> createEngine(int32_t backend, logs::ILogger* logger) {
    switch (static_cast<Backend>(backend)) {
        case Backend::cpu: return std::make_shared<cpu::CPUPipeline>();
        case Backend::gpu: return gpu::metal::createGpuEngine(logger);
        default: return nullptr;
    }
}

}  // namespace zlk
