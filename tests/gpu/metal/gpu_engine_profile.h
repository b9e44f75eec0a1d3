// Where the GPU engine may differ from what the conformance suite expects, on whatever device it
// runs: the kernels agree within a level across devices, so one profile serves every device.
#pragma once

#include <string>
#include <utility>

#include "engine/conformance/engine_conformance.h"
#include "gpu/metal/metal_pipeline.h"

namespace zlk::conformance {

// The GPU engine's profile named `name`, its engines made on the device `device()` gives.
template <class DeviceFor>
EngineProfile gpuEngineProfile(std::string name, DeviceFor device) {
    EngineProfile profile;
    profile.name = std::move(name);
    profile.make = [device](const utils::IClock& clock) -> std::unique_ptr<IPipelineEngine> {
        return gpu::metal::MetalPipeline::create(device(), clock);
    };
    profile.hasBeautification = true;
    profile.keepsRotation = true;
    // NV12 goes through the device's float conversions, and sharpening magnifies their last-bit
    // differences from the integer ones: measured 5 (video) and 7 (full).
    profile.nv12Tolerance = 8;
    // The blur copies the person as sampled through the smoothed matte.
    profile.blurPersonTolerance = 2;
    return profile;
}

}  // namespace zlk::conformance
