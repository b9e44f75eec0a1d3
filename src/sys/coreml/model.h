// A neural network loaded from ONNX bytes: its description (names, shapes and element types of the
// inputs and outputs, read from the ONNX graph) and prediction on the CPU, through XNNPACK when every
// operator of the graph translates to it (xnnpack_network.h) and through OpenCV DNN otherwise.
//
// Errors are reported the way the ML layer expects them from its runtime: a null result and a
// description. The descriptions are fixed texts; they never contain model bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/dnn/dnn.hpp>

#include "sys/coreml/multi_array.h"

namespace zlk::sys::coreml {

// Where a model may run. Recorded with the model; OpenCV DNN always runs on the CPU here.
enum class ComputeUnits : int32_t { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// What runs a model's predictions.
enum class Runtime : int32_t { xnnpack = 0, openCvDnn = 1 };

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::cpuOnly;
    // XNNPACK when the graph translates, else OpenCV DNN; openCvDnn asks for OpenCV DNN outright.
    Runtime runtime = Runtime::xnnpack;
    // Threads of an XNNPACK model's own pool; 1 runs predictions on the calling thread. OpenCV DNN's
    // thread count is process-wide and stays the application's.
    int32_t threads = 1;
};

// 5 is a dense numeric array; 4 an image: a uint8 input of shape [1, H, W, 4] holding BGRA bytes.
enum class FeatureType : int32_t { invalid = 0, image = 4, multiArray = 5 };

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::invalid;
    // Outermost first; -1 for a dimension the graph leaves open.
    std::vector<int64_t> shape;
    DataType dataType = DataType::unsupported;
};

// Inputs (weights listed as graph inputs excluded) and outputs, in the graph's order.
struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
};

// Limits a model must keep to before either runtime sees it. Both runtimes size buffers from what
// a model declares, not from its bytes, so a damaged or hostile model could otherwise make them
// allocate gigabytes while loading. The embedded networks stay far below every limit.
// - a tensor (stored, declared as an input, output or intermediate value, or an activation the
//   XNNPACK translation plans) has at most kMaxTensorElements elements and kMaxTensorRank axes;
// - the stored tensors together, and the XNNPACK activations together, hold at most
//   kMaxModelElements elements;
// - an integer that sizes something (a shape, a repeat count, a padding, a size, a kernel; an
//   integer attribute or a stored integer a node reads) lies within +-kMaxTensorElements, except a
//   slice's starts and ends, which the runtimes clamp to the axis;
// - an axis (an "axis" or "axes" attribute, a slice's axes) lies within +-kMaxTensorRank;
// - a resize factor is finite, positive and at most kMaxResizeFactor.
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 24;
inline constexpr int64_t kMaxModelElements = int64_t{1} << 26;
inline constexpr int kMaxTensorRank = 8;
inline constexpr float kMaxResizeFactor = 1024.0F;

// Reads the description from ONNX bytes; nullopt if they are not an ONNX model with at least one
// input and one output, if a stored tensor (an initializer or a constant) holds another number of
// values than its shape declares, or if the model goes beyond the limits above. `refusal`, when
// given, receives a fixed text saying which of these it was.
std::optional<ModelDescription> describeOnnxModel(const uint8_t* data, size_t size, const char** refusal = nullptr);

// Tensors by feature name.
using FeatureProvider = std::map<std::string, std::shared_ptr<MultiArray>>;

class XnnpackNetwork;

// A model checked and sealed in memory by compileModel(), ready for Model::fromCompiledModel(). The
// bytes live in an anonymous memory file (memfd) sealed against writing, growing and shrinking, so
// what is loaded is what was checked, and the plaintext model never reaches a file system: nothing
// is left behind however the process ends. Move-only; closes the memory file when destroyed.
class CompiledModel {
public:
    CompiledModel() = default;
    ~CompiledModel();
    CompiledModel(CompiledModel&& other) noexcept;
    CompiledModel& operator=(CompiledModel&& other) noexcept;
    CompiledModel(const CompiledModel&) = delete;
    CompiledModel& operator=(const CompiledModel&) = delete;

    bool empty() const { return descriptor_ < 0; }
    // The sealed memory file, -1 when empty; it stays this object's.
    int descriptor() const { return descriptor_; }
    size_t size() const { return size_; }

private:
    friend CompiledModel compileModel(const uint8_t* data, size_t size, std::string& error);
    CompiledModel(int descriptor, size_t size) : descriptor_(descriptor), size_(size) {}

    int descriptor_ = -1;
    size_t size_ = 0;
};

class Model {
public:
    // A model from ONNX bytes (copied as needed; the caller keeps its buffer). Returns null and sets
    // `error` if the bytes are not a model OpenCV DNN can build.
    static std::shared_ptr<Model> fromModelBytes(const uint8_t* data, size_t size,
                                                 const ModelConfiguration& configuration, std::string& error);
    // A model from what compileModel() sealed.
    static std::shared_ptr<Model> fromCompiledModel(const CompiledModel& compiled,
                                                    const ModelConfiguration& configuration, std::string& error);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& description() const { return description_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    // The runtime this model's predictions go through.
    Runtime runtime() const { return xnnpack_ ? Runtime::xnnpack : Runtime::openCvDnn; }

    // Runs the network on `inputs`, which must hold one array per input with the input's shape
    // (float32 for a multi-array, uint8 for an image). Returns a new array per output, shaped as
    // produced, or nullopt with `error` set. Safe to call from several threads (calls are serialised).
    std::optional<FeatureProvider> predict(const FeatureProvider& inputs, std::string& error);
    // The same into `outputs`, for callers that predict every frame: an array already there under an
    // output's name with the shape produced is written in place (anyone else holding it sees the new
    // values), any other is replaced by a new one; other entries are left alone. Once `outputs` holds
    // every output, a prediction through XNNPACK allocates nothing. Returns false with `error` set.
    bool predict(const FeatureProvider& inputs, FeatureProvider& outputs, std::string& error);

private:
    Model(cv::dnn::Net net, std::unique_ptr<XnnpackNetwork> xnnpack, ModelDescription description,
          const ModelConfiguration& configuration);
    static std::shared_ptr<Model> load(const uint8_t* data, size_t size, ModelDescription description,
                                       const ModelConfiguration& configuration, std::string& error);

    std::mutex mutex_;
    cv::dnn::Net net_;  // empty when XNNPACK runs the model
    std::unique_ptr<XnnpackNetwork> xnnpack_;
    ModelDescription description_;
    ModelConfiguration configuration_;
    std::vector<cv::String> outputNames_;
};

// Called exactly once, on the loading thread, with the model or with null and an error.
using LoadCompletionHandler = std::function<void(std::shared_ptr<Model> model, std::string error)>;

// Starts loading `bytes` on a new thread and returns at once. The thread owns the bytes and the
// handler until it has called the handler; threads still running at process exit are joined.
void loadModelAsync(std::vector<uint8_t> bytes, const ModelConfiguration& configuration, LoadCompletionHandler handler);

// Checks the ONNX bytes as Model::fromModelBytes does and seals a copy of them in memory. Returns
// an empty CompiledModel with `error` set when they are not a model that loads or the memory file
// cannot be made.
CompiledModel compileModel(const uint8_t* data, size_t size, std::string& error);

}  // namespace zlk::sys::coreml
