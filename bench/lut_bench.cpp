// Colour tables at 1280x720 BGRA, single thread: the interpolated lookup (through applyColorLut,
// which reads interpolation cells, and the gather row it replaced, called row by row), building the
// cells when a table changes, the direct lookup, the plain reference row, resampling to 256^3, a memcpy of the frame
// (the bandwidth floor) and, when ffmpeg is installed, its lut3d filter (trilinear) on the same frame for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "ffmpeg_timing.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/lut_ops.h"
#include "lut/lut_rows.h"
#include "utils/cpu_features.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using namespace zlk::image;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
const fs::path kData = ZLK_TEST_DATA_DIR;
const fs::path kLutFile = kData / "luts" / "bold_red_cinema.cube";

// A camera-like frame: the test photo scaled to 1280x720 (falls back to smooth gradients).
const Image& photoFrame() {
    static const Image frame = [] {
        Image out(kWidth, kHeight, ImageFormat::bgra8);
        cv::Mat bgr = cv::imread((kData / "images" / "grace_hopper_517x606.jpg").string(), cv::IMREAD_COLOR);
        if (bgr.empty()) {
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x) {
                    uint8_t* p = out.row(y) + x * 4;
                    p[0] = uint8_t(x / 5), p[1] = uint8_t(y / 3), p[2] = uint8_t((x + y) / 8), p[3] = 255;
                }
            return out;
        }
        cv::Mat scaled, bgra;
        cv::resize(bgr, scaled, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
        for (uint32_t y = 0; y < kHeight; ++y) std::memcpy(out.row(y), bgra.ptr<uint8_t>(int(y)), out.rowBytes());
        return out;
    }();
    return frame;
}

const Image& noiseFrame() {
    static const Image frame = [] {
        Image out(kWidth, kHeight, ImageFormat::bgra8);
        std::mt19937 rng(5);
        for (uint64_t i = 0; i < out.rowBytes() * kHeight; ++i) out.data()[i] = static_cast<uint8_t>(rng());
        return out;
    }();
    return frame;
}

// The 33^3 rgba8 table of a real .cube file (random entries if the file is missing).
const ColorLUT& lut33() {
    static const ColorLUT lut = [] {
        ColorLUT out({33, 33, 33}, ImageFormat::rgba8);
        const std::string text = zlk::utils::readFile(kLutFile);
        if (!text.empty()) {
            ColorFilterLutProducer producer(text);
            producer.produce(out.data());
        } else {
            std::mt19937 rng(6);
            for (uint64_t i = 0; i < out.byteCount(); ++i) out.data()[i] = static_cast<uint8_t>(rng());
        }
        return out;
    }();
    return lut;
}

const ColorLUT& lut256() {
    static const ColorLUT lut = [] {
        ColorLUT out;
        resampleColorLut(lut33(), out, {256, 256, 256}, ImageFormat::rgb8);
        return out;
    }();
    return lut;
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

void applyBench(benchmark::State& state, const Image& frame, const ColorLUT& lut, float power) {
    Image out(kWidth, kHeight, ImageFormat::bgra8);
    for (auto _ : state) {
        applyColorLut(frame, out, lut, power);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_ApplyLut33Trilinear(benchmark::State& state) { applyBench(state, photoFrame(), lut33(), 1.0f); }
BENCHMARK(BM_ApplyLut33Trilinear)->Unit(benchmark::kMillisecond);

void BM_ApplyLut33TrilinearHalfPower(benchmark::State& state) { applyBench(state, photoFrame(), lut33(), 0.5f); }
BENCHMARK(BM_ApplyLut33TrilinearHalfPower)->Unit(benchmark::kMillisecond);

lut_rows::ApplyParams lut33Params(const Image& frame) {
    const ColorLUT& lut = lut33();
    lut_rows::ApplyParams params;
    params.table = lut.data();
    params.tableBytes = lut.byteCount();
    params.size = lut.size();
    params.entry = lut_rows::channelLayout(lut.format());
    params.pixel = lut_rows::channelLayout(frame.format());
    return params;
}

// The plain reference row, to show what the vector row buys.
void BM_ApplyLut33TrilinearReferenceRow(benchmark::State& state) {
    const Image& frame = photoFrame();
    Image out(kWidth, kHeight, ImageFormat::bgra8);
    const lut_rows::ApplyParams params = lut33Params(frame);
    for (auto _ : state) {
        for (uint32_t y = 0; y < kHeight; ++y) lut_rows::applyRow_C(frame.row(y), out.row(y), kWidth, params);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyLut33TrilinearReferenceRow)->Unit(benchmark::kMillisecond);

// The vector row that gathers the eight corners, which applyColorLut used before the cells.
void BM_ApplyLut33TrilinearGatherRow(benchmark::State& state) {
    if (!zlk::utils::useAvx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const Image& frame = photoFrame();
    Image out(kWidth, kHeight, ImageFormat::bgra8);
    const lut_rows::ApplyParams params = lut33Params(frame);
    for (auto _ : state) {
        for (uint32_t y = 0; y < kHeight; ++y) lut_rows::applyRow_AVX2(frame.row(y), out.row(y), kWidth, params);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyLut33TrilinearGatherRow)->Unit(benchmark::kMillisecond);

// What a new 33^3 table costs applyColorLut once, before its first frame.
void BM_BuildInterpolationCells33(benchmark::State& state) {
    const lut_rows::ApplyParams params = lut33Params(photoFrame());
    std::vector<uint8_t> cells(lut_rows::interpolationCellBytes(params.size));
    for (auto _ : state) {
        lut_rows::buildInterpolationCells(params.table, params.size, params.entry, cells.data());
        benchmark::DoNotOptimize(cells.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildInterpolationCells33)->Unit(benchmark::kMillisecond);

void BM_ApplyLut256DirectRgb8(benchmark::State& state) { applyBench(state, photoFrame(), lut256(), 1.0f); }
BENCHMARK(BM_ApplyLut256DirectRgb8)->Unit(benchmark::kMillisecond);

// Best case for the direct path: one colour, so every read hits L1; the compute floor.
void BM_ApplyLut256DirectRgb8FlatFrame(benchmark::State& state) {
    static const Image flat = [] {
        Image out(kWidth, kHeight, ImageFormat::bgra8);
        for (uint64_t i = 0; i < out.rowBytes() * kHeight; ++i)
            out.data()[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : 90);
        return out;
    }();
    applyBench(state, flat, lut256(), 1.0f);
}
BENCHMARK(BM_ApplyLut256DirectRgb8FlatFrame)->Unit(benchmark::kMillisecond);

// Worst case for the direct path: every pixel a random colour, so every read misses the caches.
void BM_ApplyLut256DirectRgb8Noise(benchmark::State& state) { applyBench(state, noiseFrame(), lut256(), 1.0f); }
BENCHMARK(BM_ApplyLut256DirectRgb8Noise)->Unit(benchmark::kMillisecond);

void BM_ResampleLut33Rgba8To256Rgb8(benchmark::State& state) {
    ColorLUT out;
    for (auto _ : state) {
        resampleColorLut(lut33(), out, {256, 256, 256}, ImageFormat::rgb8);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResampleLut33Rgba8To256Rgb8)->Unit(benchmark::kMillisecond);

// ffmpeg's lut3d (trilinear, one thread) on the same frame and table.
void BM_FfmpegLut3dTrilinear(benchmark::State& state) {
    zlk::bench::benchmarkFfmpegFilter(state, photoFrame(),
                                      "lut3d=file=" + kLutFile.filename().string() + ":interp=trilinear", {kLutFile});
}
BENCHMARK(BM_FfmpegLut3dTrilinear)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
