// What a translated network runs: the steps in graph order, the activation buffers they read and
// write, and where the network's inputs and outputs live. xnnpack_graph builds it at load;
// planBuffers() gives the activations their memory; XnnpackNetwork::run() executes it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <xnnpack.h>

#include "sys/coreml/xnnpack_network.h"

namespace zlk::sys::coreml {
namespace xnnpack {

// Four-dimensional activations are stored either as the graph orders them or channels-last.
enum class Layout { plain, nhwc };

// Storage order: storage axis k holds logical axis order[k].
inline std::vector<int> axisOrder(Layout layout, size_t rank) {
    if (layout == Layout::nhwc) return {0, 2, 3, 1};
    std::vector<int> order(rank);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

inline std::vector<int64_t> storedShape(const std::vector<int64_t>& shape, Layout layout) {
    std::vector<int64_t> stored;
    for (const int axis : axisOrder(layout, shape.size())) stored.push_back(shape[static_cast<size_t>(axis)]);
    return stored;
}

// NCHW and NHWC hold the same bytes when there is one channel or one pixel.
inline bool layoutsCoincide(const std::vector<int64_t>& shape) {
    return shape.size() != 4 || shape[1] == 1 || shape[2] * shape[3] == 1;
}

struct OperatorDeleter {
    void operator()(xnn_operator_t op) const { xnn_delete_operator(op); }
};
using OperatorPtr = std::unique_ptr<xnn_operator, OperatorDeleter>;

struct Step {
    std::vector<int> reads, writes;  // activation buffers (storage ids)
    // Binds the planned buffers (XNNPACK's setup) and leaves the work in `run`.
    std::function<void(const std::vector<float*>&, std::function<void()>&)> bind;
    std::function<void()> run;
};

// A network input or output: the activation that holds it and how it is stored.
struct Binding {
    std::string name;
    int storage;
    std::vector<int64_t> shape;
    Layout layout;
    bool image;  // uint8 bytes in the caller's array, floats inside
};

}  // namespace xnnpack

struct XnnpackNetwork::Plan {
    std::list<std::vector<float>> constants;  // outlive the operators that read them
    std::vector<xnnpack::OperatorPtr> operators;
    std::vector<xnnpack::Step> steps;
    std::vector<int64_t> storageSizes;  // floats per activation buffer
    std::vector<std::vector<float>> buffers;
    std::vector<float*> storagePointers;
    std::vector<xnnpack::Binding> inputs, outputs;
    std::unique_ptr<pthreadpool, void (*)(pthreadpool_t)> threadpool{nullptr, pthreadpool_destroy};
};

namespace xnnpack {

// Gives every activation a buffer, sharing a buffer between activations whose lifetimes do not
// overlap (the step that reads a buffer last finishes before the next writer starts).
void planBuffers(XnnpackNetwork::Plan& plan);

}  // namespace xnnpack
}  // namespace zlk::sys::coreml
