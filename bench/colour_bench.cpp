// Colour tables made in the background, at 1280x720 on one thread: the low-light table (network,
// curve, statistics, fit), the automatic table, the whole colour-tables task of automatic colour with
// low light (both tables, each expanded to 256^3 for the CPU engine), reference grading and a .cube
// table; and the per-frame cost of applying the colour and low-light tables once installed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cpu/cpu_pipeline.h"
#include "image/image_ops.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/color_grading_lut_producer.h"
#include "lut/lut_ops.h"
#include "media/frame.h"
#include "media/locked_frame.h"
#include "ml/factory.h"
#include "pipeline/lut_sources.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using namespace zlk::image;

const fs::path kData = ZLK_TEST_DATA_DIR;
constexpr USize kFrame{1280, 720};
// An axis of 256 has one entry for every 8-bit channel value. At three bytes an entry in rgb8, a
// table holds 256 * 256 * 256 * 3 = 50,331,648 bytes.
constexpr LutSize kCpuLut{256, 256, 256};

// Stretches the picture to kFrame without keeping its aspect ratio, so a square photo comes out
// wide. The gain multiplies the 8-bit channels with rounding and saturation: at 0.3 a value of 200
// becomes 60. An unreadable file leaves bgr empty, and cv::resize throws on that.
Image picture(const std::string& name, double gain = 1.0) {
    cv::Mat bgr = cv::imread((kData / "images" / name).string(), cv::IMREAD_COLOR);
    cv::Mat scaled;
    cv::resize(bgr, scaled, cv::Size(kFrame.width, kFrame.height), 0, 0, cv::INTER_LINEAR);
    scaled.convertTo(scaled, CV_8U, gain);
    Image out(kFrame, ImageFormat::bgra8);
    cv::Mat target = asMat(out);
    // The conversion sets alpha to 255. cvtColor keeps a destination that already has the right
    // size and type, which is how the pixels end up in out.
    cv::cvtColor(scaled, target, cv::COLOR_BGR2BGRA);
    return out;
}

// A dim camera frame.
const Image& darkFrame() {
    static const Image frame = picture("whitehouse_two_people_1126x661.jpg", 0.3);
    return frame;
}

struct Producers {
    std::shared_ptr<zlk::ml::ILowLightCurveProducer> lowLight;
    std::shared_ptr<zlk::ml::IColorLUTPredictor> colour;
};

// Builds both networks on the first call and hands out the same pair afterwards. OpenCV's thread
// count is process-wide, so the setting made here outlasts this call.
const Producers& producers() {
    static const Producers p = [] {
        cv::setNumThreads(1);
        zlk::ml::Factory factory;
        return Producers{factory.createLowLightCurveProducer(), factory.createColorLUTPredictor()};
    }();
    return p;
}

// Call this before the timed loop: the first call creates the networks, which keeps their loading
// out of the figures. On false the benchmark is already marked as skipped and has to return
// without entering its loop.
bool haveProducers(benchmark::State& state) {
    if (producers().lowLight && producers().colour) return true;
    state.SkipWithError("the shipped networks could not be created");
    return false;
}

// Shrinks the frame to the network's input size and lets the network write its result straight
// into a table of its own output shape. A null lowLight leaves the picture as it is.
ColorLUT automaticTable(const Image& frame, const ColorLUT* lowLight) {
    zlk::ml::IColorLUTPredictor& producer = *producers().colour;
    Image input = resizeImage(frame, producer.inputSize(), Interpolation::linear);
    // Running after the resize, this touches just the network-sized picture, in place. It has to
    // come before produce so that the colour table is predicted from the adjusted picture.
    if (lowLight != nullptr) applyColorLut(input, input, *lowLight, 0.6F);
    ColorLUT table(producer.outputShape(), ImageFormat::rgba8);
    producer.produce(input.data(), static_cast<size_t>(input.stride()), table.data());
    return table;
}

void BM_LowLightTable(benchmark::State& state) {
    if (!haveProducers(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(zlk::fitLowLightTable(*producers().lowLight, darkFrame()).data());
}
BENCHMARK(BM_LowLightTable)->Unit(benchmark::kMillisecond);

void BM_AutomaticTable(benchmark::State& state) {
    if (!haveProducers(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(automaticTable(darkFrame(), nullptr).data());
}
BENCHMARK(BM_AutomaticTable)->Unit(benchmark::kMillisecond);

// What one colour-tables task does with automatic colour and low light on the CPU engine.
void BM_ColourTablesTask(benchmark::State& state) {
    if (!haveProducers(state)) return;
    for (auto _ : state) {
        // The steps depend on each other: the fitted table is expanded first because
        // automaticTable applies the expanded one to its input. The tables are created anew in
        // each iteration, so their allocation is part of the time.
        const ColorLUT lowLight = zlk::fitLowLightTable(*producers().lowLight, darkFrame());
        ColorLUT lowLightCpu;
        resampleColorLut(lowLight, lowLightCpu, kCpuLut, ImageFormat::rgb8);
        const ColorLUT colour = automaticTable(darkFrame(), &lowLightCpu);
        ColorLUT colourCpu;
        resampleColorLut(colour, colourCpu, kCpuLut, ImageFormat::rgb8);
        benchmark::DoNotOptimize(colourCpu.data());
    }
}
BENCHMARK(BM_ColourTablesTask)->Unit(benchmark::kMillisecond);

void BM_ReferenceGrading(benchmark::State& state) {
    const Image reference = picture("astronaut_eileen_collins_512.png");
    // Producer and table are set up once, so the loop times produce alone.
    ColorGradingLutProducer producer(reference, zlk::loadGradingPalette);
    ColorLUT table(producer.lutSize(), ImageFormat::rgba8);
    for (auto _ : state) {
        producer.produce(table.data());
        benchmark::DoNotOptimize(table.data());
    }
}
BENCHMARK(BM_ReferenceGrading)->Unit(benchmark::kMillisecond);

void BM_CubeFileTable(benchmark::State& state) {
    const std::string text = zlk::utils::readFile(kData / "luts" / "teal_and_orange_cinema.cube");
    for (auto _ : state) {
        // The file is read before the loop, whereas building the producer from its text and
        // allocating the table are timed.
        ColorFilterLutProducer producer(text);
        ColorLUT table(producer.lutSize(), ImageFormat::rgba8);
        producer.produce(table.data());
        benchmark::DoNotOptimize(table.data());
    }
}
BENCHMARK(BM_CubeFileTable)->Unit(benchmark::kMillisecond);

// The CPU engine with the colour table, the low-light table or both installed (256^3, as the
// pipeline installs them), per frame.
void engineWithTables(benchmark::State& state, bool colour, bool lowLight) {
    if (!haveProducers(state)) return;
    cv::setNumThreads(1);
    ColorLUT lowLight33 = zlk::fitLowLightTable(*producers().lowLight, darkFrame());
    ColorLUT colour33 = automaticTable(darkFrame(), nullptr);
    ColorLUT lowLight256, colour256;
    resampleColorLut(lowLight33, lowLight256, kCpuLut, ImageFormat::rgb8);
    resampleColorLut(colour33, colour256, kCpuLut, ImageFormat::rgb8);
    zlk::cpu::CPUPipeline engine;
    if (colour) {
        engine.enableColorCorrection();
        engine.setColorCorrectionLut(std::move(colour256));
    }
    if (lowLight) {
        engine.enableLowLightAdjustment();
        engine.setLowLightAdjustmentPower(0.6F);
        engine.setLowLightLut(std::move(lowLight256));
    }
    auto frame = zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, kFrame);
    {
        // The inner block ends the write lock before the engine is given the frame.
        zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
        locked.image().copyFrom(darkFrame());
    }
    // Five untimed frames keep first-use work out of the measured ones.
    for (int i = 0; i < 5; ++i) engine.process(frame);
    for (auto _ : state) {
        zlk::ProcessResult result = engine.process(frame);
        benchmark::DoNotOptimize(result.frame.get());
    }
}
// The two flags are colour, then lowLight; the word before them becomes the suffix of the
// benchmark's name, as in engineWithTables/colour.
BENCHMARK_CAPTURE(engineWithTables, colour, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engineWithTables, lowLight, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engineWithTables, colourAndLowLight, true, true)->Unit(benchmark::kMillisecond);

}  // namespace
