// Tiny ONNX models for tests, built with libonnx's protobuf classes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

namespace zlk::test {

struct TensorDesc {
    std::string name;
    int32_t elementType = onnx::TensorProto::FLOAT;
    std::vector<int64_t> shape;
};

struct NodeDesc {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    int64_t castTo = 0;  // the "to" attribute of a Cast node
    // Integer-list attributes, such as a Transpose's "perm" or a Conv's "kernel_shape".
    std::vector<std::pair<std::string, std::vector<int64_t>>> ints = {};
    // Integer attributes, such as a Conv's "group" or a Concat's "axis".
    std::vector<std::pair<std::string, int64_t>> scalars = {};
    // String attributes, such as a Resize's "mode".
    std::vector<std::pair<std::string, std::string>> strings = {};
};

struct WeightDesc {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;
    bool alsoGraphInput = false;                     // as older exporters wrote their weights
    int32_t elementType = onnx::TensorProto::FLOAT;  // INT64 for shapes and slice bounds
};

inline void fillValueInfo(onnx::ValueInfoProto& info, const TensorDesc& desc) {
    info.set_name(desc.name);
    onnx::TypeProto::Tensor* tensor = info.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(desc.elementType);
    for (const int64_t dim : desc.shape) tensor->mutable_shape()->add_dim()->set_dim_value(dim);
}

// Serialized model of opset 11; inputs and outputs listed in the order given.
inline std::string buildOnnxModel(const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs,
                                  const std::vector<NodeDesc>& nodes, const std::vector<WeightDesc>& weights = {}) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(11);
    onnx::GraphProto* graph = model.mutable_graph();
    graph->set_name("test");
    for (const WeightDesc& weight : weights) {
        onnx::TensorProto* tensor = graph->add_initializer();
        tensor->set_name(weight.name);
        tensor->set_data_type(weight.elementType);
        for (const int64_t dim : weight.shape) tensor->add_dims(dim);
        for (const float value : weight.values) {
            if (weight.elementType == onnx::TensorProto::INT64)
                tensor->add_int64_data(static_cast<int64_t>(value));
            else
                tensor->add_float_data(value);
        }
        if (weight.alsoGraphInput)
            fillValueInfo(*graph->add_input(), {weight.name, onnx::TensorProto::FLOAT, weight.shape});
    }
    for (const TensorDesc& input : inputs) fillValueInfo(*graph->add_input(), input);
    for (const TensorDesc& output : outputs) fillValueInfo(*graph->add_output(), output);
    for (const NodeDesc& desc : nodes) {
        onnx::NodeProto* node = graph->add_node();
        node->set_op_type(desc.op);
        for (const std::string& name : desc.inputs) node->add_input(name);
        for (const std::string& name : desc.outputs) node->add_output(name);
        if (desc.op == "Cast") {
            onnx::AttributeProto* to = node->add_attribute();
            to->set_name("to");
            to->set_type(onnx::AttributeProto::INT);
            to->set_i(desc.castTo);
        }
        for (const auto& [name, values] : desc.ints) {
            onnx::AttributeProto* attribute = node->add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::INTS);
            for (const int64_t value : values) attribute->add_ints(value);
        }
        for (const auto& [name, value] : desc.scalars) {
            onnx::AttributeProto* attribute = node->add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::INT);
            attribute->set_i(value);
        }
        for (const auto& [name, value] : desc.strings) {
            onnx::AttributeProto* attribute = node->add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::STRING);
            attribute->set_s(value);
        }
    }
    return model.SerializeAsString();
}

// Two inputs and two outputs whose declared order is the reverse of their name order:
//   inputs  "ybias" [1,2,1,1], "xdata" [1,2,2,2]
//   outputs "bsum" = xdata + ybias [1,2,2,2], "asum" = mean of bsum per channel [1,2,1,1]
inline std::string reversedNamesModel() {
    return buildOnnxModel(
        {{"ybias", onnx::TensorProto::FLOAT, {1, 2, 1, 1}}, {"xdata", onnx::TensorProto::FLOAT, {1, 2, 2, 2}}},
        {{"bsum", onnx::TensorProto::FLOAT, {1, 2, 2, 2}}, {"asum", onnx::TensorProto::FLOAT, {1, 2, 1, 1}}},
        {{"Add", {"xdata", "ybias"}, {"bsum"}}, {"GlobalAveragePool", {"bsum"}, {"asum"}}});
}

// An image input: uint8 BGRA [1,4,4,4] cast to float.
inline std::string imageInputModel() {
    return buildOnnxModel({{"image", onnx::TensorProto::UINT8, {1, 4, 4, 4}}},
                          {{"values", onnx::TensorProto::FLOAT, {1, 4, 4, 4}}},
                          {{"Cast", {"image"}, {"values"}, onnx::TensorProto::FLOAT}});
}

}  // namespace zlk::test
