/*
 * Chooses a compute device and builds the GPU engine on it, with one possible second attempt on
 * the CPU device. The description function feeds the same preference and shader check into the
 * device lookup, so both judge by the same inputs.
 */
#include "gpu/metal/gpu_engine.h"

#include "gpu/metal/kernel_wrappers.h"
#include "logs/log_line.h"
#include "sys/metal/cpu_device.h"
#include "sys/vulkan/compute_device.h"
#include "utils/clock.h"

namespace zlk::gpu::metal {

namespace {

// The automatic choice takes a Vulkan GPU only when every kernel has its compute shader.
bool vulkanRunsEveryKernel(sys::vulkan::ComputeDevicePreference preference) {
    // For a preference other than automatic this is false without looking at the shaders, so false
    // does not mean that one is missing.
    return preference == sys::vulkan::ComputeDevicePreference::automatic &&
           gpu::metal::ShaderLibrary::hasEveryComputeShader();
}

}  // namespace

std::string gpuEngineDeviceDescription() {
    const auto preference = sys::vulkan::computeDevicePreference();
    return sys::vulkan::describeComputeDevice(preference, vulkanRunsEveryKernel(preference));
}

std::unique_ptr<MetalPipeline> createGpuEngine(logs::ILogger* logger) {
    const auto preference = sys::vulkan::computeDevicePreference();
    const bool everyShader = vulkanRunsEveryKernel(preference);
    const sys::vulkan::ComputeDeviceChoice choice = sys::vulkan::chooseComputeDevice(preference, everyShader);
    // Logged before the null check, so the reason for having no device is recorded too.
    logs::LogLine(logger, choice.device ? logs::kLevelInfo : logs::kLevelError) << choice.description;
    if (!choice.device) return nullptr;
    std::unique_ptr<MetalPipeline> engine = MetalPipeline::create(choice.device, utils::steadyClock(), logger);
    if (engine) return engine;
    logs::LogLine(logger, logs::kLevelError) << "The GPU engine cannot run on " << choice.device->name();
    // A device the machine offered, not one asked for: the CPU device is always there.
    const auto cpu = sys::metal::createSystemDefaultDevice();
    // If the CPU device is the one that just failed, a second attempt on it is pointless.
    if (preference != sys::vulkan::ComputeDevicePreference::automatic || choice.device == cpu) return nullptr;
    logs::LogLine(logger, logs::kLevelInfo) << "Compute device: " << cpu->name();
    // The last attempt: a null from here goes to the caller unchanged.
    return MetalPipeline::create(cpu, utils::steadyClock(), logger);
}

}  // namespace zlk::gpu::metal
