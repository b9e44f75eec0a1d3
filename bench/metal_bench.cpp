// The compute device at 1280x720: what a dispatch costs with nothing to do, and a BGRA copy kernel
// (read -> write, through 8-bit and through float colours) beside memcpy of the same frame, the
// floor any copy kernel is held to. The worker-thread count is the benchmark's argument. Each
// iteration is one command buffer with one dispatch: encode, commit, wait. The work runs on the
// queue's and the pool's threads while the caller waits, so Time is wall time and CPU is the CPU
// time of the whole process (every thread): on a shared machine the second is the steadier.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "sys/metal/cpu_device.h"
#include "sys/metal/kernel_rows.h"

namespace {

using namespace zlk::sys::metal;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

void emptyKernel(const KernelArguments&, const ThreadSpan&) {}

void copyColor8(const KernelArguments& arguments, const ThreadSpan& span) {
    Color8 row[kMaxSpanWidth];
    readRow(arguments.texture(0), span.x, span.y, span.count, row);
    writeRow(arguments.texture(1), span.x, span.y, span.count, row);
}

void copyColor(const KernelArguments& arguments, const ThreadSpan& span) {
    Color row[kMaxSpanWidth];
    readRow(arguments.texture(0), span.x, span.y, span.count, row);
    writeRow(arguments.texture(1), span.x, span.y, span.count, row);
}

// A 1:1 bilinear resample, the linear-scale kernel's inner loop: one sampled row per span.
void sampleCopy(const KernelArguments& arguments, const ThreadSpan& span) {
    const CpuTexture& source = arguments.texture(0);
    const float du = 1.0f / float(source.width());
    Color row[kMaxSpanWidth];
    sampleRow(source, (float(span.x) + 0.5f) * du, (float(span.y) + 0.5f) / float(source.height()), du, span.count,
              row);
    writeRow(arguments.texture(1), span.x, span.y, span.count, row);
}

std::shared_ptr<ComputePipelineState> pipeline(KernelFunction kernel) {
    return std::make_shared<ComputePipelineState>(std::make_shared<const Function>("bench", kernel));
}

std::shared_ptr<Texture> randomBgra(Device& device) {
    auto texture = device.newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, kWidth, kHeight));
    std::vector<uint8_t> bytes(size_t{kWidth} * kHeight * 4);
    std::mt19937 random(5);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    texture->replaceRegion(Region::make2D(0, 0, kWidth, kHeight), 0, bytes.data(), kWidth * 4);
    return texture;
}

void runKernel(benchmark::State& state, KernelFunction kernel) {
    auto device = CpuDevice::create(static_cast<uint32_t>(state.range(0)));
    auto queue = device->newCommandQueue();
    auto source = randomBgra(*device);
    auto destination = device->newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, kWidth, kHeight));
    auto kernelState = pipeline(kernel);
    for (auto _ : state) {
        auto commandBuffer = queue->commandBuffer();
        ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
        encoder.setComputePipelineState(kernelState);
        encoder.setTexture(source, 0);
        encoder.setTexture(destination, 1);
        encoder.dispatchThreads({kWidth, kHeight, 1}, {16, 16, 1});
        encoder.endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

void BM_EmptyKernel720p(benchmark::State& state) { runKernel(state, emptyKernel); }
void BM_CopyKernelBgra720p_Color8(benchmark::State& state) { runKernel(state, copyColor8); }
void BM_CopyKernelBgra720p_Float(benchmark::State& state) { runKernel(state, copyColor); }
void BM_SampleKernelBgra720p(benchmark::State& state) { runKernel(state, sampleCopy); }

void BM_MemcpyBgraFrame(benchmark::State& state) {
    std::vector<uint8_t> source(size_t{kWidth} * kHeight * 4, 1), destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}

BENCHMARK(BM_EmptyKernel720p)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyKernelBgra720p_Color8)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyKernelBgra720p_Float)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleKernelBgra720p)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBgraFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
