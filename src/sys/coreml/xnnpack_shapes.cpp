// Operators that move values or give them another shape, and the shape arithmetic folded at load.
#include "sys/coreml/xnnpack_operators.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "sys/coreml/xnnpack_copies.h"

namespace zlk::sys::coreml::xnnpack {
namespace {

// Finds where a logical axis sits in memory: channels, logical axis 1, are stored axis 3 under
// nhwc. The axis must already be normalised, since one that is not found yields the rank.
int storageAxis(int64_t axis, Layout layout, size_t rank) {
    const std::vector<int> order = axisOrder(layout, rank);
    return static_cast<int>(std::find(order.begin(), order.end(), static_cast<int>(axis)) - order.begin());
}

}  // namespace

// Turns the arguments into one offset and one extent per logical axis at load, then adds a step
// that copies that box. Axes that are not named keep offset 0 and their full size.
void slice(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x = graph.input(node, 0);
    require(x.storage >= 0, "slice of an activation");
    const size_t rank = x.shape.size();
    std::vector<int64_t> starts, ends, axes, steps;
    // Before opset 10 the bounds are attributes; from then on they are inputs, which must be
    // constants here because the output shape is fixed at load.
    if (graph.opset() < 10) {
        starts = intsAttribute(node, "starts").value_or(std::vector<int64_t>{});
        ends = intsAttribute(node, "ends").value_or(std::vector<int64_t>{});
        axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
    } else {
        starts = graph.intConstant(node, 1);
        ends = graph.intConstant(node, 2);
        if (graph.has(node, 3)) axes = graph.intConstant(node, 3);
        if (graph.has(node, 4)) steps = graph.intConstant(node, 4);
    }
    // Without axes, the bounds apply to the leading axes in order.
    if (axes.empty()) {
        axes.resize(starts.size());
        std::iota(axes.begin(), axes.end(), 0);
    }
    require(starts.size() == ends.size() && starts.size() == axes.size() &&
                (steps.empty() || steps.size() == starts.size()),
            "slice arguments");
    std::vector<int64_t> offset(rank, 0), extent = x.shape;
    for (size_t i = 0; i < axes.size(); ++i) {
        require(steps.empty() || steps[i] == 1, "slice step");
        const size_t axis = static_cast<size_t>(normalisedAxis(axes[i], rank));
        const int64_t dim = x.shape[axis];
        // Negative bounds count from the end, and bounds beyond the axis are cut to it. On an axis
        // of 10, start -3 with a huge end becomes 7 to 10, an extent of 3.
        const auto clampIndex = [dim](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + dim : v, 0, dim); };
        const int64_t begin = clampIndex(starts[i]), end = clampIndex(ends[i]);
        require(end > begin, "empty slice");
        offset[axis] = begin;
        extent[axis] = end - begin;
    }
    Tensor y;
    y.shape = extent;
    y.layout = x.layout;
    y.storage = graph.newStorage(elementCount(extent));
    // Offsets are reordered in the same way as shapes, so the copy works purely in memory order
    // and needs no knowledge of the layout.
    const std::vector<int64_t> srcShape = storedShape(x.shape, x.layout), box = storedShape(extent, x.layout),
                               srcOffset = storedShape(offset, x.layout), zero(rank, 0);
    require(rank >= 1 && rank <= kMaxBoxRank, "slice rank");
    graph.addStep({x.storage}, {y.storage},
                  [srcShape, box, srcOffset, zero](const float* const* in, float* const* out) {
                      copyBox(in[0], srcShape, srcOffset, out[0], box, zero, box);
                  });
    graph.define(node, std::move(y));
}

// Joins integer vectors at load when the first operand holds integers; otherwise adds a step that
// copies each activation into its place in the output.
void concat(GraphBuilder& graph, const onnx::NodeProto& node) {
    require(node.input_size() >= 1, "concatenation of nothing");
    const Tensor& first = graph.input(node, 0);
    const size_t rank = first.shape.size();
    require(rank >= 1, "concatenation of scalars");
    const size_t axis = static_cast<size_t>(normalisedAxis(intAttribute(node, "axis", 0), rank));
    if (first.ints) {  // shape arithmetic
        Tensor y;
        y.ints.emplace();
        for (int i = 0; i < node.input_size(); ++i) {
            // Once the first operand is an integer one, the rest must be integer constants too;
            // the two kinds cannot be mixed.
            const std::vector<int64_t>& part = graph.intConstant(node, i);
            require(graph.input(node, i).shape.size() == 1, "integer concatenation of vectors only");
            y.ints->insert(y.ints->end(), part.begin(), part.end());
        }
        y.shape = {static_cast<int64_t>(y.ints->size())};
        return graph.define(node, std::move(y));
    }
    // A single nhwc operand of rank four decides the layout for all of them, and the others are
    // converted to it below. All parts must share one order for the box copies to line up.
    bool nhwc = false;
    for (int i = 0; i < node.input_size(); ++i) {
        const Tensor& t = graph.input(node, i);
        require(t.storage >= 0 && t.shape.size() == rank, "concatenation operands");
        nhwc = nhwc || (rank == 4 && t.layout == Layout::nhwc);
    }
    const Layout layout = nhwc ? Layout::nhwc : Layout::plain;
    std::vector<int64_t> shape = first.shape;
    // Cleared so that the loop can add up the operands' lengths along this axis, the first one's
    // included.
    shape[axis] = 0;
    std::vector<int> reads;
    std::vector<std::vector<int64_t>> parts;
    for (int i = 0; i < node.input_size(); ++i) {
        const Tensor t = graph.activation(node.input(i), layout);
        for (size_t d = 0; d < rank; ++d) require(d == axis || t.shape[d] == first.shape[d], "concatenation shapes");
        shape[axis] += t.shape[axis];
        reads.push_back(t.storage);
        parts.push_back(storedShape(t.shape, layout));
    }
    Tensor y;
    y.shape = shape;
    y.layout = layout;
    y.storage = graph.newStorage(elementCount(shape));
    const std::vector<int64_t> dstShape = storedShape(shape, layout);
    // The copies run in storage order, so the logical axis has to be translated: joining on
    // channels under nhwc advances the last stored axis.
    const size_t stored = static_cast<size_t>(storageAxis(static_cast<int64_t>(axis), layout, rank));
    require(rank >= 1 && rank <= kMaxBoxRank, "concatenation rank");
    // The offsets live in the step and are reset on every run.
    graph.addStep(reads, {y.storage},
                  [parts, dstShape, stored, zero = std::vector<int64_t>(dstShape.size(), 0),
                   at = std::vector<int64_t>(dstShape.size(), 0)](const float* const* in, float* const* out) mutable {
                      std::fill(at.begin(), at.end(), 0);
                      for (size_t i = 0; i < parts.size(); ++i) {
                          // Each part is copied whole, from its own origin to the running offset.
                          copyBox(in[i], parts[i], zero, out[0], dstShape, at, parts[i]);
                          // Parts with 16 and 32 channels start at 0 and 16, filling the 48 of the
                          // output.
                          at[stored] += parts[i][stored];
                      }
                  });
    graph.define(node, std::move(y));
}

// A transpose that only changes which order the bytes are read in costs nothing: the result is
// the same buffer, seen in the other layout.
void transpose(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x = graph.input(node, 0);
    require(x.storage >= 0, "transpose of an activation");
    const size_t rank = x.shape.size();
    std::vector<int64_t> perm = intsAttribute(node, "perm").value_or(std::vector<int64_t>{});
    // With no permutation given, the axes are reversed.
    if (perm.empty())
        for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
    require(perm.size() == rank, "transpose permutation");
    // Maps each input axis to its output position. The -1 marks axes not seen yet, so a repeated
    // entry in the permutation is caught as well as one out of range.
    std::vector<int> inverse(rank, -1);
    for (size_t i = 0; i < rank; ++i) {
        require(perm[i] >= 0 && perm[i] < static_cast<int64_t>(rank) && inverse[static_cast<size_t>(perm[i])] < 0,
                "transpose permutation");
        inverse[static_cast<size_t>(perm[i])] = static_cast<int>(i);
    }
    Tensor y;
    for (size_t i = 0; i < rank; ++i) y.shape.push_back(x.shape[static_cast<size_t>(perm[i])]);
    // The input's memory order, expressed in output axes. For a plain input and perm {0,3,1,2},
    // inverse is {0,2,3,1} and so is this order, which is exactly nhwc: the buffer can be
    // relabelled without a copy.
    std::vector<int> order;
    for (const int axis : axisOrder(x.layout, rank)) order.push_back(inverse[static_cast<size_t>(axis)]);
    if (order == axisOrder(Layout::plain, rank) || (rank == 4 && order == axisOrder(Layout::nhwc, 4))) {
        y.layout = order == axisOrder(Layout::plain, rank) ? Layout::plain : Layout::nhwc;
        y.storage = x.storage;
        return graph.define(node, std::move(y));
    }
    // Any other order needs real movement. The input is first brought to plain so that the
    // permutation, given in logical axes, applies directly to memory.
    const Tensor plain = graph.activation(node.input(0), Layout::plain);
    y.storage = graph.newStorage(elementCount(y.shape));
    std::vector<int> permutation(perm.begin(), perm.end());
    const std::vector<int64_t> shape = plain.shape;
    graph.addStep({plain.storage}, {y.storage}, [shape, permutation](const float* const* in, float* const* out) {
        permute(in[0], shape, permutation, out[0]);
    });
    graph.define(node, std::move(y));
}

// Reshape, Flatten, Squeeze, Unsqueeze: the same values under another shape.
void reshape(GraphBuilder& graph, const onnx::NodeProto& node) {
    // Each operator only computes its target shape; the code after the branches then attaches the
    // values, whichever of the three kinds they are.
    const std::string& op = node.op_type();
    const Tensor& x = graph.input(node, 0);
    const size_t rank = x.shape.size();
    std::vector<int64_t> shape;
    if (op == "Reshape") {
        const std::vector<int64_t>& target = graph.intConstant(node, 1);
        // Product of the dimensions known so far, from which the inferred one is derived.
        int64_t known = 1;
        int inferred = -1;
        for (size_t i = 0; i < target.size(); ++i) {
            int64_t dim = target[i];
            if (dim == 0) {
                // A zero copies the input dimension at the same position, so that position has to
                // exist.
                require(i < rank, "reshape copies a missing axis");
                dim = x.shape[i];
            }
            if (dim == -1) {
                require(inferred < 0, "two inferred axes");
                inferred = static_cast<int>(i);
                // Holds the place until the count is known; leaving it out of the product keeps
                // the division below right.
                shape.push_back(1);
                continue;
            }
            require(dim >= 1, "reshape dimension");
            shape.push_back(dim);
            known *= dim;
            elementCount({known});
        }
        // A scalar has an empty shape but holds one value, so it is counted as {1}.
        const int64_t count = elementCount(x.shape.empty() ? std::vector<int64_t>{1} : x.shape);
        if (inferred >= 0) {
            // A 2x3x4 input with target {0,-1} has 24 values and a known product of 2, so the
            // inferred axis becomes 12. A remainder means that no whole size fits.
            require(count % known == 0, "reshape size");
            shape[static_cast<size_t>(inferred)] = count / known;
        }
    } else if (op == "Flatten") {
        const int64_t axis = intAttribute(node, "axis", 1);
        // The axis may equal the rank, which puts every dimension on the left and leaves 1 on the
        // right.
        require(axis >= -static_cast<int64_t>(rank) && axis <= static_cast<int64_t>(rank), "flatten axis");
        const size_t split = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(rank) : axis);
        shape = {1, 1};
        // Splitting 2x3x4 at axis 1 gives {2,12}; splitting at 0 gives {1,24}.
        for (size_t i = 0; i < rank; ++i) shape[i < split ? 0 : 1] *= x.shape[i];
    } else {
        std::vector<int64_t> axes;
        // Newer opsets pass the axes as an input, older ones as an attribute.
        if (graph.has(node, 1))
            axes = graph.intConstant(node, 1);
        else
            axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
        if (op == "Squeeze") {
            // With no axes listed every axis is a candidate, and those wider than one are simply
            // kept: {1,3,1} becomes {3}. A listed axis must have size one.
            std::vector<bool> drop(rank, axes.empty());
            for (const int64_t a : axes) drop[static_cast<size_t>(normalisedAxis(a, rank))] = true;
            for (size_t i = 0; i < rank; ++i) {
                if (drop[i] && x.shape[i] == 1) continue;
                require(!drop[i] || !axes.empty(), "squeeze of a wide axis");
                shape.push_back(x.shape[i]);
            }
        } else {
            // Unsqueeze axes refer to the output, so they are normalised against the larger rank.
            // For {3,4} with axes {0,3} the result is {1,3,4,1}.
            const size_t outRank = rank + axes.size();
            std::vector<bool> added(outRank, false);
            for (const int64_t a : axes) {
                const size_t at = static_cast<size_t>(normalisedAxis(a, outRank));
                // A repeated axis would leave fewer added places than the rank allows for, and the
                // loop below would read past the end of the input shape.
                require(!added[at], "unsqueeze axes");
                added[at] = true;
            }
            for (size_t i = 0, from = 0; i < outRank; ++i) shape.push_back(added[i] ? 1 : x.shape[from++]);
        }
    }
    Tensor y;
    y.shape = shape;
    // Integer values stay folded, so later shape arithmetic can still read them at load.
    if (x.ints) {
        require(x.ints->size() == static_cast<size_t>(elementCount(shape.empty() ? std::vector<int64_t>{1} : shape)),
                "reshape size");
        y.ints = x.ints;
        return graph.define(node, std::move(y));
    }
    if (x.constant) {
        y.constant = x.constant;
        return graph.define(node, std::move(y));
    }
    // A reshape keeps values in logical order, which matches memory order only in the plain
    // layout; regrouping nhwc data directly would mix channels with positions. Once plain, the
    // buffer is shared.
    const Tensor plain = graph.activation(node.input(0), Layout::plain);
    require(elementCount(shape) == elementCount(plain.shape), "reshape size");
    y.storage = plain.storage;
    graph.define(node, std::move(y));
}

// No values are converted: an accepted cast passes its operand on unchanged. A missing target
// reads as 0, which is none of the accepted types and so is refused.
void cast(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x = graph.input(node, 0);
    const int64_t to = intAttribute(node, "to", 0);
    if (x.ints) {
        require(to == onnx::TensorProto::INT64 || to == onnx::TensorProto::INT32, "cast of an integer constant");
        return graph.define(node, x);
    }
    require(to == onnx::TensorProto::FLOAT, "cast to another type than float");
    graph.define(node, x);  // activations are float throughout; image bytes become floats on the way in
}

// Registers the tensor under the output name through addConstant instead of define, so it makes
// its own checks on the output.
void constantNode(GraphBuilder& graph, const onnx::NodeProto& node) {
    const onnx::AttributeProto* a = attribute(node, "value");
    require(a && a->has_t(), "constant without a tensor");
    require(node.output_size() >= 1, "node without output");
    require(!graph.defines(node.output(0)), "value defined twice");
    graph.addConstant(node.output(0), a->t());
    // Looked up again because addConstant reports nothing here; an output that is still undefined
    // means the tensor was not taken.
    require(graph.defines(node.output(0)), "constant of an unsupported element type");
}

// Produces the dimensions as integers at load, in logical order whatever the layout: an input of
// 1x3x224x224 gives those four values with shape {4}. Gather, concat and reshape can then fold
// them further.
void shapeOf(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& x = graph.input(node, 0);
    Tensor y;
    y.ints = x.shape;
    y.shape = {static_cast<int64_t>(x.shape.size())};
    graph.define(node, std::move(y));
}

// Picks entries from a folded integer vector at load, typically one dimension out of the result of
// shapeOf.
void gather(GraphBuilder& graph, const onnx::NodeProto& node) {
    const Tensor& data = graph.input(node, 0);
    const Tensor& indices = graph.input(node, 1);
    require(data.ints && indices.ints && data.shape.size() == 1 && intAttribute(node, "axis", 0) == 0,
            "gather of shape values only");
    Tensor y;
    y.ints.emplace();
    for (const int64_t i : *indices.ints) {
        const int64_t n = static_cast<int64_t>(data.ints->size());
        // Negative indices count from the end: -1 into {1,3,224,224} picks 224. The range is
        // checked before the wrap, so the subscript stays inside the vector.
        require(i >= -n && i < n, "gather index");
        y.ints->push_back((*data.ints)[static_cast<size_t>(i < 0 ? i + n : i)]);
    }
    // The result takes the shape of the indices, so a scalar index gives a scalar, which must be
    // unsqueezed before concat accepts it.
    y.shape = indices.shape;
    graph.define(node, std::move(y));
}

// Identity and Dropout (inference): the operand under another name.
void identity(GraphBuilder& graph, const onnx::NodeProto& node) { graph.define(node, graph.value(node.input(0))); }

}  // namespace zlk::sys::coreml::xnnpack
