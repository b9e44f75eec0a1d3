// The translators of ONNX operators into plan steps, one family a file. Each takes the node the
// builder is at, reads its operands and attributes, adds what computes it and defines its
// outputs; what it cannot translate it refuses with untranslated() (the model then runs on
// OpenCV DNN). GraphBuilder::translateNode() chooses the translator by operator type.
#pragma once

#include <onnx/onnx_pb.h>

#include "sys/coreml/xnnpack_graph.h"

namespace zlk::sys::coreml::xnnpack {

using OperatorTranslator = void (*)(GraphBuilder& graph, const onnx::NodeProto& node);

// xnnpack_convolutions.cpp: Conv (with a following BatchNormalization, Relu or Clip folded in),
// ConvTranspose.
void convolution(GraphBuilder& graph, const onnx::NodeProto& node);
void deconvolution(GraphBuilder& graph, const onnx::NodeProto& node);

// xnnpack_elementwise.cpp: functions of one activation (Relu, Sigmoid, Abs, LeakyRelu, Clip, Tanh,
// HardSigmoid, HardSwish, Neg) and broadcast arithmetic (Add, Sub, Mul, Div, Max, Min).
void unary(GraphBuilder& graph, const onnx::NodeProto& node);
void binary(GraphBuilder& graph, const onnx::NodeProto& node);
// A Clip's bounds (attributes before opset 11, constant operands after); false when they are not
// constants or do not make a range.
bool clipRange(const GraphBuilder& graph, const onnx::NodeProto& node, float& low, float& high);

// xnnpack_reductions.cpp: GlobalAveragePool, ReduceMax and ReduceMean, Softmax.
void globalAveragePool(GraphBuilder& graph, const onnx::NodeProto& node);
void reduce(GraphBuilder& graph, const onnx::NodeProto& node);
void softmax(GraphBuilder& graph, const onnx::NodeProto& node);

// xnnpack_resize.cpp: Resize and Upsample of the spatial axes.
void resize(GraphBuilder& graph, const onnx::NodeProto& node);

// xnnpack_shapes.cpp: operators that move or rename values — Slice, Concat, Transpose, Reshape,
// Flatten, Squeeze, Unsqueeze, Identity and Dropout — and the shape arithmetic folded at load:
// Cast, Constant, Shape, Gather.
void slice(GraphBuilder& graph, const onnx::NodeProto& node);
void concat(GraphBuilder& graph, const onnx::NodeProto& node);
void transpose(GraphBuilder& graph, const onnx::NodeProto& node);
void reshape(GraphBuilder& graph, const onnx::NodeProto& node);
void identity(GraphBuilder& graph, const onnx::NodeProto& node);
void cast(GraphBuilder& graph, const onnx::NodeProto& node);
void constantNode(GraphBuilder& graph, const onnx::NodeProto& node);
void shapeOf(GraphBuilder& graph, const onnx::NodeProto& node);
void gather(GraphBuilder& graph, const onnx::NodeProto& node);

}  // namespace zlk::sys::coreml::xnnpack
