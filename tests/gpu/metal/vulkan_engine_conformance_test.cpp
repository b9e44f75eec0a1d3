// The engine conformance suite on the GPU engine made on the Vulkan device (lavapipe in CI), under
// the validation layer when it is installed.
#include "gpu_engine_profile.h"
#include "output_canary.h"
#include "support/vulkan_device.h"

namespace zlk::conformance {
namespace {

// One device for the whole suite: making a Vulkan device is the slow part.
std::shared_ptr<sys::vulkan::VulkanDevice> device(std::string* reason = nullptr) {
    static std::string why;
    static const std::shared_ptr<sys::vulkan::VulkanDevice> made = zlk::test::makeTestVulkanDevice(why);
    if (reason) *reason = why;
    return made;
}

EngineProfile vulkanEngineProfile() {
    EngineProfile profile = gpuEngineProfile("vulkan", [] { return device(); });
    profile.unavailable = [] {
        std::string reason;
        return device(&reason) ? std::string() : "No Vulkan device: " + reason;
    };
    profile.afterCase = [] {
        if (const auto made = device()) zlk::test::expectNoValidationMessages(*made);
    };
    return profile;
}

// Every output buffer starts as canary bytes, so a frame the engine did not wholly write fails.
const auto* const outputCanary = ::testing::AddGlobalTestEnvironment(new OutputCanary);

INSTANTIATE_TEST_SUITE_P(Vulkan, EngineConformance,
                         ::testing::Combine(::testing::Values(vulkanEngineProfile()),
                                            ::testing::ValuesIn(memoryFrameSources())),
                         conformanceCaseName);

INSTANTIATE_TEST_SUITE_P(VulkanPixelBuffers, EngineConformance,
                         ::testing::Combine(::testing::Values(vulkanEngineProfile()),
                                            ::testing::ValuesIn(pixelBufferFrameSources())),
                         conformanceCaseName);

}  // namespace
}  // namespace zlk::conformance
