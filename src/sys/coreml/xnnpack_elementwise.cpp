// Element-wise operators: functions of one activation, and two-operand arithmetic with broadcasting.
#include "sys/coreml/xnnpack_operators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zlk::sys::coreml::xnnpack {

bool clipRange(const GraphBuilder& graph, const onnx::NodeProto& node, float& low, float& high) {
    float lo = floatAttribute(node, "min", -std::numeric_limits<float>::infinity());
    float hi = floatAttribute(node, "max", std::numeric_limits<float>::infinity());
    for (int i = 1; i <= 2; ++i) {
        if (!graph.has(node, i)) continue;
        const Tensor& bound = graph.input(node, i);
        if (!bound.constant || bound.constant->size() != 1) return false;
        (i == 1 ? lo : hi) = (*bound.constant)[0];
    }
    if (!(lo <= hi)) return false;
    low = lo;
    high = hi;
    return true;
}

// Element-wise functions of one activation; the layout is kept.
void unary(GraphBuilder& graph, const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    const Tensor x = graph.value(node.input(0));
    require(x.storage >= 0, "operand must be an activation");
    Tensor y = x;
    const size_t count = static_cast<size_t>(elementCount(x.shape));

    if (op == "HardSigmoid") {
        const float alpha = floatAttribute(node, "alpha", 0.2f), beta = floatAttribute(node, "beta", 0.5f);
        // x * HardSigmoid(x) with the standard slope is hard swish, one XNNPACK operator.
        const onnx::NodeProto* next = graph.soleConsumer(node.output(0));
        if (std::abs(alpha - 1.0f / 6.0f) < 1e-6f && beta == 0.5f && next && next->op_type() == "Mul" &&
            next->input_size() == 2 && (next->input(0) == node.input(0) || next->input(1) == node.input(0))) {
            graph.absorb(next);
            y.storage = graph.newStorage(static_cast<int64_t>(count));
            xnn_operator_t o = nullptr;
            graph.addOperator(xnn_create_hardswish_nc_f32(1, 1, 1, 0, &o), o, {x.storage}, {y.storage},
                              [count](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                                  return xnn_setup_hardswish_nc_f32(h, count, in[0], out[0], pool);
                              });
            require(next->output_size() >= 1, "node without output");
            return graph.define(next->output(0), std::move(y));
        }
        y.storage = graph.newStorage(static_cast<int64_t>(count));
        graph.addStep({x.storage}, {y.storage}, [count, alpha, beta](const float* const* in, float* const* out) {
            for (size_t i = 0; i < count; ++i) out[0][i] = std::clamp(alpha * in[0][i] + beta, 0.0f, 1.0f);
        });
        return graph.define(node, std::move(y));
    }
    if (op == "Tanh") {
        y.storage = graph.newStorage(static_cast<int64_t>(count));
        graph.addStep({x.storage}, {y.storage}, [count](const float* const* in, float* const* out) {
            for (size_t i = 0; i < count; ++i) out[0][i] = std::tanh(in[0][i]);
        });
        return graph.define(node, std::move(y));
    }

    y.storage = graph.newStorage(static_cast<int64_t>(count));
    xnn_operator_t o = nullptr;
    xnn_status status = xnn_status_unsupported_parameter;
    using SetupFn = xnn_status (*)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t);
    SetupFn setup = nullptr;
    if (op == "Relu") {
        status = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, std::numeric_limits<float>::infinity(), 0, &o);
        setup = xnn_setup_clamp_nc_f32;
    } else if (op == "Clip") {
        float low = 0, high = 0;
        require(clipRange(graph, node, low, high), "clip bounds");
        status = xnn_create_clamp_nc_f32(1, 1, 1, low, high, 0, &o);
        setup = xnn_setup_clamp_nc_f32;
    } else if (op == "Sigmoid") {
        status = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &o);
        setup = xnn_setup_sigmoid_nc_f32;
    } else if (op == "Abs") {
        status = xnn_create_abs_nc_f32(1, 1, 1, 0, &o);
        setup = xnn_setup_abs_nc_f32;
    } else if (op == "Neg") {
        status = xnn_create_negate_nc_f32(1, 1, 1, 0, &o);
        setup = xnn_setup_negate_nc_f32;
    } else if (op == "HardSwish") {
        status = xnn_create_hardswish_nc_f32(1, 1, 1, 0, &o);
        setup = xnn_setup_hardswish_nc_f32;
    } else if (op == "LeakyRelu") {
        status = xnn_create_leaky_relu_nc_f32(1, 1, 1, floatAttribute(node, "alpha", 0.01f), 0, &o);
        setup = xnn_setup_leaky_relu_nc_f32;
    }
    graph.addOperator(status, o, {x.storage}, {y.storage},
                      [count, setup](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                          return setup(h, count, in[0], out[0], pool);
                      });
    graph.define(node, std::move(y));
}

// Two-operand arithmetic with numpy broadcasting. An operand stored channels-last brings the
// other (and the result) channels-last too.
void binary(GraphBuilder& graph, const onnx::NodeProto& node) {
    require(node.input_size() == 2, "two operands");
    const Tensor& a = graph.input(node, 0);
    const Tensor& b = graph.input(node, 1);
    require(a.storage >= 0 || b.storage >= 0, "arithmetic on constants only");
    require((a.storage >= 0 || a.constant) && (b.storage >= 0 || b.constant), "operand of another type");
    const size_t rank = std::max(a.shape.size(), b.shape.size());
    require(rank >= 1 && rank <= XNN_MAX_TENSOR_DIMS, "operand rank");
    const bool nhwc = rank == 4 && ((a.storage >= 0 && a.layout == Layout::nhwc && a.shape.size() == 4) ||
                                    (b.storage >= 0 && b.layout == Layout::nhwc && b.shape.size() == 4));
    const Layout layout = nhwc ? Layout::nhwc : Layout::plain;

    std::vector<int64_t> shape(rank, 1);
    std::vector<int> reads;
    struct Operand {
        std::vector<size_t> shape;
        const float* constant = nullptr;
        int slot = -1;  // index into the step's inputs
    } operands[2];
    for (int i = 0; i < 2; ++i) {
        const Tensor& t = i == 0 ? a : b;
        require(t.shape.size() == rank || !nhwc || t.constant, "broadcast of a lower-rank activation");
        std::vector<int64_t> aligned(rank - t.shape.size(), 1);
        aligned.insert(aligned.end(), t.shape.begin(), t.shape.end());
        for (size_t d = 0; d < rank; ++d) {
            require(aligned[d] == 1 || shape[d] == 1 || aligned[d] == shape[d], "shapes do not broadcast");
            shape[d] = std::max(shape[d], aligned[d]);
        }
        if (t.constant) {
            auto [stored, data] = graph.constantOperand(t, rank, layout);
            operands[i].shape = std::move(stored);
            operands[i].constant = data;
        } else {
            const Tensor stored =
                nhwc ? graph.activation(node.input(i), Layout::nhwc) : graph.activation(node.input(i), Layout::plain);
            for (const int64_t dim : storedShape(stored.shape, stored.layout))
                operands[i].shape.push_back(static_cast<size_t>(dim));
            operands[i].slot = static_cast<int>(reads.size());
            reads.push_back(stored.storage);
        }
    }
    Tensor y;
    y.shape = shape;
    y.layout = layout;
    y.storage = graph.newStorage(elementCount(shape));

    const std::string& op = node.op_type();
    constexpr float kLow = -std::numeric_limits<float>::infinity(), kHigh = std::numeric_limits<float>::infinity();
    xnn_operator_t o = nullptr;
    xnn_status status = xnn_status_unsupported_parameter;
    using SetupFn = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const float*,
                                   const float*, float*, pthreadpool_t);
    SetupFn setup = nullptr;
    if (op == "Add") {
        status = xnn_create_add_nd_f32(kLow, kHigh, 0, &o);
        setup = xnn_setup_add_nd_f32;
    } else if (op == "Sub") {
        status = xnn_create_subtract_nd_f32(kLow, kHigh, 0, &o);
        setup = xnn_setup_subtract_nd_f32;
    } else if (op == "Mul") {
        status = xnn_create_multiply_nd_f32(kLow, kHigh, 0, &o);
        setup = xnn_setup_multiply_nd_f32;
    } else if (op == "Div") {
        status = xnn_create_divide_nd_f32(kLow, kHigh, 0, &o);
        setup = xnn_setup_divide_nd_f32;
    } else if (op == "Max") {
        status = xnn_create_maximum_nd_f32(0, &o);
        setup = xnn_setup_maximum_nd_f32;
    } else if (op == "Min") {
        status = xnn_create_minimum_nd_f32(0, &o);
        setup = xnn_setup_minimum_nd_f32;
    }
    graph.addOperator(
        status, o, reads, {y.storage},
        [operands, setup](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
            const float* first = operands[0].constant ? operands[0].constant : in[operands[0].slot];
            const float* second = operands[1].constant ? operands[1].constant : in[operands[1].slot];
            return setup(h, operands[0].shape.size(), operands[0].shape.data(), operands[1].shape.size(),
                         operands[1].shape.data(), first, second, out[0], pool);
        });
    graph.define(node, std::move(y));
}

}  // namespace zlk::sys::coreml::xnnpack
