// Frame and image basics at 1280x720, beside a plain memcpy of the frame (the bandwidth floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/image_ops.h"
#include "media/frame.h"
#include "media/locked_frame.h"

namespace {

using zlk::image::Image;
using zlk::image::ImageFormat;
using zlk::image::Interpolation;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

Image randomBgra() {
    Image image(kWidth, kHeight, ImageFormat::bgra8);
    std::mt19937 random(3);
    for (uint64_t i = 0; i < image.rowBytes() * kHeight; ++i) image.data()[i] = static_cast<uint8_t>(random());
    return image;
}

void BM_MemcpyBgraFrame(benchmark::State& state) {
    std::vector<uint8_t> source(kWidth * kHeight * 4, 1), destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyBgraFrame)->Unit(benchmark::kMillisecond);

void BM_Nv12ToBgra(benchmark::State& state) {
    std::vector<uint8_t> luma(kWidth * kHeight, 90), chroma(kWidth * kHeight / 2, 120);
    Image bgra;
    for (auto _ : state) {
        zlk::image::nv12ToBgra(luma.data(), kWidth, chroma.data(), kWidth, kWidth, kHeight, bgra);
        benchmark::DoNotOptimize(bgra.data());
    }
}
BENCHMARK(BM_Nv12ToBgra)->Unit(benchmark::kMillisecond);

void BM_BgraToNv12(benchmark::State& state) {
    const Image bgra = randomBgra();
    std::vector<uint8_t> luma(kWidth * kHeight), chroma(kWidth * kHeight / 2);
    for (auto _ : state) {
        zlk::image::bgraToNv12(bgra, luma.data(), kWidth, chroma.data(), kWidth);
        benchmark::DoNotOptimize(luma.data());
    }
}
BENCHMARK(BM_BgraToNv12)->Unit(benchmark::kMillisecond);

void BM_ResizeDownArea(benchmark::State& state) {
    const Image bgra = randomBgra();
    Image small;
    for (auto _ : state) {
        zlk::image::resizeImage(bgra, small, 256, 144, Interpolation::area);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_ResizeDownArea)->Unit(benchmark::kMillisecond);

void BM_ResizeUpLinear(benchmark::State& state) {
    const Image small = zlk::image::resizeImage(randomBgra(), {256, 144}, Interpolation::area);
    Image large;
    for (auto _ : state) {
        zlk::image::resizeImage(small, large, kWidth, kHeight, Interpolation::linear);
        benchmark::DoNotOptimize(large.data());
    }
}
BENCHMARK(BM_ResizeUpLinear)->Unit(benchmark::kMillisecond);

void BM_DeepCopyBgraFrame(benchmark::State& state) {
    auto frame = zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, {kWidth, kHeight});
    {
        zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
        locked.image().copyFrom(randomBgra());
    }
    for (auto _ : state) {
        auto copy = zlk::media::Frame::deepCopy(*frame);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_DeepCopyBgraFrame)->Unit(benchmark::kMillisecond);

}  // namespace
