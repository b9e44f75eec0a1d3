// Command buffers: run in commit order on their queue, completed handlers once, failures as status
// and error, bindings captured when encoded, and misuse refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/metal/test_kernels.h"

namespace zlk::sys::metal {
namespace {

// Appends the value bound as bytes 0 to the log bound as bytes 1 (grid 1x1).
struct Log {
    std::mutex mutex;
    std::vector<int> values;
};

void appendToLog(const KernelArguments& arguments, const ThreadSpan&) {
    Log* log = arguments.bytes<Log*>(1);
    std::lock_guard lock(log->mutex);
    log->values.push_back(arguments.bytes<int>(0));
}

// Sleeps long enough that a buffer committed after this one would overtake it if the queue did not
// keep commit order.
void slowAppendToLog(const KernelArguments& arguments, const ThreadSpan& span) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    appendToLog(arguments, span);
}

std::shared_ptr<CommandBuffer> encodeAppend(CommandQueue& queue, KernelFunction kernel, int value, Log& log) {
    auto commandBuffer = queue.commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    Log* logPointer = &log;
    encoder.setComputePipelineState(test::pipeline(kernel));
    encoder.setBytes(&value, sizeof value, 0);
    encoder.setBytes(&logPointer, sizeof logPointer, 1);
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    encoder.endEncoding();
    return commandBuffer;
}

TEST(CommandBuffer, RunsInCommitOrderNotCreationOrder) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    Log log;
    auto first = encodeAppend(*queue, slowAppendToLog, 1, log);
    auto second = encodeAppend(*queue, appendToLog, 2, log);
    auto third = encodeAppend(*queue, slowAppendToLog, 3, log);
    third->commit();
    first->commit();
    second->commit();
    second->waitUntilCompleted();  // the last committed: everything before it has run
    EXPECT_EQ(third->status(), CommandBufferStatus::completed);
    EXPECT_EQ(first->status(), CommandBufferStatus::completed);
    EXPECT_EQ(log.values, (std::vector<int>{3, 1, 2}));
}

TEST(CommandBuffer, CommitReturnsBeforeTheWorkRuns) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();
    std::atomic<bool> release{false};
    std::atomic<bool>* releasePointer = &release;
    auto waitForRelease = [](const KernelArguments& arguments, const ThreadSpan&) {
        while (!arguments.bytes<std::atomic<bool>*>(0)->load()) std::this_thread::yield();
    };
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(test::pipeline(waitForRelease));
    encoder.setBytes(&releasePointer, sizeof releasePointer, 0);
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    encoder.endEncoding();
    commandBuffer->commit();  // would never return if the kernel ran here
    EXPECT_NE(commandBuffer->status(), CommandBufferStatus::completed);
    release = true;
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), CommandBufferStatus::completed);
}

TEST(CommandBuffer, CompletedHandlersRunOnceInOrderBeforeWaitReturns) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    Log log;
    auto commandBuffer = encodeAppend(*queue, appendToLog, 7, log);
    std::vector<std::string> calls;  // written on the queue's thread, read after the wait
    std::thread::id handlerThread;
    commandBuffer->addCompletedHandler([&](CommandBuffer& done) {
        calls.push_back("first:" + std::to_string(static_cast<int>(done.status())) + ":" +
                        std::to_string(log.values.size()));
        handlerThread = std::this_thread::get_id();
    });
    commandBuffer->addCompletedHandler([&](CommandBuffer&) { calls.push_back("second"); });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    commandBuffer->waitUntilCompleted();  // a second wait returns at once and runs nothing again
    // The handler saw the finished work and the completed status (4).
    EXPECT_EQ(calls, (std::vector<std::string>{"first:4:1", "second"}));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST(CommandBuffer, HandlersRunForABufferThatIsNeverWaitedFor) {
    auto device = CpuDevice::create(1);
    std::atomic<int> calls{0};
    {
        auto queue = device->newCommandQueue();
        auto commandBuffer = queue->commandBuffer();
        commandBuffer->addCompletedHandler([&](CommandBuffer&) { ++calls; });
        commandBuffer->commit();
    }  // the queue finishes what was committed before it goes
    EXPECT_EQ(calls.load(), 1);
}

TEST(CommandBuffer, KernelFailureEndsTheBufferWithAnErrorAndSkipsLaterDispatches) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    Log log;
    Log* logPointer = &log;
    int value = 5;
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(test::pipeline(test::copyColor8));  // no textures bound
    encoder.dispatchThreads({8, 8, 1}, {8, 8, 1});
    encoder.setComputePipelineState(test::pipeline(appendToLog));
    encoder.setBytes(&value, sizeof value, 0);
    encoder.setBytes(&logPointer, sizeof logPointer, 1);
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    encoder.endEncoding();
    CommandBufferStatus seen = CommandBufferStatus::notEnqueued;
    commandBuffer->addCompletedHandler([&](CommandBuffer& done) { seen = done.status(); });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), CommandBufferStatus::error);
    EXPECT_EQ(seen, CommandBufferStatus::error);
    EXPECT_EQ(commandBuffer->error(), "No texture bound at index 0");
    EXPECT_TRUE(log.values.empty());

    // The queue goes on with the next buffer.
    auto next = encodeAppend(*queue, appendToLog, 6, log);
    next->commit();
    next->waitUntilCompleted();
    EXPECT_EQ(next->status(), CommandBufferStatus::completed);
    EXPECT_EQ(log.values, std::vector<int>{6});
}

TEST(CommandBuffer, BindingsAreCapturedWhenEncodedAndStaySetAcrossDispatches) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();
    Log log;
    Log* logPointer = &log;
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(test::pipeline(appendToLog));
    encoder.setBytes(&logPointer, sizeof logPointer, 1);
    int value = 1;
    encoder.setBytes(&value, sizeof value, 0);
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    value = 2;  // the first dispatch keeps 1
    encoder.setBytes(&value, sizeof value, 0);
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    value = 3;  // not bound again: the second binding stays
    encoder.dispatchThreads({1, 1, 1}, {1, 1, 1});
    encoder.endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(log.values, (std::vector<int>{1, 2, 2}));
}

// Buffers are used again once nobody holds them and their work is done; a buffer used again must
// start empty: no dispatch, binding or handler of its earlier use may run twice.
TEST(CommandBuffer, ABufferNobodyHoldsIsUsedAgainAndStartsEmpty) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    Log log;
    int handled = 0;
    auto first = encodeAppend(*queue, appendToLog, 1, log);
    first->addCompletedHandler([&](CommandBuffer&) { ++handled; });
    // Held by its caller (and not yet run): another buffer is made.
    auto other = queue->commandBuffer();
    EXPECT_NE(other.get(), first.get());
    other.reset();
    first->commit();
    first->waitUntilCompleted();
    CommandBuffer* const used = first.get();
    first.reset();

    // Nobody holds the completed buffer any more: it comes back empty (encoding into it works, and
    // only what is encoded now runs).
    auto again = encodeAppend(*queue, appendToLog, 2, log);
    EXPECT_EQ(again.get(), used);
    again->commit();
    again->waitUntilCompleted();
    EXPECT_EQ(again->status(), CommandBufferStatus::completed);
    EXPECT_EQ(log.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(handled, 1);

    // A buffer still held by a caller is never handed out, even once it has completed.
    auto next = queue->commandBuffer();
    EXPECT_NE(next.get(), again.get());
}

TEST(CommandBuffer, MisuseIsRefused) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();

    auto open = queue->commandBuffer();
    ComputeCommandEncoder& encoder = open->computeCommandEncoder();
    EXPECT_THROW(open->computeCommandEncoder(), std::logic_error) << "second encoder while one encodes";
    EXPECT_THROW(open->commit(), std::logic_error) << "commit with an encoder open";
    EXPECT_THROW(encoder.setTexture(nullptr, kMaxBindings), std::logic_error);
    EXPECT_THROW(encoder.setBytes("x", 1, kMaxBindings), std::logic_error);
    std::vector<uint8_t> tooMany(kMaxInlineBytes + 1);
    EXPECT_THROW(encoder.setBytes(tooMany.data(), tooMany.size(), 0), std::logic_error);
    encoder.endEncoding();
    EXPECT_THROW(encoder.endEncoding(), std::logic_error);
    EXPECT_THROW(open->waitUntilCompleted(), std::logic_error) << "wait before commit";

    open->commit();
    EXPECT_THROW(open->commit(), std::logic_error);
    EXPECT_THROW(open->computeCommandEncoder(), std::logic_error);
    EXPECT_THROW(open->addCompletedHandler([](CommandBuffer&) {}), std::logic_error);
    open->waitUntilCompleted();
}

}  // namespace
}  // namespace zlk::sys::metal
