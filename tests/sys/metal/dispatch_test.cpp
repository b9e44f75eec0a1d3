// A dispatch calls its kernel exactly once for every position of the grid, whatever the threadgroup
// size and the number of worker threads, and in spans the kernel can rely on.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/metal/test_kernels.h"
#include "sys/metal/worker_pool.h"

namespace zlk::sys::metal {
namespace {

struct CoverageRecord {
    std::atomic<uint32_t> badSpans{0};
};

// Counts each position in buffer 0 (one uint32 per position, x fastest) and checks the span
// against the grid; bytes 0 holds a CoverageRecord* for the checks that fail.
void countPositions(const KernelArguments& arguments, const ThreadSpan& span) {
    const Size grid = arguments.grid();
    CoverageRecord* record = arguments.bytes<CoverageRecord*>(0);
    if (span.count == 0 || span.count > kMaxSpanWidth || uint64_t{span.x} + span.count > grid.width ||
        span.y >= grid.height || span.z >= grid.depth) {
        record->badSpans.fetch_add(1);
        return;
    }
    uint32_t* counts = arguments.buffer<uint32_t>(0, grid.count());
    uint32_t* row = counts + (uint64_t{span.z} * grid.height + span.y) * grid.width;
    for (uint32_t i = 0; i < span.count; ++i) ++row[span.x + i];
}

// The same for a kernel that takes its spans down the columns.
void countPositionsDownColumns(const KernelArguments& arguments, const ThreadSpan& span) {
    const Size grid = arguments.grid();
    CoverageRecord* record = arguments.bytes<CoverageRecord*>(0);
    if (span.count == 0 || span.count > kMaxColumnSpan || span.x >= grid.width ||
        uint64_t{span.y} + span.count > grid.height || span.z >= grid.depth) {
        record->badSpans.fetch_add(1);
        return;
    }
    uint32_t* counts = arguments.buffer<uint32_t>(0, grid.count());
    uint32_t* column = counts + (uint64_t{span.z} * grid.height + span.y) * grid.width + span.x;
    for (uint32_t i = 0; i < span.count; ++i) ++column[uint64_t{i} * grid.width];
}

struct CoverageCase {
    Size grid;
    Size threadgroup;
    uint32_t threads;
    SpanAxis spans = SpanAxis::alongRows;
};

class DispatchCoverage : public testing::TestWithParam<CoverageCase> {};

TEST_P(DispatchCoverage, EveryPositionOnce) {
    const CoverageCase c = GetParam();
    auto device = CpuDevice::create(c.threads);
    ASSERT_EQ(device->workerThreadCount(), c.threads);
    auto queue = device->newCommandQueue();
    // Exactly the grid's size: a position outside it would be caught by the sanitizers as well.
    auto counts = device->newBuffer(c.grid.count() * sizeof(uint32_t), ResourceOptions::storageModeShared);
    CoverageRecord record;
    CoverageRecord* recordPointer = &record;

    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(c.spans == SpanAxis::alongRows
                                        ? test::pipeline(countPositions)
                                        : test::pipeline(countPositionsDownColumns, "columns", SpanAxis::downColumns));
    encoder.setBuffer(counts, 0, 0);
    encoder.setBytes(&recordPointer, sizeof recordPointer, 0);
    encoder.dispatchThreads(c.grid, c.threadgroup);
    encoder.endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();

    ASSERT_EQ(commandBuffer->status(), CommandBufferStatus::completed) << commandBuffer->error();
    EXPECT_EQ(record.badSpans.load(), 0u);
    const auto* values = static_cast<const uint32_t*>(counts->contents());
    const uint64_t wrong = std::count_if(values, values + c.grid.count(), [](uint32_t n) { return n != 1; });
    EXPECT_EQ(wrong, 0u) << "positions not visited exactly once";
}

INSTANTIATE_TEST_SUITE_P(
    Grids, DispatchCoverage,
    testing::Values(CoverageCase{{1, 1, 1}, {16, 16, 1}, 1}, CoverageCase{{1, 1, 1}, {16, 16, 1}, 3},
                    CoverageCase{{17, 5, 1}, {16, 16, 1}, 1}, CoverageCase{{17, 5, 1}, {16, 16, 1}, 3},
                    CoverageCase{{1281, 721, 1}, {16, 16, 1}, 1}, CoverageCase{{1281, 721, 1}, {16, 16, 1}, 2},
                    CoverageCase{{1281, 721, 1}, {32, 4, 1}, 4},
                    // One thread per column and one per row, as the recursive filters dispatch.
                    CoverageCase{{1281, 1, 1}, {64, 1, 1}, 3}, CoverageCase{{1, 721, 1}, {1, 64, 1}, 3},
                    // Spans down the columns: one thread per row, several rows per call; a
                    // height that is not a multiple of the span, several columns and images.
                    CoverageCase{{1, 721, 1}, {1, 64, 1}, 3, SpanAxis::downColumns},
                    CoverageCase{{1, 5, 1}, {1, 64, 1}, 2, SpanAxis::downColumns},
                    CoverageCase{{3, 17, 2}, {4, 4, 1}, 2, SpanAxis::downColumns},
                    // Several images, as a 3D table's kernels would.
                    CoverageCase{{33, 7, 5}, {8, 8, 8}, 3}),
    [](const testing::TestParamInfo<CoverageCase>& param) {
        const CoverageCase& c = param.param;
        return std::to_string(c.grid.width) + "x" + std::to_string(c.grid.height) + "x" + std::to_string(c.grid.depth) +
               "_group" + std::to_string(c.threadgroup.width) + "x" + std::to_string(c.threadgroup.height) + "_" +
               std::to_string(c.threads) + "threads" + (c.spans == SpanAxis::downColumns ? "_downColumns" : "");
    });

TEST(Dispatch, GridWithAZeroDimensionRunsNothing) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    std::atomic<int> calls{0};
    std::atomic<int>* callsPointer = &calls;
    auto count = [](const KernelArguments& arguments, const ThreadSpan&) {
        arguments.bytes<std::atomic<int>*>(0)->fetch_add(1);
    };
    for (Size grid : {Size{0, 5, 1}, Size{5, 0, 1}, Size{5, 5, 0}}) {
        auto done = test::runOnce(*queue, test::pipeline(count), grid,
                                  [&](ComputeCommandEncoder& e) { e.setBytes(&callsPointer, sizeof callsPointer, 0); });
        EXPECT_EQ(done->status(), CommandBufferStatus::completed);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(Dispatch, ThreadgroupOutsideThePipelineLimitsIsRefused) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(test::pipeline(test::copyColor8));
    for (Size group : {Size{0, 1, 1}, Size{16, 0, 1}, Size{64, 32, 1}})
        EXPECT_THROW(encoder.dispatchThreads({16, 16, 1}, group), std::logic_error);
    EXPECT_NO_THROW(encoder.dispatchThreads({16, 16, 1}, {32, 32, 1}));
}

TEST(Dispatch, DispatchWithoutPipelineStateIsRefused) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    EXPECT_THROW(commandBuffer->computeCommandEncoder().dispatchThreads({4, 4, 1}, {4, 4, 1}), std::logic_error);
}

TEST(Dispatch, WorkerThreadCountDefaultsToTheMachineCappedAtFour) {
    const uint32_t expected = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, 4);
    EXPECT_EQ(CpuDevice::defaultWorkerThreadCount(), expected);
    auto device = CpuDevice::create();
    EXPECT_EQ(device->workerThreadCount(), expected);
    device->setWorkerThreadCount(3);
    EXPECT_EQ(device->workerThreadCount(), 3u);
}

// A pool made by a thread pinned to one core (an application's pipeline thread) still spreads its
// bands over the process's cores: its workers do not inherit the pin.
TEST(Dispatch, WorkersRunOnTheProcessCpusNotOnTheirMakersPin) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof process, &process), 0);
    if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "one CPU";
    int pinned = 0;
    while (!CPU_ISSET(pinned, &process)) ++pinned;
    std::mutex mutex;
    std::vector<int> workerCpuCounts;
    std::thread maker([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(pinned, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        WorkerPool pool(3);
        const std::thread::id self = std::this_thread::get_id();
        // Enough slow bands that the workers take some.
        auto body = [&](uint64_t, uint64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (std::this_thread::get_id() == self) return;
            cpu_set_t mine;
            sched_getaffinity(0, sizeof mine, &mine);
            std::lock_guard lock(mutex);
            workerCpuCounts.push_back(CPU_COUNT(&mine));
        };
        pool.run(24, body);
    });
    maker.join();
    ASSERT_FALSE(workerCpuCounts.empty()) << "no band ran on a worker";
    for (int count : workerCpuCounts) EXPECT_EQ(count, CPU_COUNT(&process));
}

}  // namespace
}  // namespace zlk::sys::metal
