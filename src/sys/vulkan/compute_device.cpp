#include "sys/vulkan/compute_device.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sys/metal/cpu_device.h"
#if ZLK_HAVE_VULKAN
#include "sys/vulkan/device.h"
#endif

namespace zlk::sys::vulkan {

namespace {

#if ZLK_HAVE_VULKAN
// The Vulkan device in use, made again once every user has let go or the device was lost, so that
// no Vulkan object outlives the engines (nor lasts until the process's static destructors). A machine found without
// a Vulkan GPU is not asked again: every engine made after that goes straight to the CPU device
// instead of loading the Vulkan drivers once more.
std::mutex mutex;
std::weak_ptr<VulkanDevice> cpuAllowed, gpuOnly;
std::string noGpu;  // why the GPU-only search found none; empty until it has

std::shared_ptr<metal::Device> sharedVulkanDevice(bool allowCpuDrivers, std::string& reason) {
    std::lock_guard lock(mutex);
    std::weak_ptr<VulkanDevice>& cached = allowCpuDrivers ? cpuAllowed : gpuOnly;
    // A lost device stays lost: the engines made from now on get a new one.
    if (auto device = cached.lock(); device && !device->isLost()) return device;
    if (!allowCpuDrivers && !noGpu.empty()) {
        reason = noGpu;
        return nullptr;
    }
    DeviceOptions options;
    options.allowCpuDrivers = allowCpuDrivers;
    auto device = VulkanDevice::create(options, reason);
    cached = device;
    if (!device && !allowCpuDrivers) noGpu = reason.empty() ? "no Vulkan GPU" : reason;
    return device;
}

// The name of the device sharedVulkanDevice would give, without opening one: the one in use, or
// the best the instance lists; "" with `reason` when there is none.
std::string sharedVulkanDeviceName(bool allowCpuDrivers, std::string& reason) {
    std::lock_guard lock(mutex);
    if (auto device = (allowCpuDrivers ? cpuAllowed : gpuOnly).lock(); device && !device->isLost())
        return device->name();
    if (!allowCpuDrivers && !noGpu.empty()) {
        reason = noGpu;
        return "";
    }
    DeviceOptions options;
    options.allowCpuDrivers = allowCpuDrivers;
    return VulkanDevice::nameOfBest(options, reason);
}
#else
std::shared_ptr<metal::Device> sharedVulkanDevice(bool, std::string& reason) {
    reason = "this build has no Vulkan device";
    return nullptr;
}
std::string sharedVulkanDeviceName(bool, std::string& reason) {
    reason = "this build has no Vulkan device";
    return "";
}
#endif

// The CPU device's name, without starting its threads.
std::string cpuDeviceName() { return metal::CpuDevice::kName; }

}  // namespace

ComputeDevicePreference computeDevicePreference(const char* value) {
    if (value == nullptr) return ComputeDevicePreference::automatic;
    if (std::strcmp(value, "cpu") == 0) return ComputeDevicePreference::cpu;
    if (std::strcmp(value, "vulkan") == 0) return ComputeDevicePreference::vulkan;
    return ComputeDevicePreference::automatic;
}

ComputeDevicePreference computeDevicePreference() { return computeDevicePreference(std::getenv("ZLK_COMPUTE_DEVICE")); }

ComputeDeviceChoice chooseComputeDevice(ComputeDevicePreference preference, bool vulkanRunsEveryKernel) {
    ComputeDeviceChoice choice;
    std::string reason;
    switch (preference) {
        case ComputeDevicePreference::cpu:
            choice.device = metal::createSystemDefaultDevice();
            choice.description = "Compute device: " + choice.device->name() + " (ZLK_COMPUTE_DEVICE=cpu)";
            return choice;
        case ComputeDevicePreference::vulkan:
            choice.device = sharedVulkanDevice(true, reason);
            choice.description = choice.device
                                     ? "Compute device: " + choice.device->name() + " (ZLK_COMPUTE_DEVICE=vulkan)"
                                     : "No Vulkan compute device (ZLK_COMPUTE_DEVICE=vulkan): " + reason;
            return choice;
        case ComputeDevicePreference::automatic: break;
    }
    if (vulkanRunsEveryKernel) {
        choice.device = sharedVulkanDevice(false, reason);
        if (choice.device) {
            choice.description = "Compute device: " + choice.device->name();
            return choice;
        }
    } else {
        reason = "the kernel library lacks compute shaders";
    }
    choice.device = metal::createSystemDefaultDevice();
    choice.description = "Compute device: " + choice.device->name() + " (no Vulkan GPU: " + reason + ")";
    return choice;
}

}  // namespace zlk::sys::vulkan

namespace zlk::sys::vulkan {

std::string describeComputeDevice(ComputeDevicePreference preference, bool vulkanRunsEveryKernel) {
    std::string reason;
    switch (preference) {
        case ComputeDevicePreference::cpu: return "Compute device: " + cpuDeviceName() + " (ZLK_COMPUTE_DEVICE=cpu)";
        case ComputeDevicePreference::vulkan: {
            const std::string name = sharedVulkanDeviceName(true, reason);
            return !name.empty() ? "Compute device: " + name + " (ZLK_COMPUTE_DEVICE=vulkan)"
                                 : "No Vulkan compute device (ZLK_COMPUTE_DEVICE=vulkan): " + reason;
        }
        case ComputeDevicePreference::automatic: break;
    }
    if (vulkanRunsEveryKernel) {
        if (const std::string name = sharedVulkanDeviceName(false, reason); !name.empty())
            return "Compute device: " + name;
    } else {
        reason = "the kernel library lacks compute shaders";
    }
    return "Compute device: " + cpuDeviceName() + " (no Vulkan GPU: " + reason + ")";
}

}  // namespace zlk::sys::vulkan
