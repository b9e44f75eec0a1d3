// The translation of an ONNX graph into a network plan (xnnpack_plan.h): the values of the graph
// as the translation sees them, and GraphBuilder, which walks the nodes in order and hands each to
// the translator of its operator family (xnnpack_operators.h). A family reads its operands and
// attributes here and adds steps and operators to the plan through the builder; the builder owns
// the bookkeeping they share: which value is what, activation buffers, layout conversions, nodes
// folded into an earlier one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>
#include <xnnpack.h>

#include "sys/coreml/model.h"
#include "sys/coreml/xnnpack_plan.h"

namespace zlk::sys::coreml::xnnpack {

// Anything the translation does not handle; the model then runs through OpenCV DNN.
struct Untranslated {
    std::string reason;
};

[[noreturn]] inline void untranslated(std::string reason) { throw Untranslated{std::move(reason)}; }

inline void require(bool condition, const char* reason) {
    if (!condition) untranslated(reason);
}

// Elements of an activation of `shape`; untranslated past the model limits of model.h.
int64_t elementCount(const std::vector<int64_t>& shape);

// A value of the graph: an activation in a planned buffer, a float constant, or a small integer
// constant (shapes and indices, folded at load).
struct Tensor {
    std::vector<int64_t> shape;  // the graph's (logical) shape
    Layout layout = Layout::plain;
    int storage = -1;                              // activation buffer, or -1
    const std::vector<float>* constant = nullptr;  // float constant in the graph's order
    std::optional<std::vector<int64_t>> ints;      // integer constant
};

// ---- attributes ----

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name);
int64_t intAttribute(const onnx::NodeProto& node, const char* name, int64_t fallback);
float floatAttribute(const onnx::NodeProto& node, const char* name, float fallback);
std::string stringAttribute(const onnx::NodeProto& node, const char* name, const char* fallback);
std::optional<std::vector<int64_t>> intsAttribute(const onnx::NodeProto& node, const char* name);
// `v` as a window size, stride or dilation: 1..65536, else untranslated with `what`.
uint32_t smallPositive(int64_t v, const char* what);
// `axis` of a rank-`rank` value with negative axes counted from the end.
int64_t normalisedAxis(int64_t axis, size_t rank);

class GraphBuilder {
public:
    GraphBuilder(const onnx::ModelProto& model, XnnpackNetwork::Plan& plan);

    // Translates every node; the plan then holds the steps, the bindings and the buffer sizes.
    void translate(const ModelDescription& description);

    // ---- values ----

    const Tensor& value(const std::string& name) const;
    bool has(const onnx::NodeProto& node, int index) const {
        return node.input_size() > index && !node.input(index).empty();
    }
    bool defines(const std::string& name) const { return values_.contains(name); }
    const Tensor& input(const onnx::NodeProto& node, int index) const;
    const std::vector<float>& floatConstant(const onnx::NodeProto& node, int index) const;
    const std::vector<int64_t>& intConstant(const onnx::NodeProto& node, int index) const;
    void define(const onnx::NodeProto& node, Tensor tensor, int index = 0);
    void define(const std::string& name, Tensor tensor);
    // A stored tensor as a constant; element types no operator here reads are left undefined.
    void addConstant(const std::string& name, const onnx::TensorProto& stored);
    // A new activation buffer of `count` floats.
    int newStorage(int64_t count);
    // The activation `name` stored in `layout`, converted once if it is stored otherwise.
    Tensor activation(const std::string& name, Layout layout);
    // A constant broadcast against an operand of rank `rank` stored in `layout`: its shape aligned
    // to the right and permuted like the operand; the values moved to match.
    std::pair<std::vector<size_t>, const float*> constantOperand(const Tensor& tensor, size_t rank, Layout layout);

    int64_t opset() const { return opset_; }
    // The node a value flows into when it flows into nothing else (and is no graph output).
    const onnx::NodeProto* soleConsumer(const std::string& name) const;
    // `node` is folded into the one being translated and is not translated on its own.
    void absorb(const onnx::NodeProto* node) { absorbed_.insert(node); }

    // ---- steps ----

    using Loop = std::function<void(const float* const*, float* const*)>;
    // A loop of our own over the buffers `reads` and `writes`, in that order.
    void addStep(std::vector<int> reads, std::vector<int> writes, Loop loop);

    using Setup = std::function<xnn_status(xnn_operator_t, const float* const*, float* const*, pthreadpool_t)>;
    // The XNNPACK operator `createdOperator` (as its create call answered `created`), set up over
    // the buffers once they are planned. `op` by reference: it is read only after the call that
    // created it has written it.
    void addOperator(xnn_status created, const xnn_operator_t& createdOperator, std::vector<int> reads,
                     std::vector<int> writes, Setup setup);

private:
    void translateNode(const onnx::NodeProto& node);

    const onnx::GraphProto& graph_;
    XnnpackNetwork::Plan& plan_;
    int64_t opset_ = 1;
    int64_t totalElements_ = 0;
    std::unordered_map<std::string, Tensor> values_;
    std::unordered_map<std::string, Tensor> converted_;
    std::unordered_map<std::string, int> consumers_;
    std::unordered_map<std::string, const onnx::NodeProto*> consumerNode_;
    std::unordered_set<std::string> graphOutputs_;
    std::unordered_set<const onnx::NodeProto*> absorbed_;
};

}  // namespace zlk::sys::coreml::xnnpack
