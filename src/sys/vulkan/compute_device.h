// Which compute device the GPU engine runs on. ZLK_COMPUTE_DEVICE chooses: "cpu" the CPU device,
// "vulkan" a Vulkan device, drivers that run on the CPU included (tests use it to run on lavapipe);
// unset or anything else, the automatic choice: a Vulkan GPU (discrete, integrated or virtual) when
// there is one and it can run every kernel, else the CPU device.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sys/metal/device.h"

namespace zlk::sys::vulkan {

enum class ComputeDevicePreference { automatic, cpu, vulkan };

// The preference a value of ZLK_COMPUTE_DEVICE asks for (null: unset).
ComputeDevicePreference computeDevicePreference(const char* value);
// The process's, from its environment.
ComputeDevicePreference computeDevicePreference();

struct ComputeDeviceChoice {
    // Null only when a Vulkan device was asked for and none could be had.
    std::shared_ptr<metal::Device> device;
    // One line for the log: the device chosen and, when it is not what was asked for, why.
    std::string description;
};

// The device for `preference`. The automatic choice takes a Vulkan GPU only when
// `vulkanRunsEveryKernel` (the kernel library has a compute shader for each of its kernels).
// Vulkan devices are shared while in use: engines made together share one.
ComputeDeviceChoice chooseComputeDevice(ComputeDevicePreference preference, bool vulkanRunsEveryKernel);

// The description chooseComputeDevice would give, without making a device: a Vulkan device in use
// is named as it is, else the driver's list is read and no device is opened.
std::string describeComputeDevice(ComputeDevicePreference preference, bool vulkanRunsEveryKernel);

}  // namespace zlk::sys::vulkan
