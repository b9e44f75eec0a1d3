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
std::shared_ptr<metal::Device> sharedVulkanDevice(bool allowCpuDrivers, std::string& reason) {
    static std::mutex mutex;
    static std::weak_ptr<VulkanDevice> cpuAllowed, gpuOnly;
    static std::string noGpu;  // why the GPU-only search found none; empty until it has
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
#else
std::shared_ptr<metal::Device> sharedVulkanDevice(bool, std::string& reason) {
    reason = "this build has no Vulkan device";
    return nullptr;
}
#endif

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
