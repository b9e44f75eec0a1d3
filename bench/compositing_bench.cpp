// The CPU background and sharpening operations at 1280x720, one thread: the pieces of the blur and
// replacement paths and RCAS sharpening, with the plain reference rows beside the fast ones.
#include <benchmark/benchmark.h>

#include <random>

#include "cpu/background_compositor.h"
#include "cpu/compositing.h"
#include "image/image_ops.h"
#include "cpu/sharpening.h"
#include "cpu/sharpening_rows.h"
#include "cpu/tent_blur.h"
#include "bench_pictures.h"
#include "ffmpeg_timing.h"

namespace {

using zlk::image::Image;
using zlk::image::ImageFormat;
using zlk::image::Interpolation;
using zlk::image::USize;

constexpr USize kFrame{1280, 720};
constexpr USize kSmall{256, 144};  // the segmentation model's input and the background blur size
// Radii at full blur power: round(30 * 1), round(17 * 1).
constexpr int32_t kRx = 30;
constexpr int32_t kRy = 17;

Image randomImage(USize size, ImageFormat format, uint32_t seed, bool opaque = false) {
    Image image(size, format);
    std::mt19937 random(seed);
    const uint64_t bytes = image.rowBytes() * size.height;
    for (uint64_t i = 0; i < bytes; ++i) image.data()[i] = static_cast<uint8_t>(random());
    if (opaque && format == ImageFormat::bgra8)
        for (uint64_t i = 3; i < bytes; i += 4) image.data()[i] = 255;
    return image;
}

// The camera picture RCAS and FFmpeg's cas both sharpen: a photo, whose flat areas and edges are
// what a sharpener meets (random noise is all edges).
const Image& photoFrame() {
    static const Image frame = zlk::bench::photo(
        std::filesystem::path(ZLK_TEST_DATA_DIR) / "images" / "whitehouse_two_people_1126x661.jpg", kFrame);
    return frame;
}

// A soft-edged person matte: an ellipse with a ramp, like a smoothed network output.
Image ellipseMatte(USize size) {
    Image matte(size, ImageFormat::gray8);
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            const double dx = (x - size.width / 2.0) / (size.width / 4.0);
            const double dy = (y - size.height / 2.0) / (size.height / 2.5);
            const double d = dx * dx + dy * dy;
            matte.row(y)[x] = static_cast<uint8_t>(d < 0.8 ? 255 : d > 1.2 ? 0 : (1.2 - d) / 0.4 * 255);
        }
    return matte;
}

void perFrame(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void BM_InvertMatteIntoAlpha_256x144(benchmark::State& state) {
    Image small = randomImage(kSmall, ImageFormat::bgra8, 1, true);
    const Image matte = ellipseMatte(kSmall);
    for (auto _ : state) {
        zlk::cpu::invertMatteIntoAlpha(small, matte, small);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_InvertMatteIntoAlpha_256x144)->Unit(benchmark::kMicrosecond);

void BM_AlphaWeightedTentBlur_256x144(benchmark::State& state) {
    const Image source = randomImage(kSmall, ImageFormat::bgra8, 2);
    Image small;
    zlk::cpu::TentBlurScratch scratch;
    for (auto _ : state) {
        small = source;  // the blur runs in place on a fresh small frame each frame
        zlk::cpu::alphaWeightedTentBlur(small, small, kRx, kRy, scratch);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_AlphaWeightedTentBlur_256x144)->Unit(benchmark::kMicrosecond);

void BM_AlphaWeightedTentBlurReference_256x144(benchmark::State& state) {
    const Image source = randomImage(kSmall, ImageFormat::bgra8, 2);
    Image small;
    for (auto _ : state) {
        small = source;
        zlk::cpu::reference::alphaWeightedTentBlur(small, small, kRx, kRy);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_AlphaWeightedTentBlurReference_256x144)->Unit(benchmark::kMillisecond);

// The replacement background: blurred at 256 x 144, then scaled up to the frame (done once per
// background change, not per frame).
void BM_BackgroundBlurThenUpscale(benchmark::State& state) {
    const Image background = randomImage({1920, 1080}, ImageFormat::bgra8, 3, true);
    Image scaled, blurred, fitted;
    zlk::cpu::TentBlurScratch scratch;
    zlk::image::resizeImage(background, scaled, kSmall, Interpolation::linear);
    for (auto _ : state) {
        zlk::cpu::tentBlur(scaled, blurred, kRx, kRy, scratch);
        zlk::image::resizeImage(blurred, fitted, kFrame, Interpolation::linear);
        benchmark::DoNotOptimize(fitted.data());
    }
}
BENCHMARK(BM_BackgroundBlurThenUpscale)->Unit(benchmark::kMillisecond);

void BM_UpscaleBlurredLayer(benchmark::State& state) {
    const Image small = randomImage(kSmall, ImageFormat::bgra8, 4);
    Image layer;
    for (auto _ : state) {
        zlk::image::resizeImage(small, layer, kFrame, Interpolation::linear);
        benchmark::DoNotOptimize(layer.data());
    }
}
BENCHMARK(BM_UpscaleBlurredLayer)->Unit(benchmark::kMillisecond);

void BM_CurveAlpha_720p(benchmark::State& state) {
    Image layer = randomImage(kFrame, ImageFormat::bgra8, 5);
    for (auto _ : state) {
        zlk::cpu::curveAlpha(layer, layer);
        benchmark::DoNotOptimize(layer.data());
    }
}
BENCHMARK(BM_CurveAlpha_720p)->Unit(benchmark::kMillisecond);

void BM_ApplyMatteAlpha_720p(benchmark::State& state) {
    const Image frame = randomImage(kFrame, ImageFormat::bgra8, 6, true);
    const Image matte = ellipseMatte(kFrame);
    Image foreground;
    for (auto _ : state) {
        zlk::cpu::applyMatteAlpha(frame, matte, foreground);
        benchmark::DoNotOptimize(foreground.data());
    }
}
BENCHMARK(BM_ApplyMatteAlpha_720p)->Unit(benchmark::kMillisecond);

template <void (*Blend)(const Image&, const Image&, Image&)>
void blendBench(benchmark::State& state, bool opaqueBottom) {
    const Image bottom = randomImage(kFrame, ImageFormat::bgra8, 7, opaqueBottom);
    const Image top = randomImage(kFrame, ImageFormat::bgra8, 8);
    Image out;
    for (auto _ : state) {
        Blend(bottom, top, out);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_BlendSourceOver_OpaqueBottom_720p(benchmark::State& state) {
    blendBench<zlk::cpu::blendSourceOver>(state, true);
}
BENCHMARK(BM_BlendSourceOver_OpaqueBottom_720p)->Unit(benchmark::kMillisecond);
void BM_BlendSourceOver_TranslucentBottom_720p(benchmark::State& state) {
    blendBench<zlk::cpu::blendSourceOver>(state, false);
}
BENCHMARK(BM_BlendSourceOver_TranslucentBottom_720p)->Unit(benchmark::kMillisecond);
void BM_BlendSourceOverReference_OpaqueBottom_720p(benchmark::State& state) {
    blendBench<zlk::cpu::reference::blendSourceOver>(state, true);
}
BENCHMARK(BM_BlendSourceOverReference_OpaqueBottom_720p)->Unit(benchmark::kMillisecond);

// Background blur as the engine runs it once it has the matte: invert the matte into the small
// frame's alpha, blur it, scale it up, shape its alpha and lay it over the frame.
void BM_BlurBackgroundPath_720p(benchmark::State& state) {
    const Image frame = randomImage(kFrame, ImageFormat::bgra8, 9, true);
    const Image matte = ellipseMatte(kSmall);
    Image small, layer, out;
    zlk::cpu::TentBlurScratch scratch;
    for (auto _ : state) {
        zlk::image::resizeImage(frame, small, kSmall, Interpolation::area);
        zlk::cpu::invertMatteIntoAlpha(small, matte, small);
        zlk::cpu::alphaWeightedTentBlur(small, small, kRx, kRy, scratch);
        zlk::image::resizeImage(small, layer, kFrame, Interpolation::linear);
        zlk::cpu::curveAlpha(layer, layer);
        zlk::cpu::blendSourceOver(frame, layer, out);
        benchmark::DoNotOptimize(out.data());
    }
    perFrame(state);
}
BENCHMARK(BM_BlurBackgroundPath_720p)->Unit(benchmark::kMillisecond);

// Replacement with a blurred background once its fitted version is cached: shape the frame's
// alpha with the frame-sized matte and lay it over the background.
void BM_ReplacementPath_720p(benchmark::State& state) {
    const Image frame = randomImage(kFrame, ImageFormat::bgra8, 10, true);
    const Image matte = ellipseMatte(kFrame);
    zlk::cpu::BackgroundCompositor compositor;
    compositor.setImage(randomImage({1920, 1080}, ImageFormat::bgra8, 11, true));
    compositor.setBlur(kRx, kRy);
    Image foreground, out;
    for (auto _ : state) {
        zlk::cpu::applyMatteAlpha(frame, matte, foreground);
        compositor.composite(foreground, out);
        benchmark::DoNotOptimize(out.data());
    }
    perFrame(state);
}
BENCHMARK(BM_ReplacementPath_720p)->Unit(benchmark::kMillisecond);

constexpr float kSharpness = 1.0f + 0.29999995f * 0.5f;

void BM_RcasSharpen_720p(benchmark::State& state) {
    const Image& frame = photoFrame();
    Image out;
    for (auto _ : state) {
        zlk::cpu::rcasSharpen(frame, out, kSharpness);
        benchmark::DoNotOptimize(out.data());
    }
    perFrame(state);
}
BENCHMARK(BM_RcasSharpen_720p)->Unit(benchmark::kMillisecond);

void BM_RcasSharpenMasked_720p(benchmark::State& state) {
    const Image& frame = photoFrame();
    const Image mask = ellipseMatte(kFrame);
    Image out;
    for (auto _ : state) {
        zlk::cpu::rcasSharpenMasked(frame, mask, out, kSharpness);
        benchmark::DoNotOptimize(out.data());
    }
    perFrame(state);
}
BENCHMARK(BM_RcasSharpenMasked_720p)->Unit(benchmark::kMillisecond);

void BM_RcasSharpenPlainRows_720p(benchmark::State& state) {
    const Image& frame = photoFrame();
    Image out(kFrame, ImageFormat::bgra8);
    for (auto _ : state) {
        zlk::cpu::rcas_rows::rcasImage(frame, nullptr, out, kSharpness, zlk::cpu::rcas_rows::rcasRow_C);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RcasSharpenPlainRows_720p)->Unit(benchmark::kMillisecond);

// FFmpeg's contrast-adaptive sharpening (`cas`, the family RCAS belongs to) on the same photo and
// one thread, for the ratio to BM_RcasSharpen_720p. cas does not take BGRA: the conversion to the
// planar GBRA it works in, which ffmpeg would insert and RCAS does not need, is timed apart
// (conversion_ms). Skipped when ffmpeg is not installed.
void BM_FfmpegCas_720p(benchmark::State& state) {
    zlk::bench::benchmarkFfmpegFilter(state, photoFrame(), "cas=strength=0.5", {}, "gbrap");
}
BENCHMARK(BM_FfmpegCas_720p)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
