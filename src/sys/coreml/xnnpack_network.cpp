/*
 * Parses an ONNX model, turns its graph into an ordered list of steps (XNNPACK operators and plain
 * float loops) and runs that list on the caller's arrays. Translator visits the nodes in graph
 * order, folds constants and shape arithmetic as it goes, and records in a Plan which numbered
 * activations each step reads and writes. planBuffers then maps those numbers to shared memory,
 * and only afterwards does bind hand out pointers, so the order is translate, plan, bind, run. A
 * Tensor keeps the graph's shape plus a layout tag, and conversions are added where a step needs
 * the other order. Whatever cannot be translated throws Untranslated, which ends as a null network
 * with a reason.
 */
#include "sys/coreml/xnnpack_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>
#include <xnnpack.h>

namespace zlk::sys::coreml {
namespace {

// Anything the translation does not handle; the model then runs through OpenCV DNN.
struct Untranslated {
    // Handed to the caller of XnnpackNetwork::translate next to the null network.
    std::string reason;
};

// Throws a type that does not derive from std::exception, so translate catches it apart from
// allocation failures. Being noreturn, it may end a branch that leaves a variable unassigned, as
// sourceIndex does with position.
[[noreturn]] void untranslated(std::string reason) { throw Untranslated{std::move(reason)}; }

// The reason is a plain C string, so a check that passes builds no std::string.
void require(bool condition, const char* reason) {
    if (!condition) untranslated(reason);
}

// A model is checked against the limits of model.h before it is translated; the translation checks
// again what it derives (activation shapes, the activations together) and gives up past them.
constexpr int64_t kMaxActivationElements = kMaxModelElements;

// Multiplies the dimensions and refuses a result above kMaxTensorElements. An empty shape, a
// scalar, gives 1; a dimension of zero is refused, which is why addConstant does its own counting.
// Several callers ignore the result and call this just for the check.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (const int64_t dim : shape) {
        // Dividing the limit instead of multiplying first keeps the product from overflowing. With
        // a limit of 100, a count of 30 and a dimension of 4, the test 30 <= 25 fails before 120
        // is ever computed.
        require(dim >= 1 && dim <= kMaxTensorElements && count <= kMaxTensorElements / dim, "tensor too large");
        count *= dim;
    }
    return count;
}

// Four-dimensional activations are stored either as the graph orders them or channels-last.
enum class Layout { plain, nhwc };

// Storage order: storage axis k holds logical axis order[k].
std::vector<int> axisOrder(Layout layout, size_t rank) {
    // The rank is ignored here: channels-last exists for four axes only, and callers must not pass
    // it with another rank.
    if (layout == Layout::nhwc) return {0, 2, 3, 1};
    std::vector<int> order(rank);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

// Reorders per-axis numbers from graph order to storage order, so {1, 3, 224, 224} held
// channels-last becomes {1, 224, 224, 3}. slice also passes offsets through it, since nothing here
// depends on the numbers being sizes.
std::vector<int64_t> storedShape(const std::vector<int64_t>& shape, Layout layout) {
    std::vector<int64_t> stored;
    for (const int axis : axisOrder(layout, shape.size())) stored.push_back(shape[static_cast<size_t>(axis)]);
    return stored;
}

// NCHW and NHWC hold the same bytes when there is one channel or one pixel.
bool layoutsCoincide(const std::vector<int64_t>& shape) {
    // Where this holds, activation only changes the layout tag and adds no copying step. Other
    // ranks count as coinciding because they have a single layout.
    return shape.size() != 4 || shape[1] == 1 || shape[2] * shape[3] == 1;
}

// dst[c][r] = src[r][c] for one rows x cols matrix (NCHW <-> NHWC per image).
void transposeMatrix(const float* src, size_t rows, size_t cols, float* dst) {
    // A few planes (a picture's colour planes) interleave fastest read as parallel streams.
    if (rows <= 8) {
        // For 3 planes of 4 pixels, c = 1 writes dst[3], dst[4] and dst[5] from src[1], src[5] and
        // src[9]. The destination is filled strictly in order while each row is read as its own
        // stream.
        for (size_t c = 0; c < cols; ++c)
            for (size_t r = 0; r < rows; ++r) dst[c * rows + r] = src[r * cols + c];
        return;
    }
    // Larger matrices are walked in 32 x 32 tiles, so that the source rows and destination rows in
    // use stay in the cache together. A plain double loop would touch a new cache line for nearly
    // each element on one of the two sides.
    constexpr size_t kTile = 32;
    for (size_t r0 = 0; r0 < rows; r0 += kTile)
        for (size_t c0 = 0; c0 < cols; c0 += kTile) {
            // The last tile in either direction is cut to what remains: with 70 rows the tiles
            // cover 0-31, 32-63 and 64-69.
            const size_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
            for (size_t r = r0; r < r1; ++r)
                for (size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
        }
}

// Gives the row-major step of each axis in elements: {2, 3, 4} yields {12, 4, 1}. The innermost
// stride stays at its initial 1, and an empty shape yields an empty result.
std::vector<int64_t> stridesOf(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// The highest rank copyBox takes: it keeps its strides and index on the stack, so that slices and
// concatenations allocate nothing when the network runs.
constexpr size_t kMaxBoxRank = 8;

// Copies the box `extent` at `srcOffset` of a row-major `srcShape` array to `dstOffset` of a
// row-major `dstShape` array (slices and concatenation): contiguous innermost runs at a time.
// Ranks 1..kMaxBoxRank.
void copyBox(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int64_t>& srcOffset, float* dst,
             const std::vector<int64_t>& dstShape, const std::vector<int64_t>& dstOffset,
             const std::vector<int64_t>& extent) {
    const size_t rank = extent.size();
    // Fixed arrays hold the bookkeeping, so a rank above kMaxBoxRank would write past them and a
    // rank of zero would make rank - 1 wrap. slice and concat check the rank before they add the
    // step that calls this.
    int64_t srcStrides[kMaxBoxRank], dstStrides[kMaxBoxRank], index[kMaxBoxRank] = {};
    srcStrides[rank - 1] = dstStrides[rank - 1] = 1;
    for (size_t i = rank - 1; i-- > 0;) {
        srcStrides[i] = srcStrides[i + 1] * srcShape[i + 1];
        dstStrides[i] = dstStrides[i + 1] * dstShape[i + 1];
    }
    // Merge the innermost axes into one run when both arrays are contiguous over them.
    size_t inner = rank - 1;
    int64_t run = extent[inner];
    // An axis copied whole in both arrays leaves no gap, so the next axis out can join the run.
    // Taking 2 of 3 channels from {1, 3, 4, 4} into {1, 2, 4, 4} grows the run from 4 to 16 to 32
    // floats and stops at the channel axis, where 2 differs from 3. The axes merged away have
    // offset zero, because their extent fills the shape.
    while (inner > 0 && extent[inner] == srcShape[inner] && extent[inner] == dstShape[inner]) {
        --inner;
        run *= extent[inner];
    }
    for (;;) {
        // The run axis contributes just its offset, as the run itself covers its extent. In the
        // channel example an offset of 1 with stride 16 starts the copy at float 16.
        int64_t s = srcOffset[inner] * srcStrides[inner], d = dstOffset[inner] * dstStrides[inner];
        for (size_t i = 0; i < inner; ++i) {
            s += (srcOffset[i] + index[i]) * srcStrides[i];
            d += (dstOffset[i] + index[i]) * dstStrides[i];
        }
        std::memcpy(dst + d, src + s, static_cast<size_t>(run) * sizeof(float));
        size_t axis = inner;
        // Counts index up like an odometer over the axes outside the run, the innermost of them
        // fastest. When axis 0 wraps, the whole box has been copied.
        while (axis > 0) {
            --axis;
            if (++index[axis] < extent[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
        // With no axis outside the run, one memcpy was the whole job and the loop above never had
        // a chance to return.
        if (inner == 0) return;
    }
}

// dst = src with its axes permuted: dst axis i is src axis perm[i].
void permute(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int>& perm, float* dst) {
    const size_t rank = srcShape.size();
    const std::vector<int64_t> srcStrides = stridesOf(srcShape);
    std::vector<int64_t> shape(rank), strides(rank), index(rank, 0);
    // strides[i] tells how far to move in src for one step along dst axis i. A {2, 3} source with
    // perm {1, 0} gives shape {3, 2} and strides {1, 3}, and src is then read at 0, 3, 1, 4, 2, 5.
    for (size_t i = 0; i < rank; ++i) {
        shape[i] = srcShape[static_cast<size_t>(perm[i])];
        strides[i] = srcStrides[static_cast<size_t>(perm[i])];
    }
    const int64_t count = std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        dst[i] = src[offset];
        // Advances offset along with index instead of recomputing it for each element. When an
        // axis wraps, its full travel is taken back before the next axis out moves: in the
        // example, offset goes 3, 6, back to 0, then 1.
        for (size_t axis = rank; axis-- > 0;) {
            offset += strides[axis];
            if (++index[axis] < shape[axis]) break;
            offset -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

// ---- The graph as the translation sees it ----------------------------------------------------

// A value of the graph: an activation in a planned buffer, a float constant, or a small integer
// constant (shapes and indices, folded at load).
struct Tensor {
    // Exactly one of storage, constant and ints is set on a tensor, and the operators tell the
    // three kinds apart by testing them. The shape keeps the graph's axis order whatever the
    // layout is, so shape[1] of a channels-last activation is still the channel count.
    std::vector<int64_t> shape;  // the graph's (logical) shape
    Layout layout = Layout::plain;
    // Indexes Plan::storageSizes and Plan::storagePointers. Several tensors can carry the same
    // number when Identity, Cast, Reshape or Transpose just renames the data.
    int storage = -1;                              // activation buffer, or -1
    // Points into Plan::constants, a list whose elements stay where they are as more are added.
    const std::vector<float>* constant = nullptr;  // float constant in the graph's order
    std::optional<std::vector<int64_t>> ints;      // integer constant
};

// Lets unique_ptr release an operator through XNNPACK, so a translation abandoned halfway frees
// the operators it had already created.
struct OperatorDeleter {
    void operator()(xnn_operator_t op) const { xnn_delete_operator(op); }
};
using OperatorPtr = std::unique_ptr<xnn_operator, OperatorDeleter>;

// One unit of work. reads and writes hold storage numbers and must name each activation the work
// touches, because planBuffers derives lifetimes from them and would otherwise give a buffer away
// while it is still needed.
struct Step {
    std::vector<int> reads, writes;
    // Binds the planned buffers (XNNPACK's setup) and leaves the work in `run`.
    std::function<void(const std::vector<float*>&, std::function<void()>&)> bind;
    // Empty until bind has been called with the planned pointers.
    std::function<void()> run;
};

// Ties a named input or output of the model to its storage number. Inputs are plain; an output
// keeps the layout its last step left it in, and XnnpackNetwork::run undoes that while copying
// out.
struct Binding {
    std::string name;
    int storage;
    std::vector<int64_t> shape;
    Layout layout;
    // Set for uint8 inputs, whose bytes run widens to floats one by one.
    bool image;
};

}  // namespace

// Owns what a translated network needs at run time. Members are destroyed in reverse order, so the
// operators go before the constants declared ahead of them. Steps hold raw operator and buffer
// pointers, so neither may be replaced once the steps are bound.
struct XnnpackNetwork::Plan {
    std::list<std::vector<float>> constants;  // outlive the operators that read them
    std::vector<OperatorPtr> operators;
    std::vector<Step> steps;
    // Indexed by storage number; newStorage appends here, and the entry's position is the number
    // it returns.
    std::vector<int64_t> storageSizes;  // floats per activation buffer
    std::vector<std::vector<float>> buffers;
    // One pointer per storage number, while buffers has one entry per shared slot, so several
    // pointers may be equal.
    std::vector<float*> storagePointers;
    std::vector<Binding> inputs, outputs;
    std::unique_ptr<pthreadpool, void (*)(pthreadpool_t)> threadpool{nullptr, pthreadpool_destroy};
};

namespace {

// Reads a stored tensor's values (float or integer).
template <class T>
std::vector<T> tensorValues(const onnx::TensorProto& tensor) {
    std::vector<T> values;
    // The bytes are copied into a typed vector because a string's data need not be aligned for the
    // stored type. An incomplete element at the end is dropped: 10 bytes of float data give 2
    // values, and addConstant then notices the mismatch with the shape.
    const auto fromRaw = [&]<class Stored>(Stored) {
        const std::string& raw = tensor.raw_data();
        const size_t count = raw.size() / sizeof(Stored);
        std::vector<Stored> stored(count);
        if (count > 0) std::memcpy(stored.data(), raw.data(), count * sizeof(Stored));
        values.assign(stored.begin(), stored.end());
    };
    // The stored type picks the reader and T picks the result. addConstant asks for int64_t for
    // both integer types, so INT32 constants are widened here.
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

class Translator {
public:
    // Keeps references to the model's graph and to the plan, so both must outlive the translator.
    // The operator set version decides later where Resize, Slice and Softmax find their arguments;
    // it stays 1 when the model lists no version for the standard domain.
    Translator(const onnx::ModelProto& model, XnnpackNetwork::Plan& plan) : graph_(model.graph()), plan_(plan) {
        for (const onnx::OperatorSetIdProto& set : model.opset_import())
            if (set.domain().empty() || set.domain() == "ai.onnx") opset_ = set.version();
    }

    // Fills the plan from the graph. Initializers and inputs must be defined before the first node
    // reads them, and the readers of each value must be counted before any node is translated,
    // since folding asks whether a value has just one reader.
    void translate(const ModelDescription& description) {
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
        // Counts each use, not each node, so a Mul that takes the same value twice counts as two
        // and is not taken for a sole reader. The node remembered is the first one, which is exact
        // when the count is 1.
        for (const onnx::NodeProto& node : graph_.node())
            for (const std::string& input : node.input()) {
                if (input.empty()) continue;
                if (consumers_[input]++ == 0) consumerNode_[input] = &node;
            }
        for (const onnx::ValueInfoProto& output : graph_.output()) graphOutputs_.insert(output.name());

        for (const onnx::NodeProto& node : graph_.node()) {
            // A node folded into an earlier step has had its output defined there already;
            // translating it again would fail as a value defined twice.
            if (absorbed_.contains(&node)) continue;
            require(node.domain().empty() || node.domain() == "ai.onnx", "operator of another domain");
            translateNode(node);
        }
        for (const FeatureDescription& output : description.outputs) {
            // The storage and layout are read after translation, once the output's final form is
            // known.
            const Tensor& tensor = value(output.name);
            require(tensor.storage >= 0, "constant output");
            plan_.outputs.push_back({output.name, tensor.storage, tensor.shape, tensor.layout, false});
        }
    }

private:
    // ---- values ----

    const Tensor& value(const std::string& name) const {
        // Nodes must come after the nodes that produce their operands. A name whose value was
        // folded away has no entry either, which is why folding insists on a sole reader that is
        // not a graph output.
        const auto found = values_.find(name);
        require(found != values_.end(), "value used before it is defined");
        return found->second;
    }

    // ONNX leaves out an optional operand either by ending the list early or by giving it an empty
    // name, and both count as absent here.
    bool has(const onnx::NodeProto& node, int index) const {
        return node.input_size() > index && !node.input(index).empty();
    }

    const Tensor& input(const onnx::NodeProto& node, int index) const {
        require(has(node, index), "missing operand");
        return value(node.input(index));
    }

    // Returns a reference into Plan::constants, in the graph's own axis order.
    const std::vector<float>& floatConstant(const onnx::NodeProto& node, int index) const {
        const Tensor& tensor = input(node, index);
        require(tensor.constant != nullptr, "operand must be a constant");
        return *tensor.constant;
    }

    const std::vector<int64_t>& intConstant(const onnx::NodeProto& node, int index) const {
        const Tensor& tensor = input(node, index);
        require(tensor.ints.has_value(), "operand must be an integer constant");
        return *tensor.ints;
    }

    void define(const onnx::NodeProto& node, Tensor tensor, int index = 0) {
        require(node.output_size() > index && !node.output(index).empty(), "node without output");
        define(node.output(index), std::move(tensor));
    }

    // Refuses a second definition of a name. For activations it also checks the shape against the
    // size limit, whichever operator built it.
    void define(const std::string& name, Tensor tensor) {
        require(!values_.contains(name), "value defined twice");
        if (tensor.storage >= 0) elementCount(tensor.shape);
        values_[name] = std::move(tensor);
    }

    // Copies a stored tensor into the plan, or into the integer values used for shapes, so nothing
    // refers to the parsed model once translation is over.
    void addConstant(const std::string& name, const onnx::TensorProto& stored) {
        Tensor tensor;
        tensor.shape.assign(stored.dims().begin(), stored.dims().end());
        // Constants may be empty (an unused region of interest has shape [0]).
        int64_t count = 1;
        for (const int64_t dim : tensor.shape) {
            // The same overflow guard as in elementCount, except that zero is let through. Once a
            // dimension is zero the count stays zero, so {0, 5} expects no values at all.
            require(dim >= 0 && dim <= kMaxTensorElements && (dim == 0 || count <= kMaxTensorElements / dim),
                    "constant too large");
            count *= dim;
        }
        if (stored.data_type() == onnx::TensorProto::FLOAT) {
            // The address taken here is kept by tensors and operator steps. Changing constants to
            // a vector would leave those pointers dangling as soon as it grew.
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

    // Reserves a number for an activation; no memory is allocated until planBuffers. The running
    // total counts each activation in full, before any sharing, so it is an upper bound on the
    // floats the activations can take.
    int newStorage(int64_t count) {
        totalElements_ += count;
        require(totalElements_ <= kMaxActivationElements, "activations too large");
        plan_.storageSizes.push_back(count);
        return static_cast<int>(plan_.storageSizes.size() - 1);
    }

    // The activation `name` stored in `layout`, converted once if it is stored otherwise.
    Tensor activation(const std::string& name, Layout layout) {
        // Works on a copy, so the entry in values_ keeps the layout its producer chose and other
        // readers still find it that way.
        Tensor tensor = value(name);
        require(tensor.storage >= 0, "operand must be an activation");
        if (tensor.layout == layout) return tensor;
        require(tensor.shape.size() == 4, "layout of a tensor that is not four-dimensional");
        // The bytes are already right for both orders, as with {1, 256, 1, 1}, so the tensor keeps
        // its storage and merely gets the other tag.
        if (layoutsCoincide(tensor.shape)) {
            tensor.layout = layout;
            return tensor;
        }
        // The cache is keyed by value name and target layout, so several readers that want the
        // other layout share one converting step.
        const std::string key = name + (layout == Layout::nhwc ? "#nhwc" : "#nchw");
        if (const auto found = converted_.find(key); found != converted_.end()) return found->second;
        Tensor result = tensor;
        result.layout = layout;
        result.storage = newStorage(elementCount(tensor.shape));
        const size_t n = static_cast<size_t>(tensor.shape[0]), c = static_cast<size_t>(tensor.shape[1]);
        const size_t pixels = static_cast<size_t>(tensor.shape[2] * tensor.shape[3]);
        const bool toNhwc = layout == Layout::nhwc;
        // Each image is transposed by itself. For {2, 3, 8, 8} that is two passes of 3 x 64
        // matrices, the second starting at float 192; the way back swaps the roles of rows and
        // columns.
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

    // A constant broadcast against an operand of rank `rank` stored in `layout`: its shape aligned to
    // the right and permuted like the operand; the values moved to match.
    std::pair<std::vector<size_t>, const float*> constantOperand(const Tensor& tensor, size_t rank, Layout layout) {
        // Taking the smaller of the two ranks keeps the subtraction from wrapping, since the
        // constructor runs before the check below it. A {3, 1, 1} constant against rank 4 gets a
        // single leading 1 and becomes {1, 3, 1, 1}.
        std::vector<int64_t> shape(rank - std::min(rank, tensor.shape.size()), 1);
        require(tensor.shape.size() <= rank, "constant of a higher rank than its operand");
        shape.insert(shape.end(), tensor.shape.begin(), tensor.shape.end());
        const float* data = tensor.constant->data();
        // A per-channel constant such as {1, 3, 1, 1} reads the same either way, so just its shape
        // changes, to {1, 1, 1, 3}. Others are permuted into a new list entry, and the original
        // stays untouched for its other readers.
        if (layout == Layout::nhwc && !layoutsCoincide(shape)) {
            std::vector<float>& moved = plan_.constants.emplace_back(tensor.constant->size());
            permute(data, shape, {0, 2, 3, 1}, moved.data());
            data = moved.data();
        }
        std::vector<size_t> stored;
        for (const int64_t dim : storedShape(shape, layout)) stored.push_back(static_cast<size_t>(dim));
        return {stored, data};
    }

    // ---- steps ----

    using Loop = std::function<void(const float* const*, float* const*)>;

    // Appends a step made of plain code. The loop gets its pointers in the order of reads and
    // writes, must capture by value because the translator is gone when it runs, and executes on
    // the calling thread.
    void addStep(std::vector<int> reads, std::vector<int> writes, Loop loop) {
        Step step;
        step.reads = std::move(reads);
        step.writes = std::move(writes);
        // Copies are needed because step keeps its own lists for planBuffers while the closure
        // resolves the same numbers to pointers later.
        const std::vector<int> in = step.reads, out = step.writes;
        step.bind = [in, out, loop = std::move(loop)](const std::vector<float*>& buffers, std::function<void()>& run) {
            std::vector<const float*> inputs;
            std::vector<float*> outputs;
            for (const int id : in) inputs.push_back(buffers[static_cast<size_t>(id)]);
            for (const int id : out) outputs.push_back(buffers[static_cast<size_t>(id)]);
            // The pointer arrays move into the closure, so running the step looks nothing up and
            // gathers nothing again.
            run = [inputs, outputs, loop] { loop(inputs.data(), outputs.data()); };
        };
        plan_.steps.push_back(std::move(step));
    }

    using Setup = std::function<xnn_status(xnn_operator_t, const float* const*, float* const*, pthreadpool_t)>;

    // `op` by reference: it is read only after the call that created it has written it.
    void addOperator(xnn_status created, const xnn_operator_t& createdOperator, std::vector<int> reads,
                     std::vector<int> writes, Setup setup) {
        // Takes ownership of an operator XNNPACK has just created and appends the step that runs
        // it. A failed creation refuses the whole model, so status variables that start as
        // unsupported make an unmatched operator name end here too.
        xnn_operator_t op = createdOperator;
        if (created != xnn_status_success) {
            if (op != nullptr) xnn_delete_operator(op);
            untranslated("XNNPACK refused an operator");
        }
        // From here on the plan frees the operator. The closures below keep the bare pointer,
        // which stays valid as long as the plan does.
        plan_.operators.emplace_back(op);
        Step step;
        step.reads = std::move(reads);
        step.writes = std::move(writes);
        const std::vector<int> in = step.reads, out = step.writes;
        // Null when one thread was asked for; XNNPACK then does the work on the calling thread.
        // The pool must exist before translation starts, because its pointer is captured here.
        pthreadpool_t pool = plan_.threadpool.get();
        step.bind = [op, in, out, pool, setup = std::move(setup)](const std::vector<float*>& buffers,
                                                                  std::function<void()>& run) {
            std::vector<const float*> inputs;
            std::vector<float*> outputs;
            for (const int id : in) inputs.push_back(buffers[static_cast<size_t>(id)]);
            for (const int id : out) outputs.push_back(buffers[static_cast<size_t>(id)]);
            // Setup happens once, at bind time, and stores shapes and buffer addresses inside the
            // operator, so a run merely executes it. The two local arrays may vanish afterwards,
            // since the setup functions pass on the pointers in them and not the arrays.
            require(setup(op, inputs.data(), outputs.data(), pool) == xnn_status_success, "XNNPACK setup failed");
            run = [op, pool] { xnn_run_operator(op, pool); };
        };
        plan_.steps.push_back(std::move(step));
    }

    // ---- operators ----

    void translateNode(const onnx::NodeProto& node) {
        // Picks the translation by operator name; a name that matches nothing refuses the whole
        // model. Constant is the one operator allowed to have no inputs.
        const std::string& op = node.op_type();
        require(node.output_size() >= 1 && (node.input_size() >= 1 || op == "Constant"), "node without operands");
        if (op == "Conv") return convolution(node);
        if (op == "ConvTranspose") return deconvolution(node);
        if (op == "Relu" || op == "Sigmoid" || op == "Abs" || op == "LeakyRelu" || op == "Clip" || op == "Tanh" ||
            op == "HardSigmoid" || op == "HardSwish" || op == "Neg")
            return unary(node);
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Max" || op == "Min") return binary(node);
        if (op == "GlobalAveragePool") return globalAveragePool(node);
        if (op == "Resize" || op == "Upsample") return resize(node);
        if (op == "Slice") return slice(node);
        if (op == "Concat") return concat(node);
        if (op == "Transpose") return transpose(node);
        if (op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze") return reshape(node);
        if (op == "ReduceMax" || op == "ReduceMean") return reduce(node);
        if (op == "Softmax") return softmax(node);
        // The output becomes another name for the same storage, with no step added. Only the first
        // output is defined, so a node that reads Dropout's mask is refused.
        if (op == "Identity" || op == "Dropout") return define(node, value(node.input(0)));
        if (op == "Cast") return cast(node);
        if (op == "Constant") return constantNode(node);
        if (op == "Shape") return shapeOf(node);
        if (op == "Gather") return gather(node);
        untranslated("operator " + op);
    }

    // Searches the node's attributes by name and returns null when there is none; the helpers
    // below turn that into a default or an empty optional.
    static const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
        for (const onnx::AttributeProto& a : node.attribute())
            if (a.name() == name) return &a;
        return nullptr;
    }
    static int64_t intAttribute(const onnx::NodeProto& node, const char* name, int64_t fallback) {
        const auto* a = attribute(node, name);
        return a ? a->i() : fallback;
    }
    static float floatAttribute(const onnx::NodeProto& node, const char* name, float fallback) {
        const auto* a = attribute(node, name);
        return a ? a->f() : fallback;
    }
    static std::string stringAttribute(const onnx::NodeProto& node, const char* name, const char* fallback) {
        const auto* a = attribute(node, name);
        return a ? a->s() : fallback;
    }
    static std::optional<std::vector<int64_t>> intsAttribute(const onnx::NodeProto& node, const char* name) {
        const auto* a = attribute(node, name);
        if (!a) return std::nullopt;
        return std::vector<int64_t>(a->ints().begin(), a->ints().end());
    }

    // Bounds values to 1..65536 so that the narrowing to uint32_t loses nothing and products of
    // two of them fit easily into int64_t.
    static uint32_t smallPositive(int64_t v, const char* what) {
        require(v >= 1 && v <= 1 << 16, what);
        return static_cast<uint32_t>(v);
    }

    // The node a value flows into when it flows into nothing else (and is no graph output).
    const onnx::NodeProto* soleConsumer(const std::string& name) const {
        // A graph output must keep its own value even with a single reader, because the caller
        // wants to see it. A value that nobody reads gives null as well.
        if (graphOutputs_.contains(name)) return nullptr;
        const auto count = consumers_.find(name);
        if (count == consumers_.end() || count->second != 1) return nullptr;
        return consumerNode_.at(name);
    }

    // A convolution's optional third operand, zeros when it has none.
    std::vector<float> biasOf(const onnx::NodeProto& node, int64_t channels) const {
        // A zero bias is spelled out because convolution may add a folded shift to it afterwards.
        if (!has(node, 2)) return std::vector<float>(static_cast<size_t>(channels), 0.0f);
        const std::vector<float>& bias = floatConstant(node, 2);
        require(static_cast<int64_t>(bias.size()) == channels, "bias size");
        return bias;
    }

    struct Window {
        uint32_t kernel[2], stride[2], dilation[2], pads[4];  // pads: top, left, bottom, right
    };

    // Reads the attributes that convolution and deconvolution share. The kernel size comes from
    // the weights, whose shape the callers have checked to have four axes, and kernel_shape is
    // merely compared with it. Strides and dilations default to 1, pads to 0.
    Window window(const onnx::NodeProto& node, const std::vector<int64_t>& weightShape) const {
        require(stringAttribute(node, "auto_pad", "NOTSET") == "NOTSET" ||
                    stringAttribute(node, "auto_pad", "NOTSET") == "VALID",
                "automatic padding");
        Window w{};
        const auto kernel = intsAttribute(node, "kernel_shape");
        for (int i = 0; i < 2; ++i) {
            w.kernel[i] = smallPositive(weightShape[static_cast<size_t>(2 + i)], "kernel size");
            if (kernel)
                require(kernel->size() == 2 && (*kernel)[static_cast<size_t>(i)] == w.kernel[i], "kernel shape");
        }
        const auto strides = intsAttribute(node, "strides").value_or(std::vector<int64_t>{1, 1});
        const auto dilations = intsAttribute(node, "dilations").value_or(std::vector<int64_t>{1, 1});
        const auto pads = intsAttribute(node, "pads").value_or(std::vector<int64_t>{0, 0, 0, 0});
        require(strides.size() == 2 && dilations.size() == 2 && pads.size() == 4, "two-dimensional window");
        for (int i = 0; i < 2; ++i) {
            w.stride[i] = smallPositive(strides[static_cast<size_t>(i)], "stride");
            w.dilation[i] = smallPositive(dilations[static_cast<size_t>(i)], "dilation");
        }
        // Negative padding, which would crop, has no unsigned counterpart and is refused.
        for (int i = 0; i < 4; ++i) {
            require(pads[static_cast<size_t>(i)] >= 0 && pads[static_cast<size_t>(i)] <= 1 << 16, "padding");
            w.pads[i] = static_cast<uint32_t>(pads[static_cast<size_t>(i)]);
        }
        return w;
    }

    // Conv, with a following BatchNormalization folded into its weights and a following Relu or
    // Clip into its output range, when nothing else reads the intermediate values.
    void convolution(const onnx::NodeProto& node) {
        // XNNPACK's convolution works channels-last, so a channels-first input gets a converting
        // step here unless the bytes coincide.
        const Tensor x = activation(node.input(0), Layout::nhwc);
        const Tensor& weights = input(node, 1);
        require(x.shape.size() == 4 && weights.constant && weights.shape.size() == 4, "two-dimensional convolution");
        // A depthwise convolution on 32 channels has 32 groups and weights {32, 1, kh, kw}, giving
        // groupIn = 1 and groupOut = 1. The input must supply exactly groups * groupIn channels.
        const int64_t groups = intAttribute(node, "group", 1);
        const int64_t outChannels = weights.shape[0], groupIn = weights.shape[1];
        require(groups >= 1 && groupIn >= 1 && outChannels % groups == 0 && x.shape[1] == groups * groupIn,
                "convolution groups");
        const int64_t groupOut = outChannels / groups;
        const Window w = window(node, weights.shape);
        std::vector<float> bias = biasOf(node, outChannels);
        // ONNX [O, I/g, kh, kw] is XNNPACK's [g, O/g, kh, kw, I/g] once I/g moves innermost.
        const int64_t taps = int64_t{w.kernel[0]} * w.kernel[1];
        std::vector<float> kernel(weights.constant->size());
        // With 3 input channels and a 2 x 2 kernel (4 taps), the weight for o = 0, i = 1, t = 2
        // moves from index 6 to index 7. Output channels stay outermost, which the batch
        // normalization below relies on when it scales a contiguous block per channel.
        for (int64_t o = 0; o < outChannels; ++o)
            for (int64_t i = 0; i < groupIn; ++i)
                for (int64_t t = 0; t < taps; ++t)
                    kernel[static_cast<size_t>((o * taps + t) * groupIn + i)] =
                        (*weights.constant)[static_cast<size_t>((o * groupIn + i) * taps + t)];

        std::string output = node.output(0);
        float outMin = -std::numeric_limits<float>::infinity(), outMax = std::numeric_limits<float>::infinity();
        bool activated = false;
        // Follows the chain of sole readers and folds what it can. output moves along with it, so
        // in the end the step defines the name of the last node folded. A reader that takes the
        // value as anything but its first operand ends the chain.
        while (const onnx::NodeProto* next = soleConsumer(output)) {
            if (next->input(0) != output || next->output_size() < 1) break;
            // Normalization can be folded only while no activation function has been, because the
            // clamp is applied after the weights. The statistics must be constants; otherwise the
            // model is refused here.
            if (next->op_type() == "BatchNormalization" && !activated && next->input_size() >= 5) {
                const std::vector<float>&scale = floatConstant(*next, 1), &shift = floatConstant(*next, 2),
                      &mean = floatConstant(*next, 3), &variance = floatConstant(*next, 4);
                const size_t channels = static_cast<size_t>(outChannels);
                require(scale.size() == channels && shift.size() == channels && mean.size() == channels &&
                            variance.size() == channels,
                        "batch normalization size");
                const float epsilon = floatAttribute(*next, "epsilon", 1e-5f);
                const size_t perChannel = kernel.size() / channels;
                for (size_t o = 0; o < channels; ++o) {
                    // Normalization computes (v - mean) * factor + shift per channel, which is
                    // linear in v. So the weights take the factor, and a bias of 1 with mean 0.5,
                    // factor 2 and shift 3 becomes (1 - 0.5) * 2 + 3 = 4. Epsilon keeps the root
                    // away from zero when the variance is zero.
                    const float factor = scale[o] / std::sqrt(variance[o] + epsilon);
                    for (size_t k = 0; k < perChannel; ++k) kernel[o * perChannel + k] *= factor;
                    bias[o] = (bias[o] - mean[o]) * factor + shift[o];
                }
            } else if (next->op_type() == "Relu" && !activated) {
                // Relu becomes a lower output bound of 0 with the upper bound left at infinity, so
                // it needs no step of its own.
                outMin = 0.0f;
                activated = true;
            } else if (next->op_type() == "Clip" && !activated && clipRange(*next, outMin, outMax)) {
                activated = true;
            } else {
                break;
            }
            // Marks the node so that the main loop skips it when it gets there.
            absorbed_.insert(next);
            output = next->output(0);
        }

        Tensor y;
        y.layout = Layout::nhwc;
        // The span is the input length a dilated kernel covers: 3 taps with dilation 2 span 5
        // pixels.
        const int64_t spanH = int64_t{w.dilation[0]} * (w.kernel[0] - 1) + 1;
        const int64_t spanW = int64_t{w.dilation[1]} * (w.kernel[1] - 1) + 1;
        const int64_t paddedH = x.shape[2] + w.pads[0] + w.pads[2], paddedW = x.shape[3] + w.pads[1] + w.pads[3];
        require(paddedH >= spanH && paddedW >= spanW, "kernel larger than its input");
        // For height 224, pads 1 and 1, kernel 3 and stride 2: padded 226, span 3, and 223 / 2 + 1
        // = 112. The integer division drops a last position that does not fit completely.
        y.shape = {x.shape[0], outChannels, (paddedH - spanH) / w.stride[0] + 1, (paddedW - spanW) / w.stride[1] + 1};
        y.storage = newStorage(elementCount(y.shape));

        xnn_operator_t op = nullptr;
        // XNNPACK takes the padding as top, right, bottom, left, while w.pads is top, left,
        // bottom, right, hence the indices 0, 3, 2, 1. kernel and bias may be locals, because
        // creation packs them into the operator's own memory.
        const xnn_status status = xnn_create_convolution2d_nhwc_f32(
            w.pads[0], w.pads[3], w.pads[2], w.pads[1], w.kernel[0], w.kernel[1], w.stride[0], w.stride[1],
            w.dilation[0], w.dilation[1], static_cast<uint32_t>(groups), static_cast<size_t>(groupIn),
            static_cast<size_t>(groupOut), static_cast<size_t>(x.shape[1]), static_cast<size_t>(outChannels),
            kernel.data(), bias.data(), outMin, outMax, 0, &op);
        const size_t n = static_cast<size_t>(x.shape[0]), h = static_cast<size_t>(x.shape[2]),
                     wd = static_cast<size_t>(x.shape[3]);
        // Batch and image size are bound later with the buffers, so they travel in the closure and
        // not in the operator's creation.
        addOperator(status, op, {x.storage}, {y.storage},
                    [n, h, wd](xnn_operator_t o, const float* const* in, float* const* out, pthreadpool_t pool) {
                        return xnn_setup_convolution2d_nhwc_f32(o, n, h, wd, in[0], out[0], pool);
                    });
        // Defines the last folded output, not necessarily this node's own. The names in between
        // stay undefined, and nothing else reads them.
        define(output, std::move(y));
    }

    // Takes the bounds from attributes, as older models store them, and lets constant operands 1
    // and 2 override them; an absent bound is infinite. On failure low and high are left
    // unchanged, so convolution simply does not fold the Clip, whereas unary refuses it.
    bool clipRange(const onnx::NodeProto& node, float& low, float& high) const {
        float lo = floatAttribute(node, "min", -std::numeric_limits<float>::infinity());
        float hi = floatAttribute(node, "max", std::numeric_limits<float>::infinity());
        for (int i = 1; i <= 2; ++i) {
            if (!has(node, i)) continue;
            const Tensor& bound = input(node, i);
            if (!bound.constant || bound.constant->size() != 1) return false;
            (i == 1 ? lo : hi) = (*bound.constant)[0];
        }
        // Written as a negated comparison so that a NaN bound fails too, along with a low bound
        // above the high one.
        if (!(lo <= hi)) return false;
        low = lo;
        high = hi;
        return true;
    }

    // Mirrors convolution but folds no following nodes. The weights are stored input channels
    // first, so outChannels is derived from the second weight axis times the groups.
    void deconvolution(const onnx::NodeProto& node) {
        const Tensor x = activation(node.input(0), Layout::nhwc);
        const Tensor& weights = input(node, 1);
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
        // The extra output padding must stay below the stride, since a whole stride more would
        // amount to one more input pixel.
        require(adjustment.size() == 2 && adjustment[0] >= 0 && adjustment[0] < w.stride[0] && adjustment[1] >= 0 &&
                    adjustment[1] < w.stride[1],
                "output padding");
        std::vector<float> bias = biasOf(node, outChannels);
        // ONNX [I, O/g, kh, kw] (I = g * I/g) is XNNPACK's [g, O/g, kh, kw, I/g].
        const int64_t taps = int64_t{w.kernel[0]} * w.kernel[1];
        std::vector<float> kernel(weights.constant->size());
        // Input and output channels trade places within each group, and the input channel moves
        // innermost. With one group, 2 input and 3 output channels and 4 taps, the weight for i =
        // 1, o = 0, t = 2 moves from index 14 to index 5.
        for (int64_t g = 0; g < groups; ++g)
            for (int64_t i = 0; i < groupIn; ++i)
                for (int64_t o = 0; o < groupOut; ++o)
                    for (int64_t t = 0; t < taps; ++t)
                        kernel[static_cast<size_t>(((g * groupOut + o) * taps + t) * groupIn + i)] =
                            (*weights.constant)[static_cast<size_t>(((g * groupIn + i) * groupOut + o) * taps + t)];
        Tensor y;
        y.layout = Layout::nhwc;
        // Inverts the convolution's size formula. For 16 pixels, stride 2, kernel 4, pads 1 and 1
        // and no adjustment: 2 * 15 + 0 + 3 + 1 - 2 = 32. Large pads can bring this to zero or
        // below, so the result is checked before it is used.
        const auto outSize = [&](int axis) {
            return int64_t{w.stride[axis]} * (x.shape[static_cast<size_t>(2 + axis)] - 1) +
                   adjustment[static_cast<size_t>(axis)] + int64_t{w.dilation[axis]} * (w.kernel[axis] - 1) + 1 -
                   w.pads[axis] - w.pads[axis + 2];
        };
        y.shape = {x.shape[0], outChannels, outSize(0), outSize(1)};
        require(y.shape[2] >= 1 && y.shape[3] >= 1, "deconvolution output size");
        y.storage = newStorage(elementCount(y.shape));
        xnn_operator_t op = nullptr;
        const xnn_status status = xnn_create_deconvolution2d_nhwc_f32(
            w.pads[0], w.pads[3], w.pads[2], w.pads[1], w.kernel[0], w.kernel[1], w.stride[0], w.stride[1],
            w.dilation[0], w.dilation[1], static_cast<uint32_t>(groups), static_cast<size_t>(groupIn),
            static_cast<size_t>(groupOut), static_cast<size_t>(inChannels), static_cast<size_t>(outChannels),
            kernel.data(), bias.data(), -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
            0, &op);
        const size_t n = static_cast<size_t>(x.shape[0]), h = static_cast<size_t>(x.shape[2]),
                     wd = static_cast<size_t>(x.shape[3]);
        // The output adjustment is an argument of setup, not of creation, so the closure has to
        // carry it.
        const uint32_t adjustH = static_cast<uint32_t>(adjustment[0]), adjustW = static_cast<uint32_t>(adjustment[1]);
        addOperator(status, op, {x.storage}, {y.storage},
                    [n, h, wd, adjustH, adjustW](xnn_operator_t o, const float* const* in, float* const* out,
                                                 pthreadpool_t pool) {
                        return xnn_setup_deconvolution2d_nhwc_f32(o, n, h, wd, adjustH, adjustW, in[0], out[0], pool);
                    });
        define(node, std::move(y));
    }

    // Element-wise functions of one activation; the layout is kept.
    void unary(const onnx::NodeProto& node) {
        const std::string& op = node.op_type();
        const Tensor x = value(node.input(0));
        require(x.storage >= 0, "operand must be an activation");
        // Copying x hands on its shape and layout; each path below must give the copy a storage of
        // its own before defining it.
        Tensor y = x;
        const size_t count = static_cast<size_t>(elementCount(x.shape));

        if (op == "HardSigmoid") {
            const float alpha = floatAttribute(node, "alpha", 0.2f), beta = floatAttribute(node, "beta", 0.5f);
            // x * HardSigmoid(x) with the standard slope is hard swish, one XNNPACK operator.
            const onnx::NodeProto* next = soleConsumer(node.output(0));
            // The product must take this node's input as its other factor. For x = 1 both forms
            // give 1 * (1/6 + 0.5) = 2/3. The tolerance is there because 1/6 has no exact float
            // and exporters write it with rounding.
            if (std::abs(alpha - 1.0f / 6.0f) < 1e-6f && beta == 0.5f && next && next->op_type() == "Mul" &&
                next->input_size() == 2 && (next->input(0) == node.input(0) || next->input(1) == node.input(0))) {
                absorbed_.insert(next);
                y.storage = newStorage(static_cast<int64_t>(count));
                xnn_operator_t o = nullptr;
                addOperator(xnn_create_hardswish_nc_f32(1, 1, 1, 0, &o), o, {x.storage}, {y.storage},
                            [count](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                                return xnn_setup_hardswish_nc_f32(h, count, in[0], out[0], pool);
                            });
                require(next->output_size() >= 1, "node without output");
                // The product's output is defined here, ahead of its own turn, and the HardSigmoid
                // output is never defined; the sole-reader test makes that possible.
                return define(next->output(0), std::move(y));
            }
            y.storage = newStorage(static_cast<int64_t>(count));
            // With the default slope 0.2 and offset 0.5, an input of 1 gives 0.7, and an input of
            // 3 gives 1.1, which is cut to 1.
            addStep({x.storage}, {y.storage}, [count, alpha, beta](const float* const* in, float* const* out) {
                for (size_t i = 0; i < count; ++i) out[0][i] = std::clamp(alpha * in[0][i] + beta, 0.0f, 1.0f);
            });
            return define(node, std::move(y));
        }
        if (op == "Tanh") {
            y.storage = newStorage(static_cast<int64_t>(count));
            addStep({x.storage}, {y.storage}, [count](const float* const* in, float* const* out) {
                for (size_t i = 0; i < count; ++i) out[0][i] = std::tanh(in[0][i]);
            });
            return define(node, std::move(y));
        }

        y.storage = newStorage(static_cast<int64_t>(count));
        xnn_operator_t o = nullptr;
        // Starts as a failure, so a name that translateNode routes here without a branch below is
        // refused by addOperator before the null setup could be called.
        xnn_status status = xnn_status_unsupported_parameter;
        using SetupFn = xnn_status (*)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t);
        SetupFn setup = nullptr;
        if (op == "Relu") {
            // The three ones are the channel count and the input and output strides. The
            // activation is treated as count rows of one channel, which is why its layout does not
            // matter.
            status = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, std::numeric_limits<float>::infinity(), 0, &o);
            setup = xnn_setup_clamp_nc_f32;
        } else if (op == "Clip") {
            float low = 0, high = 0;
            require(clipRange(node, low, high), "clip bounds");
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
        addOperator(status, o, {x.storage}, {y.storage},
                    [count, setup](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                        return setup(h, count, in[0], out[0], pool);
                    });
        define(node, std::move(y));
    }

    // Two-operand arithmetic with numpy broadcasting. An operand stored channels-last brings the
    // other (and the result) channels-last too.
    void binary(const onnx::NodeProto& node) {
        require(node.input_size() == 2, "two operands");
        const Tensor& a = input(node, 0);
        const Tensor& b = input(node, 1);
        require(a.storage >= 0 || b.storage >= 0, "arithmetic on constants only");
        require((a.storage >= 0 || a.constant) && (b.storage >= 0 || b.constant), "operand of another type");
        // The shorter shape is padded with leading ones up to this rank, as numpy does.
        const size_t rank = std::max(a.shape.size(), b.shape.size());
        require(rank >= 1 && rank <= XNN_MAX_TENSOR_DIMS, "operand rank");
        // One channels-last operand is enough to choose channels-last for the result, which avoids
        // converting back and forth between convolutions. With a result of more than four axes it
        // is false, and such an operand is brought back to plain below.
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
            // A lower-rank activation cannot be lined up with a channels-last partner, because its
            // axes would have to be permuted as part of a rank it does not have. Constants can,
            // since constantOperand reorders them now.
            require(t.shape.size() == rank || !nhwc || t.constant, "broadcast of a lower-rank activation");
            std::vector<int64_t> aligned(rank - t.shape.size(), 1);
            aligned.insert(aligned.end(), t.shape.begin(), t.shape.end());
            // Each axis must match or be 1 on one side. {2, 1, 4} with {3, 1}, aligned to {1, 3,
            // 1}, gives {2, 3, 4}.
            for (size_t d = 0; d < rank; ++d) {
                require(aligned[d] == 1 || shape[d] == 1 || aligned[d] == shape[d], "shapes do not broadcast");
                shape[d] = std::max(shape[d], aligned[d]);
            }
            if (t.constant) {
                auto [stored, data] = constantOperand(t, rank, layout);
                operands[i].shape = std::move(stored);
                operands[i].constant = data;
            } else {
                const Tensor stored =
                    nhwc ? activation(node.input(i), Layout::nhwc) : activation(node.input(i), Layout::plain);
                for (const int64_t dim : storedShape(stored.shape, stored.layout))
                    operands[i].shape.push_back(static_cast<size_t>(dim));
                // Constants take no slot, so the slot is not the operand's number: with a constant
                // first operand, the second one is input 0 of the step. The same storage may
                // appear twice, as in x * x.
                operands[i].slot = static_cast<int>(reads.size());
                reads.push_back(stored.storage);
            }
        }
        Tensor y;
        y.shape = shape;
        y.layout = layout;
        y.storage = newStorage(elementCount(shape));

        const std::string& op = node.op_type();
        constexpr float kLow = -std::numeric_limits<float>::infinity(), kHigh = std::numeric_limits<float>::infinity();
        xnn_operator_t o = nullptr;
        // Same scheme as in unary: the status begins as a failure and setup stays null until a
        // branch matches.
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
        // Operand order is kept because Sub and Div depend on it. Shapes are passed in storage
        // order, and XNNPACK does the broadcasting itself when the step runs. The constant
        // pointers stay valid because the plan owns the values.
        addOperator(status, o, reads, {y.storage},
                    [operands, setup](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                        const float* first = operands[0].constant ? operands[0].constant : in[operands[0].slot];
                        const float* second = operands[1].constant ? operands[1].constant : in[operands[1].slot];
                        return setup(h, operands[0].shape.size(), operands[0].shape.data(), operands[1].shape.size(),
                                     operands[1].shape.data(), first, second, out[0], pool);
                    });
        define(node, std::move(y));
    }

    // Averages each channel over all pixels by handing XNNPACK the image as one long row: {2, 16,
    // 7, 7} becomes batch 2, width 49, 16 channels. The result has one pixel, so either layout can
    // read it without a conversion.
    void globalAveragePool(const onnx::NodeProto& node) {
        const Tensor x = activation(node.input(0), Layout::nhwc);
        require(x.shape.size() == 4, "two-dimensional pooling");
        Tensor y;
        y.shape = {x.shape[0], x.shape[1], 1, 1};
        y.layout = Layout::nhwc;
        y.storage = newStorage(elementCount(y.shape));
        const size_t n = static_cast<size_t>(x.shape[0]), c = static_cast<size_t>(x.shape[1]);
        const size_t pixels = static_cast<size_t>(x.shape[2] * x.shape[3]);
        xnn_operator_t o = nullptr;
        addOperator(xnn_create_global_average_pooling_nwc_f32(c, c, c, -std::numeric_limits<float>::infinity(),
                                                              std::numeric_limits<float>::infinity(), 0, &o),
                    o, {x.storage}, {y.storage},
                    [n, pixels](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                        return xnn_setup_global_average_pooling_nwc_f32(h, n, pixels, in[0], out[0], pool);
                    });
        define(node, std::move(y));
    }

    // Resize of the two spatial axes: bilinear through XNNPACK, nearest by index tables.
    void resize(const onnx::NodeProto& node) {
        const Tensor& x0 = input(node, 0);
        require(x0.storage >= 0 && x0.shape.size() == 4, "resize of a four-dimensional activation");
        std::string mode = stringAttribute(node, "mode", "nearest");
        std::string transform = stringAttribute(node, "coordinate_transformation_mode", "half_pixel");
        // Before operator set 11 the scales were operand 1 and the coordinates were mapped without
        // half-pixel offsets. From 11 on operand 1 is a region of interest, which is not read
        // here, and the scales move to operand 2.
        const bool legacy = node.op_type() == "Upsample" || opset_ < 11;
        if (legacy) transform = "asymmetric";
        std::vector<int64_t> outShape;
        const int scalesIndex = legacy ? 1 : 2;
        // An empty scales constant means that the sizes in operand 3 apply, so presence alone does
        // not decide.
        if (has(node, scalesIndex) && !floatConstant(node, scalesIndex).empty()) {
            const std::vector<float>& scales = floatConstant(node, scalesIndex);
            require(scales.size() == 4, "resize scales");
            for (size_t i = 0; i < 4; ++i) {
                require(scales[i] > 0 && scales[i] < 1e4f, "resize scale");
                // Fractions are dropped: 7 pixels at scale 1.5 give 10.5 and so 10. The arithmetic
                // is done in double to keep rounding error out of the floor.
                outShape.push_back(static_cast<int64_t>(std::floor(static_cast<double>(x0.shape[i]) * scales[i])));
            }
        } else if (!legacy && has(node, 3)) {
            outShape = intConstant(node, 3);
            require(outShape.size() == 4, "resize sizes");
        } else {
            untranslated("resize without scales or sizes");
        }
        // The batch and channel counts must come out unchanged; both methods below resample height
        // and width only.
        require(outShape[0] == x0.shape[0] && outShape[1] == x0.shape[1] && outShape[2] >= 1 && outShape[3] >= 1,
                "resize of the spatial axes only");
        elementCount(outShape);

        if (mode == "linear" || mode == "bilinear") {
            // XNNPACK's default, no flag, is the half-pixel mapping. The PyTorch variant differs
            // from it only when an output side is one pixel long, so it is accepted for larger
            // outputs and then needs no flag either.
            uint32_t flags = 0;
            if (transform == "align_corners")
                flags = XNN_FLAG_ALIGN_CORNERS;
            else if (transform == "asymmetric")
                flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
            else if (transform == "pytorch_half_pixel")
                require(outShape[2] > 1 && outShape[3] > 1, "resize to one pixel");
            else
                require(transform == "half_pixel", "resize coordinate mode");
            const Tensor x = activation(node.input(0), Layout::nhwc);
            Tensor y;
            y.shape = outShape;
            y.layout = Layout::nhwc;
            y.storage = newStorage(elementCount(outShape));
            const size_t c = static_cast<size_t>(x.shape[1]);
            const size_t n = static_cast<size_t>(x.shape[0]), ih = static_cast<size_t>(x.shape[2]),
                         iw = static_cast<size_t>(x.shape[3]), oh = static_cast<size_t>(outShape[2]),
                         ow = static_cast<size_t>(outShape[3]);
            xnn_operator_t o = nullptr;
            addOperator(
                xnn_create_resize_bilinear2d_nhwc_f32(c, c, c, flags, &o), o, {x.storage}, {y.storage},
                [n, ih, iw, oh, ow](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                    return xnn_setup_resize_bilinear2d_nhwc_f32(h, n, ih, iw, oh, ow, in[0], out[0], pool);
                });
            return define(node, std::move(y));
        }
        require(mode == "nearest", "resize mode");
        const std::string rounding = legacy ? "floor" : stringAttribute(node, "nearest_mode", "round_prefer_floor");
        // Maps an output coordinate to the input coordinate it copies, with the scale recomputed
        // from the two sizes. From 4 to 8 pixels in half_pixel mode, output 3 lies at 3.5 / 2 -
        // 0.5 = 1.25, and round_prefer_floor turns that into ceil(0.75) = 1.
        const auto sourceIndex = [&](int64_t out, int64_t inSize, int64_t outSize) {
            const double scale = static_cast<double>(outSize) / static_cast<double>(inSize);
            double position;
            if (transform == "asymmetric")
                position = static_cast<double>(out) / scale;
            else if (transform == "align_corners")
                position =
                    outSize == 1 ? 0.0 : static_cast<double>(out) * (inSize - 1) / static_cast<double>(outSize - 1);
            else if (transform == "half_pixel")
                position = (static_cast<double>(out) + 0.5) / scale - 0.5;
            else
                untranslated("resize coordinate mode");
            // The two round_prefer modes differ on ties alone: 2.5 becomes floor(3.0) = 3 when
            // ceil is preferred and ceil(2.0) = 2 when floor is.
            double index;
            if (rounding == "floor")
                index = std::floor(position);
            else if (rounding == "ceil")
                index = std::ceil(position);
            else if (rounding == "round_prefer_ceil")
                index = std::floor(position + 0.5);
            else if (rounding == "round_prefer_floor")
                index = std::ceil(position - 0.5);
            else
                untranslated("nearest rounding mode");
            // Positions near the border can fall outside the input: output 0 above lies at -0.25,
            // whose floor is -1, and is pulled back to pixel 0.
            return static_cast<size_t>(std::clamp<double>(index, 0, static_cast<double>(inSize - 1)));
        };
        // The tables are built during translation, so the step itself does no coordinate
        // arithmetic and an unsupported mode is refused before anything runs.
        std::vector<size_t> rows, cols;
        for (int64_t y = 0; y < outShape[2]; ++y) rows.push_back(sourceIndex(y, x0.shape[2], outShape[2]));
        for (int64_t x = 0; x < outShape[3]; ++x) cols.push_back(sourceIndex(x, x0.shape[3], outShape[3]));
        Tensor y;
        y.shape = outShape;
        y.layout = x0.layout;
        y.storage = newStorage(elementCount(outShape));
        const std::vector<int64_t> inStored = storedShape(x0.shape, x0.layout);
        const bool nhwc = x0.layout == Layout::nhwc;
        // In plain layout each channel is an image of its own with one float per pixel;
        // channels-last, an image is one plane whose pixels are depth floats wide. The same loop
        // then serves both, and the input's layout is kept.
        const size_t planes = static_cast<size_t>(nhwc ? x0.shape[0] : x0.shape[0] * x0.shape[1]);
        const size_t depth = nhwc ? static_cast<size_t>(x0.shape[1]) : 1;
        const size_t ih = static_cast<size_t>(x0.shape[2]), iw = static_cast<size_t>(x0.shape[3]);
        addStep({x0.storage}, {y.storage},
                [rows, cols, planes, depth, ih, iw](const float* const* in, float* const* out) {
                    float* dst = out[0];
                    for (size_t p = 0; p < planes; ++p) {
                        const float* plane = in[0] + p * ih * iw * depth;
                        for (const size_t row : rows) {
                            const float* line = plane + row * iw * depth;
                            if (depth == 1) {
                                for (const size_t col : cols) *dst++ = line[col];
                                continue;
                            }
                            for (const size_t col : cols) {
                                std::memcpy(dst, line + col * depth, depth * sizeof(float));
                                dst += depth;
                            }
                        }
                    }
                });
        define(node, std::move(y));
    }

    // Maps -rank..-1 onto 0..rank-1, so -1 with rank 4 means axis 3.
    static int64_t normalisedAxis(int64_t axis, size_t rank) {
        const int64_t r = static_cast<int64_t>(rank);
        require(axis >= -r && axis < r, "axis out of range");
        return axis < 0 ? axis + r : axis;
    }

    // Finds where a logical axis sits in memory: channels, axis 1, are at position 3 when stored
    // channels-last.
    static int storageAxis(int64_t axis, Layout layout, size_t rank) {
        const std::vector<int> order = axisOrder(layout, rank);
        return static_cast<int>(std::find(order.begin(), order.end(), static_cast<int>(axis)) - order.begin());
    }

    // Turns starts and ends into one box per activation and copies it with copyBox in whatever
    // layout the input has. Axes that are not named keep offset zero and their full extent.
    void slice(const onnx::NodeProto& node) {
        const Tensor& x = input(node, 0);
        require(x.storage >= 0, "slice of an activation");
        const size_t rank = x.shape.size();
        std::vector<int64_t> starts, ends, axes, steps;
        // Before operator set 10 the bounds were attributes; since then they are operands, which
        // must be constant here because output shapes are fixed at translation.
        if (opset_ < 10) {
            starts = intsAttribute(node, "starts").value_or(std::vector<int64_t>{});
            ends = intsAttribute(node, "ends").value_or(std::vector<int64_t>{});
            axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
        } else {
            starts = intConstant(node, 1);
            ends = intConstant(node, 2);
            if (has(node, 3)) axes = intConstant(node, 3);
            if (has(node, 4)) steps = intConstant(node, 4);
        }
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
            // Negative bounds count from the end, and both are then clamped. On an axis of 10, a
            // start of -3 and a huge end give 7 and 10, an extent of 3; models use such an end to
            // say up to the last element.
            const auto clampIndex = [dim](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + dim : v, 0, dim); };
            const int64_t begin = clampIndex(starts[i]), end = clampIndex(ends[i]);
            require(end > begin, "empty slice");
            offset[axis] = begin;
            extent[axis] = end - begin;
        }
        Tensor y;
        y.shape = extent;
        y.layout = x.layout;
        y.storage = newStorage(elementCount(extent));
        // Shapes and offsets are permuted together so that copyBox sees the array as it lies in
        // memory. The destination is exactly the box, hence zero offsets there.
        const std::vector<int64_t> srcShape = storedShape(x.shape, x.layout), box = storedShape(extent, x.layout),
                                   srcOffset = storedShape(offset, x.layout), zero(rank, 0);
        require(rank >= 1 && rank <= kMaxBoxRank, "slice rank");
        addStep({x.storage}, {y.storage}, [srcShape, box, srcOffset, zero](const float* const* in, float* const* out) {
            copyBox(in[0], srcShape, srcOffset, out[0], box, zero, box);
        });
        define(node, std::move(y));
    }

    // Joins activations along one axis, or integer vectors when the first operand is one. The
    // integer form makes no step; it lets a target shape assembled from Shape, Gather and Concat
    // reach Reshape as a constant.
    void concat(const onnx::NodeProto& node) {
        require(node.input_size() >= 1, "concatenation of nothing");
        const Tensor& first = input(node, 0);
        const size_t rank = first.shape.size();
        require(rank >= 1, "concatenation of scalars");
        const size_t axis = static_cast<size_t>(normalisedAxis(intAttribute(node, "axis", 0), rank));
        if (first.ints) {  // shape arithmetic
            Tensor y;
            y.ints.emplace();
            for (int i = 0; i < node.input_size(); ++i) {
                const std::vector<int64_t>& part = intConstant(node, i);
                require(input(node, i).shape.size() == 1, "integer concatenation of vectors only");
                y.ints->insert(y.ints->end(), part.begin(), part.end());
            }
            y.shape = {static_cast<int64_t>(y.ints->size())};
            return define(node, std::move(y));
        }
        // A first pass over the operands picks the common layout, as it has to be known before any
        // of them is converted. One channels-last operand makes the result channels-last.
        bool nhwc = false;
        for (int i = 0; i < node.input_size(); ++i) {
            const Tensor& t = input(node, i);
            require(t.storage >= 0 && t.shape.size() == rank, "concatenation operands");
            nhwc = nhwc || (rank == 4 && t.layout == Layout::nhwc);
        }
        const Layout layout = nhwc ? Layout::nhwc : Layout::plain;
        std::vector<int64_t> shape = first.shape;
        shape[axis] = 0;
        std::vector<int> reads;
        std::vector<std::vector<int64_t>> parts;
        for (int i = 0; i < node.input_size(); ++i) {
            const Tensor t = activation(node.input(i), layout);
            for (size_t d = 0; d < rank; ++d)
                require(d == axis || t.shape[d] == first.shape[d], "concatenation shapes");
            shape[axis] += t.shape[axis];
            reads.push_back(t.storage);
            parts.push_back(storedShape(t.shape, layout));
        }
        Tensor y;
        y.shape = shape;
        y.layout = layout;
        y.storage = newStorage(elementCount(shape));
        const std::vector<int64_t> dstShape = storedShape(shape, layout);
        // The graph's axis has to be translated to its place in memory before the offsets can
        // advance along it.
        const size_t stored = static_cast<size_t>(storageAxis(static_cast<int64_t>(axis), layout, rank));
        require(rank >= 1 && rank <= kMaxBoxRank, "concatenation rank");
        // The offsets live in the step and are reset on every run.
        addStep(reads, {y.storage},
                [parts, dstShape, stored, zero = std::vector<int64_t>(dstShape.size(), 0),
                 at = std::vector<int64_t>(dstShape.size(), 0)](const float* const* in, float* const* out) mutable {
                    // at moves along the joined axis after each part. Joining 2 and 3 channels
                    // stored channels-last puts the first part at offset 0 and the second at
                    // offset 2 of the last axis. Without the reset a second run would start behind
                    // the end of the buffer.
                    std::fill(at.begin(), at.end(), 0);
                    for (size_t i = 0; i < parts.size(); ++i) {
                        copyBox(in[i], parts[i], zero, out[0], dstShape, at, parts[i]);
                        at[stored] += parts[i][stored];
                    }
                });
        define(node, std::move(y));
    }

    // A transpose that only changes which order the bytes are read in costs nothing: the result is
    // the same buffer, seen in the other layout.
    void transpose(const onnx::NodeProto& node) {
        const Tensor& x = input(node, 0);
        require(x.storage >= 0, "transpose of an activation");
        const size_t rank = x.shape.size();
        // With no permutation given, the axes are reversed, as ONNX specifies.
        std::vector<int64_t> perm = intsAttribute(node, "perm").value_or(std::vector<int64_t>{});
        if (perm.empty())
            for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
        require(perm.size() == rank, "transpose permutation");
        // inverse tells where an input axis ends up. The check for a filled entry also catches an
        // axis named twice, so perm is known to be a true permutation afterwards.
        std::vector<int> inverse(rank, -1);
        for (size_t i = 0; i < rank; ++i) {
            require(perm[i] >= 0 && perm[i] < static_cast<int64_t>(rank) && inverse[static_cast<size_t>(perm[i])] < 0,
                    "transpose permutation");
            inverse[static_cast<size_t>(perm[i])] = static_cast<int>(i);
        }
        Tensor y;
        for (size_t i = 0; i < rank; ++i) y.shape.push_back(x.shape[static_cast<size_t>(perm[i])]);
        std::vector<int> order;
        // Lists which output axis each storage axis holds. For a channels-last input and perm {0,
        // 2, 3, 1}, inverse is {0, 3, 1, 2} and the order comes out as {0, 1, 2, 3}, so the same
        // bytes are a plain tensor. A plain input with {0, 3, 1, 2} comes out as channels-last.
        for (const int axis : axisOrder(x.layout, rank)) order.push_back(inverse[static_cast<size_t>(axis)]);
        if (order == axisOrder(Layout::plain, rank) || (rank == 4 && order == axisOrder(Layout::nhwc, 4))) {
            y.layout = order == axisOrder(Layout::plain, rank) ? Layout::plain : Layout::nhwc;
            y.storage = x.storage;
            return define(node, std::move(y));
        }
        // perm speaks of the graph's axes, so the data must be in graph order before it is moved.
        const Tensor plain = activation(node.input(0), Layout::plain);
        y.storage = newStorage(elementCount(y.shape));
        std::vector<int> permutation(perm.begin(), perm.end());
        const std::vector<int64_t> shape = plain.shape;
        addStep({plain.storage}, {y.storage}, [shape, permutation](const float* const* in, float* const* out) {
            permute(in[0], shape, permutation, out[0]);
        });
        define(node, std::move(y));
    }

    // Reshape, Flatten, Squeeze, Unsqueeze: the same values under another shape.
    void reshape(const onnx::NodeProto& node) {
        const std::string& op = node.op_type();
        const Tensor& x = input(node, 0);
        const size_t rank = x.shape.size();
        std::vector<int64_t> shape;
        if (op == "Reshape") {
            // The target must be known now; it may come from an initializer or from folded shape
            // arithmetic.
            const std::vector<int64_t>& target = intConstant(node, 1);
            int64_t known = 1;
            int inferred = -1;
            for (size_t i = 0; i < target.size(); ++i) {
                int64_t dim = target[i];
                // Zero copies the input's dimension at the same place, and -1 is worked out at the
                // end. An input of {2, 3, 4} with target {0, -1} gives a known product of 2 and 24
                // / 2 = 12, so {2, 12}.
                if (dim == 0) {
                    require(i < rank, "reshape copies a missing axis");
                    dim = x.shape[i];
                }
                if (dim == -1) {
                    require(inferred < 0, "two inferred axes");
                    inferred = static_cast<int>(i);
                    // Holds the place of the inferred axis until the other dimensions are known.
                    shape.push_back(1);
                    continue;
                }
                require(dim >= 1, "reshape dimension");
                shape.push_back(dim);
                known *= dim;
                elementCount({known});
            }
            const int64_t count = elementCount(x.shape.empty() ? std::vector<int64_t>{1} : x.shape);
            if (inferred >= 0) {
                require(count % known == 0, "reshape size");
                shape[static_cast<size_t>(inferred)] = count / known;
            }
        } else if (op == "Flatten") {
            const int64_t axis = intAttribute(node, "axis", 1);
            require(axis >= -static_cast<int64_t>(rank) && axis <= static_cast<int64_t>(rank), "flatten axis");
            // The axis may equal the rank, which puts everything on the left. For {2, 3, 4, 5},
            // axis 2 gives {6, 20} and axis 0 gives {1, 120}.
            const size_t split = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(rank) : axis);
            shape = {1, 1};
            for (size_t i = 0; i < rank; ++i) shape[i < split ? 0 : 1] *= x.shape[i];
        } else {
            std::vector<int64_t> axes;
            if (has(node, 1))
                axes = intConstant(node, 1);
            else
                axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
            if (op == "Squeeze") {
                std::vector<bool> drop(rank, axes.empty());
                for (const int64_t a : axes) drop[static_cast<size_t>(normalisedAxis(a, rank))] = true;
                for (size_t i = 0; i < rank; ++i) {
                    if (drop[i] && x.shape[i] == 1) continue;
                    require(!drop[i] || !axes.empty(), "squeeze of a wide axis");
                    shape.push_back(x.shape[i]);
                }
            } else {
                // The axes refer to the output, so they are checked against the output's rank. {3,
                // 4} with axes 0 and 3 becomes {1, 3, 4, 1}; from advances just on the axes that
                // come from the input.
                const size_t outRank = rank + axes.size();
                std::vector<bool> added(outRank, false);
                for (const int64_t a : axes) {
                    const size_t at = static_cast<size_t>(normalisedAxis(a, outRank));
                    require(!added[at], "unsqueeze axes");
                    added[at] = true;
                }
                for (size_t i = 0, from = 0; i < outRank; ++i) shape.push_back(added[i] ? 1 : x.shape[from++]);
            }
        }
        Tensor y;
        y.shape = shape;
        // Integer values stay folded under the new shape, which keeps chains of shape arithmetic
        // free of run-time steps.
        if (x.ints) {
            require(
                x.ints->size() == static_cast<size_t>(elementCount(shape.empty() ? std::vector<int64_t>{1} : shape)),
                "reshape size");
            y.ints = x.ints;
            return define(node, std::move(y));
        }
        if (x.constant) {
            y.constant = x.constant;
            return define(node, std::move(y));
        }
        // A new shape groups the values in the graph's order, so a channels-last activation has to
        // be converted first; otherwise the values would land in the wrong places. After that the
        // output shares the storage and costs nothing.
        const Tensor plain = activation(node.input(0), Layout::plain);
        require(elementCount(shape) == elementCount(plain.shape), "reshape size");
        y.storage = plain.storage;
        define(node, std::move(y));
    }

    // ReduceMax and ReduceMean over axes that are adjacent in storage.
    void reduce(const onnx::NodeProto& node) {
        const Tensor& x0 = input(node, 0);
        require(x0.storage >= 0, "reduction of an activation");
        const size_t rank = x0.shape.size();
        std::vector<int64_t> axes;
        if (has(node, 1))
            axes = intConstant(node, 1);
        else
            axes = intsAttribute(node, "axes").value_or(std::vector<int64_t>{});
        // No axes means that all of them are reduced.
        std::vector<bool> reduced(rank, axes.empty());
        for (const int64_t a : axes) reduced[static_cast<size_t>(normalisedAxis(a, rank))] = true;
        const bool keep = intAttribute(node, "keepdims", 1) != 0;
        // When the reduced axes are kept, the rank and thus the layout survive. When they are
        // dropped the result may no longer have four axes, so the input is taken in plain order.
        const Tensor x = keep ? x0 : activation(node.input(0), Layout::plain);
        const std::vector<int> order = axisOrder(x.layout, rank);
        const std::vector<int64_t> stored = storedShape(x.shape, x.layout);
        // The stored array is viewed as outer x middle x inner with middle reduced. Averaging the
        // pixels of a channels-last {1, 8, 8, 16} gives 1 x 64 x 16; the same data in plain layout
        // gives 16 x 64 x 1.
        int64_t outer = 1, middle = 1, inner = 1;
        int phase = 0;  // 0 before the reduced run, 1 inside it, 2 after it
        for (size_t k = 0; k < rank; ++k) {
            const bool r = reduced[static_cast<size_t>(order[k])] && stored[k] > 1;
            // Axes of size 1 move nothing in memory, so they neither start nor break a run of
            // reduced axes.
            if (stored[k] == 1) continue;
            if (r) {
                // A second run after a kept axis, such as axes 0 and 2 of {2, 3, 4}, does not fit
                // the three-part view and is refused.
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
        // Dropping all axes leaves a scalar, which is stored as a one-element vector.
        if (y.shape.empty()) y.shape = {1};
        y.storage = newStorage(elementCount(y.shape));
        const bool mean = node.op_type() == "ReduceMean";
        addStep({x.storage}, {y.storage}, [outer, middle, inner, mean](const float* const* in, float* const* out) {
            for (int64_t o = 0; o < outer; ++o)
                for (int64_t i = 0; i < inner; ++i) {
                    const float* p = in[0] + o * middle * inner + i;
                    // Maximum starts from the first element and not from zero, which would be
                    // wrong when all values are negative. Elements of one group lie inner floats
                    // apart.
                    float acc = mean ? 0.0f : p[0];
                    for (int64_t m = 0; m < middle; ++m) acc = mean ? acc + p[m * inner] : std::max(acc, p[m * inner]);
                    out[0][o * inner + i] = mean ? acc / static_cast<float>(middle) : acc;
                }
        });
        define(node, std::move(y));
    }

    // Normalizes rows of c neighbouring floats, so the input is brought to plain order, where the
    // last axes of the graph are contiguous.
    void softmax(const onnx::NodeProto& node) {
        const Tensor& x0 = input(node, 0);
        require(x0.storage >= 0, "softmax of an activation");
        const size_t rank = x0.shape.size();
        // The default axis changed with operator set 13, from 1 to the last one.
        const int64_t axis = normalisedAxis(intAttribute(node, "axis", opset_ < 13 ? 1 : -1), rank);
        const Tensor x = activation(node.input(0), Layout::plain);
        // Before opset 13 the axes from `axis` on are one flattened axis.
        int64_t channels = 1;
        if (opset_ < 13) {
            for (size_t i = static_cast<size_t>(axis); i < rank; ++i) channels *= x.shape[i];
        } else {
            require(axis == static_cast<int64_t>(rank) - 1, "softmax over an inner axis");
            channels = x.shape.back();
        }
        Tensor y = x;
        y.storage = newStorage(elementCount(x.shape));
        const size_t c = static_cast<size_t>(channels);
        // Whatever is not part of a row counts as batch. Under the older rule {2, 3, 4} with axis
        // 1 gives rows of 12 and a batch of 2.
        const size_t batch = static_cast<size_t>(elementCount(x.shape)) / c;
        xnn_operator_t o = nullptr;
        addOperator(xnn_create_softmax_nc_f32(c, c, c, 0, &o), o, {x.storage}, {y.storage},
                    [batch](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                        return xnn_setup_softmax_nc_f32(h, batch, in[0], out[0], pool);
                    });
        define(node, std::move(y));
    }

    void cast(const onnx::NodeProto& node) {
        const Tensor& x = input(node, 0);
        const int64_t to = intAttribute(node, "to", 0);
        // Integer constants are held as int64_t whatever their declared type, so a cast between
        // the two integer types just renames them. Turning them into floats is refused.
        if (x.ints) {
            require(to == onnx::TensorProto::INT64 || to == onnx::TensorProto::INT32, "cast of an integer constant");
            return define(node, x);
        }
        require(to == onnx::TensorProto::FLOAT, "cast to another type than float");
        define(node, x);  // activations are float throughout; image bytes become floats on the way in
    }

    // addConstant overwrites an existing name and returns quietly for element types it does not
    // keep, so both cases are checked around the call.
    void constantNode(const onnx::NodeProto& node) {
        const onnx::AttributeProto* a = attribute(node, "value");
        require(a && a->has_t(), "constant without a tensor");
        require(node.output_size() >= 1, "node without output");
        require(!values_.contains(node.output(0)), "value defined twice");
        addConstant(node.output(0), a->t());
        require(values_.contains(node.output(0)), "constant of an unsupported element type");
    }

    // Folds to an integer constant, since shapes are fixed at translation. The graph's shape is
    // used, so the answer does not depend on how the activation is stored.
    void shapeOf(const onnx::NodeProto& node) {
        const Tensor& x = input(node, 0);
        Tensor y;
        y.ints = x.shape;
        y.shape = {static_cast<int64_t>(x.shape.size())};
        define(node, std::move(y));
    }

    // Picks entries out of a folded shape: from {1, 3, 224, 224}, index 2 gives 224, and index -1
    // gives the last entry. The result takes the shape of the indices, so a scalar index yields a
    // scalar.
    void gather(const onnx::NodeProto& node) {
        const Tensor& data = input(node, 0);
        const Tensor& indices = input(node, 1);
        require(data.ints && indices.ints && data.shape.size() == 1 && intAttribute(node, "axis", 0) == 0,
                "gather of shape values only");
        Tensor y;
        y.ints.emplace();
        for (const int64_t i : *indices.ints) {
            const int64_t n = static_cast<int64_t>(data.ints->size());
            require(i >= -n && i < n, "gather index");
            y.ints->push_back((*data.ints)[static_cast<size_t>(i < 0 ? i + n : i)]);
        }
        y.shape = indices.shape;
        define(node, std::move(y));
    }

    const onnx::GraphProto& graph_;
    XnnpackNetwork::Plan& plan_;
    // Applies when the model names no version for the standard domain.
    int64_t opset_ = 1;
    int64_t totalElements_ = 0;
    // Each value defined so far, by graph name: initializers, inputs and node outputs.
    std::unordered_map<std::string, Tensor> values_;
    // Channels-last or channels-first copies made by activation, so that a second reader reuses
    // the first one's step.
    std::unordered_map<std::string, Tensor> converted_;
    // Number of uses of each value as a node input, filled before translation starts.
    std::unordered_map<std::string, int> consumers_;
    std::unordered_map<std::string, const onnx::NodeProto*> consumerNode_;
    std::unordered_set<std::string> graphOutputs_;
    // Nodes whose work an earlier node has taken over. The pointers refer to nodes inside the
    // parsed model, which stays unchanged while the translator works.
    std::unordered_set<const onnx::NodeProto*> absorbed_;
};

// Gives every activation a buffer, sharing a buffer between activations whose lifetimes do not
// overlap (the step that reads a buffer last finishes before the next writer starts).
void planBuffers(XnnpackNetwork::Plan& plan) {
    // Lifetimes are step numbers: first is the step that writes a storage, last the final step
    // that reads it. They are kept per storage and not per name, so renamed views made by Reshape
    // or Transpose prolong the life of the data they share.
    const size_t storages = plan.storageSizes.size();
    const int end = static_cast<int>(plan.steps.size());
    std::vector<int> first(storages, -1), last(storages, -1);
    for (int s = 0; s < end; ++s) {
        for (const int id : plan.steps[static_cast<size_t>(s)].writes)
            if (first[static_cast<size_t>(id)] < 0) first[static_cast<size_t>(id)] = s;
        for (const int id : plan.steps[static_cast<size_t>(s)].reads) last[static_cast<size_t>(id)] = s;
    }
    // -1 stands for before the first step and end for after the last one. Inputs are filled before
    // step 0, and outputs are copied out when all steps are done, so an output's buffer must not
    // be reused in between.
    for (const Binding& input : plan.inputs) first[static_cast<size_t>(input.storage)] = -1;
    for (const Binding& output : plan.outputs) last[static_cast<size_t>(output.storage)] = end;
    // A result that nobody reads still needs its buffer during the step that writes it.
    for (size_t id = 0; id < storages; ++id) last[id] = std::max(last[id], first[id]);

    std::vector<size_t> byStart(storages);
    std::iota(byStart.begin(), byStart.end(), 0);
    // Slots are handed out in order of first use, so a slot's freeAfter refers to tenants that
    // start no later than the one being placed.
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
    // A shared buffer in the making. freeAfter is the last step of its current tenant; the initial
    // -2 lies below any start and is overwritten as soon as the slot is taken.
    struct Slot {
        int64_t size = 0;
        int freeAfter = -2;
    };
    std::vector<Slot> slots;
    std::vector<size_t> slotOf(storages);
    for (const size_t id : byStart) {
        const int64_t size = plan.storageSizes[id];
        size_t best = slots.size();
        for (size_t s = 0; s < slots.size(); ++s) {
            // Equality counts as occupied, so a step never writes into a buffer it is reading. If
            // step 0 reads A and writes B and step 1 reads B and writes C, then B needs a new
            // slot, while C may take over A's.
            if (slots[s].freeAfter >= first[id]) continue;
            // The smallest free buffer that fits, else the largest free one (it grows).
            if (best == slots.size()) {
                best = s;
                continue;
            }
            // For 100 floats and free slots of 80, 120 and 300, the choice is 120. With just 40
            // and 80 free it is 80, which then grows to 100, the smallest increase available.
            const bool fits = slots[s].size >= size, bestFits = slots[best].size >= size;
            if ((fits && (!bestFits || slots[s].size < slots[best].size)) ||
                (!fits && !bestFits && slots[s].size > slots[best].size))
                best = s;
        }
        if (best == slots.size()) slots.emplace_back();
        // Slots only grow, so earlier tenants still fit after a larger one has moved in.
        slots[best].size = std::max(slots[best].size, size);
        slots[best].freeAfter = last[id];
        slotOf[id] = best;
    }
    // XNNPACK's kernels may read up to XNN_EXTRA_BYTES past the end of an input.
    constexpr size_t kSlack = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
    // Memory is allocated here, once the final slot sizes are known, and pointers are taken after
    // the last slot has been added. The slack is rounded up to whole floats: 16 bytes would make
    // it (16 + 3) / 4 = 4.
    for (const Slot& slot : slots) plan.buffers.emplace_back(static_cast<size_t>(slot.size) + kSlack, 0.0f);
    plan.storagePointers.resize(storages);
    for (size_t id = 0; id < storages; ++id) plan.storagePointers[id] = plan.buffers[slotOf[id]].data();
}

bool xnnpackReady() {
    // The static runs the initialization once per process, even when several threads arrive
    // together, and remembers a failure as well as a success.
    static const bool ready = xnn_initialize(nullptr) == xnn_status_success;
    return ready;
}

}  // namespace

XnnpackNetwork::XnnpackNetwork(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
// Plan is a complete type here, which unique_ptr needs in order to delete it.
XnnpackNetwork::~XnnpackNetwork() = default;

// Builds a ready-to-run network, or returns null with reason filled in. Operators and buffers made
// before a failure are released together with the plan. The parsed model is local and gone
// afterwards, so constants are copied into the plan and steps capture their numbers by value.
std::unique_ptr<XnnpackNetwork> XnnpackNetwork::translate(const uint8_t* data, size_t size,
                                                          const ModelDescription& description, int32_t threads,
                                                          std::string& reason) {
    // Must come first, because XNNPACK refuses to create operators before it has been initialized.
    if (!xnnpackReady()) {
        reason = "XNNPACK is not supported on this processor";
        return nullptr;
    }
    onnx::ModelProto model;
    // The parser takes its length as an int, so a larger size has to be turned away before the
    // cast.
    if (data == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !model.ParseFromArray(data, static_cast<int>(size))) {
        reason = "not an ONNX model";
        return nullptr;
    }
    auto plan = std::make_unique<Plan>();
    try {
        // The pool is created before the translator, which captures its pointer in each operator
        // step. With one thread or fewer it stays null.
        if (threads > 1) {
            plan->threadpool.reset(pthreadpool_create(static_cast<size_t>(threads)));
            require(plan->threadpool != nullptr, "no thread pool");
        }
        Translator(model, *plan).translate(description);
        // Buffers can be planned only when all steps are known, and steps can be bound only when
        // the buffers have their final addresses. XNNPACK's setup runs inside bind, so a failure
        // there still ends in the catch below.
        planBuffers(*plan);
        for (Step& step : plan->steps) step.bind(plan->storagePointers, step.run);
    } catch (const Untranslated& failure) {
        reason = failure.reason;
        return nullptr;
    } catch (const std::exception&) {
        reason = "out of memory while translating";
        return nullptr;
    }
    return std::unique_ptr<XnnpackNetwork>(new XnnpackNetwork(std::move(plan)));
}

// Copies the inputs in, runs the steps and copies the outputs out. The inputs have to be written
// on each run, because their buffers may be reused by later steps. Buffers and operators belong to
// the network, so two runs of one network must not overlap.
void XnnpackNetwork::run(const FeatureProvider& inputs, FeatureProvider& outputs) {
    for (const Binding& input : plan_->inputs) {
        const MultiArray& array = *inputs.at(input.name);
        float* to = plan_->storagePointers[static_cast<size_t>(input.storage)];
        if (input.image) {
            const auto* bytes = static_cast<const uint8_t*>(array.dataPointer());
            // Bytes are widened without scaling: 200 becomes 200.0. The loop follows the array's
            // own count, so the array must have the shape the model description gave.
            for (size_t i = 0; i < array.count(); ++i) to[i] = bytes[i];
        } else {
            std::memcpy(to, array.dataPointer(), array.byteSize());
        }
    }
    // The order of the list is the one planBuffers assumed; running steps in another order would
    // overwrite values that are still to be read.
    for (const Step& step : plan_->steps) step.run();
    for (const Binding& output : plan_->outputs) {
        std::shared_ptr<MultiArray>& array = outputs[output.name];
        // An array that already fits is filled again instead of being replaced, which saves an
        // allocation per run. A caller that wants to keep an earlier result must therefore not
        // pass the same array in again.
        if (!array || array->shape() != output.shape || array->dataType() != DataType::float32)
            array = std::make_shared<MultiArray>(output.shape, DataType::float32);
        const float* from = plan_->storagePointers[static_cast<size_t>(output.storage)];
        auto* to = static_cast<float*>(array->dataPointer());
        // Callers get the graph's order, so a channels-last result is transposed image by image on
        // its way out. With one channel or one pixel the bytes already agree, and a single copy
        // does.
        if (output.layout == Layout::nhwc && !layoutsCoincide(output.shape)) {
            const size_t c = static_cast<size_t>(output.shape[1]);
            const size_t pixels = static_cast<size_t>(output.shape[2] * output.shape[3]);
            for (int64_t n = 0; n < output.shape[0]; ++n)
                transposeMatrix(from + n * c * pixels, pixels, c, to + n * c * pixels);
        } else {
            std::memcpy(to, from, array->byteSize());
        }
    }
}

}  // namespace zlk::sys::coreml
