// The GPU engine's kernels at 1280x720 through their host wrappers: one command buffer per
// iteration holding the effect's dispatches (encode, commit, wait), on BGRA textures with a
// person matte over the right half. The argument is the device's worker-thread count. As in
// metal_bench.cpp, Time is wall time and CPU the whole process's CPU time: the device's workers do
// the work while the benchmark's thread waits, so its own CPU time would count almost nothing.
#include <benchmark/benchmark.h>

#include <functional>
#include <random>
#include <vector>

#include "gpu/metal/kernel_wrappers.h"
#include "sys/metal/cpu_device.h"

namespace {

using namespace zlk::gpu::metal;

// Times the effect kernels on a CPU-backed device with a chosen number of worker threads. A
// benchmark builds its inputs with makeFrame, creates its kernel wrapper from that frame's device
// and library, and passes run a callback that encodes the effect into a command buffer. run calls
// it once untimed and then once per iteration, waiting for completion each time. Wrappers must be
// created and given their parameters before run, since the callback only encodes.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

// What the benchmarks share: the device with its queue and library, and the textures made on that
// device. makeFrame fills it by position, so the order of the fields matters.
struct Frame {
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::shared_ptr<mtl::Library> library;
    Texture source, matte, background, destination;
};

// Makes a w x h texture filled with value, or with random bytes when random is given, in which
// case value has no effect. The generator is advanced, so successive textures from one generator
// get different contents.
Texture filled(mtl::Device& device, mtl::PixelFormat format, uint32_t w, uint32_t h, std::mt19937* random,
               uint8_t value = 0) {
    auto texture = device.newTexture(mtl::TextureDescriptor::texture2D(format, w, h));
    // Rows are packed without padding, and the same figure serves as the upload's bytes per row:
    // 1280 pixels of bgra8 make 5,120 bytes.
    const size_t row = mtl::bytesPerPixel(format) * w;
    std::vector<uint8_t> bytes(row * h, value);
    if (random)
        for (uint8_t& b : bytes) b = static_cast<uint8_t>((*random)());
    texture->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, bytes.data(), row);
    return Texture(texture);
}

// The matte is 256x144 and the background 1920x1080 while source and destination are 1280x720, so
// kernels that use them work across textures of different sizes.
Frame makeFrame(uint32_t threads) {
    auto device = mtl::CpuDevice::create(threads);
    std::mt19937 random(7);
    // A braced list is evaluated from left to right, so source always draws from the generator
    // before background and both get the same bytes on every run.
    Frame frame{device,
                device->newCommandQueue(),
                ShaderLibrary::load(*device, nullptr),
                filled(*device, mtl::PixelFormat::bgra8Unorm, kWidth, kHeight, &random),
                filled(*device, mtl::PixelFormat::r8Unorm, 256, 144, nullptr),
                filled(*device, mtl::PixelFormat::bgra8Unorm, 1920, 1080, &random),
                filled(*device, mtl::PixelFormat::bgra8Unorm, kWidth, kHeight, nullptr)};
    // The person: the right half of the matte.
    std::vector<uint8_t> matte(256 * 144, 0);
    for (uint32_t y = 0; y < 144; ++y)
        for (uint32_t x = 128; x < 256; ++x) matte[y * 256 + x] = 255;
    // r8Unorm takes one byte per pixel, so a row is 256 bytes. This replaces the zeros that filled
    // uploaded above.
    frame.matte.texture()->replaceRegion(mtl::Region::make2D(0, 0, 256, 144), 0, matte.data(), 256);
    return frame;
}

// Calls encode with a fresh command buffer for each frame. The callbacks capture the caller's
// locals by reference, which is sound because every frame has completed before run returns.
void run(benchmark::State& state, const Frame& frame, const std::function<void(mtl::CommandBuffer&)>& encode) {
    // One frame first: the kernels' work textures and the device's first dispatch are made then,
    // not in the timed frames (with wall time deciding the count, a slow kernel may be timed once).
    {
        auto commandBuffer = frame.queue->commandBuffer();
        encode(*commandBuffer);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
    }
    for (auto _ : state) {
        // A command buffer is committed once, so each iteration takes a new one from the queue,
        // and that cost is part of the time.
        auto commandBuffer = frame.queue->commandBuffer();
        encode(*commandBuffer);
        commandBuffer->commit();
        // Without this wait the loop would time only encoding and submission, and frames would
        // pile up on the queue.
        commandBuffer->waitUntilCompleted();
    }
}

void BM_KawaseBlurMasked720p(benchmark::State& state) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    KawaseBlur blur;
    blur.create(frame.device, frame.library);
    blur.setPower(0.6f);
    run(state, frame, [&](mtl::CommandBuffer& cb) { blur.encode(cb, frame.source, &frame.matte, frame.destination); });
}

// The background is 1.5 times the frame's size on both axes (1920 / 1280 and 1080 / 720), so the
// two do not match pixel for pixel.
void BM_ReplaceBackground720p(benchmark::State& state) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    ReplaceBackgroundKernel replace;
    replace.create(frame.device, frame.library);
    run(state, frame, [&](mtl::CommandBuffer& cb) {
        replace.encode(cb, frame.source, frame.background, frame.matte, frame.destination);
    });
}

void BM_ColourTable33_720p(benchmark::State& state) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    // A table of 33 * 33 * 33 = 35,937 entries. Random bytes make neighbouring entries unrelated,
    // unlike a smooth grading table.
    zlk::image::ColorLUT lut({33, 33, 33}, zlk::image::ImageFormat::bgra8);
    std::mt19937 random(3);
    for (uint64_t i = 0; i < lut.byteCount(); ++i) lut.data()[i] = static_cast<uint8_t>(random());
    Color3DLUTTexture table;
    // Comes after the fill, so that the texture is set from the finished table.
    table.set(*frame.device, lut);
    Color3DLUTKernels kernels;
    kernels.create(frame.device, frame.library);
    // encode takes parallel arrays of tables and intensities with their length. Here both have one
    // element, so the address of a single float serves as the second array.
    const Color3DLUTTexture* tables[] = {&table};
    const float intensity = 0.8f;
    run(state, frame,
        [&](mtl::CommandBuffer& cb) { kernels.encode(cb, frame.source, frame.destination, tables, &intensity, 1); });
}

void BM_RcasMasked720p(benchmark::State& state) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    RcasSharpener sharpen;
    sharpen.create(frame.device, frame.library);
    run(state, frame, [&](mtl::CommandBuffer& cb) {
        sharpen.encode(cb, frame.source, &frame.matte, frame.destination, nullptr, 1.15f);
    });
}

// Shared body of the two bilateral benchmarks, which differ only in the name of the vertical pass
// given to the constructor and in the parameters.
void bilateral(benchmark::State& state, const char* verticalPass, zlk::BilateralFilterParams params) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    RecursiveBilateralFilter filter(verticalPass);
    filter.create(frame.device, frame.library);
    filter.setParams(params);
    run(state, frame, [&](mtl::CommandBuffer& cb) { filter.encode(cb, frame.source, frame.matte, frame.destination); });
}

void BM_Beautification720p(benchmark::State& state) {
    bilateral(state, "recursiveBilateralBeautificationVPass", {0.035, 0.1, 0.48});
}

void BM_DenoiseBackground720p(benchmark::State& state) {
    bilateral(state, "recursiveBilateralDenoiseVPass", {0.0165, 0.046, 0});
}

// Decodes NV12 to RGBA and encodes it back within one command buffer. The encoder writes into the
// textures the decoder reads, so each frame starts from the previous one's output, and run's
// untimed frame has already replaced the random input once.
void BM_Nv12DecodeEncode720p(benchmark::State& state) {
    Frame frame = makeFrame(uint32_t(state.range(0)));
    const zlk::media::FrameFormat video{zlk::MediaFormat::nv12, zlk::media::RangeType::video};
    NV12Converter decoder(NV12Converter::Direction::decode, video), encoder(NV12Converter::Direction::encode, video);
    decoder.create(frame.device, frame.library);
    encoder.create(frame.device, frame.library);
    std::mt19937 random(11);
    Texture luma = filled(*frame.device, mtl::PixelFormat::r8Unorm, kWidth, kHeight, &random);
    // Chroma has half the size on both axes and two channels: 640x360 pairs for a 1280x720
    // picture.
    Texture chroma = filled(*frame.device, mtl::PixelFormat::rg8Unorm, kWidth / 2, kHeight / 2, &random);
    Texture rgba = filled(*frame.device, mtl::PixelFormat::rgba8Unorm, kWidth, kHeight, nullptr);
    run(state, frame, [&](mtl::CommandBuffer& cb) {
        // Must be encoded first, since the encoder reads the rgba texture that this fills.
        decoder.decode(cb, luma, chroma, rgba);
        encoder.encode(cb, rgba, luma, chroma);
    });
}

}  // namespace

// Each benchmark is registered with 1 and 2 worker threads. UseRealTime also makes wall time
// decide the number of iterations; otherwise the CPU time summed over the workers would.
BENCHMARK(BM_KawaseBlurMasked720p)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ReplaceBackground720p)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ColourTable33_720p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RcasMasked720p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Beautification720p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DenoiseBackground720p)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Nv12DecodeEncode720p)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
