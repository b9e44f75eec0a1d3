// The Vulkan device the tests run on: any Vulkan device, drivers on the CPU (lavapipe) included, with
// the Khronos validation layer reporting when it is installed. Suites skip when there is none.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sys/vulkan/device.h"

namespace zlk::test {

// A new device with validation on (or off when the layer is missing: `validated` says which), null
// with `reason` when there is no Vulkan device. `hostMemoryImport` as in DeviceOptions.
// `options` gives the rest (capabilities hidden, a shorter storage-buffer range).
inline std::shared_ptr<sys::vulkan::VulkanDevice> makeTestVulkanDevice(std::string& reason, bool* validated = nullptr,
                                                                       bool hostMemoryImport = true,
                                                                       sys::vulkan::DeviceOptions options = {}) {
    options.allowCpuDrivers = true;
    options.hostMemoryImport = hostMemoryImport;
    options.validation = true;
    auto device = sys::vulkan::VulkanDevice::create(options, reason);
    if (validated) *validated = device != nullptr;
    if (!device) {
        options.validation = false;
        std::string plain;
        device = sys::vulkan::VulkanDevice::create(options, plain);
        if (!device) reason = plain;
    }
    return device;
}

// Fails the test for every message the validation layer has reported on `device`.
inline void expectNoValidationMessages(const sys::vulkan::VulkanDevice& device) {
    for (const std::string& message : device.validationMessages()) ADD_FAILURE() << "Vulkan validation: " << message;
}

}  // namespace zlk::test
