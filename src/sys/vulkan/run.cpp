// How the Vulkan device runs a committed command buffer: one Vulkan submission holding the uploads
// of textures over caller memory, every dispatch with a barrier after it, and the downloads of those
// textures that a kernel wrote; the queue's thread waits for its fence. Textures over imported host
// memory copy straight from and to it; the others through staging memory.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "sys/vulkan/context.h"
#include "sys/vulkan/device.h"
#include "sys/vulkan/pipeline.h"
#include "sys/vulkan/resources.h"

namespace zlk::sys::vulkan {

using detail::Context;
using detail::RunResources;
using detail::ShaderBinding;
using detail::VulkanBuffer;
using detail::VulkanPipelineState;
using detail::VulkanTexture;

namespace {

// Rounds up to a multiple: 100 at alignment 16 gives 115 / 16 = 7, times 16 = 112, while 112 stays
// 112. The alignment must not be zero, but need not be a power of two.
VkDeviceSize alignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// A call checked against its shader: every binding the shader declares is bound, and to this device.
struct Prepared {
    // Borrowed from the caller's span and the pipeline state behind it, so valid for the length of
    // one run() only.
    const metal::KernelCall* call = nullptr;
    const VulkanPipelineState* state = nullptr;
};

// The index is the one within its kind, as the host numbers it: binding 10 is reported as buffer
// index 2.
std::string bindingError(const char* what, uint32_t index) { return what + std::to_string(index); }

// How one call binds a texture over caller memory.
struct ExternalUse {
    bool read = false;     // fetched, or stored through only in part
    bool written = false;  // stored to
};

// Empty, or why the call cannot run; adds how it binds textures over caller memory to `uses`.
std::string prepare(const Context& context, const metal::KernelCall& call, Prepared& out,
                    std::map<const VulkanTexture*, ExternalUse>& uses) {
    out.call = &call;
    out.state = dynamic_cast<const VulkanPipelineState*>(call.state);
    if (!out.state) return "Pipeline state of another device";
    const detail::ShaderInterface& shader = out.state->interface();
    const VkDeviceSize alignment = std::max<VkDeviceSize>(context.properties.limits.minStorageBufferOffsetAlignment, 1);
    for (const ShaderBinding& binding : shader.bindings) {
        if (binding.binding < detail::kBufferBindings) {
            const uint32_t index = binding.index;
            const auto& texture = call.arguments.textureBinding(index);
            if (!texture) return bindingError("No texture bound at index ", index);
            const auto* vulkanTexture = dynamic_cast<const VulkanTexture*>(texture.get());
            if (!vulkanTexture) return bindingError("Texture of another device bound at index ", index);
            if (binding.integerTexels && vulkanTexture->integerView() == VK_NULL_HANDLE)
                return bindingError("The kernel fetches integers from a texture without them at index ", index);
            if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                if (vulkanTexture->storageView() == VK_NULL_HANDLE)
                    return bindingError("The device cannot store to the texture at index ", index);
                if (binding.format != VK_FORMAT_UNDEFINED &&
                    binding.format != detail::formatFor(vulkanTexture->pixelFormat()))
                    return bindingError("The kernel stores another format than the texture's at index ", index);
            }
            if (vulkanTexture->external()) {
                ExternalUse& use = uses[vulkanTexture];
                const bool store = binding.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE && binding.written;
                // The kernels store at most one texel per position of the grid: a grid with fewer
                // positions than the texture has texels leaves some as they were.
                const bool whole = call.arguments.grid().count() >=
                                   uint64_t{vulkanTexture->width()} * vulkanTexture->height() * vulkanTexture->depth();
                use.written = use.written || binding.written;
                use.read = use.read || !store || !whole;
            }
        } else if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            if (binding.slice != 0) continue;
            const uint32_t index = binding.index;
            const auto& bound = call.arguments.bufferBinding(index);
            if (!bound.buffer) return bindingError("No buffer bound at index ", index);
            if (!dynamic_cast<const VulkanBuffer*>(bound.buffer.get()))
                return bindingError("Buffer of another device bound at index ", index);
            if (bound.offset % alignment != 0 || bound.offset >= bound.buffer->length())
                return bindingError("Buffer offset off the device's alignment or past the end at index ", index);
            // What one binding may reach; a shader that declares slices reaches that many times more.
            const VkDeviceSize length = bound.buffer->length() - bound.offset;
            const VkDeviceSize reach = shader.slices[index] > 1 ? shader.slices[index] * context.storageSliceBytes
                                                                : context.storageBufferRange;
            if (length > reach)
                return "Buffer at index " + std::to_string(index) + " holds " + std::to_string(length) +
                       " bytes; the kernel reaches " + std::to_string(reach) + " on this device";
        } else {
            const uint32_t index = binding.index;
            if (call.arguments.bytesBinding(index).length == 0)
                return bindingError("Too few bytes bound at index ", index);
        }
    }
    return {};
}

// The caller's row stride in texels (an imported texture's rows are whole texels apart).
uint32_t rowTexels(const VulkanTexture& texture) {
    // Vulkan counts buffer rows in texels: a stride of 2048 bytes at 4 bytes per texel is 512.
    return static_cast<uint32_t>(texture.externalBytesPerRow() / metal::bytesPerPixel(texture.pixelFormat()));
}

metal::Region whole(const VulkanTexture& texture) {
    return metal::Region::make3D(0, 0, 0, texture.width(), texture.height(), texture.depth());
}

// A global memory barrier, with no buffer or image named, so it covers whatever the stages
// touched. It changes no layout, which suits images that stay in the general one.
void barrier(VkCommandBuffer commands, VkPipelineStageFlags from, VkAccessFlags fromAccess, VkPipelineStageFlags to,
             VkAccessFlags toAccess) {
    auto memory = detail::make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    memory.srcAccessMask = fromAccess;
    memory.dstAccessMask = toAccess;
    vkCmdPipelineBarrier(commands, from, to, 0, 1, &memory, 0, nullptr, 0, nullptr);
}

// What the calls' work reads and writes, to keep while late work may still touch it.
std::vector<std::shared_ptr<const void>> heldBy(const std::vector<Prepared>& prepared) {
    std::vector<std::shared_ptr<const void>> held;
    for (const Prepared& p : prepared)
        for (const ShaderBinding& binding : p.state->interface().bindings) {
            if (binding.binding < detail::kBufferBindings)
                held.push_back(p.call->arguments.textureBinding(binding.index));
            else if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && binding.slice == 0)
                held.push_back(p.call->arguments.bufferBinding(binding.index).buffer);
        }
    return held;
}

// The images and buffers a call's work reads and writes (their handles): sampled textures are
// read; storage images and storage buffers may be both.
void touchedBy(const Prepared& p, std::vector<uint64_t>& reads, std::vector<uint64_t>& writes) {
    for (const ShaderBinding& binding : p.state->interface().bindings) {
        uint64_t key = 0;
        if (binding.binding < detail::kBufferBindings)
            key = reinterpret_cast<uint64_t>(
                static_cast<const VulkanTexture&>(*p.call->arguments.textureBinding(binding.index)).image());
        else if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
            key = reinterpret_cast<uint64_t>(
                static_cast<const VulkanBuffer&>(*p.call->arguments.bufferBinding(binding.index).buffer).buffer());
        else
            continue;  // parameter blocks: the host's, written before the submission
        reads.push_back(key);
        if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
            writes.push_back(key);
    }
}

// Makes the pool hold at least `sets` descriptor sets, and empties it.
void prepareDescriptors(Context& context, RunResources& resources, uint32_t sets) {
    // Growth doubles the present count until it fits: from 16, a request for 50 goes through 32 to
    // 64. The count must start above zero for the loop to end.
    if (resources.descriptorSets < sets) {
        uint32_t grown = resources.descriptorSets;
        while (grown < sets) grown *= 2;
        // Twice the 8 binding numbers of a kind, so 16 descriptors of each type for each set.
        // Textures share their 8 numbers between two types, and either type alone could use them
        // all.
        const uint32_t perSet = 2 * detail::kBindingsPerKind;
        const VkDescriptorPoolSize sizes[] = {
            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, grown * perSet},
            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, grown * perSet},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, grown * perSet},
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, grown * perSet},
        };
        auto info = detail::make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        info.maxSets = grown;
        info.poolSizeCount = 4;
        info.pPoolSizes = sizes;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        detail::check(vkCreateDescriptorPool(context.device, &info, nullptr, &pool), "Creating a descriptor pool");
        // The old pool goes only after the new one exists; if creation fails, `resources` still
        // holds a usable pool and a matching count. A new pool is empty, so no reset is needed on
        // this path.
        vkDestroyDescriptorPool(context.device, resources.descriptors, nullptr);
        resources.descriptors = pool;
        resources.descriptorSets = grown;
        return;
    }
    // Returns all sets of the previous run at once. They must no longer be in use by the device,
    // which holds because a run waits for its submission before giving the resources back.
    detail::check(vkResetDescriptorPool(context.device, resources.descriptors, 0), "Resetting a descriptor pool");
}

}  // namespace

std::string VulkanDevice::run(std::span<const metal::KernelCall> calls) {
    std::vector<Prepared> prepared(calls.size());
    // A texture over caller memory is copied in before the first dispatch unless its image already
    // holds those bytes (an earlier run of this texture copied them in or out) or the first
    // dispatch that binds it stores its every texel without reading it (an output); it is copied
    // out after the last dispatch when a kernel stored to it.
    std::set<const VulkanTexture*> uploadSet, downloadSet, seen;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::map<const VulkanTexture*, ExternalUse> uses;
        if (std::string error = prepare(*context_, calls[i], prepared[i], uses); !error.empty()) return error;
        for (const auto& [texture, use] : uses) {
            if (seen.insert(texture).second && use.read && !texture->imageCurrent()) uploadSet.insert(texture);
            if (use.written) downloadSet.insert(texture);
        }
    }
    if (calls.empty()) return {};

    Context& context = *context_;
    const VkDeviceSize uniformAlignment =
        std::max<VkDeviceSize>(context.properties.limits.minUniformBufferOffsetAlignment, 16);
    // Layout of the staging buffer (uploads, then downloads) and of the uniform buffer.
    // Textures over imported host memory copy straight from and to it; the others through staging.
    std::vector<std::pair<const VulkanTexture*, VkDeviceSize>> uploads, downloads;
    std::vector<const VulkanTexture*> importedUploads, importedDownloads;
    VkDeviceSize staging = 0;
    for (const VulkanTexture* texture : uploadSet) {
        if (texture->importedBuffer() != VK_NULL_HANDLE)
            importedUploads.push_back(texture);
        else
            uploads.emplace_back(texture, std::exchange(staging, staging + alignUp(texture->tightBytes(), 16)));
    }
    for (const VulkanTexture* texture : downloadSet) {
        if (texture->importedBuffer() != VK_NULL_HANDLE)
            importedDownloads.push_back(texture);
        else
            downloads.emplace_back(texture, std::exchange(staging, staging + alignUp(texture->tightBytes(), 16)));
    }
    VkDeviceSize uniformBytes = 0;
    for (const Prepared& p : prepared)
        for (const ShaderBinding& binding : p.state->interface().bindings)
            if (binding.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
                uniformBytes += alignUp(p.call->arguments.bytesBinding(binding.index).length, uniformAlignment);

    std::unique_ptr<RunResources> resources;
    try {
        resources = context.borrow();
        if (staging > 0)
            context.reserve(resources->staging, staging,
                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        if (uniformBytes > 0) context.reserve(resources->uniforms, uniformBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        prepareDescriptors(context, *resources, static_cast<uint32_t>(calls.size()));

        auto* stagingBytes = static_cast<uint8_t*>(resources->staging.mapped);
        for (const auto& [texture, offset] : uploads) {
            const size_t row = size_t{texture->width()} * metal::bytesPerPixel(texture->pixelFormat());
            for (uint32_t y = 0; y < texture->height(); ++y)
                std::memcpy(stagingBytes + offset + y * row, texture->external() + y * texture->externalBytesPerRow(),
                            row);
        }

        // Descriptor sets: allocated and written before recording.
        std::vector<VkDescriptorSet> sets(calls.size());
        std::vector<VkDescriptorImageInfo> images;
        std::vector<VkDescriptorBufferInfo> buffers;
        std::vector<VkWriteDescriptorSet> writes;
        size_t resourceCount = 0;
        for (const Prepared& p : prepared) resourceCount += p.state->interface().bindings.size();
        images.reserve(resourceCount);
        buffers.reserve(resourceCount);
        writes.reserve(resourceCount);
        auto* uniforms = static_cast<uint8_t*>(resources->uniforms.mapped);
        VkDeviceSize uniformOffset = 0;
        for (size_t i = 0; i < prepared.size(); ++i) {
            const Prepared& p = prepared[i];
            const VkDescriptorSetLayout layout = p.state->setLayout();
            auto allocate = detail::make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
            allocate.descriptorPool = resources->descriptors;
            allocate.descriptorSetCount = 1;
            allocate.pSetLayouts = &layout;
            detail::check(vkAllocateDescriptorSets(context.device, &allocate, &sets[i]), "Allocating a descriptor set");
            ++context.descriptorSetsWritten;
            for (const ShaderBinding& binding : p.state->interface().bindings) {
                auto write = detail::make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
                write.dstSet = sets[i];
                write.dstBinding = binding.binding;
                write.descriptorCount = 1;
                write.descriptorType = binding.type;
                if (binding.binding < detail::kBufferBindings) {
                    const auto& texture =
                        static_cast<const VulkanTexture&>(*p.call->arguments.textureBinding(binding.index));
                    const bool store = binding.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                    const VkImageView view = store                   ? texture.storageView()
                                             : binding.integerTexels ? texture.integerView()
                                                                     : texture.view();
                    images.push_back({context.sampler, view, VK_IMAGE_LAYOUT_GENERAL});
                    write.pImageInfo = &images.back();
                } else if (binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
                    const auto& bound = p.call->arguments.bufferBinding(binding.index);
                    const auto& buffer = static_cast<const VulkanBuffer&>(*bound.buffer);
                    const VkDeviceSize size = buffer.length();
                    VkDeviceSize offset = bound.offset, range = size - bound.offset;
                    if (p.state->interface().slices[binding.index] > 1) {
                        // Slice s at s slices in; a slice past the end gets the first one's bytes
                        // again, which the kernel never reaches.
                        const VkDeviceSize slice = context.storageSliceBytes;
                        const VkDeviceSize at = bound.offset + binding.slice * slice;
                        if (at < size) offset = at;
                        range = std::min(slice, size - offset);
                    }
                    buffers.push_back({buffer.buffer(), offset, range});
                    write.pBufferInfo = &buffers.back();
                } else {
                    const auto& bytes = p.call->arguments.bytesBinding(binding.index);
                    std::memcpy(uniforms + uniformOffset, bytes.data, bytes.length);
                    buffers.push_back({resources->uniforms.buffer, uniformOffset, bytes.length});
                    write.pBufferInfo = &buffers.back();
                    uniformOffset += alignUp(bytes.length, uniformAlignment);
                }
                writes.push_back(write);
            }
        }
        if (!writes.empty())
            vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

        const VkBuffer stagingBuffer = resources->staging.buffer;
        context.submitAndWait(
            resources,
            [&](VkCommandBuffer commands) {
                for (const auto& [texture, offset] : uploads)
                    detail::recordUpload(commands, stagingBuffer, offset, *texture, whole(*texture));
                for (const VulkanTexture* texture : importedUploads)
                    detail::recordUpload(commands, texture->importedBuffer(), texture->importedOffset(), *texture,
                                         whole(*texture), rowTexels(*texture));
                if (!uploads.empty() || !importedUploads.empty())
                    barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                // A barrier goes between two dispatches only where the later one reads or writes
                // what an earlier one since the last barrier wrote, or writes what one read
                // (passes of one chain depend on each other; independent ones run unsynchronised).
                std::set<uint64_t> written, read;
                for (size_t i = 0; i < prepared.size(); ++i) {
                    const Prepared& p = prepared[i];
                    const metal::Size grid = p.call->arguments.grid();
                    if (grid.count() == 0) continue;
                    std::vector<uint64_t> loads, stores;
                    touchedBy(p, loads, stores);
                    const auto in = [](const std::set<uint64_t>& set, const std::vector<uint64_t>& keys) {
                        return std::any_of(keys.begin(), keys.end(), [&](uint64_t key) { return set.count(key) > 0; });
                    };
                    if (in(written, loads) || in(written, stores) || in(read, stores)) {
                        barrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                        ++context.barriers;
                        written.clear();
                        read.clear();
                    }
                    written.insert(stores.begin(), stores.end());
                    read.insert(loads.begin(), loads.end());
                    const auto& local = p.state->interface().localSize;
                    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, p.state->pipeline());
                    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, p.state->layout(), 0, 1, &sets[i],
                                            0, nullptr);
                    uint32_t bgraTextures = 0;
                    for (const ShaderBinding& binding : p.state->interface().bindings)
                        if (binding.binding < detail::kBufferBindings &&
                            p.call->arguments.textureBinding(binding.index)->pixelFormat() ==
                                metal::PixelFormat::bgra8Unorm)
                            bgraTextures |= 1u << binding.index;
                    const uint32_t gridWords[8] = {grid.width,   grid.height,        grid.depth, 0,
                                                   bgraTextures, context.sliceShift, 0,          0};
                    vkCmdPushConstants(commands, p.state->layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                       detail::kGridPushConstantBytes, gridWords);
                    vkCmdDispatch(commands, (grid.width + local[0] - 1) / local[0],
                                  (grid.height + local[1] - 1) / local[1], (grid.depth + local[2] - 1) / local[2]);
                    ++context.dispatches;
                }
                // The downloads see what the dispatches wrote (the host sees it through the barrier
                // that ends every submission, the next submission through the one that starts it).
                if (!written.empty() && (!downloads.empty() || !importedDownloads.empty())) {
                    barrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
                    ++context.barriers;
                }
                for (const auto& [texture, offset] : downloads)
                    detail::recordDownload(commands, *texture, whole(*texture), stagingBuffer, offset);
                for (const VulkanTexture* texture : importedDownloads)
                    detail::recordDownload(commands, *texture, whole(*texture), texture->importedBuffer(),
                                           texture->importedOffset(), rowTexels(*texture));
            },
            heldBy(prepared));

        for (const auto& [texture, offset] : downloads) {
            const size_t row = size_t{texture->width()} * metal::bytesPerPixel(texture->pixelFormat());
            for (uint32_t y = 0; y < texture->height(); ++y)
                std::memcpy(texture->external() + y * texture->externalBytesPerRow(), stagingBytes + offset + y * row,
                            row);
        }
        for (const VulkanTexture* texture : uploadSet) {
            texture->setImageCurrent(true);
            if (texture->wrapsExternalMemory()) context.uploadedBytes += texture->tightBytes();
        }
        for (const VulkanTexture* texture : downloadSet) {
            texture->setImageCurrent(true);
            if (texture->wrapsExternalMemory()) context.downloadedBytes += texture->tightBytes();
            context.readBackBytes += texture->tightBytes();
        }
    } catch (const std::exception& e) {
        // What the images hold is unknown now: the next run copies the caller's bytes in again.
        for (const VulkanTexture* texture : uploadSet) texture->setImageCurrent(false);
        for (const VulkanTexture* texture : downloadSet) texture->setImageCurrent(false);
        context.release(std::move(resources));
        return e.what();
    }
    context.release(std::move(resources));
    return {};
}

}  // namespace zlk::sys::vulkan
