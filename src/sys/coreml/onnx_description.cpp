// The ONNX graph's inputs and outputs, read with the generated protobuf classes of libonnx.
#include <climits>
#include <unordered_set>

#include <onnx/onnx_pb.h>

#include "sys/coreml/model.h"

namespace zlk::sys::coreml {
namespace {

DataType dataTypeOf(int32_t elementType) {
    switch (elementType) {
        case onnx::TensorProto::FLOAT:
            return DataType::float32;
        case onnx::TensorProto::FLOAT16:
            return DataType::float16;
        case onnx::TensorProto::DOUBLE:
            return DataType::float64;
        case onnx::TensorProto::INT32:
            return DataType::int32;
        case onnx::TensorProto::INT64:
            return DataType::int64;
        case onnx::TensorProto::UINT8:
            return DataType::uint8;
        default:
            return DataType::unsupported;
    }
}

FeatureDescription describe(const onnx::ValueInfoProto& value) {
    FeatureDescription feature;
    feature.name = value.name();
    if (!value.type().has_tensor_type()) return feature;  // sequences, maps: not supported
    const onnx::TypeProto::Tensor& tensor = value.type().tensor_type();
    feature.dataType = dataTypeOf(tensor.elem_type());
    for (const onnx::TensorShapeProto::Dimension& dim : tensor.shape().dim()) {
        feature.shape.push_back(dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1);
    }
    const bool image = feature.dataType == DataType::uint8 && feature.shape.size() == 4 && feature.shape[3] == 4;
    feature.type = image ? FeatureType::image : FeatureType::multiArray;
    return feature;
}

// Bytes of one element of a tensor stored as raw data; 0 for types without a fixed size.
int64_t elementBytes(int32_t dataType) {
    switch (dataType) {
        case onnx::TensorProto::FLOAT: case onnx::TensorProto::INT32: case onnx::TensorProto::UINT32: return 4;
        case onnx::TensorProto::DOUBLE: case onnx::TensorProto::INT64: case onnx::TensorProto::UINT64: return 8;
        case onnx::TensorProto::FLOAT16: case onnx::TensorProto::BFLOAT16:
        case onnx::TensorProto::INT16: case onnx::TensorProto::UINT16: return 2;
        case onnx::TensorProto::INT8: case onnx::TensorProto::UINT8: case onnx::TensorProto::BOOL: return 1;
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
        if (dim < 0 || (dim > 0 && count > INT64_MAX / dim)) return false;
        count *= dim;
    }
    if (tensor.has_raw_data()) {
        const int64_t bytes = elementBytes(tensor.data_type());
        return bytes > 0 && count <= INT64_MAX / bytes && static_cast<int64_t>(tensor.raw_data().size()) == count * bytes;
    }
    const int64_t stored = static_cast<int64_t>(tensor.float_data_size()) + tensor.int32_data_size() +
                           tensor.int64_data_size() + tensor.double_data_size() + tensor.uint64_data_size() +
                           tensor.string_data_size();
    return stored == count;
}

bool tensorsAreConsistent(const onnx::GraphProto& graph) {
    for (const onnx::TensorProto& initializer : graph.initializer())
        if (!tensorIsConsistent(initializer)) return false;
    for (const onnx::NodeProto& node : graph.node())
        for (const onnx::AttributeProto& attribute : node.attribute()) {
            if (attribute.has_t() && !tensorIsConsistent(attribute.t())) return false;
            for (const onnx::TensorProto& tensor : attribute.tensors())
                if (!tensorIsConsistent(tensor)) return false;
        }
    return true;
}

}  // namespace

std::optional<ModelDescription> describeOnnxModel(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return std::nullopt;
    onnx::ModelProto model;
    if (!model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph()) return std::nullopt;
    const onnx::GraphProto& graph = model.graph();
    if (!tensorsAreConsistent(graph)) return std::nullopt;

    // Older exporters list the weights as graph inputs too; those are not fed by the caller.
    std::unordered_set<std::string> weights;
    for (const onnx::TensorProto& initializer : graph.initializer()) weights.insert(initializer.name());

    ModelDescription description;
    for (const onnx::ValueInfoProto& input : graph.input()) {
        if (!weights.contains(input.name())) description.inputs.push_back(describe(input));
    }
    for (const onnx::ValueInfoProto& output : graph.output()) description.outputs.push_back(describe(output));
    if (description.inputs.empty() || description.outputs.empty()) return std::nullopt;
    return description;
}

}  // namespace zlk::sys::coreml
