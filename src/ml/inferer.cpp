/*
 * Turns plaintext model bytes into a loaded model, then wraps the model as numbered float tensors
 * that callers reach by index. loadModel produces the model, createInferer checks its inputs and
 * builds one array per input, and CoreMLModelInferer holds those arrays both in an indexed list
 * and in a provider keyed by name. Callers fill inputs through lockData or TensorDataLock, call
 * run(), then read outputs, which don't exist before a first successful run. The loader reports
 * failure by throwing, while createInferer turns every failure into a null pointer.
 */
#include "ml/inferer.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <utility>

namespace zlk::ml {
namespace {

namespace coreml = sys::coreml;

// What the asynchronous load hands to the waiting loader.
struct LoadModelResult {
    std::string error;
    std::shared_ptr<coreml::Model> model;
};

// Dimensions are narrowed from 64 to 32 bits without a check, so each must fit in int32_t.
TensorShape shapeOf(const coreml::MultiArray& array) {
    TensorShape shape{2, {}};
    for (const int64_t dim : array.shape()) shape.dims.push_back(static_cast<int32_t>(dim));
    return shape;
}

}  // namespace

// If lockData throws, the object is never constructed and its destructor doesn't run, so no unlock
// follows a failed lock.
TensorDataLock::TensorDataLock(IModelInferer& inferer, int io, int index)
    : io_(io), inferer_(&inferer), data_(inferer.lockData(io, index)), index_(index) {
    if (data_ == nullptr) inferer_ = nullptr;
}

TensorDataLock::~TensorDataLock() {
    if (inferer_ != nullptr) inferer_->unlockData(io_, index_);
}

std::shared_ptr<coreml::Model> compileAndLoadModel(image::Buffer bytes, const coreml::ModelConfiguration& configuration,
                                                   std::string& error) {
    // The decrypted model is checked and sealed in memory, never written to a file: a file would
    // hold the plaintext model for the length of the load, and for good if the process were killed.
    const coreml::CompiledModel compiled = coreml::compileModel(bytes.data(), bytes.size(), error);
    // Frees the plaintext before the load below, so both are not held in memory throughout it.
    bytes.reset();
    if (compiled.empty()) return nullptr;
    return coreml::Model::fromCompiledModel(compiled, configuration, error);
}

std::shared_ptr<coreml::Model> loadModel(image::Buffer bytes, bool useNeuralEngine,
                                         std::chrono::nanoseconds asyncTimeout) {
    // Taken before the bytes are copied and the load is started, so both count towards the
    // timeout: with 20 s allowed and 0.5 s spent on them, the wait lasts at most 19.5 s.
    const auto start = std::chrono::steady_clock::now();
    coreml::ModelConfiguration configuration;
    configuration.computeUnits =
        useNeuralEngine ? coreml::ComputeUnits::cpuAndNeuralEngine : coreml::ComputeUnits::cpuOnly;

    // The handler owns the promise too, so a completion after the loader gave up is harmless.
    auto promise = std::make_shared<std::promise<std::shared_ptr<LoadModelResult>>>();
    std::future<std::shared_ptr<LoadModelResult>> future = promise->get_future();
    // The load gets its own copy of the bytes because the fallback below still needs the
    // originals.
    coreml::loadModelAsync(std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), configuration,
                           [promise](std::shared_ptr<coreml::Model> model, std::string error) {
                               auto result = std::make_shared<LoadModelResult>();
                               result->error = std::move(error);
                               result->model = std::move(model);
                               promise->set_value(std::move(result));
                           });

    std::shared_ptr<coreml::Model> model;
    std::string error;
    // Only a timeout leads to the compile path. A load that completes in time without a model ends
    // in the exception below, with the error it reported.
    if (future.wait_until(start + asyncTimeout) == std::future_status::ready) {
        const std::shared_ptr<LoadModelResult> result = future.get();  // rethrows a broken promise
        error = result->error;
        model = result->model;
    } else {
        model = compileAndLoadModel(std::move(bytes), configuration, error);
    }
    if (!model) throw std::runtime_error(error);
    return model;
}

// outputs_ is sized from the parameter before outputNames_ takes its contents. That relies on
// outputs_ being declared before outputNames_ in the class; the other way round it would be empty.
CoreMLModelInferer::CoreMLModelInferer(std::shared_ptr<coreml::Model> model,
                                       std::vector<std::shared_ptr<coreml::MultiArray>> inputs,
                                       coreml::FeatureProvider inputProvider, std::vector<std::string> outputNames)
    : model_(std::move(model)),
      inputs_(std::move(inputs)),
      outputs_(outputNames.size()),
      inputProvider_(std::move(inputProvider)),
      outputNames_(std::move(outputNames)) {}

std::vector<TensorShape> CoreMLModelInferer::inputShapes() {
    std::vector<TensorShape> shapes;
    for (const auto& input : inputs_) shapes.push_back(shapeOf(*input));
    return shapes;
}

std::vector<TensorShape> CoreMLModelInferer::outputShapes() {
    std::vector<TensorShape> shapes;
    for (const auto& output : outputs_) shapes.push_back(output ? shapeOf(*output) : TensorShape{});
    return shapes;
}

// The pointer is into an array this object shares. Fetch output pointers again after run(), which
// reassigns the entries of outputs_.
float* CoreMLModelInferer::lockData(int io, int index) {
    const auto& tensors = io == 0 ? inputs_ : outputs_;
    if (index < 0 || static_cast<size_t>(index) >= tensors.size()) throw std::out_of_range("Index is out of range");
    const auto& tensor = tensors[static_cast<size_t>(index)];
    if (!tensor) throw std::runtime_error("No output yet");
    return static_cast<float*>(tensor->dataPointer());
}

void CoreMLModelInferer::unlockData(int /*io*/, int /*index*/) {
    // The arrays are plain host memory: there is nothing to map or flush.
}

void CoreMLModelInferer::run() {
    // The output arrays of the previous run are written in place: steady runs allocate nothing.
    std::string error;
    if (!model_->predict(inputProvider_, outputProvider_, error)) throw std::runtime_error(error);
    for (size_t i = 0; i < outputNames_.size(); ++i) {
        const auto found = outputProvider_.find(outputNames_[i]);
        if (found == outputProvider_.end()) throw std::runtime_error("An output feature is missing");
        // Follows the order of outputNames_, so index i stays tied to the same name on every run.
        // The array is shared with outputProvider_, not copied.
        outputs_[i] = found->second;
    }
}

std::shared_ptr<IModelInferer> createInferer(std::shared_ptr<coreml::Model> model) {
    try {
        if (!model) return nullptr;
        const coreml::ModelDescription& description = model->description();
        // Byte-wise order fixes the tensor numbers: "in10" comes before "in2", and "Z" before "a".
        const auto byName = [](const coreml::FeatureDescription* a, const coreml::FeatureDescription* b) {
            return a->name < b->name;
        };

        // These pointers refer into the model's description, so the model must stay owned here
        // until the last one has been used.
        std::vector<const coreml::FeatureDescription*> inputs;
        for (const auto& input : description.inputs) inputs.push_back(&input);
        std::sort(inputs.begin(), inputs.end(), byName);
        std::vector<std::shared_ptr<coreml::MultiArray>> arrays;
        coreml::FeatureProvider provider;
        for (const coreml::FeatureDescription* input : inputs) {
            if (input->type != coreml::FeatureType::multiArray) throw std::runtime_error("Unsupported feature type");
            // Producers read and write every tensor as dense 32-bit floats.
            if (input->dataType != coreml::DataType::float32) throw std::runtime_error("Unsupported data type");
            auto array = std::make_shared<coreml::MultiArray>(input->shape, input->dataType);
            arrays.push_back(array);
            // The list and the provider share one array, so what a caller writes through lockData
            // is what predict reads.
            provider.emplace(input->name, std::move(array));
        }

        std::vector<const coreml::FeatureDescription*> outputs;
        for (const auto& output : description.outputs) outputs.push_back(&output);
        std::sort(outputs.begin(), outputs.end(), byName);
        std::vector<std::string> outputNames;
        for (const coreml::FeatureDescription* output : outputs) outputNames.push_back(output->name);

        return std::make_shared<CoreMLModelInferer>(std::move(model), std::move(arrays), std::move(provider),
                                                    std::move(outputNames));
    } catch (...) {
        // Also catches the unsupported type errors thrown above, so their messages don't reach the
        // caller.
        return nullptr;
    }
}

}  // namespace zlk::ml
