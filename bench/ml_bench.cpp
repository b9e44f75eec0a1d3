// The shipped networks: model load time (decryption, runtime load) and the time of one producer call
// (tensor fill, inference, read-back) for every catalogue model, at 1 and 2 OpenCV threads.
//
// Model argument: 0..7 the segmentation catalogue ("apple/m-1.0.1" ... "apple/pml"), 8 the face
// detector. OpenCV's thread count is process-wide; the benchmark sets it (the application's choice)
// and restores it afterwards.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include <vector>

#include "ml/factory.h"
#include "ml/inferer.h"
#include "resources/model_data.h"

namespace {

constexpr int kFaceDetector = 8;

zlk::image::Buffer modelBytes(int model) {
    return model == kFaceDetector ? zlk::resources::loadFaceDetectorModel()
                                  : zlk::resources::loadSegmentationModel(model);
}

void setLabel(benchmark::State& state, int model) {
    state.SetLabel(model == kFaceDetector ? "apple/face_detector_ulf" : zlk::resources::segmentationModelPath(model));
}

// A picture with some structure, so no layer sees a constant input.
std::vector<uint8_t> testPicture(zlk::image::USize size) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size.width) * size.height * 4);
    for (uint32_t y = 0; y < size.height; ++y) {
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * size.width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / size.width);
            p[1] = static_cast<uint8_t>(y * 255 / size.height);
            p[2] = static_cast<uint8_t>((x * y) >> 4);
            p[3] = 255;
        }
    }
    return pixels;
}

// Decryption of the stored file and the model load (description and network construction). The
// load runs on a loader thread of its own while this one waits, so Time is wall time and CPU the
// whole process's CPU time.
void BM_LoadModel(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    setLabel(state, model);
    for (auto _ : state) {
        auto loaded = zlk::ml::loadModel(modelBytes(model), false);
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_LoadModel)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// One producer call on an image of the model's input size.
void BM_Inference(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    setLabel(state, model);
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(threads);
    zlk::ml::Factory factory;
    if (model == kFaceDetector) {
        const auto detector = factory.createObjectDetector(1);
        if (!detector) {
            state.SkipWithError("no face detector");
        } else {
            const auto picture = testPicture(detector->inputSize());
            for (auto _ : state) {
                auto faces = detector->detect(picture.data(), detector->inputSize().width * 4);
                benchmark::DoNotOptimize(faces.data());
            }
        }
    } else {
        // Catalogue index -> (preset, family).
        const auto producer = factory.createMatteProducer(model % 4, model / 4, false);
        if (!producer) {
            state.SkipWithError("no matte producer");
        } else {
            const zlk::image::USize size = producer->inputSize();
            const auto picture = testPicture(size);
            std::vector<uint8_t> matte(static_cast<size_t>(size.width) * size.height);
            for (auto _ : state) {
                producer->produce(picture.data(), size.width * 4, matte.data(), size.width);
                benchmark::ClobberMemory();
            }
        }
    }
    cv::setNumThreads(previousThreads);
}
BENCHMARK(BM_Inference)->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
