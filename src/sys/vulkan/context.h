// What every object of the Vulkan device shares: the instance, the device and its queue, memory
// types, the sampler kernels sample with, and the sets of command buffer, fence, descriptor pool and
// staging memory that runs borrow. Textures, buffers and pipeline states hold the context, so the
// VkDevice goes only after the last of them.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/metal/texture.h"
#include "sys/metal/types.h"

namespace zlk::sys::vulkan::detail {

// A Vulkan structure of `type` with every other member zero.
template <class T>
T make(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// A Vulkan call that failed, with the result it returned.
class VulkanError : public metal::DeviceFailure {
public:
    VulkanError(const std::string& what, VkResult result);
    VkResult result() const { return result_; }

private:
    VkResult result_;
};

// Throws VulkanError unless `result` is VK_SUCCESS.
void check(VkResult result, const char* what);
const char* describe(VkResult result);

// A buffer with its memory, mapped when host-visible.
struct BufferMemory {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

// An image with its memory and view, kept for another texture over caller memory of the same
// kind once its texture goes (such textures come and go with every frame's pixel buffers).
struct ImageSlot {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;         // for texel fetches: a BGRA texture's swizzled to RGBA
    VkImageView storageView = VK_NULL_HANDLE;  // for stores (storage views cannot swizzle); null without
    VkImageView integerView = VK_NULL_HANDLE;  // a 4-channel texture's bytes as unsigned integers, swizzled
    metal::TextureDescriptor descriptor;
};

// Borrowed by one run or one transfer at a time.
struct RunResources {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    // Recorded just before the submission: what new images and buffers need first (below).
    VkCommandBuffer setupBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptors = VK_NULL_HANDLE;
    uint32_t descriptorSets = 0;  // the pool's capacity in sets
    BufferMemory staging;         // host-visible; transfers in and out
    BufferMemory uniforms;        // host-visible; parameter blocks
};

struct Context {
    ~Context();

    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkSampler sampler = VK_NULL_HANDLE;  // bilinear, normalised coordinates, clamp to edge
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::string driverName;
    bool cpuDriver = false;
    // Storage images written without a format in the shader (shaderStorageImageWriteWithoutFormat).
    bool storageWithoutFormat = false;
    // Storage images of R8 and R8G8 (the NV12 planes); R8G8B8A8 storage every device has.
    bool planeStorage = false;
    // A storage buffer larger than one binding reaches is bound in slices of this many bytes (a power
    // of two within maxStorageBufferRange), 1 << (sliceShift + 4): sliceShift counts vec4s.
    VkDeviceSize storageSliceBytes = 0;
    uint32_t sliceShift = 0;
    VkDeviceSize storageBufferRange = 0;  // what one storage-buffer binding reaches
    bool hideCoherentImport = false;      // tests: imports find no host-coherent memory type
    bool captureStatistics = false;       // pipelines keep their compiler's figures
    // How long a run may take before the frame that waits on it fails (vkWaitForFences).
    std::atomic<uint64_t> fenceTimeoutNanoseconds{0};
    // Host memory import (VK_EXT_external_memory_host): the alignment of imported pointers and
    // sizes, 0 when the device cannot import.
    VkDeviceSize hostImportAlignment = 0;
    PFN_vkGetMemoryHostPointerPropertiesEXT getHostPointerProperties = nullptr;

    // True when kernels can store to images of `format`.
    bool canStore(VkFormat format) const {
        return format == VK_FORMAT_R8G8B8A8_UNORM ||
               ((format == VK_FORMAT_R8_UNORM || format == VK_FORMAT_R8G8_UNORM) && planeStorage);
    }

    std::mutex queueMutex;  // vkQueueSubmit needs the queue to itself
    std::atomic<bool> lost{false};
    std::atomic<int64_t> liveObjects{0};  // Vulkan objects and allocations alive
    std::atomic<int64_t> madeObjects{0};  // ... made since the device was
    std::atomic<int64_t> hostImports{0};  // blocks of host memory imported and alive
    // Bytes of textures over caller memory copied into their images, and out of them, by runs.
    std::atomic<uint64_t> uploadedBytes{0};
    std::atomic<uint64_t> fenceWaits{0};  // submissions waited for
    // Dispatches recorded by runs, the barriers between them (and before their downloads), and the
    // descriptor sets runs allocated and wrote.
    std::atomic<uint64_t> dispatches{0};
    std::atomic<uint64_t> barriers{0};
    std::atomic<uint64_t> descriptorSetsWritten{0};
    std::atomic<uint64_t> downloadedBytes{0};
    // Bytes of every texture's texels copied from its image into host memory, whoever owns it.
    std::atomic<uint64_t> readBackBytes{0};
    void made() {
        ++liveObjects;
        ++madeObjects;
    }

    mutable std::mutex messagesMutex;
    std::vector<std::string> messages;  // from the validation layer
    std::function<void(const std::string&)> onMessage;

    // Memory of a type in `typeBits` with `wanted` properties, else one with `fallback`; throws
    // VulkanError (out of device memory) when none can be had.
    VkDeviceMemory allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                            VkMemoryPropertyFlags fallback, bool* hostVisible = nullptr);
    void free(VkDeviceMemory memory);

    // A transfer buffer over host memory [base, base + size) the caller keeps alive longer than
    // the buffer; throws VulkanError when the device cannot import it.
    BufferMemory importHostMemory(uint8_t* base, VkDeviceSize size);

    // A buffer of at least `size` bytes; host-visible ones stay mapped.
    BufferMemory createBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible);
    // Grows `buffer` (host-visible) to at least `size` bytes, keeping nothing of its content.
    void reserve(BufferMemory& buffer, VkDeviceSize size, VkBufferUsageFlags usage);

    // A set of run resources, made when none is free; give it back with release().
    std::unique_ptr<RunResources> borrow();
    void release(std::unique_ptr<RunResources> resources);

    // Records with `record` into the set's command buffer, submits it and waits for its fence, at
    // most fenceTimeoutNanoseconds. Throws VulkanError; a lost device stays lost. On a timeout the
    // work is still pending: the set (and what `keep` holds, the resources the work uses) stays
    // aside until its fence signals, and `resources` is null afterwards.
    // New images' move into the general layout and clear, and new private buffers' fill, are
    // recorded ahead of the next submission's work rather than waited for on their own (below).
    void submitAndWait(std::unique_ptr<RunResources>& resources, const std::function<void(VkCommandBuffer)>& record,
                       std::vector<std::shared_ptr<const void>> keep = {});
    // One-off work (transfers, layout changes) on a borrowed set: the staging buffer gets at least
    // `stagingBytes` bytes, `before` fills it, `record` records the work and `after` reads the
    // staging buffer once the work is done.
    void transfer(VkDeviceSize stagingBytes, const std::function<void(void* staging)>& before,
                  const std::function<void(VkCommandBuffer, VkBuffer staging)>& record,
                  const std::function<void(const void* staging)>& after);

    void addMessage(std::string message);

    // A kept image for `descriptor` (same type, format and size), or an empty slot.
    ImageSlot takeImage(const metal::TextureDescriptor& descriptor);
    // Keeps the image for reuse, or destroys it when enough are kept.
    void keepImage(ImageSlot slot);
    // Destroy an image or a buffer once no submitted work can still use it: at once when every
    // submission is known finished, else when all those made before have finished (their fences
    // signalled) or the device is idle. A texture made or read during a late frame (a run that
    // timed out) may be let go before the work that uses it is done.
    void destroyImage(ImageSlot& slot);
    void destroyBuffer(BufferMemory& buffer);
    // The same for other objects (a pipeline and its layouts): `destroy` runs then, on this
    // context, which it must not hold.
    void destroyLater(std::function<void()> destroy);
    // At once, for a buffer no submitted work can use, or an import: the host memory under it is
    // freed right after, and what late work uses holds the import through its texture.
    void destroyBufferNow(BufferMemory& buffer);

    // The image's move into the general layout with every texel zero, and the buffer's fill with
    // zeros, made part of the next submission (ahead of its work, in queue order), so that making
    // a texture or a private buffer waits for no submission of its own.
    void initialiseWithNextSubmission(VkImage image);
    void initialiseWithNextSubmission(VkBuffer buffer);

    // Sets of work that timed out and is not yet done (kept from reuse); for tests.
    size_t pendingCount();
    // Waits until the device is idle, then gives back every late set and destroys what waited
    // for them (the device is going: late work holds textures that hold the context).
    void settle();

private:
    void destroy(RunResources& resources);
    void destroyImageNow(ImageSlot& slot);
    // Records what initialiseWithNextSubmission queued into the set's setup buffer; false when
    // nothing was queued. `taken` gets what was recorded, to queue again if the submission fails.
    struct Setup {
        std::vector<VkImage> images;
        std::vector<VkBuffer> buffers;
    };
    bool recordSetup(RunResources& resources, Setup& taken);
    struct Retired;
    // Destroys now, or once every submission made so far is known finished.
    void retire(Retired retired);
    // What createBuffer and importHostMemory share: the buffer, its memory bound, cleaned up on failure.
    template <class MemoryFor, class Ready>
    BufferMemory makeBoundBuffer(const VkBufferCreateInfo& info, const char* what, MemoryFor memoryFor, Ready ready);
    // Gives back the sets whose late work has finished and destroys what waited for them only.
    // Called with freeMutex_ held; what the finished work kept goes into `released`, to be let go
    // once the lock is (textures going give their images back through destroyImage).
    void reapPending(std::vector<std::shared_ptr<const void>>& released);

    struct Pending {
        std::unique_ptr<RunResources> resources;
        std::vector<std::shared_ptr<const void>> keep;
        uint64_t serial = 0;  // the submission's number
    };
    // An image or a buffer whose destruction waits for the submissions up to `after`.
    struct Retired {
        uint64_t after = 0;
        ImageSlot image;
        BufferMemory buffer;
        std::function<void()> other;
    };

    std::mutex freeMutex_;
    std::vector<std::unique_ptr<RunResources>> free_;
    std::vector<Pending> pending_;
    std::vector<Retired> retired_;
    uint64_t submissions_ = 0;       // numbers submissions; under queueMutex and freeMutex_
    std::set<uint64_t> unfinished_;  // submissions not known finished; under freeMutex_
    std::mutex setupMutex_;
    Setup setup_;  // what the next submission records first
    static constexpr size_t kKeptImages = 8;
    std::mutex imagesMutex_;
    std::vector<ImageSlot> images_;  // most recently kept last
};

// The image format a texture of `format` is made in; VK_FORMAT_UNDEFINED for none. BGRA textures are
// R8G8B8A8 images holding the bytes in BGRA order: storage of R8G8B8A8 is the one every device has,
// and B8G8R8A8 storage is missing on many.
VkFormat formatFor(metal::PixelFormat format);
const char* formatName(VkFormat format);

}  // namespace zlk::sys::vulkan::detail
