/*
 * Provides memory for textures and buffers and runs committed dispatches on the CPU. Work arrives
 * in run, which takes one reference to the worker pool, then checks each call's bindings and has
 * runCall cut its grid into numbered spans that the pool's threads turn back into positions. The
 * mutex guards the pool pointer alone, so the pool can be swapped while a run goes on with the one
 * it took. Allocation failures come out as null, failures inside a run as a message.
 */
#include "sys/metal/cpu_device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "sys/metal/worker_pool.h"

namespace zlk::sys::metal {

namespace {

// Used for the base address and the row stride alike, so each row of an owned texture starts on
// this boundary.
constexpr size_t kRowAlignment = 64;

// Rounds up to a multiple of alignment, which must not be zero: 400 with 64 gives 463 / 64 = 7, so
// 448.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Every texture and buffer a dispatch binds must be this device's: kernels read them as such.
void checkBindings(const KernelArguments& arguments) {
    // KernelArguments casts bindings to the CPU types with static_cast, which would be undefined
    // for another device's objects. Empty slots pass here; the accessors throw if a kernel asks
    // for one.
    for (uint32_t i = 0; i < kMaxBindings; ++i) {
        if (const auto& texture = arguments.textureBinding(i);
            texture && !dynamic_cast<const CpuTexture*>(texture.get()))
            throw std::logic_error("Texture of another device bound at index " + std::to_string(i));
        if (const auto& buffer = arguments.bufferBinding(i).buffer;
            buffer && !dynamic_cast<const CpuBuffer*>(buffer.get()))
            throw std::logic_error("Buffer of another device bound at index " + std::to_string(i));
    }
}

void runCall(const KernelCall& call, WorkerPool& pool) {
    const Size grid = call.arguments.grid();
    // Leaving early also keeps zero out of the divisions below.
    if (grid.count() == 0) return;
    const KernelArguments& arguments = call.arguments;
    const KernelFunction kernel = call.state->function().kernel();

    if (call.state->function().spans() == SpanAxis::downColumns) {
        // Work items are spans of at most kMaxColumnSpan positions down one column, the columns of
        // a band of rows side by side; bands of every image follow one another.
        const uint64_t bands = (grid.height + kMaxColumnSpan - 1) / kMaxColumnSpan;
        // With a grid 10 wide, 40 high and 2 deep there are 3 bands per image. Item 25 is rowBand
        // 2, so x = 5, y = 32, z = 0 and the count is cut to 8; item 35 is rowBand 3, which wraps
        // to y = 0 of image z = 1.
        auto band = [&](uint64_t first, uint64_t last) {
            for (uint64_t item = first; item < last; ++item) {
                const uint64_t rowBand = item / grid.width;
                const uint32_t y = static_cast<uint32_t>(rowBand % bands) * kMaxColumnSpan;
                const ThreadSpan span{static_cast<uint32_t>(item % grid.width), y,
                                      static_cast<uint32_t>(rowBand / bands),
                                      std::min(kMaxColumnSpan, grid.height - y)};
                kernel(arguments, span);
            }
        };
        pool.run(uint64_t{grid.width} * bands * grid.depth, band);
        return;
    }

    // Work items are spans of at most kMaxSpanWidth positions on one row; rows of every image
    // follow one another, so a band of items is a band of rows.
    const uint64_t spansPerRow = (grid.width + kMaxSpanWidth - 1) / kMaxSpanWidth;
    const uint64_t rows = uint64_t{grid.height} * grid.depth;
    // With a grid 600 wide and 4 high, spansPerRow is 3. Item 14 is row 4, so y = 0 in image z =
    // 1, with x = 512 and a count of 88, the remainder of the row.
    auto band = [&](uint64_t first, uint64_t last) {
        for (uint64_t item = first; item < last; ++item) {
            const uint64_t row = item / spansPerRow;
            const uint32_t x = static_cast<uint32_t>(item % spansPerRow) * kMaxSpanWidth;
            const ThreadSpan span{x, static_cast<uint32_t>(row % grid.height), static_cast<uint32_t>(row / grid.height),
                                  std::min(kMaxSpanWidth, grid.width - x)};
            kernel(arguments, span);
        }
    };
    // The lambda holds this function's locals by reference, so the pool must be finished with it
    // by the time run returns.
    pool.run(spansPerRow * rows, band);
}

}  // namespace

// --- CpuDevice -------------------------------------------------------------------------------------

CpuDevice::CpuDevice(uint32_t workerThreads, Token)
    : pool_(std::make_shared<WorkerPool>(workerThreads == 0 ? defaultWorkerThreadCount() : workerThreads)) {}

CpuDevice::~CpuDevice() = default;

std::shared_ptr<CpuDevice> CpuDevice::create(uint32_t workerThreads) {
    // The device is owned by a shared_ptr from the start, as shared_from_this in the base class
    // requires.
    return std::make_shared<CpuDevice>(workerThreads, Token{});
}

uint32_t CpuDevice::defaultWorkerThreadCount() {
    // The standard lets this return 0 when the count is unknown; the clamp turns that into 1.
    const uint32_t hardware = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(hardware, 1, 4);
}

std::shared_ptr<CpuDevice> createSystemDefaultDevice() {
    static const std::shared_ptr<CpuDevice> device = CpuDevice::create();
    return device;
}

bool CpuDevice::supportsFamily(GPUFamily family) const {
    const auto value = static_cast<int32_t>(family);
    return (value >= 1001 && value <= 1007) || (value >= 3001 && value <= 3003);
}

uint32_t CpuDevice::workerThreadCount() const { return workerPool()->threadCount(); }

void CpuDevice::setWorkerThreadCount(uint32_t threads) {
    auto pool = std::make_shared<WorkerPool>(threads == 0 ? defaultWorkerThreadCount() : threads);
    // Declared outside the locked block so that, if this is the last reference, the old pool is
    // destroyed after the mutex is released.
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(pool_, std::move(pool));
    }
    // Running dispatches hold their own reference: the old threads end when the last one finishes.
}

// Returns a counted reference, so the caller's pool outlives a later setWorkerThreadCount.
std::shared_ptr<WorkerPool> CpuDevice::workerPool() const {
    std::lock_guard lock(mutex_);
    return pool_;
}

std::shared_ptr<CpuTexture> CpuDevice::newCpuTexture(const TextureDescriptor& descriptor) {
    if (!isValidDescriptor(descriptor)) return nullptr;
    // Widened to size_t before multiplying, so the row size is not computed in 32 bits. A row of
    // 100 four-byte texels takes 400 bytes and gets a stride of 448.
    const size_t bytesPerRow = alignUp(size_t{descriptor.width} * bytesPerPixel(descriptor.pixelFormat), kRowAlignment);
    const size_t bytesPerImage = bytesPerRow * descriptor.height;
    const size_t total = bytesPerImage * descriptor.depth;
    uint8_t* texels = static_cast<uint8_t*>(::operator new (total, std::align_val_t{kRowAlignment}, std::nothrow));
    if (!texels) return nullptr;
    std::memset(texels, 0, total);
    // Memory from the aligned operator new must be freed with the same alignment.
    auto release = [texels] { ::operator delete (texels, std::align_val_t{kRowAlignment}); };
    try {
        return std::shared_ptr<CpuTexture>(
            new CpuTexture(descriptor, texels, bytesPerRow, bytesPerImage, false, release));
    } catch (const std::bad_alloc&) {
        release();
        return nullptr;
    }
}

std::shared_ptr<Texture> CpuDevice::newTextureWithBytesNoCopy(const TextureDescriptor& descriptor, void* bytes,
                                                              size_t bytesPerRow, std::function<void()> release) {
    // The caller's stride is kept as given and need not be a multiple of 64; it only has to hold
    // one row of texels.
    if (!isValidDescriptor(descriptor) || descriptor.textureType != TextureType::type2D ||
        descriptor.storageMode == StorageMode::privateStorage || bytes == nullptr ||
        bytesPerRow < size_t{descriptor.width} * bytesPerPixel(descriptor.pixelFormat))
        return nullptr;
    try {
        return std::shared_ptr<Texture>(new CpuTexture(descriptor, static_cast<uint8_t*>(bytes), bytesPerRow,
                                                       bytesPerRow * descriptor.height, true, std::move(release)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Buffer> CpuDevice::newBuffer(size_t length, ResourceOptions options) {
    if (length == 0) return nullptr;
    try {
        return std::shared_ptr<Buffer>(new CpuBuffer(length, options));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Buffer> CpuDevice::newBuffer(const void* bytes, size_t length, ResourceOptions options) {
    auto buffer = newBuffer(length, options);
    // Goes through bytes() because contents() is null for private storage, which can still be
    // filled here.
    if (buffer) std::memcpy(static_cast<CpuBuffer&>(*buffer).bytes(), bytes, length);
    return buffer;
}

std::shared_ptr<ComputePipelineState> CpuDevice::newComputePipelineState(
    const std::shared_ptr<const Function>& function, std::string& error) {
    if (!function) {
        error = "No function";
        return nullptr;
    }
    // A compute shader is not needed on this device, and error is left untouched on success.
    return std::make_shared<ComputePipelineState>(function);
}

std::string CpuDevice::run(std::span<const KernelCall> calls) {
    // Taken once for the whole command buffer, so a change of thread count applies from the next
    // one.
    const std::shared_ptr<WorkerPool> pool = workerPool();
    if (observer_) observer_(calls);
    for (const KernelCall& call : calls) {
        try {
            checkBindings(call.arguments);
            runCall(call, *pool);
        } catch (const std::exception& e) {
            // Returning here skips the remaining calls; what earlier calls wrote stays in place.
            return e.what();
        } catch (...) {
            return "Kernel failed";
        }
    }
    return {};
}

}  // namespace zlk::sys::metal
