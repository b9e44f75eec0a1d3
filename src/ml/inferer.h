// The runtime-facing layer of the producers: loading a model from its plaintext bytes, and the
// inferer, a fixed set of float tensors that producers fill and read in place around run().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/buffer.h"
#include "sys/coreml/model.h"

namespace zlk::ml {

// The shape of one tensor. tag is 2 for a known shape, 0 (with empty dims) for an output that has
// not been produced yet; consumers only test dims.
struct TensorShape {
    int32_t tag = 0;
    std::vector<int32_t> dims;
};

// Tensors are dense, row-major 32-bit floats. Inputs are numbered in ascending order of their
// names, outputs likewise by theirs (byte-wise, case-sensitive comparison).
class IModelInferer {
public:
    virtual ~IModelInferer() = default;
    virtual std::vector<TensorShape> inputShapes() = 0;
    // An output not produced yet has tag 0 and no dims.
    virtual std::vector<TensorShape> outputShapes() = 0;
    // io 0 = input, anything else = output. Throws std::out_of_range("Index is out of range") for a
    // bad index and std::runtime_error("No output yet") for an output before the first run.
    virtual float* lockData(int io, int index) = 0;
    virtual void unlockData(int io, int index) = 0;
    // Runs the model on the current inputs and replaces the outputs. Throws std::runtime_error with
    // the runtime's description on failure; the previous outputs are then kept.
    virtual void run() = 0;
};

// Scoped access to one tensor: locks on construction, unlocks on destruction.
class TensorDataLock {
public:
    // Throws what lockData throws.
    TensorDataLock(IModelInferer& inferer, int io, int index);
    ~TensorDataLock();
    TensorDataLock(const TensorDataLock&) = delete;
    TensorDataLock& operator=(const TensorDataLock&) = delete;

    float* data() const { return data_; }

private:
    int io_;
    IModelInferer* inferer_;  // null when no data was obtained
    float* data_;
    int index_;
};

// How long loadModel waits for the asynchronous load before it compiles the model instead.
inline constexpr std::chrono::nanoseconds kAsyncLoadTimeout = std::chrono::seconds(20);

// Loads the plaintext model bytes (consumed) with CPU-only compute units, or CPU and neural engine
// when `useNeuralEngine` is set. The load runs asynchronously; if it has not completed after
// `asyncTimeout` the model is compiled (checked and sealed in memory, never written to a file) and
// loaded from that (the late asynchronous result is discarded). Throws std::runtime_error with the
// runtime's description when no model results.
std::shared_ptr<sys::coreml::Model> loadModel(image::Buffer bytes, bool useNeuralEngine,
                                              std::chrono::nanoseconds asyncTimeout = kAsyncLoadTimeout);

// The compile path of loadModel on its own: compile in memory, load.
// Returns null with `error` set on failure.
std::shared_ptr<sys::coreml::Model> compileAndLoadModel(image::Buffer bytes,
                                                        const sys::coreml::ModelConfiguration& configuration,
                                                        std::string& error);

// An inferer over the model with one zero-filled float32 tensor per input. Returns an empty
// pointer if the model is null or has an input that is not a fixed-shape float32 multi-array.
std::shared_ptr<IModelInferer> createInferer(std::shared_ptr<sys::coreml::Model> model);

class CoreMLModelInferer final : public IModelInferer {
public:
    // `inputs` in input order, `inputProvider` mapping each input name to the very same arrays.
    CoreMLModelInferer(std::shared_ptr<sys::coreml::Model> model,
                       std::vector<std::shared_ptr<sys::coreml::MultiArray>> inputs,
                       sys::coreml::FeatureProvider inputProvider, std::vector<std::string> outputNames);

    std::vector<TensorShape> inputShapes() override;
    std::vector<TensorShape> outputShapes() override;
    float* lockData(int io, int index) override;
    void unlockData(int io, int index) override;
    void run() override;

private:
    std::shared_ptr<sys::coreml::Model> model_;
    std::vector<std::shared_ptr<sys::coreml::MultiArray>> inputs_;
    std::vector<std::shared_ptr<sys::coreml::MultiArray>> outputs_;
    sys::coreml::FeatureProvider inputProvider_;
    // The model's outputs by name, kept so that each run writes into the previous run's arrays.
    sys::coreml::FeatureProvider outputProvider_;
    std::vector<std::string> outputNames_;
};

}  // namespace zlk::ml
