// An inferer over plain vectors, for testing producers without a model. run() calls onRun, which
// may compute the outputs from the inputs or throw.
#pragma once

#include <functional>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "ml/inferer.h"

namespace zlk::ml::test {

// Each tensor has one vector, sized from its dims at construction. Nothing in the class resizes
// them later, so a pointer from lockData stays good across run() unless onRun itself replaces a
// vector.
class FakeInferer final : public IModelInferer {
public:
    using Dims = std::vector<int32_t>;

    // With `alreadyRun`, outputs exist (zero-filled) as after a first run.
    FakeInferer(std::vector<Dims> inputDims, std::vector<Dims> outputDims, bool alreadyRun = true)
        : inputDims_(std::move(inputDims)), outputDims_(std::move(outputDims)), ran(alreadyRun) {
        for (const Dims& dims : inputDims_) inputs.emplace_back(count(dims), 0.0f);
        for (const Dims& dims : outputDims_) outputs.emplace_back(count(dims), 0.0f);
    }

    std::vector<TensorShape> inputShapes() override {
        std::vector<TensorShape> shapes;
        for (const Dims& dims : inputDims_) shapes.push_back({2, dims});
        return shapes;
    }
    std::vector<TensorShape> outputShapes() override {
        std::vector<TensorShape> shapes;
        // Until `ran` is set, each output is reported as a default TensorShape, though its vector
        // already exists.
        for (const Dims& dims : outputDims_) shapes.push_back(ran ? TensorShape{2, dims} : TensorShape{});
        return shapes;
    }
    float* lockData(int io, int index) override {
        // Counted before the null check, so a lock that yields null still raises the count.
        ++locks;
        if (nullData) return nullptr;
        // Any io other than 0 means the outputs. A bad index, including a negative one that the
        // cast makes huge, throws std::out_of_range.
        return (io == 0 ? inputs : outputs).at(static_cast<size_t>(index)).data();
    }
    void unlockData(int /*io*/, int /*index*/) override { ++unlocks; }
    void run() override {
        // An exception from onRun skips the next line, so a failed first run leaves `ran` false.
        if (onRun) onRun(*this);
        ran = true;
    }

    static size_t count(const Dims& dims) {
        // Starting from size_t{1} keeps the product in size_t: {1, 3, 2, 2, 2} gives 24, and empty
        // dims give 1.
        return std::accumulate(dims.begin(), dims.end(), size_t{1},
                               [](size_t a, int32_t b) { return a * static_cast<size_t>(b); });
    }

    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::function<void(FakeInferer&)> onRun;
    bool nullData = false;
    int locks = 0;
    int unlocks = 0;

private:
    std::vector<Dims> inputDims_;
    std::vector<Dims> outputDims_;

public:
    bool ran;
};

}  // namespace zlk::ml::test
