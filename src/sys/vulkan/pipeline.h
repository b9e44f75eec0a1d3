// Compute pipelines of the Vulkan device, made from a function's SPIR-V. What a shader binds is read
// from its SPIR-V, with one numbering for every kernel of the library:
//
//   set 0, binding 0 .. 7      texture index 0 .. 7: a sampler2D / sampler3D (read or sampled,
//                              bilinear, normalised, clamp to edge) or a writeonly image2D
//   set 0, binding 8 .. 15     buffer index 0 .. 7: a storage buffer
//   set 0, binding 16 .. 23    bytes index 0 .. 7: a uniform block, the parameter block's bytes as
//                              the host wrote them (std140 gives the same offsets for every block)
//   push constant, offset 0    uvec4: the dispatch's grid (x, y, z); threads outside it return
//
// The work group size is the shader's local size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/metal/device.h"
#include "sys/vulkan/context.h"

namespace zlk::sys::vulkan::detail {

inline constexpr uint32_t kTextureBindings = 0;
inline constexpr uint32_t kBufferBindings = 8;
inline constexpr uint32_t kBytesBindings = 16;
inline constexpr uint32_t kBindingsPerKind = 8;
inline constexpr uint32_t kGridPushConstantBytes = 16;

// One resource a shader declares.
struct ShaderBinding {
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    bool written = false;  // a storage image or buffer the shader may write
};

struct ShaderInterface {
    std::vector<ShaderBinding> bindings;  // by binding
    uint32_t localSize[3] = {1, 1, 1};
    bool usesPushConstants = false;
};

// What `code` declares; nullopt-like failure as false with `error` set (not SPIR-V, a binding
// outside the numbering above, a set other than 0, no local size).
bool reflect(const std::vector<uint32_t>& code, ShaderInterface& out, std::string& error);

class VulkanPipelineState final : public metal::ComputePipelineState {
public:
    // Throws VulkanError when the driver refuses the shader; std::invalid_argument when it is not
    // one the device can bind.
    VulkanPipelineState(std::shared_ptr<Context> context, std::shared_ptr<const metal::Function> function);
    ~VulkanPipelineState() override;

    const ShaderInterface& interface() const { return interface_; }
    VkPipeline pipeline() const { return pipeline_; }
    VkPipelineLayout layout() const { return layout_; }
    VkDescriptorSetLayout setLayout() const { return setLayout_; }

private:
    void destroy();

    std::shared_ptr<Context> context_;
    ShaderInterface interface_;
    VkShaderModule module_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace zlk::sys::vulkan::detail
