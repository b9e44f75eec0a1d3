// An ONNX graph translated into XNNPACK operators, the fast path of the model runtime.
//
// translate() walks the graph once at load: every convolution, deconvolution, pooling, resize and
// element-wise node becomes an XNNPACK operator whose weights are packed then, never again; the few
// operations XNNPACK has no operator for (slices, concatenation, reductions, nearest resize, tanh,
// hard sigmoid) are short loops of our own between them. Activations live in buffers planned at load
// from the tensors' lifetimes, so a prediction allocates nothing but new output arrays.
//
// Four-dimensional activations are kept channels-last (NHWC, what XNNPACK's kernels want) from the
// first convolution on and turned back to the graph's NCHW only where an output or an operation asks
// for it; transposes in the graph that only undo that are free. Results equal OpenCV DNN's to float
// rounding.
//
// A graph with an operator, an attribute or a shape this translation does not handle is not
// translated (translate() says why); the model then runs through OpenCV DNN as before.
//
// The graph walk is xnnpack_graph.h, each operator family's translation xnnpack_operators.h, and
// what a translated network runs xnnpack_plan.h; this class holds the plan and runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sys/coreml/model.h"

namespace zlk::sys::coreml {

class XnnpackNetwork {
public:
    // The network for the ONNX bytes `data` whose inputs and outputs `description` lists (as
    // describeOnnxModel read them). `threads` above 1 gives the network a thread pool of its own;
    // 1 runs every operator on the calling thread. Returns null and sets `reason` when the graph is
    // not translated or XNNPACK is not usable on this processor.
    static std::unique_ptr<XnnpackNetwork> translate(const uint8_t* data, size_t size,
                                                     const ModelDescription& description, int32_t threads,
                                                     std::string& reason);

    ~XnnpackNetwork();
    XnnpackNetwork(const XnnpackNetwork&) = delete;
    XnnpackNetwork& operator=(const XnnpackNetwork&) = delete;

    // Runs the network. `inputs` holds one array per description input, already checked against its
    // shape and type (uint8 for an image, float32 otherwise); the outputs are float32 in the graph's
    // NCHW order, one per description output, written into `outputs` as Model::predict describes
    // (in place where an array of the shape is already there). Not safe to call from two threads at once.
    void run(const FeatureProvider& inputs, FeatureProvider& outputs);

    struct Plan;

private:
    explicit XnnpackNetwork(std::unique_ptr<Plan> plan);
    std::unique_ptr<Plan> plan_;
};

}  // namespace zlk::sys::coreml
