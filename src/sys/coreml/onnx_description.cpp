// The ONNX graph's inputs and outputs, read with the generated protobuf classes of libonnx, and the
// checks that keep a model within the limits of model.h.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "sys/coreml/model.h"

namespace zlk::sys::coreml {
namespace {

// Types without a DataType counterpart become unsupported rather than failing the load;
// Model::predict then refuses such an input, since it takes only uint8 and float32.
DataType dataTypeOf(int32_t elementType) {
    switch (elementType) {
        case onnx::TensorProto::FLOAT: return DataType::float32;
        case onnx::TensorProto::FLOAT16: return DataType::float16;
        case onnx::TensorProto::DOUBLE: return DataType::float64;
        case onnx::TensorProto::INT32: return DataType::int32;
        case onnx::TensorProto::INT64: return DataType::int64;
        case onnx::TensorProto::UINT8: return DataType::uint8;
        default: return DataType::unsupported;
    }
}

FeatureDescription describe(const onnx::ValueInfoProto& value) {
    FeatureDescription feature;
    feature.name = value.name();
    // The early return leaves the type invalid, the shape empty and the data type unsupported.
    if (!value.type().has_tensor_type()) return feature;  // sequences, maps: not supported
    const onnx::TypeProto::Tensor& tensor = value.type().tensor_type();
    feature.dataType = dataTypeOf(tensor.elem_type());
    for (const onnx::TensorShapeProto::Dimension& dim : tensor.shape().dim()) {
        // Symbolic, absent, zero and negative dimensions all become -1, which shapeMatches in
        // model.cpp accepts for any size.
        feature.shape.push_back(dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1);
    }
    // The layout alone decides: uint8 [1, 480, 640, 4] is an image, while uint8 [1, 3, 480, 640]
    // is a plain array. The rank test must come before shape[3] is read.
    const bool image = feature.dataType == DataType::uint8 && feature.shape.size() == 4 && feature.shape[3] == 4;
    feature.type = image ? FeatureType::image : FeatureType::multiArray;
    return feature;
}

// Bytes of one element of a tensor stored as raw data; 0 for types without a fixed size.
int64_t elementBytes(int32_t dataType) {
    switch (dataType) {
        case onnx::TensorProto::FLOAT:
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::UINT32: return 4;
        case onnx::TensorProto::DOUBLE:
        case onnx::TensorProto::INT64:
        case onnx::TensorProto::UINT64: return 8;
        case onnx::TensorProto::FLOAT16:
        case onnx::TensorProto::BFLOAT16:
        case onnx::TensorProto::INT16:
        case onnx::TensorProto::UINT16: return 2;
        case onnx::TensorProto::INT8:
        case onnx::TensorProto::UINT8:
        case onnx::TensorProto::BOOL: return 1;
        default: return 0;
    }
}

// A stored tensor holds exactly as many values as its shape says. The runtime sizes its buffers
// from the shape alone, so a damaged or hostile model declaring billions of elements next to a
// few bytes of data would make it try to allocate gigabytes.
bool tensorIsConsistent(const onnx::TensorProto& tensor) {
    if (tensor.data_location() == onnx::TensorProto::EXTERNAL) return false;  // no files beside bytes
    int64_t count = 1;
    for (const int64_t dim : tensor.dims()) {
        // Dividing first detects overflow before it happens: for [2^32, 2^32] the second step
        // finds 2^32 above INT64_MAX / 2^32 and refuses. A zero dimension skips the division and
        // makes the count 0; no dimensions at all leave it at 1, a scalar.
        if (dim < 0 || (dim > 0 && count > INT64_MAX / dim)) return false;
        count *= dim;
    }
    if (tensor.has_raw_data()) {
        const int64_t bytes = elementBytes(tensor.data_type());
        // A type without a fixed size cannot be stored raw, so 0 bytes refuses it. A float tensor
        // of shape [2, 3] needs exactly 24 bytes.
        return bytes > 0 && count <= INT64_MAX / bytes &&
               static_cast<int64_t>(tensor.raw_data().size()) == count * bytes;
    }
    // Values not stored raw sit in a typed list chosen by element type, with the others empty, so
    // the sum gives the number of values without repeating that choice here.
    const int64_t stored = static_cast<int64_t>(tensor.float_data_size()) + tensor.int32_data_size() +
                           tensor.int64_data_size() + tensor.double_data_size() + tensor.uint64_data_size() +
                           tensor.string_data_size();
    return stored == count;
}

// Refusals are fixed texts, named once here.
constexpr const char* kInconsistentTensor = "The model holds a tensor whose values do not fill its shape";
constexpr const char* kTensorTooLarge = "The model declares a tensor beyond the size limits";
constexpr const char* kModelTooLarge = "The model's stored tensors together go beyond the size limit";
constexpr const char* kIntegerTooLarge = "The model holds a size or count beyond the limits";
constexpr const char* kAxisTooLarge = "The model names an axis beyond the rank limit";
constexpr const char* kResizeTooLarge = "The model resizes by a factor beyond the limit";
constexpr const char* kNotSupported = "The model holds nested graphs or sparse tensors, which are not supported";
constexpr const char* kNotAGraph =
    "The model's graph breaks the ONNX rules (a value used before it is made or made twice, an unknown "
    "operator, or an operator with the wrong operands or attributes)";

// At most kMaxTensorRank axes and kMaxTensorElements elements; `open` dimensions (0 or less, as a
// declared shape leaves them) do not count.
template <class Dims>
bool shapeWithinLimits(const Dims& dims) {
    // The rank counts open dimensions too, unlike the element count below.
    if (dims.size() > kMaxTensorRank) return false;
    int64_t count = 1;
    for (const int64_t dim : dims) {
        if (dim <= 0) continue;
        // The count never passes kMaxTensorElements, so the product cannot overflow. [4096, 4096]
        // is exactly 2^24 and passes; [4096, 4097] fails because 4096 is above 2^24 / 4097 = 4095.
        // [1, 3, -1, -1] counts as 3.
        if (dim > kMaxTensorElements || count > kMaxTensorElements / dim) return false;
        count *= dim;
    }
    return true;
}

bool declaredShapeWithinLimits(const onnx::ValueInfoProto& value) {
    // Sequences and maps declare no tensor shape to measure; describe() marks them invalid.
    if (!value.type().has_tensor_type()) return true;
    std::vector<int64_t> dims;
    for (const onnx::TensorShapeProto::Dimension& dim : value.type().tensor_type().shape().dim())
        dims.push_back(dim.has_dim_value() ? dim.dim_value() : 0);
    return shapeWithinLimits(dims);
}

// Copies the bytes out instead of casting the pointer, because a string's buffer need not be
// aligned for T. Bytes that do not fill a whole T at the end are dropped.
template <class T>
std::vector<T> rawValues(const std::string& raw) {
    std::vector<T> values(raw.size() / sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(T));
    return values;
}

// The values of a stored integer tensor (unsigned ones beyond INT64_MAX become INT64_MIN, which no
// check lets through); nullopt for other element types.
std::optional<std::vector<int64_t>> integerValues(const onnx::TensorProto& tensor) {
    const bool raw = tensor.has_raw_data();
    switch (tensor.data_type()) {
        case onnx::TensorProto::INT64:
            if (raw) return rawValues<int64_t>(tensor.raw_data());
            return std::vector<int64_t>(tensor.int64_data().begin(), tensor.int64_data().end());
        case onnx::TensorProto::INT32: {
            if (raw) {
                const std::vector<int32_t> values = rawValues<int32_t>(tensor.raw_data());
                return std::vector<int64_t>(values.begin(), values.end());
            }
            return std::vector<int64_t>(tensor.int32_data().begin(), tensor.int32_data().end());
        }
        case onnx::TensorProto::UINT32:
        case onnx::TensorProto::UINT64: {
            // ONNX keeps both unsigned types in uint64_data, but raw data has the type's own
            // width, so raw 32-bit values are read as such and then widened.
            std::vector<uint64_t> values;
            if (!raw)
                values.assign(tensor.uint64_data().begin(), tensor.uint64_data().end());
            else if (tensor.data_type() == onnx::TensorProto::UINT64)
                values = rawValues<uint64_t>(tensor.raw_data());
            else
                for (const uint32_t value : rawValues<uint32_t>(tensor.raw_data())) values.push_back(value);
            std::vector<int64_t> result;
            for (const uint64_t value : values)
                result.push_back(value > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : static_cast<int64_t>(value));
            return result;
        }
        // Callers take nullopt as "not integers": checkConstantInput has nothing to check then,
        // and rangeWithinLimits turns to the floats.
        default: return std::nullopt;
    }
}

std::vector<float> floatValues(const onnx::TensorProto& tensor) {
    // An empty result makes rangeWithinLimits leave the node to the runtime, as it looks for
    // exactly one value.
    if (tensor.data_type() != onnx::TensorProto::FLOAT) return {};
    if (tensor.has_raw_data()) return rawValues<float>(tensor.raw_data());
    return {tensor.float_data().begin(), tensor.float_data().end()};
}

// A constant a node may read: an initializer, or the value of a Constant node (a tensor or, from
// opset 12, plain integers or floats).
struct Constant {
    // Exactly one of the two pointers is set, and the accessors rely on it: they read the
    // attribute whenever the tensor is null. Both point into the parsed model, so a Constant must
    // not outlive it.
    const onnx::TensorProto* tensor = nullptr;
    const onnx::AttributeProto* attribute = nullptr;

    std::optional<std::vector<int64_t>> integers() const {
        if (tensor != nullptr) return integerValues(*tensor);
        // A single integer becomes a list of one, so the checks treat scalars and lists alike.
        if (attribute->type() == onnx::AttributeProto::INT) return std::vector<int64_t>{attribute->i()};
        if (attribute->type() == onnx::AttributeProto::INTS)
            return std::vector<int64_t>(attribute->ints().begin(), attribute->ints().end());
        return std::nullopt;
    }

    std::vector<float> floats() const {
        if (tensor != nullptr) return floatValues(*tensor);
        if (attribute->type() == onnx::AttributeProto::FLOAT) return {attribute->f()};
        if (attribute->type() == onnx::AttributeProto::FLOATS)
            return {attribute->floats().begin(), attribute->floats().end()};
        return {};
    }
};

bool integersWithin(const std::vector<int64_t>& values, int64_t limit) {
    // Compares against both ends instead of taking an absolute value, which would overflow for
    // INT64_MIN, the marker integerValues uses. An empty list passes.
    return std::all_of(values.begin(), values.end(), [&](int64_t value) { return value >= -limit && value <= limit; });
}

// A shape a node reads (Reshape, Expand, ConstantOfShape, a resize's sizes) describes at most
// kMaxTensorElements elements; 0 and -1 (copy or infer a dimension) do not count.
bool shapeValuesWithinLimits(const std::vector<int64_t>& values) {
    // The range check is needed first because shapeWithinLimits skips negative values whatever
    // their size. {-1, 3, 224, 224} passes both, counting 150528 elements.
    return integersWithin(values, kMaxTensorElements) && shapeWithinLimits(values);
}

bool resizeFactorsWithinLimits(const std::vector<float>& factors) {
    // NaN, infinity, zero and negative factors fail, and 1024 itself passes. An empty list passes
    // too, as a Resize given sizes instead of factors has one.
    return std::all_of(factors.begin(), factors.end(),
                       [](float factor) { return std::isfinite(factor) && factor > 0 && factor <= kMaxResizeFactor; });
}

// Matches the whole family by prefix (ReduceSum, ReduceMean and so on), whose second input holds
// the axes.
bool isReduction(const std::string& op) { return op.starts_with("Reduce"); }

// What a node's integer attribute may hold.
const char* checkAttribute(const onnx::NodeProto& node, const onnx::AttributeProto& attribute) {
    // checkGraph walks only the nodes of the top-level graph, so a nested graph would reach the
    // runtime unchecked. This test stands before the Constant exception below so that it covers
    // those nodes as well.
    if (attribute.has_g() || attribute.graphs_size() > 0 || attribute.has_sparse_tensor() ||
        attribute.sparse_tensors_size() > 0)
        return kNotSupported;
    const std::string& op = node.op_type();
    const std::string& name = attribute.name();
    if (op == "Constant") return nullptr;  // its value is checked where a node reads it
    if ((op == "Upsample" || op == "Resize") && name == "scales") {
        const std::vector<float> factors(attribute.floats().begin(), attribute.floats().end());
        return resizeFactorsWithinLimits(factors) ? nullptr : kResizeTooLarge;
    }
    // Gathers the single and the list form so that one check serves both, such as axis = 1 and
    // axes = [2, 3]. Attributes of other kinds give an empty list and pass.
    std::vector<int64_t> values(attribute.ints().begin(), attribute.ints().end());
    if (attribute.has_i()) values.push_back(attribute.i());
    // Negative axes count from the end, hence the limit on both sides: -1 passes, 9 does not.
    if (name == "axis" || name == "axes") return integersWithin(values, kMaxTensorRank) ? nullptr : kAxisTooLarge;
    if (op == "Slice" && (name == "starts" || name == "ends")) return nullptr;  // clamped to the axis
    return integersWithin(values, kMaxTensorElements) ? nullptr : kIntegerTooLarge;
}

// What a node may read from a constant as its input `index`.
const char* checkConstantInput(const onnx::NodeProto& node, int index, const Constant& constant) {
    const std::string& op = node.op_type();
    // Factors are floats and have to be handled before the integer checks, which would let them
    // through as "not integers".
    if ((op == "Resize" && index == 2) || (op == "Upsample" && index == 1))
        return resizeFactorsWithinLimits(constant.floats()) ? nullptr : kResizeTooLarge;
    const std::optional<std::vector<int64_t>> values = constant.integers();
    // Float constants such as weights size nothing by their values; their element counts were
    // already limited when checkGraph stored them.
    if (!values) return nullptr;
    if (op == "Slice" && (index == 1 || index == 2)) return nullptr;  // starts and ends: clamped to the axis
    // From opset 13 Squeeze and Unsqueeze take their axes as this input instead of as an
    // attribute, so checkAttribute would not see them.
    if ((op == "Slice" && index == 3) || ((op == "Squeeze" || op == "Unsqueeze" || isReduction(op)) && index == 1))
        return integersWithin(*values, kMaxTensorRank) ? nullptr : kAxisTooLarge;
    // Here the product matters, not just each number: a Reshape to {65536, 65536} keeps every
    // value below 2^24 but describes 2^32 elements, so it is refused.
    if (((op == "Reshape" || op == "Expand") && index == 1) || (op == "ConstantOfShape" && index == 0) ||
        (op == "Resize" && index == 3))
        return shapeValuesWithinLimits(*values) ? nullptr : kIntegerTooLarge;
    // The default for every other integer constant a node reads, including repeat counts, paddings
    // and slice steps. An operator whose constant needs a tighter or looser rule must be handled
    // above.
    return integersWithin(*values, kMaxTensorElements) ? nullptr : kIntegerTooLarge;
}

// A range of constants has at most kMaxTensorElements elements.
bool rangeWithinLimits(const onnx::NodeProto& node, const std::unordered_map<std::string, Constant>& constants) {
    // The three inputs are start, limit and delta, in that order.
    if (node.input_size() != 3) return true;
    double bounds[3];
    for (int i = 0; i < 3; ++i) {
        const auto found = constants.find(node.input(i));
        if (found == constants.end()) return true;  // computed: the runtime judges it
        const std::optional<std::vector<int64_t>> integers = found->second.integers();
        const std::vector<float> floats = integers ? std::vector<float>{} : found->second.floats();
        // Each bound must be a single value; anything else is left to the runtime.
        if (integers ? integers->size() != 1 : floats.size() != 1) return true;
        bounds[i] = integers ? static_cast<double>(integers->front()) : static_cast<double>(floats.front());
    }
    // From 0 to 10 by 3 gives ceil(3.33) = 4 elements. A delta of 0 divides to infinity or NaN,
    // which isfinite refuses, and a negative count means an empty range, which passes.
    const double count = std::ceil((bounds[1] - bounds[0]) / bounds[2]);
    return std::isfinite(count) && count <= static_cast<double>(kMaxTensorElements);
}

// Null when the graph keeps to the limits of model.h, else why not.
const char* checkGraph(const onnx::GraphProto& graph) {
    // The order of passes matters: constants are collected from the whole graph first, so that the
    // node checks at the end can look up any input by name.
    if (graph.sparse_initializer_size() > 0) return kNotSupported;
    // Holds pointers into the graph, not copies, so it stays cheap for large weights but is usable
    // only while the graph is alive.
    std::unordered_map<std::string, Constant> constants;
    int64_t storedElements = 0;
    const auto store = [&](const onnx::TensorProto& tensor) -> const char* {
        // This has to come first: it proves that multiplying the dimensions does not overflow,
        // which the loop below relies on.
        if (!tensorIsConsistent(tensor)) return kInconsistentTensor;
        if (!shapeWithinLimits(tensor.dims())) return kTensorTooLarge;
        int64_t count = 1;
        for (const int64_t dim : tensor.dims()) count *= dim;
        // The sum cannot overflow, since each tensor adds at most 2^24 and the first one to pass
        // 2^26 ends the check. Four tensors of 2^24 elements just fit.
        storedElements += count;
        return storedElements <= kMaxModelElements ? nullptr : kModelTooLarge;
    };
    for (const onnx::TensorProto& initializer : graph.initializer()) {
        if (const char* refusal = store(initializer)) return refusal;
        constants[initializer.name()] = {&initializer, nullptr};
    }
    for (const onnx::NodeProto& node : graph.node())
        for (const onnx::AttributeProto& attribute : node.attribute()) {
            // Tensors in the attributes of any node count towards the total, not only those of
            // Constant nodes.
            if (attribute.has_t())
                if (const char* refusal = store(attribute.t())) return refusal;
            for (const onnx::TensorProto& tensor : attribute.tensors())
                if (const char* refusal = store(tensor)) return refusal;
            // Records the value under the name of the node's output, which is how other nodes
            // refer to it, so it is found just like an initializer.
            if (node.op_type() == "Constant" && node.output_size() == 1)
                constants[node.output(0)] =
                    attribute.has_t() ? Constant{&attribute.t(), nullptr} : Constant{nullptr, &attribute};
        }
    for (const auto* values : {&graph.input(), &graph.output(), &graph.value_info()})
        for (const onnx::ValueInfoProto& value : *values)
            if (!declaredShapeWithinLimits(value)) return kTensorTooLarge;
    for (const onnx::NodeProto& node : graph.node()) {
        for (const onnx::AttributeProto& attribute : node.attribute())
            if (const char* refusal = checkAttribute(node, attribute)) return refusal;
        for (int i = 0; i < node.input_size(); ++i) {
            const auto found = constants.find(node.input(i));
            // The input is computed by another node or fed by the caller, so its values are not
            // known before the model runs.
            if (found == constants.end()) continue;
            if (const char* refusal = checkConstantInput(node, i, found->second)) return refusal;
        }
        // The length of a range depends on its three inputs together, so it needs a check of its
        // own after each input has passed alone.
        if (node.op_type() == "Range" && !rangeWithinLimits(node, constants)) return kIntegerTooLarge;
    }
    return nullptr;
}

}  // namespace

std::optional<ModelDescription> describeOnnxModel(const uint8_t* data, size_t size, const char** refusal) {
    const char* ignored = nullptr;
    const char*& reason = refusal != nullptr ? *refusal : ignored;
    reason = "The model description is not a valid model";
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return std::nullopt;
    onnx::ModelProto model;
    if (!model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph()) return std::nullopt;
    const onnx::GraphProto& graph = model.graph();
    if (const char* outOfLimits = checkGraph(graph)) {
        reason = outOfLimits;
        return std::nullopt;
    }
    // ONNX's own checker: every value is made once and before it is read, every operator is one of
    // the opset's with the operands and attributes its schema gives. OpenCV DNN's importer takes all
    // of that for granted (a convolution whose weights name nothing made it read through a null
    // pointer), and the XNNPACK translation relies on it too.
    try {
        onnx::checker::check_model(model);
    } catch (const std::exception&) {
        reason = kNotAGraph;
        return std::nullopt;
    }

    // Older exporters list the weights as graph inputs too; those are not fed by the caller.
    std::unordered_set<std::string> weights;
    for (const onnx::TensorProto& initializer : graph.initializer()) weights.insert(initializer.name());

    ModelDescription description;
    for (const onnx::ValueInfoProto& input : graph.input()) {
        if (!weights.contains(input.name())) description.inputs.push_back(describe(input));
    }
    for (const onnx::ValueInfoProto& output : graph.output()) description.outputs.push_back(describe(output));
    if (description.inputs.empty() || description.outputs.empty()) return std::nullopt;
    reason = nullptr;
    return description;
}

}  // namespace zlk::sys::coreml
