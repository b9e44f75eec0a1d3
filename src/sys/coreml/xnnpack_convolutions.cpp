// Convolutions and deconvolutions: ONNX weights repacked into XNNPACK's order once, at load.
#include "sys/coreml/xnnpack_operators.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zlk::sys::coreml::xnnpack {
namespace {

// A convolution's optional third operand, zeros when it has none.
std::vector<float> biasOf(const GraphBuilder& graph, const onnx::NodeProto& node, int64_t channels) {
    if (!graph.has(node, 2)) return std::vector<float>(static_cast<size_t>(channels), 0.0f);
    const std::vector<float>& bias = graph.floatConstant(node, 2);
    require(static_cast<int64_t>(bias.size()) == channels, "bias size");
    return bias;
}

struct Window {
    uint32_t kernel[2], stride[2], dilation[2], pads[4];  // pads: top, left, bottom, right
};

Window window(const onnx::NodeProto& node, const std::vector<int64_t>& weightShape) {
    require(stringAttribute(node, "auto_pad", "NOTSET") == "NOTSET" ||
                stringAttribute(node, "auto_pad", "NOTSET") == "VALID",
            "automatic padding");
    Window w{};
    const auto kernel = intsAttribute(node, "kernel_shape");
    for (int i = 0; i < 2; ++i) {
        w.kernel[i] = smallPositive(weightShape[static_cast<size_t>(2 + i)], "kernel size");
        if (kernel) require(kernel->size() == 2 && (*kernel)[static_cast<size_t>(i)] == w.kernel[i], "kernel shape");
    }
    const auto strides = intsAttribute(node, "strides").value_or(std::vector<int64_t>{1, 1});
    const auto dilations = intsAttribute(node, "dilations").value_or(std::vector<int64_t>{1, 1});
    const auto pads = intsAttribute(node, "pads").value_or(std::vector<int64_t>{0, 0, 0, 0});
    require(strides.size() == 2 && dilations.size() == 2 && pads.size() == 4, "two-dimensional window");
    for (int i = 0; i < 2; ++i) {
        w.stride[i] = smallPositive(strides[static_cast<size_t>(i)], "stride");
        w.dilation[i] = smallPositive(dilations[static_cast<size_t>(i)], "dilation");
    }
    for (int i = 0; i < 4; ++i) {
        require(pads[static_cast<size_t>(i)] >= 0 && pads[static_cast<size_t>(i)] <= 1 << 16, "padding");
        w.pads[i] = static_cast<uint32_t>(pads[static_cast<size_t>(i)]);
    }
    return w;
}

}  // namespace

// Conv, with a following BatchNormalization folded into its weights and a following Relu or
// Clip into its output range, when nothing else reads the intermediate values.
void convolution(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor x = graph.activation(node.input(0), Layout::nhwc);
    const Tensor& weights = graph.input(node, 1);
    require(x.shape.size() == 4 && weights.constant && weights.shape.size() == 4, "two-dimensional convolution");
    const int64_t groups = intAttribute(node, "group", 1);
    const int64_t outChannels = weights.shape[0], groupIn = weights.shape[1];
    require(groups >= 1 && groupIn >= 1 && outChannels % groups == 0 && x.shape[1] == groups * groupIn,
            "convolution groups");
    const int64_t groupOut = outChannels / groups;
    const Window w = window(node, weights.shape);
    std::vector<float> bias = biasOf(graph, node, outChannels);
    // ONNX [O, I/g, kh, kw] is XNNPACK's [g, O/g, kh, kw, I/g] once I/g moves innermost.
    const int64_t taps = int64_t{w.kernel[0]} * w.kernel[1];
    std::vector<float> kernel(weights.constant->size());
    for (int64_t o = 0; o < outChannels; ++o)
        for (int64_t i = 0; i < groupIn; ++i)
            for (int64_t t = 0; t < taps; ++t)
                kernel[static_cast<size_t>((o * taps + t) * groupIn + i)] =
                    (*weights.constant)[static_cast<size_t>((o * groupIn + i) * taps + t)];

    std::string output = node.output(0);
    float outMin = -std::numeric_limits<float>::infinity(), outMax = std::numeric_limits<float>::infinity();
    bool activated = false;
    while (const onnx::NodeProto* next = graph.soleConsumer(output)) {
        if (next->input(0) != output || next->output_size() < 1) break;
        if (next->op_type() == "BatchNormalization" && !activated && next->input_size() >= 5) {
            const std::vector<float>&scale = graph.floatConstant(*next, 1), &shift = graph.floatConstant(*next, 2),
                  &mean = graph.floatConstant(*next, 3), &variance = graph.floatConstant(*next, 4);
            const size_t channels = static_cast<size_t>(outChannels);
            require(scale.size() == channels && shift.size() == channels && mean.size() == channels &&
                        variance.size() == channels,
                    "batch normalization size");
            const float epsilon = floatAttribute(*next, "epsilon", 1e-5f);
            const size_t perChannel = kernel.size() / channels;
            for (size_t o = 0; o < channels; ++o) {
                const float factor = scale[o] / std::sqrt(variance[o] + epsilon);
                for (size_t k = 0; k < perChannel; ++k) kernel[o * perChannel + k] *= factor;
                bias[o] = (bias[o] - mean[o]) * factor + shift[o];
            }
        } else if (next->op_type() == "Relu" && !activated) {
            outMin = 0.0f;
            activated = true;
        } else if (next->op_type() == "Clip" && !activated && clipRange(graph, *next, outMin, outMax)) {
            activated = true;
        } else {
            break;
        }
        graph.absorb(next);
        output = next->output(0);
    }

    Tensor y;
    y.layout = Layout::nhwc;
    const int64_t spanH = int64_t{w.dilation[0]} * (w.kernel[0] - 1) + 1;
    const int64_t spanW = int64_t{w.dilation[1]} * (w.kernel[1] - 1) + 1;
    const int64_t paddedH = x.shape[2] + w.pads[0] + w.pads[2], paddedW = x.shape[3] + w.pads[1] + w.pads[3];
    require(paddedH >= spanH && paddedW >= spanW, "kernel larger than its input");
    y.shape = {x.shape[0], outChannels, (paddedH - spanH) / w.stride[0] + 1, (paddedW - spanW) / w.stride[1] + 1};
    y.storage = graph.newStorage(elementCount(y.shape));

    xnn_operator_t op = nullptr;
    const xnn_status status = xnn_create_convolution2d_nhwc_f32(
        w.pads[0], w.pads[3], w.pads[2], w.pads[1], w.kernel[0], w.kernel[1], w.stride[0], w.stride[1], w.dilation[0],
        w.dilation[1], static_cast<uint32_t>(groups), static_cast<size_t>(groupIn), static_cast<size_t>(groupOut),
        static_cast<size_t>(x.shape[1]), static_cast<size_t>(outChannels), kernel.data(), bias.data(), outMin, outMax,
        0, &op);
    const size_t n = static_cast<size_t>(x.shape[0]), h = static_cast<size_t>(x.shape[2]),
                 wd = static_cast<size_t>(x.shape[3]);
    graph.addOperator(status, op, {x.storage}, {y.storage},
                      [n, h, wd](xnn_operator_t o, const float* const* in, float* const* out, pthreadpool_t pool) {
                          return xnn_setup_convolution2d_nhwc_f32(o, n, h, wd, in[0], out[0], pool);
                      });
    graph.define(output, std::move(y));
}

void deconvolution(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor x = graph.activation(node.input(0), Layout::nhwc);
    const Tensor& weights = graph.input(node, 1);
    require(x.shape.size() == 4 && weights.constant && weights.shape.size() == 4, "two-dimensional deconvolution");
    require(!attribute(node, "output_shape") && stringAttribute(node, "auto_pad", "NOTSET") == "NOTSET",
            "deconvolution output shape");
    const int64_t groups = intAttribute(node, "group", 1);
    const int64_t inChannels = weights.shape[0], groupOut = weights.shape[1];
    require(groups >= 1 && inChannels == x.shape[1] && inChannels % groups == 0 && groupOut >= 1,
            "deconvolution groups");
    const int64_t groupIn = inChannels / groups, outChannels = groupOut * groups;
    const Window w = window(node, weights.shape);
    const auto adjustment = intsAttribute(node, "output_padding").value_or(std::vector<int64_t>{0, 0});
    require(adjustment.size() == 2 && adjustment[0] >= 0 && adjustment[0] < w.stride[0] && adjustment[1] >= 0 &&
                adjustment[1] < w.stride[1],
            "output padding");
    std::vector<float> bias = biasOf(graph, node, outChannels);
    // ONNX [I, O/g, kh, kw] (I = g * I/g) is XNNPACK's [g, O/g, kh, kw, I/g].
    const int64_t taps = int64_t{w.kernel[0]} * w.kernel[1];
    std::vector<float> kernel(weights.constant->size());
    for (int64_t g = 0; g < groups; ++g)
        for (int64_t i = 0; i < groupIn; ++i)
            for (int64_t o = 0; o < groupOut; ++o)
                for (int64_t t = 0; t < taps; ++t)
                    kernel[static_cast<size_t>(((g * groupOut + o) * taps + t) * groupIn + i)] =
                        (*weights.constant)[static_cast<size_t>(((g * groupIn + i) * groupOut + o) * taps + t)];
    Tensor y;
    y.layout = Layout::nhwc;
    const auto outSize = [&](int axis) {
        return int64_t{w.stride[axis]} * (x.shape[static_cast<size_t>(2 + axis)] - 1) +
               adjustment[static_cast<size_t>(axis)] + int64_t{w.dilation[axis]} * (w.kernel[axis] - 1) + 1 -
               w.pads[axis] - w.pads[axis + 2];
    };
    y.shape = {x.shape[0], outChannels, outSize(0), outSize(1)};
    require(y.shape[2] >= 1 && y.shape[3] >= 1, "deconvolution output size");
    y.storage = graph.newStorage(elementCount(y.shape));
    xnn_operator_t op = nullptr;
    const xnn_status status = xnn_create_deconvolution2d_nhwc_f32(
        w.pads[0], w.pads[3], w.pads[2], w.pads[1], w.kernel[0], w.kernel[1], w.stride[0], w.stride[1], w.dilation[0],
        w.dilation[1], static_cast<uint32_t>(groups), static_cast<size_t>(groupIn), static_cast<size_t>(groupOut),
        static_cast<size_t>(inChannels), static_cast<size_t>(outChannels), kernel.data(), bias.data(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0, &op);
    const size_t n = static_cast<size_t>(x.shape[0]), h = static_cast<size_t>(x.shape[2]),
                 wd = static_cast<size_t>(x.shape[3]);
    const uint32_t adjustH = static_cast<uint32_t>(adjustment[0]), adjustW = static_cast<uint32_t>(adjustment[1]);
    graph.addOperator(
        status, op, {x.storage}, {y.storage},
        [n, h, wd, adjustH, adjustW](xnn_operator_t o, const float* const* in, float* const* out, pthreadpool_t pool) {
            return xnn_setup_deconvolution2d_nhwc_f32(o, n, h, wd, adjustH, adjustW, in[0], out[0], pool);
        });
    graph.define(node, std::move(y));
}

}  // namespace zlk::sys::coreml::xnnpack
