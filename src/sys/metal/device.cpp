#include "sys/metal/device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "resources/resources.h"
#include "sys/metal/kernel_library.h"
#include "sys/metal/worker_pool.h"

namespace zlk::sys::metal {

namespace detail {

// What a queue's thread and its command buffers share: the committed buffers in commit order. The
// thread holds this (not the queue), so the queue can go while buffers are still pending.
struct QueueCore {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable released;  // the queue's thread let go of `running`
    std::vector<std::shared_ptr<CommandBuffer>> committed;  // oldest first; a vector keeps its capacity
    const CommandBuffer* running = nullptr;  // the buffer the thread holds, until it lets go
    bool stopping = false;

    void run() {
        for (;;) {
            std::shared_ptr<CommandBuffer> next;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !committed.empty(); });
                if (committed.empty()) return;  // stopping, and everything committed has run
                next = std::move(committed.front());
                committed.erase(committed.begin());
                running = next.get();
            }
            next->execute();
            next.reset();
            {
                std::lock_guard lock(mutex);
                running = nullptr;
            }
            released.notify_all();
        }
    }

    // Returns once the thread no longer holds `buffer`.
    void waitUntilReleased(const CommandBuffer* buffer) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return running != buffer; });
    }
};

}  // namespace detail

namespace {

constexpr size_t kRowAlignment = 64;

size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool validDescriptor(const TextureDescriptor& d) {
    if (bytesPerPixel(d.pixelFormat) == 0 || d.width == 0 || d.height == 0 || d.depth == 0) return false;
    if (d.mipmapLevelCount != 1 || d.arrayLength != 1) return false;
    if (d.textureType == TextureType::type2D) return d.depth == 1;
    return d.textureType == TextureType::type3D;
}

}  // namespace

// --- Device -------------------------------------------------------------------------------------

Device::Device(uint32_t workerThreads, Token)
    : pool_(std::make_shared<WorkerPool>(workerThreads == 0 ? defaultWorkerThreadCount() : workerThreads)) {}

Device::~Device() = default;

std::shared_ptr<Device> Device::create(uint32_t workerThreads) {
    return std::make_shared<Device>(workerThreads, Token{});
}

uint32_t Device::defaultWorkerThreadCount() {
    const uint32_t hardware = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(hardware, 1, 4);
}

std::shared_ptr<Device> createSystemDefaultDevice() {
    static const std::shared_ptr<Device> device = Device::create();
    return device;
}

bool Device::supportsFamily(GPUFamily family) const {
    const auto value = static_cast<int32_t>(family);
    return (value >= 1001 && value <= 1007) || (value >= 3001 && value <= 3003);
}

uint32_t Device::workerThreadCount() const { return workerPool()->threadCount(); }

void Device::setWorkerThreadCount(uint32_t threads) {
    auto pool = std::make_shared<WorkerPool>(threads == 0 ? defaultWorkerThreadCount() : threads);
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(pool_, std::move(pool));
    }
    // Running dispatches hold their own reference: the old threads end when the last one finishes.
}

std::shared_ptr<WorkerPool> Device::workerPool() const {
    std::lock_guard lock(mutex_);
    return pool_;
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() { return std::make_shared<CommandQueue>(shared_from_this()); }

std::shared_ptr<Texture> Device::newTexture(const TextureDescriptor& descriptor) {
    if (!validDescriptor(descriptor)) return nullptr;
    const size_t bytesPerRow = alignUp(size_t{descriptor.width} * bytesPerPixel(descriptor.pixelFormat), kRowAlignment);
    const size_t bytesPerImage = bytesPerRow * descriptor.height;
    const size_t total = bytesPerImage * descriptor.depth;
    uint8_t* texels = static_cast<uint8_t*>(::operator new(total, std::align_val_t{kRowAlignment}, std::nothrow));
    if (!texels) return nullptr;
    std::memset(texels, 0, total);
    auto release = [texels] { ::operator delete(texels, std::align_val_t{kRowAlignment}); };
    try {
        return std::shared_ptr<Texture>(new Texture(descriptor, texels, bytesPerRow, bytesPerImage, false, release));
    } catch (const std::bad_alloc&) {
        release();
        return nullptr;
    }
}

std::shared_ptr<Texture> Device::newTextureWithBytesNoCopy(const TextureDescriptor& descriptor, void* bytes,
                                                           size_t bytesPerRow, std::function<void()> release) {
    if (!validDescriptor(descriptor) || descriptor.textureType != TextureType::type2D ||
        descriptor.storageMode == StorageMode::privateStorage || bytes == nullptr ||
        bytesPerRow < size_t{descriptor.width} * bytesPerPixel(descriptor.pixelFormat))
        return nullptr;
    try {
        return std::shared_ptr<Texture>(new Texture(descriptor, static_cast<uint8_t*>(bytes), bytesPerRow,
                                                    bytesPerRow * descriptor.height, true, std::move(release)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Buffer> Device::newBuffer(size_t length, ResourceOptions options) {
    if (length == 0) return nullptr;
    try {
        return std::shared_ptr<Buffer>(new Buffer(length, options));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Buffer> Device::newBuffer(const void* bytes, size_t length, ResourceOptions options) {
    auto buffer = newBuffer(length, options);
    if (buffer) std::memcpy(buffer->bytes(), bytes, length);
    return buffer;
}

std::shared_ptr<Library> Device::newLibraryWithData(const void* data, size_t size, const KernelTable& kernels,
                                                    std::string& error) {
    const auto manifest =
        parseKernelLibraryManifest(std::string_view(static_cast<const char*>(data), data ? size : 0), error);
    if (!manifest) return nullptr;
    if (manifest->version != kernels.version) {
        error = "Kernel library version " + std::to_string(manifest->version) + " does not match the kernels' version " +
                std::to_string(kernels.version);
        return nullptr;
    }
    std::map<std::string, KernelEntry, std::less<>> functions;
    for (const std::string& name : manifest->kernels) {
        const auto entry = std::find_if(kernels.kernels.begin(), kernels.kernels.end(),
                                        [&](const KernelEntry& e) { return e.name == name && e.function; });
        if (entry == kernels.kernels.end()) {
            error = "Kernel library names '" + name + "', which has no code";
            return nullptr;
        }
        if (!functions.emplace(name, *entry).second) {
            error = "Kernel library names '" + name + "' twice";
            return nullptr;
        }
    }
    return std::make_shared<Library>(manifest->version, std::move(functions));
}

std::shared_ptr<Library> Device::newLibraryWithAsset(const std::string& path, const KernelTable& kernels,
                                                     std::string& error) {
    const std::shared_ptr<resources::IFile> file = resources::open(path);
    if (!file) {
        error = "Kernel library asset '" + path + "' not found";
        return nullptr;
    }
    return newLibraryWithData(file->data(), file->size(), kernels, error);
}

std::shared_ptr<ComputePipelineState> Device::newComputePipelineState(const std::shared_ptr<const Function>& function,
                                                                      std::string& error) {
    if (!function) {
        error = "No function";
        return nullptr;
    }
    return std::make_shared<ComputePipelineState>(function);
}

// --- Library ------------------------------------------------------------------------------------

std::vector<std::string> Library::functionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, function] : functions_) names.push_back(name);
    return names;
}

std::shared_ptr<const Function> Library::newFunctionWithName(std::string_view name) const {
    const auto found = functions_.find(name);
    if (found == functions_.end()) return nullptr;
    return std::make_shared<const Function>(found->first, found->second.function, found->second.spans);
}

// --- ComputeCommandEncoder ----------------------------------------------------------------------

namespace {

void checkIndex(uint32_t index) {
    if (index >= kMaxBindings) throw std::logic_error("Binding index " + std::to_string(index) + " out of range");
}

}  // namespace

void ComputeCommandEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("Encoder used after endEncoding");
    commandBuffer_.checkNotCommitted();
}

void ComputeCommandEncoder::reopen() {
    ended_ = false;
    state_.reset();
    textures_ = {};
    bytes_ = {};
    bytesLength_ = {};
    buffers_ = {};
}

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> state) {
    checkOpen();
    state_ = std::move(state);
}

void ComputeCommandEncoder::setTexture(std::shared_ptr<Texture> texture, uint32_t index) {
    checkOpen();
    checkIndex(index);
    textures_[index] = std::move(texture);
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, uint32_t index) {
    checkOpen();
    checkIndex(index);
    if (length > kMaxInlineBytes) throw std::logic_error("setBytes takes at most 4096 bytes");
    bytes_[index] = commandBuffer_.storeBytes(bytes, length);
    bytesLength_[index] = length;
}

void ComputeCommandEncoder::setBuffer(std::shared_ptr<Buffer> buffer, size_t offset, uint32_t index) {
    checkOpen();
    checkIndex(index);
    buffers_[index] = {std::move(buffer), offset};
}

void ComputeCommandEncoder::dispatchThreads(Size grid, Size threadsPerThreadgroup) {
    checkOpen();
    if (!state_) throw std::logic_error("dispatchThreads without a compute pipeline state");
    const Size& group = threadsPerThreadgroup;
    if (group.width == 0 || group.height == 0 || group.depth == 0 ||
        group.count() > state_->maxTotalThreadsPerThreadgroup())
        throw std::logic_error("Threadgroup size outside the pipeline's limits");
    commandBuffer_.dispatches_.push_back({state_, grid, textures_, bytes_, bytesLength_, buffers_});
}

void ComputeCommandEncoder::endEncoding() {
    checkOpen();
    ended_ = true;
}

// --- CommandBuffer ------------------------------------------------------------------------------

CommandBuffer::CommandBuffer(std::shared_ptr<detail::QueueCore> queue, std::shared_ptr<Device> device)
    : queue_(std::move(queue)), device_(std::move(device)) {}

CommandBuffer::~CommandBuffer() = default;

void CommandBuffer::checkNotCommitted() const {
    std::lock_guard lock(mutex_);
    if (status_ != CommandBufferStatus::notEnqueued) throw std::logic_error("Command buffer already committed");
}

ComputeCommandEncoder& CommandBuffer::computeCommandEncoder() {
    checkNotCommitted();
    if (const ComputeCommandEncoder* current = currentEncoder(); current && !current->ended_)
        throw std::logic_error("A new encoder while the previous one is still encoding");
    if (encoderCount_ == encoders_.size()) {
        encoders_.push_back(std::make_unique<ComputeCommandEncoder>(*this));
    } else {
        encoders_[encoderCount_]->reopen();
    }
    return *encoders_[encoderCount_++];
}

bool CommandBuffer::reusable() const {
    std::lock_guard lock(mutex_);
    return finished_ || status_ == CommandBufferStatus::notEnqueued;
}

void CommandBuffer::reset() {
    {
        std::lock_guard lock(mutex_);
        status_ = CommandBufferStatus::notEnqueued;
        finished_ = false;
        error_.clear();
    }
    encoderCount_ = 0;
    dispatches_.clear();
    arenaUsed_ = 0;
    handlers_.clear();
}

size_t CommandBuffer::storeBytes(const void* bytes, size_t length) {
    constexpr size_t chunk = sizeof(std::max_align_t);
    const size_t offset = arenaUsed_;
    arenaUsed_ += alignUp(length, chunk);
    if (arena_.size() * chunk < arenaUsed_) arena_.resize(arenaUsed_ / chunk);
    if (length != 0) std::memcpy(reinterpret_cast<uint8_t*>(arena_.data()) + offset, bytes, length);
    return offset;
}

void CommandBuffer::addCompletedHandler(CompletedHandler handler) {
    checkNotCommitted();
    handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
    checkNotCommitted();
    if (const ComputeCommandEncoder* current = currentEncoder(); current && !current->ended_)
        throw std::logic_error("Command buffer committed while an encoder is still encoding");
    // The dispatches hold what they need; the encoders let go of their bindings now, so a texture
    // over caller memory is released as soon as the work that uses it has run.
    for (size_t i = 0; i < encoderCount_; ++i) {
        ComputeCommandEncoder& encoder = *encoders_[i];
        encoder.state_.reset();
        encoder.textures_ = {};
        encoder.buffers_ = {};
    }
    {
        std::lock_guard lock(mutex_);
        status_ = CommandBufferStatus::committed;
    }
    {
        std::lock_guard lock(queue_->mutex);
        queue_->committed.push_back(shared_from_this());
    }
    queue_->wake.notify_one();
}

void CommandBuffer::waitUntilCompleted() {
    std::unique_lock lock(mutex_);
    if (status_ == CommandBufferStatus::notEnqueued) throw std::logic_error("waitUntilCompleted before commit");
    done_.wait(lock, [&] { return finished_; });
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string CommandBuffer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void CommandBuffer::runDispatch(const Dispatch& dispatch, WorkerPool& pool) {
    const Size grid = dispatch.grid;
    if (grid.count() == 0) return;
    KernelArguments::Bytes bytes{};
    for (uint32_t i = 0; i < kMaxBindings; ++i)
        if (dispatch.bytes[i])
            bytes[i] = {reinterpret_cast<const uint8_t*>(arena_.data()) + *dispatch.bytes[i], dispatch.bytesLength[i]};
    const KernelArguments arguments(grid, dispatch.textures, bytes, dispatch.buffers);
    const KernelFunction kernel = dispatch.state->function().kernel();

    if (dispatch.state->function().spans() == SpanAxis::downColumns) {
        // Work items are spans of at most kMaxColumnSpan positions down one column, the columns of
        // a band of rows side by side; bands of every image follow one another.
        const uint64_t bands = (grid.height + kMaxColumnSpan - 1) / kMaxColumnSpan;
        auto band = [&](uint64_t first, uint64_t last) {
            for (uint64_t item = first; item < last; ++item) {
                const uint64_t rowBand = item / grid.width;
                const uint32_t y = static_cast<uint32_t>(rowBand % bands) * kMaxColumnSpan;
                const ThreadSpan span{static_cast<uint32_t>(item % grid.width), y, static_cast<uint32_t>(rowBand / bands),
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
    auto band = [&](uint64_t first, uint64_t last) {
        for (uint64_t item = first; item < last; ++item) {
            const uint64_t row = item / spansPerRow;
            const uint32_t x = static_cast<uint32_t>(item % spansPerRow) * kMaxSpanWidth;
            const ThreadSpan span{x, static_cast<uint32_t>(row % grid.height), static_cast<uint32_t>(row / grid.height),
                                  std::min(kMaxSpanWidth, grid.width - x)};
            kernel(arguments, span);
        }
    };
    pool.run(spansPerRow * rows, band);
}

void CommandBuffer::execute() {
    {
        std::lock_guard lock(mutex_);
        status_ = CommandBufferStatus::scheduled;
    }
    std::string failure;
    const std::shared_ptr<WorkerPool> pool = device_->workerPool();
    for (const Dispatch& dispatch : dispatches_) {
        try {
            runDispatch(dispatch, *pool);
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        } catch (...) {
            failure = "Kernel failed";
            break;
        }
    }
    // Release what the dispatches held (textures may wrap memory their owners want back).
    dispatches_.clear();
    {
        std::lock_guard lock(mutex_);
        status_ = failure.empty() ? CommandBufferStatus::completed : CommandBufferStatus::error;
        error_ = std::move(failure);
    }
    for (CompletedHandler& handler : handlers_) handler(*this);
    handlers_.clear();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
}

// --- CommandQueue -------------------------------------------------------------------------------

CommandQueue::CommandQueue(std::shared_ptr<Device> device)
    : device_(std::move(device)), core_(std::make_shared<detail::QueueCore>()) {
    thread_ = std::thread([core = core_] { core->run(); });
}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_one();
    // A completed handler may drop the last reference to its queue; the thread then finishes alone.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
    std::lock_guard lock(keptMutex_);
    for (const std::shared_ptr<CommandBuffer>& buffer : kept_) {
        if (!buffer->reusable()) continue;
        // A buffer that has just completed may still be held by the queue's thread for a moment;
        // once it lets go, whoever else holds the buffer is a caller.
        if (buffer.use_count() > 1) core_->waitUntilReleased(buffer.get());
        // Held only here: no caller, no queue and no handler can reach it, and it will not run.
        if (buffer.use_count() == 1) {
            buffer->reset();
            return buffer;
        }
    }
    auto buffer = std::make_shared<CommandBuffer>(core_, device_);
    if (kept_.size() < kKeptBuffers) kept_.push_back(buffer);
    return buffer;
}

}  // namespace zlk::sys::metal
