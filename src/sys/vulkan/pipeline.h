// Compute pipelines of the Vulkan device, made from a function's SPIR-V. What a shader binds is read
// from its SPIR-V, with one numbering for every kernel of the library:
//
//   set 0, binding 0 .. 7      texture index 0 .. 7: a sampler2D / sampler3D (texels fetched; a BGRA
//                              texture's view swizzles them to RGBA), a usampler2D of a 4-channel
//                              texture (its bytes fetched as integers, swizzled alike), or a
//                              writeonly image2D, with a
//                              format (rgba8 for every colour texture, BGRA ones included; r8, rg8)
//                              or, where the device writes without one, none
//   set 0, binding 8 .. 15     buffer index 0 .. 7: a storage buffer (its first slice, below)
//   set 0, binding 16 .. 23    bytes index 0 .. 7: a uniform block, the parameter block's bytes as
//                              the host wrote them (std140 gives the same offsets for every block)
//   set 0, binding 32 .. 55    slice s = 1 .. 3 of buffer index i at 32 + 8 * (s - 1) + i: a shader
//                              that declares slices addresses a buffer larger than one binding may
//                              reach (maxStorageBufferRange) as up to four bindings of equal size
//   push constant, offset 0    uvec4 the dispatch's grid (x, y, z; threads outside it return), then
//                              uint the textures holding BGRA (bit per index), uint log2 of the vec4s
//                              in a buffer slice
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
inline constexpr uint32_t kSliceBindings = 32;
inline constexpr uint32_t kMaxSlices = 4;
inline constexpr uint32_t kGridPushConstantBytes = 32;

// One resource a shader declares.
struct ShaderBinding {
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    bool written = false;  // a storage image or buffer the shader may write
    uint32_t index = 0;    // the texture, buffer or bytes index the binding stands for
    uint32_t slice = 0;    // of a storage buffer: which slice (0 for the buffer's own binding)
    // Of a storage image: the format the shader declares, VK_FORMAT_UNDEFINED for none.
    VkFormat format = VK_FORMAT_UNDEFINED;
    // Of a sampler: it fetches unsigned integers (the texture's integer view).
    bool integerTexels = false;
};

struct ShaderInterface {
    std::vector<ShaderBinding> bindings;  // by binding
    uint32_t localSize[3] = {1, 1, 1};
    bool usesPushConstants = false;
    bool writesWithoutFormat = false;  // a storage image declared without a format
    // Per buffer index: the slices the shader declares (0 for a buffer it does not bind).
    uint32_t slices[kBindingsPerKind] = {};
};

// What `code` declares; nullopt-like failure as false with `error` set (not SPIR-V, a binding
// outside the numbering above, a set other than 0, no local size).
bool reflect(const std::vector<uint32_t>& code, ShaderInterface& out, std::string& error);

class VulkanPipelineState final : public metal::ComputePipelineState {
public:
    // Throws VulkanError when the driver refuses the shader; std::invalid_argument when it is not
    // one the device can bind, or it needs what the device lacks (writes without a format, storage
    // images of a format the device cannot write, more storage buffers than a stage may bind).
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
