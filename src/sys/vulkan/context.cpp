/*
 * Runs work on the Vulkan queue and owns the memory, buffers and images it needs. Work borrows a
 * RunResources set, records and waits through submitAndWait, then gives the set back; transfer
 * does the whole round for copies through staging memory. New images and buffers are queued for
 * zeroing and go out ahead of the next submission. Submissions are numbered: a set whose wait
 * timed out moves to pending_, and objects given up while any number is unfinished wait in
 * retired_ until reapPending can destroy them. Where locks nest, queueMutex comes first, then
 * setupMutex_ or freeMutex_.
 */
#include "sys/vulkan/context.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace zlk::sys::vulkan::detail {

namespace {

// Descriptor sets one run can allocate before its pool is made larger.
constexpr uint32_t kInitialDescriptorSets = 32;
// The pool holds this many of each of its four descriptor kinds per set, so 32 sets give 32 * 8 =
// 256 of each kind.
constexpr uint32_t kDescriptorsPerSet = 8;

}  // namespace

// Being a DeviceFailure, it can be caught without knowing Vulkan. The text joins both parts, as in
// "Creating a fence: device lost".
VulkanError::VulkanError(const std::string& what, VkResult result)
    : metal::DeviceFailure(what + ": " + describe(result)), result_(result) {}

// The result is a string literal, never null, so callers may append it without a check. Codes not
// listed share one general text.
const char* describe(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return "success";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
        case VK_ERROR_INITIALIZATION_FAILED: return "initialisation failed";
        case VK_ERROR_DEVICE_LOST: return "device lost";
        case VK_ERROR_LAYER_NOT_PRESENT: return "layer not present";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "extension not present";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "feature not present";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "incompatible driver";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "format not supported";
        case VK_ERROR_INVALID_SHADER_NV: return "invalid shader";
        case VK_TIMEOUT: return "timeout";
        default: return "Vulkan error";
    }
}

// Anything but VK_SUCCESS throws, so status codes that are not errors to Vulkan, such as
// VK_TIMEOUT, throw as well.
void check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) throw VulkanError(what, result);
}

VkFormat formatFor(metal::PixelFormat format) {
    switch (format) {
        case metal::PixelFormat::r8Unorm: return VK_FORMAT_R8_UNORM;
        case metal::PixelFormat::rg8Unorm: return VK_FORMAT_R8G8_UNORM;
        case metal::PixelFormat::rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        // Shares the RGBA format, so the VkFormat alone cannot tell the two apart: the first byte
        // in memory, blue, lands in the format's R component, and any swap must come from outside
        // this mapping.
        case metal::PixelFormat::bgra8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case metal::PixelFormat::invalid: break;
    }
    return VK_FORMAT_UNDEFINED;
}

// Knows just the formats formatFor gives; a BGRA texture therefore shows as R8G8B8A8.
const char* formatName(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM: return "R8";
        case VK_FORMAT_R8G8_UNORM: return "R8G8";
        case VK_FORMAT_R8G8B8A8_UNORM: return "R8G8B8A8";
        default: return "other";
    }
}

// Takes no locks, so no other thread may still be using the context. Children go before their
// parents: the sets, images and sampler before the device, the messenger before the instance. The
// null checks let a context that was only partly set up be destroyed too.
Context::~Context() {
    if (device != VK_NULL_HANDLE) {
        // After this even work whose wait timed out is over, so the pending sets can be destroyed
        // without asking their fences.
        vkDeviceWaitIdle(device);
        for (auto& resources : free_) destroy(*resources);
        free_.clear();
        for (Pending& late : pending_) destroy(*late.resources);
        pending_.clear();
        for (Retired& retired : retired_) {
            destroyImageNow(retired.image);
            destroyBufferNow(retired.buffer);
            // These functions may destroy objects of the device, so they have to run before
            // vkDestroyDevice.
            if (retired.other) retired.other();
        }
        retired_.clear();
        for (ImageSlot& slot : images_) destroyImageNow(slot);
        images_.clear();
        if (sampler != VK_NULL_HANDLE) vkDestroySampler(device, sampler, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (messenger != VK_NULL_HANDLE) {
        auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroyMessenger) destroyMessenger(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

// Tries the memory types in the driver's order, first for those with all the `wanted` flags, then
// for those with all the `fallback` flags. A fallback of 0 accepts any type the resource allows.
// Running out of device memory moves on to the next type; other errors throw at once.
VkDeviceMemory Context::allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                                 VkMemoryPropertyFlags fallback, bool* hostVisible) {
    for (VkMemoryPropertyFlags flags : {wanted, fallback}) {
        for (uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
            // Bit n of memoryTypeBits stands for type n: 0b0101 allows types 0 and 2 only.
            if (!(requirements.memoryTypeBits & (1u << type))) continue;
            const VkMemoryPropertyFlags has = memory.memoryTypes[type].propertyFlags;
            if ((has & flags) != flags) continue;
            auto info = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
            info.allocationSize = requirements.size;
            info.memoryTypeIndex = type;
            VkDeviceMemory allocated = VK_NULL_HANDLE;
            const VkResult result = vkAllocateMemory(device, &info, nullptr, &allocated);
            if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) continue;  // another type may have room
            check(result, "Allocating device memory");
            made();
            // Tells what the chosen type offers, not what was asked for: device-local memory can
            // turn out to be host-visible as well.
            if (hostVisible) *hostVisible = (has & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
            return allocated;
        }
    }
    // Reached when every candidate was full, and also when no allowed type had the flags in either
    // pass.
    throw VulkanError("Allocating device memory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

void Context::free(VkDeviceMemory allocated) {
    if (allocated == VK_NULL_HANDLE) return;
    vkFreeMemory(device, allocated, nullptr);
    --liveObjects;
}

// The buffer `info` describes with memory from `memoryFor` (given the buffer's requirements)
// bound to it, then `ready` on it; nothing is left behind when a step throws.
template <class MemoryFor, class Ready>
BufferMemory Context::makeBoundBuffer(const VkBufferCreateInfo& info, const char* what, MemoryFor memoryFor,
                                      Ready ready) {
    BufferMemory out;
    check(vkCreateBuffer(device, &info, nullptr, &out.buffer), what);
    made();
    // The size asked for, not the possibly larger one in the requirements; reserve compares
    // against it.
    out.size = info.size;
    try {
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, out.buffer, &requirements);
        out.memory = memoryFor(requirements);
        check(vkBindBufferMemory(device, out.buffer, out.memory, 0), "Binding buffer memory");
        ready(out);
    } catch (...) {
        // Works at whichever step failed: `out` holds null for what was not made yet, and
        // destroyBufferNow skips nulls.
        destroyBufferNow(out);
        throw;
    }
    return out;
}

// The buffer's contents are undefined until written or queued with initialiseWithNextSubmission. A
// host-visible buffer is mapped here once and stays mapped until its memory is freed.
BufferMemory Context::createBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible) {
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return makeBoundBuffer(
        info, "Creating a buffer",
        [&](const VkMemoryRequirements& requirements) {
            const VkMemoryPropertyFlags host =
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            // Host memory must be coherent in both passes, since nothing here flushes or
            // invalidates a mapping; cached is only a preference, as it makes CPU reads faster.
            // Device buffers settle for any allowed type when no device-local one has room.
            return hostVisible ? allocate(requirements, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host)
                               : allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        },
        [&](BufferMemory& out) {
            if (hostVisible) check(vkMapMemory(device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped), "Mapping memory");
        });
}

// Makes a buffer over the caller's own block, without a copy. Vulkan needs `base` and `size` to be
// multiples of the device's import alignment, which the caller must see to. The block stays the
// caller's: destroying the buffer does not free it, and it must outlive the buffer and any work
// that uses it.
BufferMemory Context::importHostMemory(uint8_t* base, VkDeviceSize size) {
    if (hostImportAlignment == 0 || getHostPointerProperties == nullptr)
        throw VulkanError("Importing host memory", VK_ERROR_EXTENSION_NOT_PRESENT);
    constexpr auto kHandle = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    auto pointer = make<VkMemoryHostPointerPropertiesEXT>(VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT);
    check(getHostPointerProperties(device, kHandle, base, &pointer), "Asking about host memory");

    auto external = make<VkExternalMemoryBufferCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
    // A buffer bound to imported memory has to be created with the same handle type as the import.
    external.handleTypes = kHandle;
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.pNext = &external;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return makeBoundBuffer(
        info, "Creating a buffer over host memory",
        [&](const VkMemoryRequirements& requirements) {
            // The CPU reads and writes the block through its own pointer, never through a mapping
            // that could be flushed or invalidated: only host-coherent memory sees both sides' writes.
            uint32_t types = requirements.memoryTypeBits & pointer.memoryTypeBits;
            // Drops the types that are not coherent: if 0b0110 is allowed and only type 2 is
            // coherent, 0b0100 remains. With hideCoherentImport set every type is dropped, so the
            // import fails just as on a device without a coherent one.
            for (uint32_t type = 0; type < memory.memoryTypeCount; ++type)
                if (hideCoherentImport ||
                    !(memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
                    types &= ~(1u << type);
            // The block cannot grow, so a buffer that needs more than it holds is refused: a
            // requirement of 4160 bytes does not fit a block of 4096.
            if (types == 0 || requirements.size > size)
                throw VulkanError("Importing host memory", VK_ERROR_FORMAT_NOT_SUPPORTED);
            // Finds the lowest type left, 2 for 0b0100. The loop ends because `types` was just
            // found not to be 0.
            uint32_t type = 0;
            while (!(types & (1u << type))) ++type;
            auto import = make<VkImportMemoryHostPointerInfoEXT>(VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
            import.handleType = kHandle;
            import.pHostPointer = base;
            auto allocation = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
            allocation.pNext = &import;
            // The import covers the host block as it is, so its own size goes here and not the
            // buffer's requirement.
            allocation.allocationSize = size;
            allocation.memoryTypeIndex = type;
            VkDeviceMemory imported = VK_NULL_HANDLE;
            check(vkAllocateMemory(device, &allocation, nullptr, &imported), "Importing host memory");
            made();
            return imported;
        },
        [](BufferMemory&) {});
}

// Destroys at once, so the caller must know that no submitted work uses the buffer; destroyBuffer
// is the one that waits. The reset at the end makes a second call do nothing.
void Context::destroyBufferNow(BufferMemory& buffer) {
    if (buffer.buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer.buffer, nullptr);
        --liveObjects;
    }
    free(buffer.memory);  // unmaps
    buffer = {};
}

// Grows by replacing: old contents are lost and the mapped pointer changes. Sizes double from 64
// KiB, so a request for 100,000 bytes gives 131,072 and later requests up to that reuse the
// buffer. If the creation throws, `buffer` is left empty, not dangling.
void Context::reserve(BufferMemory& buffer, VkDeviceSize size, VkBufferUsageFlags usage) {
    if (buffer.buffer != VK_NULL_HANDLE && buffer.size >= size) return;
    destroyBufferNow(buffer);  // a borrowed set's: no late work uses it
    VkDeviceSize grown = 64 * 1024;
    while (grown < size) grown *= 2;
    buffer = createBuffer(grown, usage, true);
}

// Hands the caller a set that no running work uses: the one most recently put in free_, late sets
// whose fence has signalled by now included, or a new one made outside the lock. The caller owns
// it until release, or until submitAndWait moves it to pending_.
std::unique_ptr<RunResources> Context::borrow() {
    std::vector<std::shared_ptr<const void>> released;  // let go after the lock
    {
        std::lock_guard lock(freeMutex_);
        reapPending(released);
        if (!free_.empty()) {
            auto resources = std::move(free_.back());
            free_.pop_back();
            return resources;
        }
    }
    auto resources = std::make_unique<RunResources>();
    try {
        auto poolInfo = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        // Lets submitAndWait and recordSetup reset their command buffers one at a time; without
        // the flag only the whole pool could be reset. Each set has its own pool because a pool
        // must not be used by two threads at once.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolInfo.queueFamilyIndex = queueFamily;
        check(vkCreateCommandPool(device, &poolInfo, nullptr, &resources->pool), "Creating a command pool");
        made();
        auto bufferInfo = make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        bufferInfo.commandPool = resources->pool;
        bufferInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        bufferInfo.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device, &bufferInfo, &resources->commandBuffer), "Allocating a command buffer");
        check(vkAllocateCommandBuffers(device, &bufferInfo, &resources->setupBuffer), "Allocating a command buffer");
        auto fenceInfo = make<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        check(vkCreateFence(device, &fenceInfo, nullptr, &resources->fence), "Creating a fence");
        made();
        const VkDescriptorPoolSize sizes[] = {
            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kInitialDescriptorSets * kDescriptorsPerSet},
            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kInitialDescriptorSets * kDescriptorsPerSet},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kInitialDescriptorSets * kDescriptorsPerSet},
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kInitialDescriptorSets * kDescriptorsPerSet},
        };
        auto descriptorInfo = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        descriptorInfo.maxSets = kInitialDescriptorSets;
        descriptorInfo.poolSizeCount = 4;
        descriptorInfo.pPoolSizes = sizes;
        check(vkCreateDescriptorPool(device, &descriptorInfo, nullptr, &resources->descriptors),
              "Creating a descriptor pool");
        made();
        resources->descriptorSets = kInitialDescriptorSets;
    } catch (...) {
        // The set may be half made; destroy skips the handles that are still null.
        destroy(*resources);
        throw;
    }
    return resources;
}

// Call with freeMutex_ held. The references that finished work kept are moved into `released`
// rather than dropped here: dropping the last one could run a destructor that comes back to retire
// and locks the same mutex. So callers declare `released` before their lock.
void Context::reapPending(std::vector<std::shared_ptr<const void>>& released) {
    // Goes backwards so that erasing an entry does not shift those still to be looked at.
    for (size_t i = pending_.size(); i-- > 0;) {
        // An error counts as not finished, so on a lost device a set may stay pending until the
        // context is destroyed.
        if (vkGetFenceStatus(device, pending_[i].resources->fence) != VK_SUCCESS) continue;
        unfinished_.erase(pending_[i].serial);
        free_.push_back(std::move(pending_[i].resources));
        for (auto& kept : pending_[i].keep) released.push_back(std::move(kept));
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // What waited for the submissions up to `after` goes once each of them is known finished.
    const uint64_t oldest = unfinished_.empty() ? UINT64_MAX : *unfinished_.begin();
    for (size_t i = retired_.size(); i-- > 0;) {
        // With serials 5 and 7 unfinished, `oldest` is 5: an object retired after 4 goes, one
        // retired after 5 or 6 stays. With nothing unfinished `oldest` is UINT64_MAX and all of
        // them go.
        if (retired_[i].after >= oldest) continue;
        destroyImageNow(retired_[i].image);
        destroyBufferNow(retired_[i].buffer);
        if (retired_[i].other) retired_[i].other();
        retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Reaps first, so the count leaves out late work that has finished since.
size_t Context::pendingCount() {
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(freeMutex_);
    reapPending(released);
    return pending_.size();
}

// Waits for the device and then clears up what was late. No other thread may submit meanwhile: the
// idle wait needs the queue to itself, and clearing unfinished_ would forget a serial that is
// still running.
void Context::settle() {
    if (device == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device);
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(freeMutex_);
    reapPending(released);                      // every fence has signalled: nothing stays late
    if (pending_.empty()) unfinished_.clear();  // and what a lost device never ran is gone too
    // The first pass may have kept retired objects because of serials cleared just now; with
    // unfinished_ empty this pass destroys them.
    reapPending(released);
}

// Null is accepted because a timeout in submitAndWait has already moved the set to pending_, and
// transfer still calls this on its way out. A set given back must no longer be in use by the
// device, as the next borrow may hand it out at once.
void Context::release(std::unique_ptr<RunResources> resources) {
    if (!resources) return;
    std::lock_guard lock(freeMutex_);
    free_.push_back(std::move(resources));
}

// Only for sets the device has finished with. Descriptor sets and command buffers are not freed
// one by one: they go with their pools.
void Context::destroy(RunResources& resources) {
    destroyBufferNow(resources.staging);
    destroyBufferNow(resources.uniforms);
    if (resources.descriptors != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(device, resources.descriptors, nullptr);
        --liveObjects;
    }
    if (resources.fence != VK_NULL_HANDLE) {
        vkDestroyFence(device, resources.fence, nullptr);
        --liveObjects;
    }
    if (resources.pool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device, resources.pool, nullptr);  // frees its command buffer
        --liveObjects;
    }
    resources = {};
}

// Returns once the work has finished and its writes are visible to the host. On a timeout it
// throws and leaves `resources` null, with the set and `keep` parked in pending_; on its other
// failures the caller still has the set. `keep` holds what the work uses, so that it outlives a
// late finish.
void Context::submitAndWait(std::unique_ptr<RunResources>& resources,
                            const std::function<void(VkCommandBuffer)>& record,
                            std::vector<std::shared_ptr<const void>> keep) {
    // A lost device never recovers, so the work fails here before anything is recorded.
    if (lost) throw VulkanError("Submitting work", VK_ERROR_DEVICE_LOST);
    VkCommandBuffer commands = resources->commandBuffer;
    check(vkResetCommandBuffer(commands, 0), "Resetting a command buffer");
    auto begin = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(commands, &begin), "Recording a command buffer");
    // Whatever ran before on the queue (other command buffers, transfers) is done with its memory
    // before this work touches it.
    auto barrier = make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    // Host writes are included so that what the CPU put in staging or uniform memory is seen by
    // this work.
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                            VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    record(commands);
    // The results are visible to the host once the fence has signalled.
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    check(vkEndCommandBuffer(commands), "Recording a command buffer");
    // A reused set's fence is still signalled from its last run. Submitting needs it unsignalled,
    // and the wait would otherwise return at once.
    check(vkResetFences(device, 1, &resources->fence), "Resetting a fence");
    auto submit = make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    // The setup goes first: command buffers of one submission start in array order, and the
    // barrier that opens `commands` then waits for the setup's writes.
    const VkCommandBuffer both[] = {resources->setupBuffer, commands};
    VkResult result;
    uint64_t serial = 0;
    {
        // What new images and buffers need is taken and submitted under the queue's lock, so no
        // other submission that uses them can reach the queue first.
        std::lock_guard lock(queueMutex);
        Setup taken;
        const bool setup = recordSetup(*resources, taken);
        submit.commandBufferCount = setup ? 2 : 1;
        submit.pCommandBuffers = setup ? both : &commands;
        result = vkQueueSubmit(queue, 1, &submit, resources->fence);
        // The setup never reached the queue, so its images and buffers go back on the list for the
        // next submission; otherwise the images would keep an undefined layout. When recording
        // fails, recordSetup puts them back itself.
        if (result != VK_SUCCESS && setup) {
            std::lock_guard again(setupMutex_);
            setup_.images.insert(setup_.images.end(), taken.images.begin(), taken.images.end());
            setup_.buffers.insert(setup_.buffers.end(), taken.buffers.begin(), taken.buffers.end());
        }
        // Numbered while queueMutex is still held, so serials follow the order on the queue. A
        // failed submission keeps serial 0 and is never entered in unfinished_.
        if (result == VK_SUCCESS) {
            std::lock_guard numbers(freeMutex_);
            serial = ++submissions_;
            unfinished_.insert(serial);
        }
    }
    const uint64_t timeout = fenceTimeoutNanoseconds;
    // Counted for each attempt, even when the submission failed and no wait follows.
    ++fenceWaits;
    if (result == VK_SUCCESS) result = vkWaitForFences(device, 1, &resources->fence, VK_TRUE, timeout);
    if (result != VK_TIMEOUT && serial != 0) {
        // Finished, or the device is lost and will run nothing more.
        std::lock_guard numbers(freeMutex_);
        unfinished_.erase(serial);
    }
    if (result == VK_TIMEOUT) {
        // The work may still run and touch the set's memory and what the caller bound: both stay
        // aside, out of reach of reuse and release, until the fence says it is done.
        std::lock_guard lock(freeMutex_);
        pending_.push_back({std::move(resources), std::move(keep), serial});
        throw VulkanError("Running a command buffer: no answer within " + std::to_string(timeout / 1000000) + " ms",
                          result);
    }
    // Set whether the submission or the wait reported the loss, so later calls stop at the check
    // at the top.
    if (result == VK_ERROR_DEVICE_LOST) lost = true;
    check(result, "Running a command buffer");
}

// Copies through the borrowed set's staging buffer: `before` fills it, `record` uses it on the
// device, and `after` reads it once the work is done. Empty `before` and `after` are skipped. With
// `stagingBytes` 0 nothing is reserved, so the callbacks get whatever the set already holds,
// possibly null.
void Context::transfer(VkDeviceSize stagingBytes, const std::function<void(void* staging)>& before,
                       const std::function<void(VkCommandBuffer, VkBuffer staging)>& record,
                       const std::function<void(const void* staging)>& after) {
    std::unique_ptr<RunResources> resources = borrow();
    try {
        if (stagingBytes > 0)
            reserve(resources->staging, stagingBytes,
                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        if (before) before(resources->staging.mapped);
        const VkBuffer staging = resources->staging.buffer;
        submitAndWait(resources, [&](VkCommandBuffer commands) { record(commands, staging); });
        // Must come before release: once the set is back in free_, another thread may overwrite
        // its staging memory.
        if (after) after(resources->staging.mapped);
    } catch (...) {
        release(std::move(resources));
        throw;
    }
    release(std::move(resources));
}

// Takes a kept image of the same type, format and size out of the cache, the newest first, and the
// caller then owns it. Other descriptor fields are not compared. Nothing here clears the image, so
// it can still hold its former pixels. An empty slot means there was none.
ImageSlot Context::takeImage(const metal::TextureDescriptor& descriptor) {
    std::lock_guard lock(imagesMutex_);
    for (size_t i = images_.size(); i-- > 0;) {
        const metal::TextureDescriptor& d = images_[i].descriptor;
        if (d.textureType == descriptor.textureType && d.pixelFormat == descriptor.pixelFormat &&
            d.width == descriptor.width && d.height == descriptor.height && d.depth == descriptor.depth) {
            ImageSlot slot = images_[i];
            images_.erase(images_.begin() + static_cast<std::ptrdiff_t>(i));
            return slot;
        }
    }
    return {};
}

// Takes the slot over. When the cache is full the image is destroyed after imagesMutex_ is let go,
// so that lock is not held while retire waits for the queue's.
void Context::keepImage(ImageSlot slot) {
    {
        std::lock_guard lock(imagesMutex_);
        if (images_.size() < kKeptImages) {
            images_.push_back(slot);
            return;
        }
    }
    destroyImage(slot);
}

// Call with queueMutex held and `taken` empty. Moves all that waits for initialisation into
// `taken` and records its zeroing into the set's setup buffer; false means nothing waited and that
// buffer must not be submitted. If recording throws, the items go back on the list.
bool Context::recordSetup(RunResources& resources, Setup& taken) {
    {
        std::lock_guard lock(setupMutex_);
        if (setup_.images.empty() && setup_.buffers.empty()) return false;
        std::swap(taken, setup_);
    }
    try {
        VkCommandBuffer commands = resources.setupBuffer;
        check(vkResetCommandBuffer(commands, 0), "Resetting a command buffer");
        auto begin = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(vkBeginCommandBuffer(commands, &begin), "Recording a command buffer");
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        std::vector<VkImageMemoryBarrier> layouts;
        for (VkImage image : taken.images) {
            auto barrier = make<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // An undefined old layout lets the driver discard the contents, which the clear
            // replaces anyway. The general layout then suits shader reads, shader writes and
            // copies alike.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = range;
            layouts.push_back(barrier);
        }
        if (!layouts.empty())
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                                 nullptr, 0, nullptr, static_cast<uint32_t>(layouts.size()), layouts.data());
        const VkClearColorValue zero{};
        for (VkImage image : taken.images)
            vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        // The fill works in 4-byte words and rounds VK_WHOLE_SIZE down to them: of a 10-byte
        // buffer it would zero 8, so a buffer queued here needs a size that is a multiple of 4.
        for (VkBuffer buffer : taken.buffers) vkCmdFillBuffer(commands, buffer, 0, VK_WHOLE_SIZE, 0);
        // The work's own first barrier orders these writes before everything it does.
        check(vkEndCommandBuffer(commands), "Recording a command buffer");
    } catch (...) {
        std::lock_guard lock(setupMutex_);
        setup_.images.insert(setup_.images.end(), taken.images.begin(), taken.images.end());
        setup_.buffers.insert(setup_.buffers.end(), taken.buffers.begin(), taken.buffers.end());
        throw;
    }
    return true;
}

// Call it before the first submission that uses the image: that one, or an earlier one, then
// brings it out of the undefined layout and zeroes it. The image must allow being a transfer
// destination.
void Context::initialiseWithNextSubmission(VkImage image) {
    std::lock_guard lock(setupMutex_);
    setup_.images.push_back(image);
}

void Context::initialiseWithNextSubmission(VkBuffer buffer) {
    std::lock_guard lock(setupMutex_);
    setup_.buffers.push_back(buffer);
}

// Empties the caller's slot at once and leaves the destruction to retire, which waits while
// submitted work might still use the image.
void Context::destroyImage(ImageSlot& slot) {
    if (slot.image == VK_NULL_HANDLE) return;
    ImageSlot kept = slot;
    slot = {};
    retire(Retired{0, kept, {}, {}});
}

void Context::destroyBuffer(BufferMemory& buffer) {
    BufferMemory kept = buffer;
    buffer = {};
    // Without a buffer handle there is nothing submitted work could have used, so any leftover
    // memory is freed at once.
    if (kept.buffer == VK_NULL_HANDLE) {
        destroyBufferNow(kept);
        return;
    }
    retire(Retired{0, {}, kept, {}});
}

// `destroy` may run right here or during a later call, on whichever thread makes it. It runs with
// freeMutex_ held, so it must not call back into what takes that lock, such as destroyBuffer or
// borrow.
void Context::destroyLater(std::function<void()> destroy) { retire(Retired{0, {}, {}, std::move(destroy)}); }

// Destroys the object now if no submission is unfinished, else queues it. The caller must hold
// none of queueMutex, setupMutex_ and freeMutex_, as all three are taken here.
void Context::retire(Retired retired) {
    std::vector<std::shared_ptr<const void>> released;  // let go after the locks
    // The queue's lock first: a submission taking what is to be set up (recordSetup) and numbering
    // itself is either wholly before this or wholly after.
    std::lock_guard queueLock(queueMutex);
    {
        std::lock_guard lock(setupMutex_);  // never submitted: nothing to set up
        if (retired.image.image != VK_NULL_HANDLE) std::erase(setup_.images, retired.image.image);
        if (retired.buffer.buffer != VK_NULL_HANDLE) std::erase(setup_.buffers, retired.buffer.buffer);
    }
    std::lock_guard lock(freeMutex_);
    reapPending(released);
    if (unfinished_.empty()) {
        destroyImageNow(retired.image);
        destroyBufferNow(retired.buffer);
        if (retired.other) retired.other();
        return;
    }
    // Any submission so far might use the object, so it waits for all of them. If 9 were submitted
    // and only 8 is unfinished, it is marked 9 and goes once no serial up to 9 is left.
    retired.after = submissions_;
    retired_.push_back(retired);
}

// Destroys at once, views before their image and the image before its memory. The null checks
// allow a slot that was only partly built, and the reset makes a second call harmless.
void Context::destroyImageNow(ImageSlot& slot) {
    if (slot.integerView != VK_NULL_HANDLE) {
        vkDestroyImageView(device, slot.integerView, nullptr);
        --liveObjects;
    }
    if (slot.storageView != VK_NULL_HANDLE) {
        vkDestroyImageView(device, slot.storageView, nullptr);
        --liveObjects;
    }
    if (slot.view != VK_NULL_HANDLE) {
        vkDestroyImageView(device, slot.view, nullptr);
        --liveObjects;
    }
    if (slot.image != VK_NULL_HANDLE) {
        vkDestroyImage(device, slot.image, nullptr);
        --liveObjects;
    }
    free(slot.memory);
    slot = {};
}

void Context::addMessage(std::string message) {
    // Called before the lock is taken, so the callback may itself lock messagesMutex, and before
    // the text is moved into the list.
    if (onMessage) onMessage(message);
    std::lock_guard lock(messagesMutex);
    messages.push_back(std::move(message));
}

}  // namespace zlk::sys::vulkan::detail
