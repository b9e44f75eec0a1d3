#include "pipeline/engine_factory.h"

#include "cpu/cpu_pipeline.h"
#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/metal_pipeline.h"
#include "logs/log_line.h"
#include "sys/metal/cpu_device.h"
#include "sys/vulkan/compute_device.h"

namespace zlk {

namespace {

std::shared_ptr<IPipelineEngine> createCpuEngine() { return std::make_shared<CPUPipeline>(); }

// On the compute device the environment or the machine gives; none when that device or the
// engine's kernels can't be had.
std::shared_ptr<IPipelineEngine> createGpuEngine(logs::ILogger* logger) {
    const auto preference = sys::vulkan::computeDevicePreference();
    const bool everyShader = preference == sys::vulkan::ComputeDevicePreference::automatic &&
                             gpu::metal::ShaderLibrary::hasEveryComputeShader();
    const sys::vulkan::ComputeDeviceChoice choice = sys::vulkan::chooseComputeDevice(preference, everyShader);
    logs::LogLine(logger, choice.device ? logs::kLevelInfo : logs::kLevelError) << choice.description;
    if (!choice.device) return nullptr;
    std::shared_ptr<IPipelineEngine> engine = apple::MetalPipeline::create(choice.device, utils::steadyClock(), logger);
    if (engine) return engine;
    logs::LogLine(logger, logs::kLevelError) << "The GPU engine cannot run on " << choice.device->name();
    // A device the machine offered, not one asked for: the CPU device is always there.
    const auto cpu = sys::metal::createSystemDefaultDevice();
    if (preference != sys::vulkan::ComputeDevicePreference::automatic || choice.device == cpu) return nullptr;
    logs::LogLine(logger, logs::kLevelInfo) << "Compute device: " << cpu->name();
    return apple::MetalPipeline::create(cpu, utils::steadyClock(), logger);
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
