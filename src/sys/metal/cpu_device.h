// The CPU device: the compute device run on the CPU, the reference for every other device. A
// dispatch is cut into row spans (kernel.h) over the device's worker threads and the queue's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sys/metal/cpu_texture.h"
#include "sys/metal/device.h"

namespace zlk::sys::metal {

class WorkerPool;

class CpuDevice final : public Device {
public:
    // Use createSystemDefaultDevice() or create().
    struct Token {};
    CpuDevice(uint32_t workerThreads, Token);
    ~CpuDevice() override;

    // A device whose dispatches run on `workerThreads` threads (0: the default, see below).
    static std::shared_ptr<CpuDevice> create(uint32_t workerThreads = 0);
    // The machine's hardware threads, at most 4, at least 1.
    static uint32_t defaultWorkerThreadCount();

    static constexpr const char* kName = "zlk CPU compute device";
    std::string name() const override { return kName; }
    bool supportsFamily(GPUFamily family) const override;
    uint32_t maxThreadsPerThreadgroup() const override { return 1024; }

    // Threads a dispatch is split over, the queue's own thread included. Dispatches already running
    // finish on the threads they started with; command buffers that start later use the new count.
    uint32_t workerThreadCount() const;
    void setWorkerThreadCount(uint32_t threads);

    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor) override {
        return newCpuTexture(descriptor);
    }
    // newTexture as this device's own kind, for code that reads the texels in place.
    std::shared_ptr<CpuTexture> newCpuTexture(const TextureDescriptor& descriptor);
    // Kernels and CPU transfers work on the caller's bytes in place.
    using Device::newTextureWithBytesNoCopy;
    std::shared_ptr<Texture> newTextureWithBytesNoCopy(const TextureDescriptor& descriptor, void* bytes,
                                                       size_t bytesPerRow, std::function<void()> release) override;
    std::shared_ptr<Buffer> newBuffer(size_t length, ResourceOptions options) override;
    std::shared_ptr<Buffer> newBuffer(const void* bytes, size_t length, ResourceOptions options) override;
    std::shared_ptr<ComputePipelineState> newComputePipelineState(const std::shared_ptr<const Function>& function,
                                                                  std::string& error) override;

    // The pool a dispatch starting now runs on.
    std::shared_ptr<WorkerPool> workerPool() const;

    // Called on the queue's thread with every committed command buffer's dispatches before they
    // run (empty: none), for tools that count what an engine dispatches. Set it before use.
    using RunObserver = std::function<void(std::span<const KernelCall>)>;
    void setRunObserver(RunObserver observer) { observer_ = std::move(observer); }

private:
    std::string run(std::span<const KernelCall> calls) override;

    mutable std::mutex mutex_;
    std::shared_ptr<WorkerPool> pool_;
    RunObserver observer_;
};

// The CPU device every engine shares, made on first use.
std::shared_ptr<CpuDevice> createSystemDefaultDevice();

}  // namespace zlk::sys::metal
