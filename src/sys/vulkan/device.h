// The Vulkan compute device: the compute device of sys/metal over a Vulkan physical device. Textures
// are storage images, buffers are Vulkan buffers, a library's functions run as their compute
// shaders (SPIR-V carried by the kernel library), and a committed command buffer is one Vulkan
// submission whose fence the queue's thread waits on. Only the Vulkan loader is needed.
//
// Failures become null results with a reason (no loader or instance, no suitable device, memory the
// device cannot give, a shader missing from the library or refused by the driver) or a command
// buffer ending with status error (a lost device, memory running out while it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/metal/device.h"

namespace zlk::sys::vulkan {

namespace detail {
struct Context;
struct HostImport;
}  // namespace detail

// What a device may lack, for DeviceOptions::hiddenCapabilities (bits).
enum Capability : uint32_t {
    vulkan11 = 1,                   // Vulkan 1.1: without it the device is refused
    vulkan12 = 2,                   // Vulkan 1.2: not needed (the device reports 1.1)
    driverProperties = 4,           // VK_KHR_driver_properties: the driver's name and ID
    storageWithoutFormat = 8,       // shaderStorageImageWriteWithoutFormat: not needed by the engine's kernels
    planeStorage = 16,              // storage images of R8 and R8G8 (NV12 output): without it the device is refused
    hostMemoryImportCoherent = 32,  // host-coherent memory for imported host memory: else copies go through staging
};

struct DeviceOptions {
    // Allow drivers that run on the CPU (Mesa's lavapipe, SwiftShader). Without this only a
    // discrete, integrated or virtual GPU is taken.
    bool allowCpuDrivers = false;
    // Load the Khronos validation layer and keep what it reports (validationMessages()); fails
    // when the layer is not installed.
    bool validation = false;
    // Also called with every validation message, on the thread that caused it, until the device
    // is gone, so that what the layer reports while the device is destroyed (objects left over)
    // is seen too.
    std::function<void(const std::string&)> onValidationMessage;
    // Take pooled pixel buffers' pages in place where the driver can import host memory
    // (VK_EXT_external_memory_host); without, textures over them copy through staging memory.
    bool hostMemoryImport = true;
    // Capabilities the device reports missing though the driver has them (Capability bits), so that
    // tests run on one driver what a device without them runs.
    uint32_t hiddenCapabilities = 0;
    // What one storage-buffer binding may reach, when less than the device's maxStorageBufferRange
    // (0: the device's): tests make it small to bind buffers in slices at small sizes.
    uint64_t storageBufferRange = 0;
    // How long a command buffer may run before it ends with status error ("no answer within").
    uint64_t fenceTimeoutMilliseconds = 20000;
    // Keep what the driver's compiler reports of each pipeline (VK_KHR_pipeline_executable_properties:
    // instructions, registers, spills, its cycle estimates), for pipelineStatistics(); fails when
    // the driver cannot.
    bool captureStatistics = false;
};

// One figure the driver's compiler reports of a pipeline.
struct PipelineStatistic {
    std::string name;
    double value = 0;
};

class VulkanDevice final : public metal::Device {
public:
    // The best device the options allow: a discrete GPU before an integrated one before a virtual
    // one before a CPU driver. Null, with `reason` set, when there is none or it cannot be set up.
    static std::shared_ptr<VulkanDevice> create(const DeviceOptions& options, std::string& reason);
    // The name create() would give its device, found without opening one (the instance lists its
    // devices and goes); "" with `reason` set when there is none. The validation layer is not asked.
    static std::string nameOfBest(const DeviceOptions& options, std::string& reason);

    explicit VulkanDevice(std::shared_ptr<detail::Context> context);
    ~VulkanDevice() override;

    // "<device name> (Vulkan, <driver name>)".
    std::string name() const override;
    bool supportsFamily(metal::GPUFamily family) const override;
    uint32_t maxThreadsPerThreadgroup() const override { return 1024; }
    // True for a driver that runs on the CPU (lavapipe).
    bool runsOnCpu() const;

    // A private texture lives on the device alone; a shared one (the CPU reads or writes it) keeps
    // its texels in host memory too, copied in and out by the runs that use it as a texture over
    // caller memory is, so replaceRegion and getBytes wait for no submission of their own.
    std::shared_ptr<metal::Texture> newTexture(const metal::TextureDescriptor& descriptor) override;
    // The texture mirrors the caller's memory: a command buffer that binds it copies the bytes in
    // before its first dispatch, and out after its last when one of its kernels writes the texture.
    // Bytes go in once per texture: what the CPU writes into the memory afterwards reaches kernels
    // through replaceRegion or a new texture over it (as every frame's pixel buffers get), and a
    // texture the first dispatch only stores to, every texel, is not copied in.
    // Through staging memory; or, for memory in a host block the driver can import, straight from
    // and to that memory (the import is made once and kept with the block).
    std::shared_ptr<metal::Texture> newTextureWithBytesNoCopy(const metal::TextureDescriptor& descriptor, void* bytes,
                                                              size_t bytesPerRow,
                                                              std::function<void()> release) override;
    std::shared_ptr<metal::Texture> newTextureWithBytesNoCopy(const metal::TextureDescriptor& descriptor, void* bytes,
                                                              size_t bytesPerRow, std::function<void()> release,
                                                              const metal::HostBlock* block) override;
    // True when textures over host blocks are taken in place (the driver imports host memory).
    bool importsHostMemory() const;
    // True once the driver reported the device lost: every run and transfer fails from then on,
    // and the device is not handed to new engines.
    bool isLost() const;
    // Marks the device lost as the driver would (a reset GPU cannot be had on demand).
    void loseForTesting();
    // Changes DeviceOptions::fenceTimeoutMilliseconds (a hung GPU cannot be had on demand either).
    void setFenceTimeoutForTesting(uint64_t milliseconds);
    std::shared_ptr<metal::Buffer> newBuffer(size_t length, metal::ResourceOptions options) override;
    std::shared_ptr<metal::Buffer> newBuffer(const void* bytes, size_t length, metal::ResourceOptions options) override;
    // Null, with `error` set, when the function has no compute shader or the driver refuses it.
    std::shared_ptr<metal::ComputePipelineState> newComputePipelineState(
        const std::shared_ptr<const metal::Function>& function, std::string& error) override;

    // The figures of `state`'s compiled shader (DeviceOptions::captureStatistics), in the driver's
    // order; empty without them.
    std::vector<PipelineStatistic> pipelineStatistics(const metal::ComputePipelineState& state) const;

    // What the validation layer reported so far (DeviceOptions::validation), oldest first.
    std::vector<std::string> validationMessages() const;
    // Vulkan objects and memory allocations the device has made and not yet destroyed (images,
    // buffers, memory, pipelines and what they need), and all it has made: for tests of leaks and
    // of steady state.
    int64_t liveObjectCount() const;
    int64_t madeObjectCount() const;
    // Blocks of host memory imported and still kept (by their pixel buffers or textures).
    int64_t importedBlockCount() const;
    // Bytes of textures over caller memory (newTextureWithBytesNoCopy) that runs copied in and out
    // (each run copies a texture
    // in only when its image does not hold the memory's bytes and a kernel reads them, out only
    // when a kernel wrote it).
    uint64_t uploadedBytes() const;
    uint64_t downloadedBytes() const;
    // Bytes of texels copied out of the device's images into host memory, by runs and getBytes,
    // whatever the texture (what a frame reads back).
    uint64_t readBackBytes() const;
    // Submissions the device waited for (runs of command buffers and transfers alike).
    uint64_t fenceWaitCount() const;
    // Dispatches runs recorded, the barriers they put between dispatches (and before copying
    // results out), and the descriptor sets they allocated and wrote: what a frame costs the
    // driver beyond its shaders.
    uint64_t dispatchCount() const;
    uint64_t barrierCount() const;
    uint64_t descriptorSetCount() const;
    // Runs that timed out and whose work has not finished yet; what they use is held until it has.
    size_t lateRunCount() const;
    // What one storage-buffer binding reaches, and the slice a larger buffer is bound in.
    uint64_t storageBufferRange() const;
    uint64_t storageSliceBytes() const;

private:
    std::string run(std::span<const metal::KernelCall> calls) override;
    // The block's import for a plane at `first`, made and kept on first use; null when the plane
    // cannot be taken in place.
    std::shared_ptr<detail::HostImport> importFor(const metal::HostBlock* block, uint8_t* first, size_t bytesPerRow,
                                                  const metal::TextureDescriptor& descriptor);

    std::shared_ptr<detail::Context> context_;
};

}  // namespace zlk::sys::vulkan
