// The compute device the GPU engine is written against: a device, command queues whose command
// buffers run in commit order on the queue's own thread, compute encoders that record dispatches,
// textures, buffers and the kernel library. The device is an interface (the CPU device in
// cpu_device.h, the Vulkan device in sys/vulkan); queues, command buffers and encoders are shared.
//
// Misuse that the platform's validation would stop (encoding after commit, committing twice or
// with an encoder open, a binding index out of range, a threadgroup larger than the pipeline
// allows) throws std::logic_error. Failures the platform reports as nil (a texture or buffer it
// cannot make, a library it cannot load, a function it does not have) are null results here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sys/metal/kernel.h"
#include "sys/metal/texture.h"
#include "sys/metal/types.h"

namespace zlk::sys::metal {

class CommandQueue;
class ComputePipelineState;
class Library;

struct KernelCall;

// The block of memory a texture over caller memory lies in, when that block is reused frame after
// frame and outlives the textures made over it (a pooled pixel buffer's own pages). A device that
// can use host memory directly imports the block once and keeps the import with it; what is kept
// goes before the block's memory does.
class HostBlock {
public:
    virtual uint8_t* base() const = 0;  // aligned to a page
    virtual size_t size() const = 0;    // whole pages
    // What was kept under `key` (one key per device), or null.
    virtual std::shared_ptr<void> kept(const void* key) const = 0;
    virtual void keep(const void* key, std::shared_ptr<void> object) const = 0;

protected:
    ~HostBlock() = default;
};

// A compute device: the interface the GPU engine is written against. Two devices implement it:
// the CPU device (cpu_device.h), which runs the C++ kernels, and the Vulkan device (sys/vulkan),
// which runs their GLSL compute shaders. Command queues, command buffers and compute encoders are
// the same for both (below); a device runs what a committed command buffer recorded.
class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual std::string name() const = 0;
    virtual bool supportsFamily(GPUFamily family) const = 0;
    virtual uint32_t maxThreadsPerThreadgroup() const = 0;

    std::shared_ptr<CommandQueue> newCommandQueue();

    // Null when the descriptor is invalid (zero size, invalid format, a mipmap or array count other
    // than 1, depth other than 1 for 2D) or the memory cannot be had. Texels start at zero.
    virtual std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor) = 0;
    // A 2D texture over memory the caller owns: `bytes` is the first texel, rows `bytesPerRow`
    // apart (at least a row of texels). Kernels see those bytes and what they write ends in them by
    // the time the command buffer that wrote completes; the padding between rows is never touched.
    // `release` (may be empty) runs once when the texture goes, so the owner can keep its memory
    // alive until then. Null (and `release` not called) when the descriptor is invalid, not 2D,
    // private, or the stride is too short.
    virtual std::shared_ptr<Texture> newTextureWithBytesNoCopy(const TextureDescriptor& descriptor, void* bytes,
                                                               size_t bytesPerRow, std::function<void()> release) = 0;
    // The same, with the block `bytes` lie in (see HostBlock; may be null): a device that can use
    // host memory in place takes it from there. The CPU device needs no such help.
    virtual std::shared_ptr<Texture> newTextureWithBytesNoCopy(const TextureDescriptor& descriptor, void* bytes,
                                                               size_t bytesPerRow, std::function<void()> release,
                                                               const HostBlock* /*block*/) {
        return newTextureWithBytesNoCopy(descriptor, bytes, bytesPerRow, std::move(release));
    }

    // Null for a zero length or when the memory cannot be had. Bytes start at zero.
    virtual std::shared_ptr<Buffer> newBuffer(size_t length, ResourceOptions options) = 0;
    virtual std::shared_ptr<Buffer> newBuffer(const void* bytes, size_t length, ResourceOptions options) = 0;

    // The library described by a manifest (see kernel_library.h) with the code of `kernels`. Null,
    // with `error` set to a fixed English description, when the bytes are not a manifest, its
    // version is not the table's, or it names a kernel the table lacks (or one twice).
    std::shared_ptr<Library> newLibraryWithData(const void* data, size_t size, const KernelTable& kernels,
                                                std::string& error);
    // newLibraryWithData on the asset at `path` of the library's embedded asset tree; error
    // "Kernel library asset '<path>' not found" when there is none.
    std::shared_ptr<Library> newLibraryWithAsset(const std::string& path, const KernelTable& kernels,
                                                 std::string& error);

    // Null, with `error` set, when `function` is null or the device cannot run it.
    virtual std::shared_ptr<ComputePipelineState> newComputePipelineState(
        const std::shared_ptr<const class Function>& function, std::string& error) = 0;

protected:
    Device() = default;

private:
    friend class CommandBuffer;
    // Runs a committed command buffer's dispatches in order on the queue's thread and returns once
    // they are done: empty, or the first failure's message (the dispatches after it skipped).
    virtual std::string run(std::span<const KernelCall> calls) = 0;
};

// SPIR-V words of one compute shader.
using ShaderCode = std::vector<uint32_t>;

// One kernel of a library: its C++ code for the CPU device and, when the library carries one, its
// compute shader for the Vulkan device.
class Function {
public:
    Function(std::string name, KernelFunction function, SpanAxis spans = SpanAxis::alongRows,
             std::shared_ptr<const ShaderCode> shader = nullptr)
        : name_(std::move(name)), function_(function), spans_(spans), shader_(std::move(shader)) {}
    const std::string& name() const { return name_; }
    KernelFunction kernel() const { return function_; }
    SpanAxis spans() const { return spans_; }
    // Null when the library has no shader for this kernel.
    const std::shared_ptr<const ShaderCode>& shader() const { return shader_; }

private:
    std::string name_;
    KernelFunction function_;
    SpanAxis spans_;
    std::shared_ptr<const ShaderCode> shader_;
};

class Library {
public:
    struct Entry {
        KernelEntry code;
        std::shared_ptr<const ShaderCode> shader;  // null without one
    };

    Library(uint32_t version, std::map<std::string, Entry, std::less<>> functions)
        : version_(version), functions_(std::move(functions)) {}
    uint32_t version() const { return version_; }
    std::vector<std::string> functionNames() const;
    // Null when the manifest does not name `name`.
    std::shared_ptr<const Function> newFunctionWithName(std::string_view name) const;
    // The names that have no compute shader (the Vulkan device cannot run them), in name order.
    std::vector<std::string> namesWithoutShader() const;

private:
    uint32_t version_;
    std::map<std::string, Entry, std::less<>> functions_;
};

// What a device made of a function to run it; the Vulkan device's keeps its pipeline here.
class ComputePipelineState {
public:
    explicit ComputePipelineState(std::shared_ptr<const Function> function) : function_(std::move(function)) {}
    virtual ~ComputePipelineState() = default;
    const Function& function() const { return *function_; }
    uint32_t maxTotalThreadsPerThreadgroup() const { return 1024; }
    uint32_t threadExecutionWidth() const { return 32; }

private:
    std::shared_ptr<const Function> function_;
};

// One recorded dispatch as a device runs it: the pipeline state, the grid and the bindings. The
// bindings live in the command buffer until its run ends.
struct KernelCall {
    const ComputePipelineState* state = nullptr;
    KernelArguments arguments;
};

enum class CommandBufferStatus : uint32_t {
    notEnqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

class CommandBuffer;

// Records dispatches into its command buffer. Bindings stay set from one dispatch to the next, as
// on the GPU; setBytes copies the bytes at once.
class ComputeCommandEncoder {
public:
    explicit ComputeCommandEncoder(CommandBuffer& commandBuffer) : commandBuffer_(commandBuffer) {}

    void setComputePipelineState(std::shared_ptr<ComputePipelineState> state);
    void setTexture(std::shared_ptr<Texture> texture, uint32_t index);
    void setBytes(const void* bytes, size_t length, uint32_t index);
    void setBuffer(std::shared_ptr<Buffer> buffer, size_t offset, uint32_t index);
    // One kernel call per position of `grid` (exactly, whatever the threadgroup size). The
    // threadgroup is checked as the GPU would (no zero dimension, at most the pipeline's maximum
    // in all) but does not change how the grid is cut. A grid with a zero dimension runs nothing.
    void dispatchThreads(Size grid, Size threadsPerThreadgroup);
    void endEncoding();

private:
    friend class CommandBuffer;
    void checkOpen() const;
    // Back to a fresh encoder's state (no bindings, open), for a command buffer used again.
    void reopen();

    CommandBuffer& commandBuffer_;
    bool ended_ = false;
    std::shared_ptr<ComputePipelineState> state_;
    KernelArguments::Textures textures_{};
    std::array<std::optional<size_t>, kMaxBindings> bytes_{};  // offsets into the command buffer's arena
    std::array<size_t, kMaxBindings> bytesLength_{};
    KernelArguments::Buffers buffers_{};
};

namespace detail {
struct QueueCore;
}

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using CompletedHandler = std::function<void(CommandBuffer&)>;

    CommandBuffer(std::shared_ptr<detail::QueueCore> queue, std::shared_ptr<Device> device);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    // A new encoder; the previous one must have ended.
    ComputeCommandEncoder& computeCommandEncoder();
    // Runs once, on the queue's thread, after the buffer has completed or failed, in the order
    // added; add them before commit.
    void addCompletedHandler(CompletedHandler handler);
    // Queues the buffer behind those committed before it on the same queue and returns.
    void commit();
    // Returns once the buffer has run and its completed handlers have returned.
    void waitUntilCompleted();

    CommandBufferStatus status() const;
    // Empty unless status() is error: the first failure of a dispatch; later dispatches were skipped.
    std::string error() const;

private:
    friend class ComputeCommandEncoder;
    friend struct detail::QueueCore;

    struct Dispatch {
        std::shared_ptr<ComputePipelineState> state;
        Size grid;
        KernelArguments::Textures textures;
        std::array<std::optional<size_t>, kMaxBindings> bytes;
        std::array<size_t, kMaxBindings> bytesLength;
        KernelArguments::Buffers buffers;
    };

    friend class CommandQueue;

    void checkNotCommitted() const;
    // True when the buffer ran and its handlers returned, or was never committed.
    bool reusable() const;
    // Back to a new buffer's state, keeping the capacity of its lists.
    void reset();
    ComputeCommandEncoder* currentEncoder() {
        return encoderCount_ == 0 ? nullptr : encoders_[encoderCount_ - 1].get();
    }
    size_t storeBytes(const void* bytes, size_t length);
    void execute();  // on the queue's thread

    std::shared_ptr<detail::QueueCore> queue_;
    std::shared_ptr<Device> device_;
    // Encoders live as long as their buffer and are used again when the buffer is: the first
    // encoderCount_ are this use's.
    std::vector<std::unique_ptr<ComputeCommandEncoder>> encoders_;
    size_t encoderCount_ = 0;
    std::vector<Dispatch> dispatches_;
    // The dispatches as the device runs them, made at execution; kept for their capacity.
    std::vector<KernelArguments::Bytes> callBytes_;
    std::vector<KernelCall> calls_;
    std::vector<std::max_align_t> arena_;  // setBytes copies, 16-byte aligned
    size_t arenaUsed_ = 0;
    std::vector<CompletedHandler> handlers_;

    mutable std::mutex mutex_;
    std::condition_variable done_;
    CommandBufferStatus status_ = CommandBufferStatus::notEnqueued;
    bool finished_ = false;  // ran and handlers returned
    std::string error_;
};

class CommandQueue {
public:
    explicit CommandQueue(std::shared_ptr<Device> device);
    // Waits for the buffers already committed to run.
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // A new command buffer, or one of this queue's earlier buffers that nobody holds any more and
    // whose work is done, reset: recording and running frame after frame then allocates nothing
    // once the buffers' lists have grown.
    std::shared_ptr<CommandBuffer> commandBuffer();

private:
    // Buffers kept for reuse; beyond this many, buffers are made and dropped as needed.
    static constexpr size_t kKeptBuffers = 8;

    std::shared_ptr<Device> device_;
    std::shared_ptr<detail::QueueCore> core_;
    std::mutex keptMutex_;
    std::vector<std::shared_ptr<CommandBuffer>> kept_;
    std::thread thread_;
};

}  // namespace zlk::sys::metal
