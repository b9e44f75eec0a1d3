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

}  // namespace

std::optional<ModelDescription> describeOnnxModel(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return std::nullopt;
    onnx::ModelProto model;
    if (!model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph()) return std::nullopt;
    const onnx::GraphProto& graph = model.graph();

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
