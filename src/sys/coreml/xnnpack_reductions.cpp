// Operators that reduce axes: global average pooling, ReduceMax and ReduceMean, softmax.
#include "sys/coreml/xnnpack_operators.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace zlk::sys::coreml::xnnpack {

void globalAveragePool(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor x = graph.activation(node.input(0), Layout::nhwc);
    require(x.shape.size() == 4, "two-dimensional pooling");
    Tensor y;
    y.shape = {x.shape[0], x.shape[1], 1, 1};
    // With a single pixel both layouts hold the same bytes; the nhwc label lets a channels-last
    // consumer take the result without a conversion.
    y.layout = Layout::nhwc;
    y.storage = graph.newStorage(elementCount(y.shape));
    const size_t n = static_cast<size_t>(x.shape[0]), c = static_cast<size_t>(x.shape[1]);
    const size_t pixels = static_cast<size_t>(x.shape[2] * x.shape[3]);
    xnn_operator_t o = nullptr;
    // Channel count and both strides are `c`, as pixels lie packed without gaps. The infinite
    // bounds switch off the operator's output clamping.
    graph.addOperator(xnn_create_global_average_pooling_nwc_f32(c, c, c, -std::numeric_limits<float>::infinity(),
                                                                std::numeric_limits<float>::infinity(), 0, &o),
                      o, {x.storage}, {y.storage},
                      [n, pixels](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                          // Height and width are passed as one width of `pixels`, since an average
                          // over both does not depend on how the pixels are arranged in rows.
                          return xnn_setup_global_average_pooling_nwc_f32(h, n, pixels, in[0], out[0], pool);
                      });
    graph.define(node, std::move(y));
}

// ReduceMax and ReduceMean over axes that are adjacent in storage.
void reduce(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x0 = graph.input(node, 0);
    require(x0.storage >= 0, "reduction of an activation");
    const size_t rank = x0.shape.size();
    std::vector<int64_t> axes;
    if (graph.has(node, 1))
        axes = graph.intConstant(node, 1);
    else
        axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
    // Without axes every axis is reduced. Otherwise the flags are set one by one, so a repeated
    // axis does no harm.
    std::vector<bool> reduced(rank, axes.empty());
    for (const int64_t a : axes) reduced[static_cast<size_t>(normalisedAxis(a, rank))] = true;
    const bool keep = intAttribute(node, "keepdims", 1) != 0;
    // Keeping the dimensions preserves the rank, so the result can stay in the input's layout.
    // Dropping them leaves a shape the channels-last order no longer describes, so the input is
    // first brought into the graph's order.
    const Tensor x = keep ? x0 : graph.activation(node.input(0), Layout::plain);
    const std::vector<int> order = axisOrder(x.layout, rank);
    const std::vector<int64_t> stored = storedShape(x.shape, x.layout);
    // The stored axes collapse into three sizes: those before the reduced run, the run itself and
    // those after it. Shape {1, 64, 20, 20} reduced over axes 2 and 3 gives outer 1, middle 400,
    // inner 64 when stored as nhwc, but outer 64, middle 400, inner 1 when plain.
    int64_t outer = 1, middle = 1, inner = 1;
    int phase = 0;  // 0 before the reduced run, 1 inside it, 2 after it
    for (size_t k = 0; k < rank; ++k) {
        const bool r = reduced[static_cast<size_t>(order[k])] && stored[k] > 1;
        // An axis of size 1 moves no element, so it may lie between two reduced axes without
        // breaking the run.
        if (stored[k] == 1) continue;
        if (r) {
            // Plain {2, 3, 4, 5} over axes 1 and 3 is refused here: axis 2 has already ended the
            // run.
            require(phase <= 1, "reduced axes not adjacent");
            phase = 1;
            middle *= stored[k];
        } else {
            if (phase == 1) phase = 2;
            (phase == 0 ? outer : inner) *= stored[k];
        }
    }
    Tensor y;
    y.layout = keep ? x.layout : Layout::plain;
    for (size_t i = 0; i < rank; ++i) {
        if (!reduced[i])
            y.shape.push_back(x.shape[i]);
        else if (keep)
            y.shape.push_back(1);
    }
    // Reducing everything without keepdims would leave no axes; the single result is given shape
    // {1}.
    if (y.shape.empty()) y.shape = {1};
    y.storage = graph.newStorage(elementCount(y.shape));
    const bool mean = node.op_type() == "ReduceMean";
    graph.addStep({x.storage}, {y.storage}, [outer, middle, inner, mean](const float* const* in, float* const* out) {
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t i = 0; i < inner; ++i) {
                // Elements of one reduction lie `inner` apart, beginning at offset `i` within
                // block `o`.
                const float* p = in[0] + o * middle * inner + i;
                // The maximum starts from the first element rather than zero, so a run of negative
                // values gives the right answer.
                float acc = mean ? 0.0f : p[0];
                for (int64_t m = 0; m < middle; ++m) acc = mean ? acc + p[m * inner] : std::max(acc, p[m * inner]);
                out[0][o * inner + i] = mean ? acc / static_cast<float>(middle) : acc;
            }
    });
    graph.define(node, std::move(y));
}

void softmax(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x0 = graph.input(node, 0);
    require(x0.storage >= 0, "softmax of an activation");
    const size_t rank = x0.shape.size();
    const int64_t axis = normalisedAxis(intAttribute(node, "axis", graph.opset() < 13 ? 1 : -1), rank);
    // The graph's order puts the normalised axes last, so each group of values that sums to one is
    // contiguous.
    const Tensor x = graph.activation(node.input(0), Layout::plain);
    // Before opset 13 the axes from `axis` on are one flattened axis.
    int64_t channels = 1;
    if (graph.opset() < 13) {
        // Shape {2, 3, 4} with axis 1 gives 12 channels and a batch of 2; from opset 13 on, the
        // last axis alone gives 4 channels and a batch of 6.
        for (size_t i = static_cast<size_t>(axis); i < rank; ++i) channels *= x.shape[i];
    } else {
        require(axis == static_cast<int64_t>(rank) - 1, "softmax over an inner axis");
        channels = x.shape.back();
    }
    // Shape and layout carry over from the input; only the storage is replaced, so the operator
    // does not write over what it reads.
    Tensor y = x;
    y.storage = graph.newStorage(elementCount(x.shape));
    const size_t c = static_cast<size_t>(channels);
    const size_t batch = static_cast<size_t>(elementCount(x.shape)) / c;
    xnn_operator_t o = nullptr;
    graph.addOperator(xnn_create_softmax_nc_f32(c, c, c, 0, &o), o, {x.storage}, {y.storage},
                      [batch](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                          return xnn_setup_softmax_nc_f32(h, batch, in[0], out[0], pool);
                      });
    graph.define(node, std::move(y));
}

}  // namespace zlk::sys::coreml::xnnpack
