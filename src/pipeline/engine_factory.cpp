#include "pipeline/engine_factory.h"

#include "cpu/cpu_pipeline.h"
#include "gpu/metal/metal_pipeline.h"
#include "sys/metal/device.h"

namespace zlk {

namespace {

std::shared_ptr<IPipelineEngine> createCpuEngine() { return std::make_shared<CPUPipeline>(); }

// On the device every engine shares; none when the device or the engine's kernels can't be had.
std::shared_ptr<IPipelineEngine> createGpuEngine(logs::ILogger* logger) {
    return apple::MetalPipeline::create(sys::metal::createSystemDefaultDevice(), utils::steadyClock(), logger);
}

}  // namespace

std::shared_ptr<IPipelineEngine> createEngine(int32_t backend, logs::ILogger* logger) {
    switch (static_cast<Backend>(backend)) {
        case Backend::cpu: return createCpuEngine();
        case Backend::gpu: return createGpuEngine(logger);
        default: return nullptr;
    }
}

}  // namespace zlk
