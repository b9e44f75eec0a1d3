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

    std::shared_ptr<metal::Texture> newTexture(const metal::TextureDescriptor& descriptor) override;
    // The texture mirrors the caller's memory: a command buffer that binds it copies the bytes in
    // before its first dispatch, and out after its last when one of its kernels writes the texture.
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
    std::shared_ptr<metal::Buffer> newBuffer(size_t length, metal::ResourceOptions options) override;
    std::shared_ptr<metal::Buffer> newBuffer(const void* bytes, size_t length, metal::ResourceOptions options) override;
    // Null, with `error` set, when the function has no compute shader or the driver refuses it.
    std::shared_ptr<metal::ComputePipelineState> newComputePipelineState(
        const std::shared_ptr<const metal::Function>& function, std::string& error) override;

    // What the validation layer reported so far (DeviceOptions::validation), oldest first.
    std::vector<std::string> validationMessages() const;
    // Vulkan objects and memory allocations the device has made and not yet destroyed (images,
    // buffers, memory, pipelines and what they need), and all it has made: for tests of leaks and
    // of steady state.
    int64_t liveObjectCount() const;
    int64_t madeObjectCount() const;
    // Blocks of host memory imported and still kept (by their pixel buffers or textures).
    int64_t importedBlockCount() const;

private:
    std::string run(std::span<const metal::KernelCall> calls) override;
    // The block's import for a plane at `first`, made and kept on first use; null when the plane
    // cannot be taken in place.
    std::shared_ptr<detail::HostImport> importFor(const metal::HostBlock* block, uint8_t* first, size_t bytesPerRow,
                                                  const metal::TextureDescriptor& descriptor);

    std::shared_ptr<detail::Context> context_;
};

}  // namespace zlk::sys::vulkan
