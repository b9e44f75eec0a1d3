// Both engines frame in, frame out at 1280x720: every effect alone and the ones the camera path
// usually combines, for BGRA and NV12 input frames; the CPU engine on one thread, the GPU engine
// with its device on 1 and 2 threads (GpuEngine/.../threads:N), so each effect's figures stand side
// by side in one run. Beautification and denoise run on the GPU engine only. The segmentation network is replaced
// by a fixed ellipse at the model's 256x144 (and the face detector by a fixed face) so that only the
// engine's own pixel work is timed; Engine_RealModel/blur/<format>/<width>/<height> runs the shipped preset-1
// networks instead (both slots, as the pipeline sets them), at 1280x720 and 960x720, on the camera
// picture (two people: the network sees the whole frame); Engine_RealModel/blur_one_person/... on
// one speaker, with the matte's region round the person off and on.
//
// Every benchmark also counts heap allocations per steady-state frame (after a warm-up), with the
// counting allocator of tests/support/allocation_counting.cpp linked into this executable. The
// output frame is one operator new[] block plus its records; everything else should be zero (the
// test zlk_cpu_allocation_tests holds the engine to that).
//
// Engine_Refined/... are the same frames with the matte's edge refinement on (the guided filter on a
// 640x360 picture of the frame); BM_MatteRefinement/1 times that refinement alone with its vector
// rows, /0 with the plain C rows.
//
// EngineSize/<effect>/<width>/<height> are the CPU engine's blur and table frames (BGRA) at 640x360,
// 1280x720, 1920x1080 and 3840x2160, to show cost against pixels: items_per_second counts pixels,
// so a cost linear in the pixels keeps it level.
//
// Engine/... hand the engine the same input frame every time, so it is read from the cache;
// EngineRing/... (the CPU engine) and GpuEngineRing/... (the GPU engine, one device thread) hand it
// a ring of distinct frames that together hold more than 64 MB (bench_pictures.h), as a camera's
// frames come from memory. The two stand side by side in one run.
//
// FFmpeg's `cas` sharpening, for scale, is timed beside RCAS in the compositing suite.
// Compare CPU times here: these machines are shared, and wall times swing with their load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cpu/cpu_pipeline.h"
#include "gpu/metal/metal_pipeline.h"
#include "image/guided_filter.h"
#include "image/image_ops.h"
#include "image/resizer.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/lut_ops.h"
#include "media/frame.h"
#include "media/locked_frame.h"
#include "ml/factory.h"
#include "bench_pictures.h"
#include "engine/smart_zoom_controller.h"
#include "support/allocation_counting.h"
#include "sys/metal/cpu_device.h"
#include "sys/vulkan/compute_device.h"
#include "utils/cpu_features.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using zlk::image::Image;
using zlk::image::ImageFormat;
using zlk::image::USize;

constexpr USize kFrame{1280, 720};
constexpr USize kModel{256, 144};
const fs::path kData = ZLK_TEST_DATA_DIR;

// Counters of the allocations made between start() and report(), per benchmark iteration.
class AllocationMeter {
public:
    void start() { start_ = zlk::testing_support::allocationTotals(); }
    void report(benchmark::State& state) const {
        const auto now = zlk::testing_support::allocationTotals();
        const auto perFrame = [&](uint64_t later, uint64_t earlier) {
            return benchmark::Counter(static_cast<double>(later - earlier), benchmark::Counter::kAvgIterations);
        };
        state.counters["new/frame"] = perFrame(now.newCalls, start_.newCalls);
        state.counters["newB/frame"] = perFrame(now.newBytes, start_.newBytes);
        if (zlk::testing_support::countsMalloc()) {
            // malloc counts include the operator new calls above (they end in malloc).
            state.counters["malloc/frame"] = perFrame(now.mallocCalls, start_.mallocCalls);
            state.counters["mallocB/frame"] = perFrame(now.mallocBytes, start_.mallocBytes);
        }
    }

private:
    zlk::testing_support::AllocationTotals start_;
};

Image picture(const fs::path& file, USize size) { return zlk::bench::photo(file, size); }

const Image& cameraPicture() {
    static const Image image = picture(kData / "images" / "whitehouse_two_people_1126x661.jpg", kFrame);
    return image;
}

// Ring copy `index` (0: the picture itself) of the camera picture at `size`, as a frame of `format`.
// A frame of `size` in `format` holding `content` (bgra8 of that size), as the engine is handed it:
// NV12 as a camera delivers it, limited range and labelled so.
std::shared_ptr<zlk::media::Frame> frameOf(const Image& content, zlk::MediaFormat format, USize size) {
    auto frame = zlk::media::makeSharedFrame(format == zlk::MediaFormat::nv12
                                                 ? zlk::media::FrameFormat(format, zlk::media::RangeType::video)
                                                 : zlk::media::FrameFormat(format),
                                             size);
    if (format == zlk::MediaFormat::nv12) {
        const zlk::media::LockedFrame planes(*frame, zlk::LockAccess::write);
        zlk::image::bgraToNv12(content, planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                               planes.planeStride(1), zlk::image::YuvRange::video);
    } else {
        zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
        locked.image().copyFrom(content);
    }
    return frame;
}

std::shared_ptr<zlk::media::Frame> inputFrame(zlk::MediaFormat format, USize size = kFrame, size_t index = 0) {
    const Image sized =
        size == kFrame ? Image() : picture(kData / "images" / "whitehouse_two_people_1126x661.jpg", size);
    const Image shifted =
        index > 0 ? zlk::bench::shiftedCopy(size == kFrame ? cameraPicture() : sized, index) : Image();
    return frameOf(index > 0 ? shifted : size == kFrame ? cameraPicture() : sized, format, size);
}

// A smoothed-looking person: a centred ellipse with a soft ramp at its edge, at the model's size.
class EllipseMatte final : public zlk::ml::IMatteProducer {
public:
    EllipseMatte() : matte_(kModel, ImageFormat::gray8) {
        for (uint32_t y = 0; y < kModel.height; ++y)
            for (uint32_t x = 0; x < kModel.width; ++x) {
                const double dx = (x + 0.5 - kModel.width / 2.0) / (kModel.width / 5.0);
                const double dy = (y + 0.5 - kModel.height * 0.6) / (kModel.height / 2.2);
                const double d = dx * dx + dy * dy;
                matte_.row(y)[x] = static_cast<uint8_t>(d < 0.8 ? 255 : d > 1.2 ? 0 : (1.2 - d) / 0.4 * 255);
            }
    }
    USize inputSize() override { return kModel; }
    USize outputSize() override { return kModel; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < kModel.height; ++y) std::memcpy(matte + y * stride, matte_.row(y), kModel.width);
    }

private:
    Image matte_;
};

// The real network behind a stopwatch, so the benchmark can report inference apart from the engine.
class TimedMatte final : public zlk::ml::IMatteProducer {
public:
    explicit TimedMatte(std::shared_ptr<zlk::ml::IMatteProducer> producer) : producer_(std::move(producer)) {}
    USize inputSize() override { return producer_->inputSize(); }
    USize outputSize() override { return producer_->outputSize(); }
    void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) override {
        const auto begin = std::chrono::steady_clock::now();
        producer_->produce(bgra, bgraStride, matte, matteStride);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    double seconds = 0;

private:
    std::shared_ptr<zlk::ml::IMatteProducer> producer_;
};

// One face a little left of centre, in the detector's input coordinates.
class FixedFace final : public zlk::ml::IObjectDetector {
public:
    USize inputSize() override { return {320, 240}; }
    std::vector<zlk::ml::Detection> detect(const uint8_t*, size_t) override { return {{120, 70, 50, 60, 0.95F}}; }
};

// The 33^3 table of a real .cube file, and its 256^3 rgb8 expansion as the pipeline hands it to the
// CPU engine.
const zlk::image::ColorLUT& table33() {
    static const zlk::image::ColorLUT lut = [] {
        const std::string text = zlk::utils::readFile(kData / "luts" / "bold_red_cinema.cube");
        zlk::image::ColorFilterLutProducer producer(text);
        if (producer.lutSize() != zlk::image::LutSize{33, 33, 33})
            throw std::runtime_error("the lut33 benchmarks need a 33-point .cube file");
        zlk::image::ColorLUT out(producer.lutSize(), ImageFormat::rgba8);
        producer.produce(out.data());
        return out;
    }();
    return lut;
}

const zlk::image::ColorLUT& table256() {
    static const zlk::image::ColorLUT lut = [] {
        zlk::image::ColorLUT out;
        zlk::image::resampleColorLut(table33(), out, {256, 256, 256}, ImageFormat::rgb8);
        return out;
    }();
    return lut;
}

enum class Effects {
    blur,
    replacement,
    replacementBlur,
    removal,
    sharpening,
    smartZoom,
    table33,
    table256,
    blurTableSharpen,
    beautification,
    denoise,
    blurBeautyTableSharpen,
};

struct Case {
    const char* name;
    Effects effects;
};

constexpr Case kCases[] = {
    {"blur", Effects::blur},
    {"replacement", Effects::replacement},
    {"replacement_blur", Effects::replacementBlur},
    {"removal", Effects::removal},
    {"sharpening", Effects::sharpening},
    {"smart_zoom", Effects::smartZoom},
    {"lut33", Effects::table33},
    {"lut256", Effects::table256},
    {"blur_lut256_sharpening", Effects::blurTableSharpen},
};

// The GPU engine's own effects, and the four together (with the 33^3 table the GPU engine is given).
constexpr Case kGpuCases[] = {
    {"beautification", Effects::beautification},
    {"denoise", Effects::denoise},
    {"blur_beautification_lut33_sharpening", Effects::blurBeautyTableSharpen},
};

// False when the engine refused the colour table the effects hand it (the frames would go without).
bool configure(zlk::IPipelineEngine& engine, Effects effects, bool gpu) {
    bool tableTaken = true;
    switch (effects) {
        case Effects::blur: engine.enableBlurBackground(0.5F); break;
        case Effects::replacementBlur: engine.enableBlurBackground(0.5F); [[fallthrough]];
        case Effects::replacement:
            engine.setBackgroundImage(
                picture(kData / "images" / "whitehouse_obama_letterboxed_1920x1080.jpg", {1920, 1080}));
            [[fallthrough]];
        case Effects::removal: engine.enableReplaceBackground(); break;
        case Effects::sharpening:
            engine.enableSharpening();
            engine.setSharpeningPower(0.5F);
            break;
        case Effects::smartZoom: {
            auto controller = std::make_shared<zlk::SmartZoomController>();
            controller->setLevel(0.5);
            engine.setSmartZoomController(controller);
            engine.setFaceDetector(std::make_shared<FixedFace>());
            engine.enableSmartZoom();
            break;
        }
        case Effects::table33:
            engine.enableColorCorrection();
            tableTaken = engine.setColorCorrectionLut(table33());
            break;
        case Effects::table256:
            engine.enableColorCorrection();
            tableTaken = engine.setColorCorrectionLut(table256());
            break;
        case Effects::blurTableSharpen:
            // The pipeline hands the CPU engine the expanded table and the GPU engine the original.
            engine.enableBlurBackground(0.5F);
            engine.enableColorCorrection();
            tableTaken = engine.setColorCorrectionLut(gpu ? table33() : table256());
            engine.enableSharpening();
            engine.setSharpeningPower(0.5F);
            break;
        case Effects::blurBeautyTableSharpen:
            engine.enableBlurBackground(0.5F);
            engine.enableColorCorrection();
            tableTaken = engine.setColorCorrectionLut(table33());
            engine.enableSharpening();
            engine.setSharpeningPower(0.5F);
            [[fallthrough]];
        case Effects::beautification:
            engine.enableBeautification();
            engine.setBeautificationParams({0.035, 0.1, 0.33});  // the pipeline's level 0.8
            break;
        case Effects::denoise:
            engine.enableDenoiseBackground();
            engine.setDenoiseParams({0.0165, 0.046, 0});
            break;
    }
    return tableTaken;
}

// Frames until the steady state: the caches are filled and smart zoom has settled on the face.
constexpr int kWarmUpFrames = 40;

// Items are frames, or pixels when `perPixel`. With `ring` the frames come round from a ring of
// distinct ones larger than the cache, else the same frame is processed every time.
void runEngine(benchmark::State& state, zlk::IPipelineEngine& engine, zlk::MediaFormat format, USize size = kFrame,
               bool perPixel = false, bool ring = false) {
    cv::setNumThreads(1);
    std::vector<std::shared_ptr<zlk::media::Frame>> frames{inputFrame(format, size)};
    if (ring) {
        const size_t frameBytes = format == zlk::MediaFormat::nv12 ? size_t{size.width} * size.height * 3 / 2
                                                                   : size_t{size.width} * size.height * 4;
        for (size_t i = 1; i < zlk::bench::ringLength(frameBytes); ++i) frames.push_back(inputFrame(format, size, i));
        state.counters["ring_frames"] = static_cast<double>(frames.size());
    }
    size_t next = 0;
    const auto nextFrame = [&]() -> const std::shared_ptr<zlk::media::Frame>& {
        const auto& frame = frames[next];
        next = next + 1 == frames.size() ? 0 : next + 1;
        return frame;
    };
    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (engine.process(nextFrame()).code != zlk::ResultCode::ok) {
            state.SkipWithError("process failed");
            return;
        }
    }
    AllocationMeter meter;
    meter.start();
    for (auto _ : state) {
        zlk::ProcessResult result = engine.process(nextFrame());
        benchmark::DoNotOptimize(result.frame.get());
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * (perPixel ? int64_t{size.width} * size.height : 1));
}

void engineBench(benchmark::State& state, Effects effects, zlk::MediaFormat format, bool refined = false,
                 bool ring = false) {
    zlk::cpu::CPUPipeline engine;
    engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    engine.setMatteRefinement(refined);
    if (!configure(engine, effects, false)) {
        state.SkipWithError("the engine refused the colour table");
        return;
    }
    runEngine(state, engine, format, kFrame, false, ring);
}

void sizedEngineBench(benchmark::State& state, Effects effects) {
    zlk::cpu::CPUPipeline engine;
    engine.setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    if (!configure(engine, effects, false)) {
        state.SkipWithError("the engine refused the colour table");
        return;
    }
    runEngine(state, engine, zlk::MediaFormat::bgra,
              {static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1))}, true);
}

// The refinement as the matte request runs it on a 1280x720 frame: the frame scaled to the
// 640x360 guide, then the guided filter from the 256x144 matte to a 640x360 one. Argument 1: the
// vector rows, 0: the plain C rows.
void BM_MatteRefinement(benchmark::State& state) {
    const zlk::utils::VectorLevel previous =
        zlk::utils::capVectorLevel(state.range(0) ? zlk::utils::VectorLevel::avx2 : zlk::utils::VectorLevel::c);
    Image matte(kModel, ImageFormat::gray8);
    EllipseMatte().produce(nullptr, 0, matte.data(), static_cast<size_t>(matte.stride()));
    zlk::image::Resizer guideResizer;
    zlk::image::GuidedMatteFilter filter;
    filter.setParameters(4, 650.0F);  // the matte request's choice for a 640x360 guide
    Image guide, refined;
    for (auto _ : state) {
        guideResizer.resize(cameraPicture(), guide, {640, 360}, zlk::image::Interpolation::linear);
        filter.apply(guide, matte, refined);
        benchmark::DoNotOptimize(refined.data());
    }
    zlk::utils::capVectorLevel(previous);
}
BENCHMARK(BM_MatteRefinement)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The GPU engine on a device of its own with `threads` worker threads (the engine's thread
// included). Reported times are the process's CPU time: the device's threads count too.
void gpuEngineBench(benchmark::State& state, Effects effects, zlk::MediaFormat format, uint32_t threads,
                    bool ring = false) {
    auto engine = zlk::gpu::metal::MetalPipeline::create(zlk::sys::metal::CpuDevice::create(threads));
    if (!engine) {
        state.SkipWithError("the GPU engine could not be made");
        return;
    }
    engine->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    if (!configure(*engine, effects, true)) {
        state.SkipWithError("the engine refused the colour table");
        return;
    }
    runEngine(state, *engine, format, kFrame, false, ring);
}

// The GPU engine on the Vulkan device ZLK_COMPUTE_DEVICE=vulkan would take (lavapipe included, whose
// figures are CPU figures). Reported times are the process's CPU time and real time.
void vulkanEngineBench(benchmark::State& state, Effects effects, zlk::MediaFormat format) {
    const auto choice = zlk::sys::vulkan::chooseComputeDevice(zlk::sys::vulkan::ComputeDevicePreference::vulkan, false);
    if (!choice.device) {
        state.SkipWithError(choice.description.c_str());
        return;
    }
    auto engine = zlk::gpu::metal::MetalPipeline::create(choice.device);
    if (!engine) {
        state.SkipWithError("the GPU engine could not be made on the Vulkan device");
        return;
    }
    state.SetLabel(choice.device->name());
    engine->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    if (!configure(*engine, effects, true)) {
        state.SkipWithError("the engine refused the colour table");
        return;
    }
    runEngine(state, *engine, format);
}

// The shipped preset-1 landscape network (created once: loading it takes a while).
// The shipped preset-1 network of a family (0 landscape, 1 square).
std::shared_ptr<zlk::ml::IMatteProducer> realModel(int32_t family = 0) {
    static const std::shared_ptr<zlk::ml::IMatteProducer> producers[2] = {
        [] {
            cv::setNumThreads(1);
            return zlk::ml::Factory().createMatteProducer(1, 0, false);
        }(),
        [] { return zlk::ml::Factory().createMatteProducer(1, 1, false); }()};
    return producers[family == 1 ? 1 : 0];
}

// One frame of `file` at `size` in `format`, as the engine is handed it.
std::shared_ptr<zlk::media::Frame> pictureFrame(const fs::path& file, zlk::MediaFormat format, USize size) {
    return frameOf(picture(file, size), format, size);
}

// The shipped preset-1 networks on one speaker at a lectern (a person in a third of the frame),
// with the matte's region round the person on (1) and off (0): what the region costs and saves.
void realModelBlurOnePerson(benchmark::State& state) {
    const auto landscape = realModel(0);
    const auto square = realModel(1);
    if (!landscape || !square) {
        state.SkipWithError("the preset-1 segmentation models could not be created");
        return;
    }
    auto timedLandscape = std::make_shared<TimedMatte>(landscape);
    auto timedSquare = std::make_shared<TimedMatte>(square);
    zlk::cpu::CPUPipeline engine;
    engine.setMatteProducer(timedLandscape, 0);
    engine.setMatteProducer(timedSquare, 1);
    engine.setMatteRegionTracking(state.range(2) != 0);
    engine.enableBlurBackground(0.5F);
    cv::setNumThreads(1);
    const USize size{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1))};
    const auto frame =
        pictureFrame(kData / "images" / "whitehouse_obama_letterboxed_1920x1080.jpg", zlk::MediaFormat::bgra, size);
    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (engine.process(frame).code != zlk::ResultCode::ok) {
            state.SkipWithError("process failed");
            return;
        }
    }
    const double warmUpSeconds = timedLandscape->seconds + timedSquare->seconds;
    AllocationMeter meter;
    meter.start();
    for (auto _ : state) {
        zlk::ProcessResult result = engine.process(frame);
        benchmark::DoNotOptimize(result.frame.get());
    }
    meter.report(state);
    if (state.iterations() > 0)
        state.counters["inference_ms"] = benchmark::Counter(
            (timedLandscape->seconds + timedSquare->seconds - warmUpSeconds) * 1e3 / double(state.iterations()));
}

// Background blur with the real networks in both slots, as the pipeline sets them up, on a frame of
// the given size (args: width, height), with the networks' share reported as inference_ms (per frame).
void realModelBlur(benchmark::State& state, zlk::MediaFormat format) {
    const auto landscape = realModel(0);
    const auto square = realModel(1);
    if (!landscape || !square) {
        state.SkipWithError("the preset-1 segmentation models could not be created");
        return;
    }
    auto timedLandscape = std::make_shared<TimedMatte>(landscape);
    auto timedSquare = std::make_shared<TimedMatte>(square);
    zlk::cpu::CPUPipeline engine;
    engine.setMatteProducer(timedLandscape, 0);
    engine.setMatteProducer(timedSquare, 1);
    engine.enableBlurBackground(0.5F);
    runEngine(state, engine, format,
              USize{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1))});
    if (state.iterations() > 0) {
        // Warm-up frames ran the network too; count only the timed ones.
        state.counters["inference_ms"] = benchmark::Counter((timedLandscape->seconds + timedSquare->seconds) * 1e3 /
                                                            double(state.iterations() + kWarmUpFrames));
    }
}

// The network alone on a model-size picture, one thread, for comparison with the frame.
void BM_RealModelInference(benchmark::State& state) {
    const auto model = realModel();
    if (!model) {
        state.SkipWithError("the preset-1 segmentation model could not be created");
        return;
    }
    cv::setNumThreads(1);
    Image input = picture(kData / "images" / "whitehouse_two_people_1126x661.jpg", model->inputSize());
    Image matte(model->outputSize(), ImageFormat::gray8);
    for (auto _ : state) {
        model->produce(input.data(), static_cast<size_t>(input.stride()), matte.data(),
                       static_cast<size_t>(matte.stride()));
        benchmark::DoNotOptimize(matte.data());
    }
}
BENCHMARK(BM_RealModelInference)->Unit(benchmark::kMillisecond);
BENCHMARK(realModelBlurOnePerson)
    ->Name("Engine_RealModel/blur_one_person/bgra")
    ->ArgNames({"", "", "regions"})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({960, 720, 0})
    ->Args({960, 720, 1})
    ->Unit(benchmark::kMillisecond);

const bool kRegistered = [] {
    for (const auto& [formatName, format] :
         {std::pair{"bgra", zlk::MediaFormat::bgra}, std::pair{"nv12", zlk::MediaFormat::nv12}}) {
        for (const Case& c : kCases) {
            benchmark::RegisterBenchmark(
                (std::string("Engine/") + c.name + "/" + formatName).c_str(),
                [effects = c.effects, format](benchmark::State& state) { engineBench(state, effects, format); })
                ->Unit(benchmark::kMillisecond);
        }
        for (const Case& c : kCases) {
            benchmark::RegisterBenchmark((std::string("EngineRing/") + c.name + "/" + formatName).c_str(),
                                         [effects = c.effects, format](benchmark::State& state) {
                                             engineBench(state, effects, format, false, true);
                                         })
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                (std::string("GpuEngineRing/") + c.name + "/" + formatName + "/threads:1").c_str(),
                [effects = c.effects, format](benchmark::State& state) {
                    gpuEngineBench(state, effects, format, 1, true);
                })
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        }
        for (const uint32_t threads : {1u, 2u}) {
            const auto registerGpu = [&](const Case& c) {
                benchmark::RegisterBenchmark(
                    (std::string("GpuEngine/") + c.name + "/" + formatName + "/threads:" + std::to_string(threads))
                        .c_str(),
                    [effects = c.effects, format, threads](benchmark::State& state) {
                        gpuEngineBench(state, effects, format, threads);
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->MeasureProcessCPUTime()
                    ->UseRealTime();
            };
            for (const Case& c : kCases) registerGpu(c);
            for (const Case& c : kGpuCases) registerGpu(c);
        }
        const auto registerVulkan = [&](const Case& c) {
            benchmark::RegisterBenchmark(
                (std::string("VulkanEngine/") + c.name + "/" + formatName).c_str(),
                [effects = c.effects, format](benchmark::State& state) { vulkanEngineBench(state, effects, format); })
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        };
        for (const Case& c : kCases) registerVulkan(c);
        for (const Case& c : kGpuCases) registerVulkan(c);
        for (const Case& c : {kCases[0], kCases[2], kCases[3]}) {
            benchmark::RegisterBenchmark(
                (std::string("Engine_Refined/") + c.name + "/" + formatName).c_str(),
                [effects = c.effects, format](benchmark::State& state) { engineBench(state, effects, format, true); })
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("Engine_RealModel/blur/") + formatName).c_str(),
                                     [format](benchmark::State& state) { realModelBlur(state, format); })
            ->Args({1280, 720})
            ->Args({960, 720})
            ->Unit(benchmark::kMillisecond);
    }
    for (const Case& c : {kCases[0], kCases[6], kCases[7]}) {
        benchmark::RegisterBenchmark(
            (std::string("EngineSize/") + c.name).c_str(),
            [effects = c.effects](benchmark::State& state) { sizedEngineBench(state, effects); })
            ->Args({640, 360})
            ->Args({1280, 720})
            ->Args({1920, 1080})
            ->Args({3840, 2160})
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
