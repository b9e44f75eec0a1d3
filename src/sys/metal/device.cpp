/*
 * Carries recorded compute work from a caller to a queue's own thread and builds kernel libraries
 * by matching a manifest against a table of compiled functions. An encoder snapshots its bindings
 * into its command buffer at each dispatch. Commit then hands the buffer to the queue's shared
 * core, whose thread turns the snapshots into kernel calls, runs them on the device, calls the
 * handlers and wakes waiters. The recorded lists have no lock of their own: they belong to the
 * recording caller until commit and to the queue's thread afterwards. A queue keeps a few finished
 * buffers and resets them for later use.
 */
#include "sys/metal/device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "resources/resources.h"
#include "sys/metal/kernel_library.h"

namespace zlk::sys::metal {

namespace {

// Rounds up by integer division, so the alignment must not be zero but need not be a power of two:
// 20 with alignment 16 gives 35 / 16 = 2, so 32; 0 stays 0.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

namespace detail {

// What a queue's thread and its command buffers share: the committed buffers in commit order. The
// thread holds this (not the queue), so the queue can go while buffers are still pending.
struct QueueCore {
    // Guards committed, running and stopping; both condition variables wait on it.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable released;                       // the queue's thread let go of `running`
    std::vector<std::shared_ptr<CommandBuffer>> committed;  // oldest first; a vector keeps its capacity
    // Only compared with other addresses, never dereferenced, so it may stay set briefly after the
    // thread has dropped its reference.
    const CommandBuffer* running = nullptr;                 // the buffer the thread holds, until it lets go
    bool stopping = false;

    // The thread's whole life. Stopping alone does not end the loop: it returns only when the list
    // is also empty, so buffers committed before the queue goes still run.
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
            // Runs without the queue's mutex, so callers, and handlers called from here, can
            // commit further buffers meanwhile.
            next->execute();
            // The reference must go before running is cleared: commandBuffer() reads the use count
            // right after waitUntilReleased() and would otherwise still count this thread.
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

// --- Device -------------------------------------------------------------------------------------

std::shared_ptr<CommandQueue> Device::newCommandQueue() { return std::make_shared<CommandQueue>(shared_from_this()); }

// Checks go from the manifest as a whole to each name, and the first failure sets the error. The
// finished library owns its names and shader words, so the bytes at data are needed only during
// the call.
std::shared_ptr<Library> Device::newLibraryWithData(const void* data, size_t size, const KernelTable& kernels,
                                                    std::string& error) {
    const auto manifest =
        parseKernelLibraryManifest(std::string_view(static_cast<const char*>(data), data ? size : 0), error);
    if (!manifest) return nullptr;
    if (manifest->version != kernels.version) {
        error = "Kernel library version " + std::to_string(manifest->version) +
                " does not match the kernels' version " + std::to_string(kernels.version);
        return nullptr;
    }
    std::map<std::string, Library::Entry, std::less<>> functions;
    for (const std::string& name : manifest->kernels) {
        // A table entry with a null function counts as missing, so a library that loads has code
        // for every name in it.
        const auto entry = std::find_if(kernels.kernels.begin(), kernels.kernels.end(),
                                        [&](const KernelEntry& e) { return e.name == name && e.function; });
        if (entry == kernels.kernels.end()) {
            error = "Kernel library names '" + name + "', which has no code";
            return nullptr;
        }
        std::shared_ptr<const ShaderCode> shader;
        // A shader is optional: without one the pointer stays null, the kernel still loads, and
        // namesWithoutShader() reports it.
        if (const auto found = manifest->spirv.find(name); found != manifest->spirv.end())
            shader = std::make_shared<const ShaderCode>(found->second);
        if (!functions.emplace(name, Library::Entry{*entry, std::move(shader)}).second) {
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

// --- Library ------------------------------------------------------------------------------------

std::vector<std::string> Library::functionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, function] : functions_) names.push_back(name);
    return names;
}

std::shared_ptr<const Function> Library::newFunctionWithName(std::string_view name) const {
    const auto found = functions_.find(name);
    if (found == functions_.end()) return nullptr;
    const Entry& entry = found->second;
    // Each call makes a new Function with its own copy of the name; the shader words are shared
    // with the library.
    return std::make_shared<const Function>(found->first, entry.code.function, entry.code.spans, entry.shader);
}

std::vector<std::string> Library::namesWithoutShader() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : functions_)
        if (!entry.shader) names.push_back(name);
    return names;
}

// --- ComputeCommandEncoder ----------------------------------------------------------------------

namespace {

// Valid indices are 0 to 30, the size of the binding arrays; 31 throws before the array is
// touched.
void checkIndex(uint32_t index) {
    if (index >= kMaxBindings) throw std::logic_error("Binding index " + std::to_string(index) + " out of range");
}

}  // namespace

void ComputeCommandEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("Encoder used after endEncoding");
    commandBuffer_.checkNotCommitted();
}

// Commit clears the state, textures and buffers but leaves the byte offsets, which refer to the
// arena's earlier contents and must be dropped here before the encoder records again.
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
    // Keeps an offset, not a pointer, because the arena may move as it grows. Each call takes
    // fresh space, so rebinding an index leaves the bytes of earlier dispatches as they were.
    bytes_[index] = commandBuffer_.storeBytes(bytes, length);
    bytesLength_[index] = length;
}

void ComputeCommandEncoder::setBuffer(std::shared_ptr<Buffer> buffer, size_t offset, uint32_t index) {
    checkOpen();
    checkIndex(index);
    // The offset is not checked against the buffer's length here; on the CPU device
    // KernelArguments::buffer does that when a kernel asks for the data.
    buffers_[index] = {std::move(buffer), offset};
}

void ComputeCommandEncoder::dispatchThreads(Size grid, Size threadsPerThreadgroup) {
    checkOpen();
    if (!state_) throw std::logic_error("dispatchThreads without a compute pipeline state");
    const Size& group = threadsPerThreadgroup;
    // The zero checks come first because a zero dimension would make the product pass the limit.
    // With a limit of 1024, a 32 x 32 x 1 group passes and 33 x 32 x 1 throws.
    if (group.width == 0 || group.height == 0 || group.depth == 0 ||
        group.count() > state_->maxTotalThreadsPerThreadgroup())
        throw std::logic_error("Threadgroup size outside the pipeline's limits");
    // Copies all bindings, so later set calls affect only later dispatches, and the shared
    // pointers keep textures and buffers alive until the run ends.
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
    // encoderCount_ is also the index of the next encoder. After a reset it is 0 while encoders_
    // may still hold two, so the next call reopens the first instead of allocating. The encoders
    // sit behind unique_ptr, so references handed out survive growth of the vector.
    if (encoderCount_ == encoders_.size()) {
        encoders_.push_back(std::make_unique<ComputeCommandEncoder>(*this));
    } else {
        encoders_[encoderCount_]->reopen();
    }
    return *encoders_[encoderCount_++];
}

// finished_ is tested rather than the completed status, because that status is already set while
// handlers are still running.
bool CommandBuffer::reusable() const {
    std::lock_guard lock(mutex_);
    return finished_ || status_ == CommandBufferStatus::notEnqueued;
}

// The caller must hold the only reference, since the lists are cleared without a lock. Encoders
// and arena memory stay allocated; only their counts return to zero.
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
    // Whole chunks keep every block aligned for any ordinary type. With 16-byte chunks, 20 bytes
    // at offset 0 use 32, so the next block starts at 32. A zero length uses no space and still
    // yields an offset.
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
    // Checking the last encoder is enough, since a new one can be opened only after the previous
    // one has ended.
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
        // Set before the buffer is queued: the thread may start it at once, and a later write here
        // would overwrite scheduled or even completed.
        status_ = CommandBufferStatus::committed;
    }
    {
        std::lock_guard lock(queue_->mutex);
        // The queue's own reference keeps the buffer alive until it has run, even if the caller
        // drops theirs right after commit.
        queue_->committed.push_back(shared_from_this());
    }
    queue_->wake.notify_one();
}

void CommandBuffer::waitUntilCompleted() {
    std::unique_lock lock(mutex_);
    // Without a commit nothing would ever set finished_, so the wait would not end. For the same
    // reason a completed handler must not wait on its own buffer.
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

void CommandBuffer::execute() {
    {
        std::lock_guard lock(mutex_);
        status_ = CommandBufferStatus::scheduled;
    }
    // Sized before the loop because KernelArguments keeps references to these elements; growing
    // the vector while calls are being built would leave earlier ones dangling.
    callBytes_.resize(dispatches_.size());
    calls_.clear();
    for (size_t d = 0; d < dispatches_.size(); ++d) {
        const Dispatch& dispatch = dispatches_[d];
        KernelArguments::Bytes& bytes = callBytes_[d];
        // Elements are reused from earlier runs, so old bindings are wiped before the bound
        // indices are filled in.
        bytes = {};
        for (uint32_t i = 0; i < kMaxBindings; ++i)
            if (dispatch.bytes[i])
                bytes[i] = {reinterpret_cast<const uint8_t*>(arena_.data()) + *dispatch.bytes[i],
                            dispatch.bytesLength[i]};
        calls_.push_back(
            {dispatch.state.get(), KernelArguments(dispatch.grid, dispatch.textures, bytes, dispatch.buffers)});
    }
    std::string failure;
    try {
        failure = device_->run(calls_);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Command buffer failed";
    }
    // Release what the dispatches held (textures may wrap memory their owners want back).
    calls_.clear();
    // Cleared after calls_, whose entries refer into it, and before the status changes, so
    // handlers and waiters find the dispatches' references already released.
    dispatches_.clear();
    {
        std::lock_guard lock(mutex_);
        status_ = failure.empty() ? CommandBufferStatus::completed : CommandBufferStatus::error;
        error_ = std::move(failure);
    }
    // Status and error are already final, so a handler can read both. This sits outside the try
    // block, so an exception from a handler does not become the buffer's error.
    for (CompletedHandler& handler : handlers_) handler(*this);
    handlers_.clear();
    {
        std::lock_guard lock(mutex_);
        // Set only now, so waitUntilCompleted() returns after the handlers and commandBuffer()
        // cannot recycle the buffer while they run.
        finished_ = true;
    }
    done_.notify_all();
}

// --- CommandQueue -------------------------------------------------------------------------------

CommandQueue::CommandQueue(std::shared_ptr<Device> device)
    : device_(std::move(device)), core_(std::make_shared<detail::QueueCore>()) {
    // The thread captures the core, not the queue, since it can outlive the queue when detached.
    thread_ = std::thread([core = core_] { core->run(); });
}

// Only sets the flag and wakes the thread, which drains the list itself. Joining from the queue's
// own thread would mean waiting for itself, hence the detach in that case.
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

// A kept buffer that nobody else holds has a use count of 1, the reference in kept_. One still
// being recorded also passes reusable(), but its caller's reference makes the count 2, so it is
// skipped.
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
    // With the list full, the new buffer is not kept and is freed when its last holder lets go.
    if (kept_.size() < kKeptBuffers) kept_.push_back(buffer);
    return buffer;
}

}  // namespace zlk::sys::metal
