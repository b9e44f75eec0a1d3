// The GPU engine on the compute device this machine and its environment give: the engine folder
// chooses its own device, so whoever asks for a GPU engine needs to know nothing of devices.
#pragma once

#include <memory>
#include <string>

#include "gpu/metal/metal_pipeline.h"
#include "logs/logger.h"

namespace zlk::gpu::metal {

// The GPU engine on the compute device ZLK_COMPUTE_DEVICE or the machine gives (see
// sys/vulkan/compute_device.h), or null when that device or the engine's kernels can't be had.
// The device chosen, and why none could be, go to `logger` (may be null, must outlive the engine).
// A device the machine offered that cannot run the engine gives way to the CPU device; one asked
// for by name does not.
std::unique_ptr<MetalPipeline> createGpuEngine(logs::ILogger* logger);

// The line createGpuEngine would log for its device ("Compute device: ..." or why there is none),
// found without making an engine or opening a device.
std::string gpuEngineDeviceDescription();

}  // namespace zlk::gpu::metal
