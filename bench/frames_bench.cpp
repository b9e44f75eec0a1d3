// Frame and image basics at 1280x720, beside a plain memcpy of the frame: BM_MemcpyBgraFrame copies
// the same frame again and again, from the cache; BM_MemcpyBgraFrameRing copies the frames of a ring
// larger than the cache into as many others (bench_pictures.h), from memory to memory, the floor
// of a frame a camera delivers.
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstring>
#include <iterator>
#include <string>
#include <random>
#include <vector>

#include "bench_pictures.h"
#include "image/image_ops.h"
#include "image/resizer.h"
#include "media/frame.h"
#include "media/locked_frame.h"
#include "utils/cpu_features.h"

namespace {

using zlk::image::Image;
using zlk::image::ImageFormat;
using zlk::image::Interpolation;

// Times whole-frame work on the CPU with Google Benchmark: plain copies, NV12 conversion both
// ways, scaling and a frame's deep copy. Each benchmark fills its input before the timed loop, so
// only the operation itself is measured, and then hands the result to DoNotOptimize so that the
// compiler cannot drop the work. The two memcpy benchmarks give the figures against which the
// others can be read. BM_Resize also changes process-wide settings and puts them back when its
// loop ends.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

// The fixed seed gives the same bytes on every run, so timings are compared on equal input.
// Writing through row(y) avoids assuming that one row directly follows the last.
Image randomImage(zlk::image::USize size, ImageFormat format, uint32_t seed) {
    Image image(size, format);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint64_t x = 0; x < image.rowBytes(); ++x) image.row(y)[x] = static_cast<uint8_t>(random());
    return image;
}

Image randomBgra() { return randomImage({kWidth, kHeight}, ImageFormat::bgra8, 3); }

void BM_MemcpyBgraFrame(benchmark::State& state) {
    // 1280 * 720 * 4 is 3,686,400 bytes. Both vectors are written here, before timing, so the
    // first touch of their pages is not measured.
    std::vector<uint8_t> source(kWidth * kHeight * 4, 1), destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        // Makes the compiler assume that the copied bytes are read, so no memcpy can be removed or
        // merged with the next.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyBgraFrame)->Unit(benchmark::kMillisecond);

void BM_MemcpyBgraFrameRing(benchmark::State& state) {
    // Starting from size_t keeps this product and the ring offsets built from it out of 32-bit
    // arithmetic.
    const size_t frameBytes = size_t{kWidth} * kHeight * 4;
    const size_t frames = zlk::bench::ringLength(frameBytes);
    std::vector<uint8_t> source(frames * frameBytes, 1), destination(source.size(), 2);
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(destination.data() + next * frameBytes, source.data() + next * frameBytes, frameBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
        // Steps through the ring and wraps: with 3 frames, next runs 0, 1, 2, 0.
        next = next + 1 == frames ? 0 : next + 1;
    }
    state.counters["ring_frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_MemcpyBgraFrameRing)->Unit(benchmark::kMillisecond);

void BM_Nv12ToBgra(benchmark::State& state) {
    // NV12 has one luma byte per pixel and one two-byte chroma pair per 2x2 block: 921,600 and
    // 460,800 bytes. A chroma row holds 640 pairs, so its stride is kWidth too.
    std::vector<uint8_t> luma(kWidth * kHeight, 90), chroma(kWidth * kHeight / 2, 120);
    Image bgra;
    for (auto _ : state) {
        zlk::image::nv12ToBgra(luma.data(), kWidth, chroma.data(), kWidth, kWidth, kHeight, zlk::image::YuvRange::video,
                               bgra);
        benchmark::DoNotOptimize(bgra.data());
    }
}
BENCHMARK(BM_Nv12ToBgra)->Unit(benchmark::kMillisecond);

void BM_BgraToNv12(benchmark::State& state) {
    const Image bgra = randomBgra();
    // scratch starts empty and lives outside the loop, so the same vector is passed to every call.
    std::vector<uint8_t> luma(kWidth * kHeight), chroma(kWidth * kHeight / 2), scratch;
    for (auto _ : state) {
        zlk::image::bgraToNv12(bgra, luma.data(), kWidth, chroma.data(), kWidth, zlk::image::YuvRange::video, scratch);
        benchmark::DoNotOptimize(luma.data());
    }
}
BENCHMARK(BM_BgraToNv12)->Unit(benchmark::kMillisecond);

// The engine's per-frame scalings, through OpenCV (resizeImage, one thread) and through a kept
// Resizer, which gives the same bytes.
struct ResizeCase {
    const char* name;
    zlk::image::USize from, to;
    ImageFormat format;
    Interpolation interpolation;
};
// The area cases differ in their ratios: 1280x720 to 256x144 is exactly 5 on both axes, to 336x192
// about 3.81 and 3.75, and 1920x1080 to 256x144 is 7.5.
const ResizeCase kResizeCases[] = {
    {"down_area_blocks_256x144", {kWidth, kHeight}, {256, 144}, ImageFormat::bgra8, Interpolation::area},
    {"down_area_cells_336x192", {kWidth, kHeight}, {336, 192}, ImageFormat::bgra8, Interpolation::area},
    {"down_area_cells_1080p_256x144", {1920, 1080}, {256, 144}, ImageFormat::bgra8, Interpolation::area},
    {"up_linear_bgra_from_256x144", {256, 144}, {kWidth, kHeight}, ImageFormat::bgra8, Interpolation::linear},
    {"up_linear_gray_from_256x144", {256, 144}, {kWidth, kHeight}, ImageFormat::gray8, Interpolation::linear},
    {"up_linear_bgra_from_853x480", {853, 480}, {kWidth, kHeight}, ImageFormat::bgra8, Interpolation::linear},
};

// The second argument: 0 OpenCV, 1 the Resizer, 2 the Resizer without AVX2.
void BM_Resize(benchmark::State& state) {
    const ResizeCase& c = kResizeCases[state.range(0)];
    const bool kept = state.range(1) != 0;
    const bool sse2 = state.range(1) == 2;
    state.SetLabel(std::string(c.name) + (sse2 ? " resizer sse2" : kept ? " resizer" : " opencv"));
    // The cap is set before the Resizer is constructed and holds through the loop. What the call
    // returns is kept in order to be passed back at the end.
    const auto level = sse2 ? zlk::utils::capVectorLevel(zlk::utils::VectorLevel::sse2) : zlk::utils::vectorLevel();
    const Image source = randomImage(c.from, c.format, 5);
    Image target;
    zlk::image::Resizer resizer;
    // OpenCV's thread count is global to the process, so it is saved here and restored after the
    // loop for whichever benchmark runs next.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    for (auto _ : state) {
        if (kept) {
            resizer.resize(source, target, c.to, c.interpolation);
        } else {
            zlk::image::resizeImage(source, target, c.to, c.interpolation);
        }
        benchmark::DoNotOptimize(target.data());
    }
    cv::setNumThreads(threads);
    if (sse2) zlk::utils::capVectorLevel(level);
}
// Pairs each index of kResizeCases with each of the three modes, 6 * 3 = 18 runs. The upper bound
// is inclusive, hence the - 1, and follows the table when a case is added.
BENCHMARK(BM_Resize)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kResizeCases) - 1, 1), {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_DeepCopyBgraFrame(benchmark::State& state) {
    auto frame = zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, {kWidth, kHeight});
    {
        // The inner block ends the life of this write lock before deepCopy starts reading the
        // frame.
        zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
        locked.image().copyFrom(randomBgra());
    }
    for (auto _ : state) {
        // The copy is destroyed at the end of each iteration, so its release is timed along with
        // its making.
        auto copy = zlk::media::Frame::deepCopy(*frame);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_DeepCopyBgraFrame)->Unit(benchmark::kMillisecond);

}  // namespace
