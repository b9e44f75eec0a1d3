// The model runtime on its own: one prediction of every embedded network on one thread, through
// XNNPACK and through OpenCV DNN in the same run (the tensors as the producers hand them over, the
// read-back included). A network XNNPACK does not translate reports its OpenCV time under both.
//
// Model argument: 0..7 the segmentation catalogue ("apple/m-1.0.1", "apple/m-5.5.0" (preset 1), ...),
// 8 the face detector, 9 the low-light network, 10 colour correction. Runtime argument: 0 XNNPACK,
// 1 OpenCV DNN. OpenCV's thread count is process-wide: set to 1 for the run and restored after it.
//
// BM_DescribeModel is the part of every load that comes before either runtime: the graph parsed,
// checked against the size limits and by ONNX's checker, and described. BM_LoadPlainModel is the
// whole load of the plaintext bytes on the calling thread (description, then the XNNPACK translation
// or OpenCV DNN's import), for the description's share of it.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include "resources/model_data.h"
#include "sys/coreml/model.h"

namespace {

using zlk::sys::coreml::DataType;
using zlk::sys::coreml::FeatureProvider;
using zlk::sys::coreml::Model;
using zlk::sys::coreml::MultiArray;
using zlk::sys::coreml::Runtime;

zlk::image::Buffer modelBytes(int model, std::string& name) {
    switch (model) {
        case 8: name = "apple/face_detector_ulf"; return zlk::resources::loadFaceDetectorModel();
        case 9: name = "apple/llm"; return zlk::resources::loadLowLightModel();
        case 10: name = "apple/color_correction"; return zlk::resources::loadColorCorrectionModel();
        default:
            name = zlk::resources::segmentationModelPath(model);
            return zlk::resources::loadSegmentationModel(model);
    }
}

// Inputs with some structure, so no layer sees a constant.
FeatureProvider structuredInputs(const Model& model) {
    FeatureProvider inputs;
    for (const auto& input : model.description().inputs) {
        auto array = std::make_shared<MultiArray>(input.shape, input.dataType);
        if (input.dataType == DataType::uint8) {
            auto* bytes = static_cast<uint8_t*>(array->dataPointer());
            for (size_t i = 0; i < array->count(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
        } else {
            auto* values = static_cast<float*>(array->dataPointer());
            for (size_t i = 0; i < array->count(); ++i)
                values[i] = 0.5f + 0.5f * std::sin(static_cast<float>(i) * 0.01f);
        }
        inputs.emplace(input.name, std::move(array));
    }
    return inputs;
}

void BM_Predict(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const Runtime runtime = state.range(1) == 0 ? Runtime::xnnpack : Runtime::openCvDnn;
    std::string name;
    const zlk::image::Buffer bytes = modelBytes(index, name);
    const int applicationThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    zlk::sys::coreml::ModelConfiguration configuration;
    configuration.runtime = runtime;
    std::string error;
    const auto model = Model::fromModelBytes(bytes.data(), bytes.size(), configuration, error);
    if (!model) {
        state.SkipWithError(error.c_str());
        cv::setNumThreads(applicationThreads);
        return;
    }
    state.SetLabel(name + (model->runtime() == Runtime::xnnpack ? " xnnpack" : " opencv"));
    const FeatureProvider inputs = structuredInputs(*model);
    for (auto _ : state) {
        auto outputs = model->predict(inputs, error);
        benchmark::DoNotOptimize(outputs);
    }
    cv::setNumThreads(applicationThreads);
}
BENCHMARK(BM_Predict)->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {0, 1}})->Unit(benchmark::kMillisecond);

void BM_DescribeModel(benchmark::State& state) {
    std::string name;
    const zlk::image::Buffer bytes = modelBytes(static_cast<int>(state.range(0)), name);
    state.SetLabel(name);
    for (auto _ : state) {
        const char* refusal = nullptr;
        auto description = zlk::sys::coreml::describeOnnxModel(bytes.data(), bytes.size(), &refusal);
        if (!description) {
            state.SkipWithError(refusal);
            return;
        }
        benchmark::DoNotOptimize(description);
    }
}
BENCHMARK(BM_DescribeModel)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

void BM_LoadPlainModel(benchmark::State& state) {
    std::string name;
    const zlk::image::Buffer bytes = modelBytes(static_cast<int>(state.range(0)), name);
    state.SetLabel(name);
    for (auto _ : state) {
        std::string error;
        auto model = Model::fromModelBytes(bytes.data(), bytes.size(), {}, error);
        if (!model) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(model.get());
    }
}
BENCHMARK(BM_LoadPlainModel)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

}  // namespace
