#include "pipeline/engine_factory.h"

namespace zlk {

namespace {

// The engines themselves live in their own folders; until one is built in, its backend has none.
std::shared_ptr<IPipelineEngine> createCpuEngine() { return nullptr; }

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
