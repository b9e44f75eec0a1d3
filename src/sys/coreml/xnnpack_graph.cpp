// The graph walk and the bookkeeping its operator translators share.
#include "sys/coreml/xnnpack_graph.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sys/coreml/xnnpack_copies.h"
#include "sys/coreml/xnnpack_operators.h"

namespace zlk::sys::coreml::xnnpack {
namespace {

// A model is checked against the limits of model.h before it is translated; the translation checks
// again what it derives (activation shapes, the activations together) and gives up past them.
constexpr int64_t kMaxActivationElements = kMaxModelElements;

// Reads a stored tensor's values (float or integer).
template <class T>
std::vector<T> tensorValues(const onnx::TensorProto& tensor) {
    std::vector<T> values;
    const auto fromRaw = [&]<class Stored>(Stored) {
        const std::string& raw = tensor.raw_data();
        const size_t count = raw.size() / sizeof(Stored);
        std::vector<Stored> stored(count);
        if (count > 0) std::memcpy(stored.data(), raw.data(), count * sizeof(Stored));
        values.assign(stored.begin(), stored.end());
    };
    switch (tensor.data_type()) {
        case onnx::TensorProto::FLOAT:
            if (tensor.has_raw_data())
                fromRaw(float{});
            else
                values.assign(tensor.float_data().begin(), tensor.float_data().end());
            break;
        case onnx::TensorProto::INT64:
            if (tensor.has_raw_data())
                fromRaw(int64_t{});
            else
                values.assign(tensor.int64_data().begin(), tensor.int64_data().end());
            break;
        case onnx::TensorProto::INT32:
            if (tensor.has_raw_data())
                fromRaw(int32_t{});
            else
                values.assign(tensor.int32_data().begin(), tensor.int32_data().end());
            break;
        default: untranslated("constant of an unsupported element type");
    }
    return values;
}

}  // namespace

int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (const int64_t dim : shape) {
        require(dim >= 1 && dim <= kMaxTensorElements && count <= kMaxTensorElements / dim, "tensor too large");
        count *= dim;
    }
    return count;
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
    for (const onnx::AttributeProto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}
int64_t intAttribute(const onnx::NodeProto& node, const char* name, int64_t fallback) {
    const auto* a = attribute(node, name);
    return a ? a->i() : fallback;
}
float floatAttribute(const onnx::NodeProto& node, const char* name, float fallback) {
    const auto* a = attribute(node, name);
    return a ? a->f() : fallback;
}
std::string stringAttribute(const onnx::NodeProto& node, const char* name, const char* fallback) {
    const auto* a = attribute(node, name);
    return a ? a->s() : fallback;
}
std::optional<std::vector<int64_t>> intsAttribute(const onnx::NodeProto& node, const char* name) {
    const auto* a = attribute(node, name);
    if (!a) return std::nullopt;
    return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

uint32_t smallPositive(int64_t v, const char* what) {
    require(v >= 1 && v <= 1 << 16, what);
    return static_cast<uint32_t>(v);
}

int64_t normalisedAxis(int64_t axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    require(axis >= -r && axis < r, "axis out of range");
    return axis < 0 ? axis + r : axis;
}

GraphBuilder::GraphBuilder(const onnx::ModelProto& model, XnnpackNetwork::Plan& plan)
    : graph_(model.graph()), plan_(plan) {
    for (const onnx::OperatorSetIdProto& set : model.opset_import())
        if (set.domain().empty() || set.domain() == "ai.onnx") opset_ = set.version();
}

void GraphBuilder::translate(const ModelDescription& description) {
    for (const onnx::TensorProto& initializer : graph_.initializer()) addConstant(initializer.name(), initializer);
    for (const FeatureDescription& input : description.inputs) {
        require(input.dataType == DataType::float32 || input.dataType == DataType::uint8, "input element type");
        Tensor tensor;
        tensor.shape = input.shape;
        const int64_t count = elementCount(input.shape);
        tensor.storage = newStorage(count);
        plan_.inputs.push_back(
            {input.name, tensor.storage, input.shape, Layout::plain, input.dataType == DataType::uint8});
        values_[input.name] = std::move(tensor);
    }
    for (const onnx::NodeProto& node : graph_.node())
        for (const std::string& input : node.input()) {
            if (input.empty()) continue;
            if (consumers_[input]++ == 0) consumerNode_[input] = &node;
        }
    for (const onnx::ValueInfoProto& output : graph_.output()) graphOutputs_.insert(output.name());

    for (const onnx::NodeProto& node : graph_.node()) {
        if (absorbed_.contains(&node)) continue;
        require(node.domain().empty() || node.domain() == "ai.onnx", "operator of another domain");
        translateNode(node);
    }
    for (const FeatureDescription& output : description.outputs) {
        const Tensor& tensor = value(output.name);
        require(tensor.storage >= 0, "constant output");
        plan_.outputs.push_back({output.name, tensor.storage, tensor.shape, tensor.layout, false});
    }
}

const Tensor& GraphBuilder::value(const std::string& name) const {
    const auto found = values_.find(name);
    require(found != values_.end(), "value used before it is defined");
    return found->second;
}

const Tensor& GraphBuilder::input(const onnx::NodeProto& node, int index) const {
    require(has(node, index), "missing operand");
    return value(node.input(index));
}

const std::vector<float>& GraphBuilder::floatConstant(const onnx::NodeProto& node, int index) const {
    const Tensor& tensor = input(node, index);
    require(tensor.constant != nullptr, "operand must be a constant");
    return *tensor.constant;
}

const std::vector<int64_t>& GraphBuilder::intConstant(const onnx::NodeProto& node, int index) const {
    const Tensor& tensor = input(node, index);
    require(tensor.ints.has_value(), "operand must be an integer constant");
    return *tensor.ints;
}

void GraphBuilder::define(const onnx::NodeProto& node, Tensor tensor, int index) {
    require(node.output_size() > index && !node.output(index).empty(), "node without output");
    define(node.output(index), std::move(tensor));
}

void GraphBuilder::define(const std::string& name, Tensor tensor) {
    require(!values_.contains(name), "value defined twice");
    if (tensor.storage >= 0) elementCount(tensor.shape);
    values_[name] = std::move(tensor);
}

void GraphBuilder::addConstant(const std::string& name, const onnx::TensorProto& stored) {
    Tensor tensor;
    tensor.shape.assign(stored.dims().begin(), stored.dims().end());
    // Constants may be empty (an unused region of interest has shape [0]).
    int64_t count = 1;
    for (const int64_t dim : tensor.shape) {
        require(dim >= 0 && dim <= kMaxTensorElements && (dim == 0 || count <= kMaxTensorElements / dim),
                "constant too large");
        count *= dim;
    }
    if (stored.data_type() == onnx::TensorProto::FLOAT) {
        tensor.constant = &plan_.constants.emplace_back(tensorValues<float>(stored));
        require(static_cast<int64_t>(tensor.constant->size()) == count, "constant of the wrong size");
    } else if (stored.data_type() == onnx::TensorProto::INT64 || stored.data_type() == onnx::TensorProto::INT32) {
        tensor.ints = tensorValues<int64_t>(stored);
        require(static_cast<int64_t>(tensor.ints->size()) == count, "constant of the wrong size");
    } else {
        return;  // unused by the operators translated here; a node that reads it is refused
    }
    values_[name] = std::move(tensor);
}

int GraphBuilder::newStorage(int64_t count) {
    totalElements_ += count;
    require(totalElements_ <= kMaxActivationElements, "activations too large");
    plan_.storageSizes.push_back(count);
    return static_cast<int>(plan_.storageSizes.size() - 1);
}

Tensor GraphBuilder::activation(const std::string& name, Layout layout) {
    Tensor tensor = value(name);
    require(tensor.storage >= 0, "operand must be an activation");
    if (tensor.layout == layout) return tensor;
    require(tensor.shape.size() == 4, "layout of a tensor that is not four-dimensional");
    if (layoutsCoincide(tensor.shape)) {
        tensor.layout = layout;
        return tensor;
    }
    const std::string key = name + (layout == Layout::nhwc ? "#nhwc" : "#nchw");
    if (const auto found = converted_.find(key); found != converted_.end()) return found->second;
    Tensor result = tensor;
    result.layout = layout;
    result.storage = newStorage(elementCount(tensor.shape));
    const size_t n = static_cast<size_t>(tensor.shape[0]), c = static_cast<size_t>(tensor.shape[1]);
    const size_t pixels = static_cast<size_t>(tensor.shape[2] * tensor.shape[3]);
    const bool toNhwc = layout == Layout::nhwc;
    addStep({tensor.storage}, {result.storage}, [n, c, pixels, toNhwc](const float* const* in, float* const* out) {
        for (size_t i = 0; i < n; ++i) {
            if (toNhwc)
                transposeMatrix(in[0] + i * c * pixels, c, pixels, out[0] + i * c * pixels);
            else
                transposeMatrix(in[0] + i * c * pixels, pixels, c, out[0] + i * c * pixels);
        }
    });
    converted_[key] = result;
    return result;
}

std::pair<std::vector<size_t>, const float*> GraphBuilder::constantOperand(const Tensor& tensor, size_t rank,
                                                                           Layout layout) {
    std::vector<int64_t> shape(rank - std::min(rank, tensor.shape.size()), 1);
    require(tensor.shape.size() <= rank, "constant of a higher rank than its operand");
    shape.insert(shape.end(), tensor.shape.begin(), tensor.shape.end());
    const float* data = tensor.constant->data();
    if (layout == Layout::nhwc && !layoutsCoincide(shape)) {
        std::vector<float>& moved = plan_.constants.emplace_back(tensor.constant->size());
        permute(data, shape, {0, 2, 3, 1}, moved.data());
        data = moved.data();
    }
    std::vector<size_t> stored;
    for (const int64_t dim : storedShape(shape, layout)) stored.push_back(static_cast<size_t>(dim));
    return {stored, data};
}

const onnx::NodeProto* GraphBuilder::soleConsumer(const std::string& name) const {
    if (graphOutputs_.contains(name)) return nullptr;
    const auto count = consumers_.find(name);
    if (count == consumers_.end() || count->second != 1) return nullptr;
    return consumerNode_.at(name);
}

void GraphBuilder::translateNode(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    require(node.output_size() >= 1 && (node.input_size() >= 1 || op == "Constant"), "node without operands");
    static const std::unordered_map<std::string_view, OperatorTranslator> translators = {
        {"Conv", convolution},  {"ConvTranspose", deconvolution},
        {"Relu", unary},        {"Sigmoid", unary},
        {"Abs", unary},         {"LeakyRelu", unary},
        {"Clip", unary},        {"Tanh", unary},
        {"HardSigmoid", unary}, {"HardSwish", unary},
        {"Neg", unary},         {"Add", binary},
        {"Sub", binary},        {"Mul", binary},
        {"Div", binary},        {"Max", binary},
        {"Min", binary},        {"GlobalAveragePool", globalAveragePool},
        {"ReduceMax", reduce},  {"ReduceMean", reduce},
        {"Softmax", softmax},   {"Resize", resize},
        {"Upsample", resize},   {"Slice", slice},
        {"Concat", concat},     {"Transpose", transpose},
        {"Reshape", reshape},   {"Flatten", reshape},
        {"Squeeze", reshape},   {"Unsqueeze", reshape},
        {"Identity", identity}, {"Dropout", identity},
        {"Cast", cast},         {"Constant", constantNode},
        {"Shape", shapeOf},     {"Gather", gather},
    };
    const auto found = translators.find(op);
    if (found == translators.end()) untranslated("operator " + op);
    found->second(*this, node);
}

void GraphBuilder::addStep(std::vector<int> reads, std::vector<int> writes, Loop loop) {
    Step step;
    step.reads = std::move(reads);
    step.writes = std::move(writes);
    const std::vector<int> in = step.reads, out = step.writes;
    step.bind = [in, out, loop = std::move(loop)](const std::vector<float*>& buffers, std::function<void()>& run) {
        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        for (const int id : in) inputs.push_back(buffers[static_cast<size_t>(id)]);
        for (const int id : out) outputs.push_back(buffers[static_cast<size_t>(id)]);
        run = [inputs, outputs, loop] { loop(inputs.data(), outputs.data()); };
    };
    plan_.steps.push_back(std::move(step));
}

void GraphBuilder::addOperator(xnn_status created, const xnn_operator_t& createdOperator, std::vector<int> reads,
                               std::vector<int> writes, Setup setup) {
    xnn_operator_t op = createdOperator;
    if (created != xnn_status_success) {
        if (op != nullptr) xnn_delete_operator(op);
        untranslated("XNNPACK refused an operator");
    }
    plan_.operators.emplace_back(op);
    Step step;
    step.reads = std::move(reads);
    step.writes = std::move(writes);
    const std::vector<int> in = step.reads, out = step.writes;
    pthreadpool_t pool = plan_.threadpool.get();
    step.bind = [op, in, out, pool, setup = std::move(setup)](const std::vector<float*>& buffers,
                                                              std::function<void()>& run) {
        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        for (const int id : in) inputs.push_back(buffers[static_cast<size_t>(id)]);
        for (const int id : out) outputs.push_back(buffers[static_cast<size_t>(id)]);
        require(setup(op, inputs.data(), outputs.data(), pool) == xnn_status_success, "XNNPACK setup failed");
        run = [op, pool] { xnn_run_operator(op, pool); };
    };
    plan_.steps.push_back(std::move(step));
}

}  // namespace zlk::sys::coreml::xnnpack
