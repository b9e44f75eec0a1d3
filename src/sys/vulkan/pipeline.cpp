#include "sys/vulkan/pipeline.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace zlk::sys::vulkan::detail {

namespace {

// The SPIR-V opcodes, decorations and storage classes the reflection reads.
enum : uint32_t {
    kMagic = 0x07230203,
    kOpExecutionMode = 16,
    kOpTypeInt = 21,
    kOpTypeImage = 25,
    kOpTypeSampledImage = 27,
    kOpTypePointer = 32,
    kOpVariable = 59,
    kOpDecorate = 71,
    kExecutionModeLocalSize = 17,
    kDecorationNonWritable = 24,
    kDecorationBinding = 33,
    kDecorationDescriptorSet = 34,
    kStorageUniformConstant = 0,
    kStorageUniform = 2,
    kStoragePushConstant = 9,
    kStorageStorageBuffer = 12,
};

bool expectedKind(uint32_t binding, VkDescriptorType type) {
    if (binding < kBufferBindings)
        return type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (binding < kBytesBindings) return type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (binding < kBytesBindings + kBindingsPerKind) return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (binding >= kSliceBindings && binding < kSliceBindings + (kMaxSlices - 1) * kBindingsPerKind)
        return type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    return false;
}

// The formats a storage image may declare here (SPIR-V image formats Rgba8, Rg8, R8).
VkFormat storageFormat(uint32_t spirvFormat) {
    switch (spirvFormat) {
        case 4: return VK_FORMAT_R8G8B8A8_UNORM;
        case 13: return VK_FORMAT_R8G8_UNORM;
        case 15: return VK_FORMAT_R8_UNORM;
        default: return VK_FORMAT_UNDEFINED;
    }
}

void number(ShaderBinding& binding) {
    if (binding.binding >= kSliceBindings) {
        binding.index = (binding.binding - kSliceBindings) % kBindingsPerKind;
        binding.slice = (binding.binding - kSliceBindings) / kBindingsPerKind + 1;
    } else {
        binding.index = binding.binding % kBindingsPerKind;
    }
}

}  // namespace

bool reflect(const std::vector<uint32_t>& code, ShaderInterface& out, std::string& error) {
    out = {};
    if (code.size() < 5 || code[0] != kMagic) {
        error = "not SPIR-V";
        return false;
    }
    struct Image {
        uint32_t sampled = 0;
        uint32_t format = 0;
        uint32_t texelType = 0;
    };
    std::map<uint32_t, Image> images;
    std::map<uint32_t, bool> integerTypes;                       // id -> a 32-bit integer type
    std::map<uint32_t, uint32_t> sampledImages;                  // id -> image type
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> pointers;  // id -> storage class, pointee
    std::map<uint32_t, uint32_t> variables;                      // id -> pointer type
    std::map<uint32_t, uint32_t> bindings, sets;
    std::map<uint32_t, bool> nonWritable;
    bool localSize = false;
    for (size_t at = 5; at < code.size();) {
        const uint32_t count = code[at] >> 16;
        const uint32_t opcode = code[at] & 0xffff;
        if (count == 0 || at + count > code.size()) {
            error = "truncated SPIR-V";
            return false;
        }
        const uint32_t* op = &code[at + 1];
        switch (opcode) {
            case kOpExecutionMode:
                if (count >= 6 && op[1] == kExecutionModeLocalSize) {
                    std::copy(op + 2, op + 5, out.localSize);
                    localSize = true;
                }
                break;
            case kOpTypeInt:
                if (count >= 3) integerTypes[op[0]] = true;
                break;
            case kOpTypeImage:
                if (count >= 9) images[op[0]] = {op[6], op[7], op[1]};
                break;
            case kOpTypeSampledImage:
                if (count >= 3) sampledImages[op[0]] = op[1];
                break;
            case kOpTypePointer:
                if (count >= 4) pointers[op[0]] = {op[1], op[2]};
                break;
            case kOpVariable:
                if (count >= 4) variables[op[1]] = op[0];
                break;
            case kOpDecorate:
                if (count >= 4 && op[1] == kDecorationBinding) bindings[op[0]] = op[2];
                if (count >= 4 && op[1] == kDecorationDescriptorSet) sets[op[0]] = op[2];
                if (count >= 3 && op[1] == kDecorationNonWritable) nonWritable[op[0]] = true;
                break;
            default: break;
        }
        at += count;
    }
    if (!localSize) {
        error = "no local size";
        return false;
    }
    for (const auto& [id, pointerType] : variables) {
        const auto pointer = pointers.find(pointerType);
        if (pointer == pointers.end()) continue;
        const auto [storage, pointee] = pointer->second;
        if (storage == kStoragePushConstant) {
            out.usesPushConstants = true;
            continue;
        }
        const auto binding = bindings.find(id);
        if (binding == bindings.end()) continue;  // not a resource (inputs such as gl_GlobalInvocationID)
        if (sets[id] != 0) {
            error = "descriptor set other than 0";
            return false;
        }
        ShaderBinding resource{binding->second, VK_DESCRIPTOR_TYPE_MAX_ENUM, false};
        if (storage == kStorageUniformConstant) {
            if (const auto sampled = sampledImages.find(pointee); sampled != sampledImages.end()) {
                resource.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
                const auto image = images.find(sampled->second);
                resource.integerTexels = image != images.end() && integerTypes.count(image->second.texelType) != 0;
            } else if (const auto image = images.find(pointee); image != images.end() && image->second.sampled == 2) {
                resource.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                resource.written = !nonWritable[id];
                if (image->second.format != 0) {
                    resource.format = storageFormat(image->second.format);
                    if (resource.format == VK_FORMAT_UNDEFINED) {
                        error = "storage image of a format the device does not use";
                        return false;
                    }
                } else if (resource.written) {
                    out.writesWithoutFormat = true;
                }
            }
        } else if (storage == kStorageStorageBuffer) {
            resource.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            resource.written = !nonWritable[id];
        } else if (storage == kStorageUniform) {
            resource.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        }
        if (!expectedKind(resource.binding, resource.type)) {
            error = "binding " + std::to_string(resource.binding) + " is not of the kind its number stands for";
            return false;
        }
        number(resource);
        if (resource.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
            out.slices[resource.index] = std::max(out.slices[resource.index], resource.slice + 1);
        out.bindings.push_back(resource);
    }
    std::sort(out.bindings.begin(), out.bindings.end(),
              [](const ShaderBinding& a, const ShaderBinding& b) { return a.binding < b.binding; });
    for (const ShaderBinding& binding : out.bindings) {
        if (binding.type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || binding.slice == 0) continue;
        const bool first = std::any_of(out.bindings.begin(), out.bindings.end(), [&](const ShaderBinding& b) {
            return b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && b.index == binding.index && b.slice == 0;
        });
        if (!first) {
            error = "slice of buffer " + std::to_string(binding.index) + " without its first slice";
            return false;
        }
    }
    return true;
}

VulkanPipelineState::VulkanPipelineState(std::shared_ptr<Context> context,
                                         std::shared_ptr<const metal::Function> function)
    : metal::ComputePipelineState(std::move(function)), context_(std::move(context)) {
    const auto& code = this->function().shader();
    std::string error;
    if (!code) throw std::invalid_argument("Kernel '" + this->function().name() + "' has no compute shader");
    const std::string& name = this->function().name();
    if (!reflect(*code, interface_, error)) throw std::invalid_argument("Compute shader '" + name + "': " + error);
    // Each kernel asks for what it needs of the device.
    if (interface_.writesWithoutFormat && !context_->storageWithoutFormat)
        throw std::invalid_argument("Kernel '" + name + "' writes images without a format, which the device cannot");
    uint32_t storageBuffers = 0;
    for (const ShaderBinding& binding : interface_.bindings) {
        if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) ++storageBuffers;
        if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE && binding.format != VK_FORMAT_UNDEFINED &&
            !context_->canStore(binding.format))
            throw std::invalid_argument("Kernel '" + name + "' writes " + formatName(binding.format) +
                                        " images, which the device cannot");
    }
    if (storageBuffers > context_->properties.limits.maxPerStageDescriptorStorageBuffers)
        throw std::invalid_argument("Kernel '" + name + "' binds " + std::to_string(storageBuffers) +
                                    " storage buffers; the device allows " +
                                    std::to_string(context_->properties.limits.maxPerStageDescriptorStorageBuffers));
    VkDevice device = context_->device;
    try {
        auto moduleInfo = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        moduleInfo.codeSize = code->size() * sizeof(uint32_t);
        moduleInfo.pCode = code->data();
        check(vkCreateShaderModule(device, &moduleInfo, nullptr, &module_), "Creating a shader module");
        context_->made();

        std::vector<VkDescriptorSetLayoutBinding> layoutBindings;
        for (const ShaderBinding& binding : interface_.bindings)
            layoutBindings.push_back({binding.binding, binding.type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        auto setInfo = make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        setInfo.bindingCount = static_cast<uint32_t>(layoutBindings.size());
        setInfo.pBindings = layoutBindings.data();
        check(vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout_), "Creating a descriptor set layout");
        context_->made();

        const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kGridPushConstantBytes};
        auto layoutInfo = make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout_;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
        check(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout_), "Creating a pipeline layout");
        context_->made();

        auto pipelineInfo = make<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipelineInfo.stage.module = module_;
        pipelineInfo.stage.pName = "main";
        pipelineInfo.layout = layout_;
        if (context_->captureStatistics) pipelineInfo.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline_),
              ("Building compute shader '" + this->function().name() + "'").c_str());
        context_->made();
    } catch (...) {
        destroy();
        throw;
    }
}

VulkanPipelineState::~VulkanPipelineState() { destroy(); }

void VulkanPipelineState::destroy() {
    // Late work (a run that timed out) may still use the pipeline: it goes once that work is done.
    Context* context = context_.get();
    context_->destroyLater([context, pipeline = pipeline_, layout = layout_, setLayout = setLayout_, module = module_] {
        VkDevice device = context->device;
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr), --context->liveObjects;
        if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr), --context->liveObjects;
        if (setLayout != VK_NULL_HANDLE)
            vkDestroyDescriptorSetLayout(device, setLayout, nullptr), --context->liveObjects;
        if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr), --context->liveObjects;
    });
    pipeline_ = VK_NULL_HANDLE;
    layout_ = VK_NULL_HANDLE;
    setLayout_ = VK_NULL_HANDLE;
    module_ = VK_NULL_HANDLE;
}

}  // namespace zlk::sys::vulkan::detail
