// Loading and running a translated network: translate() has the graph built into a plan
// (xnnpack_graph.h), its buffers planned and its operators set up over them; run() moves the
// inputs in, runs the steps in order and the outputs out.
#include "sys/coreml/xnnpack_network.h"

#include <cstring>
#include <limits>
#include <utility>

#include <onnx/onnx_pb.h>
#include <xnnpack.h>

#include "sys/coreml/xnnpack_copies.h"
#include "sys/coreml/xnnpack_graph.h"
#include "sys/coreml/xnnpack_plan.h"

namespace zlk::sys::coreml {
namespace {

using xnnpack::Binding;
using xnnpack::Layout;
using xnnpack::Step;

// The outcome is settled once per process: the local static runs xnn_initialize on the first call
// and keeps the answer, so a failure is not tried again and every later translation is refused as
// well.
bool xnnpackReady() {
    static const bool ready = xnn_initialize(nullptr) == xnn_status_success;
    return ready;
}

}  // namespace

XnnpackNetwork::XnnpackNetwork(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
// Defined here because the header only declares Plan, and unique_ptr needs the complete type to
// delete it.
XnnpackNetwork::~XnnpackNetwork() = default;

std::unique_ptr<XnnpackNetwork> XnnpackNetwork::translate(const uint8_t* data, size_t size,
                                                          const ModelDescription& description, int32_t threads,
                                                          std::string& reason) {
    if (!xnnpackReady()) {
        reason = "XNNPACK is not supported on this processor";
        return nullptr;
    }
    onnx::ModelProto model;
    // The upper bound protects the cast below, since ParseFromArray takes its length as an int.
    // Empty input needs its own test because protobuf accepts zero bytes as an empty message.
    if (data == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !model.ParseFromArray(data, static_cast<int>(size))) {
        reason = "not an ONNX model";
        return nullptr;
    }
    auto plan = std::make_unique<Plan>();
    try {
        // With one thread the pool stays null, which pthreadpool takes as running on the calling
        // thread.
        if (threads > 1) {
            plan->threadpool.reset(pthreadpool_create(static_cast<size_t>(threads)));
            xnnpack::require(plan->threadpool != nullptr, "no thread pool");
        }
        xnnpack::GraphBuilder(model, *plan).translate(description);
        xnnpack::planBuffers(*plan);
        // Binding comes last because it needs the addresses that planBuffers has just filled in;
        // each call leaves in step.run the work that run() executes later.
        for (Step& step : plan->steps) step.bind(plan->storagePointers, step.run);
    } catch (const xnnpack::Untranslated& failure) {
        // Untranslated does not derive from std::exception, so it needs this handler of its own.
        // The half-built plan is freed as the exception unwinds.
        reason = failure.reason;
        return nullptr;
    } catch (const std::exception&) {
        reason = "out of memory while translating";
        return nullptr;
    }
    return std::unique_ptr<XnnpackNetwork>(new XnnpackNetwork(std::move(plan)));
}

void XnnpackNetwork::run(const FeatureProvider& inputs, FeatureProvider& outputs) {
    // Inputs are copied in on each run, because after its last reader an input's buffer may be
    // reused by a later activation. The binding's layout is not consulted here, so the buffer
    // receives the elements in the caller's order.
    for (const Binding& input : plan_->inputs) {
        const MultiArray& array = *inputs.at(input.name);
        float* to = plan_->storagePointers[static_cast<size_t>(input.storage)];
        if (input.image) {
            const auto* bytes = static_cast<const uint8_t*>(array.dataPointer());
            // Bytes are widened without scaling: 255 becomes 255.0f.
            for (size_t i = 0; i < array.count(); ++i) to[i] = bytes[i];
        } else {
            std::memcpy(to, array.dataPointer(), array.byteSize());
        }
    }
    for (const Step& step : plan_->steps) step.run();
    for (const Binding& output : plan_->outputs) {
        // A name not yet in `outputs` yields a null pointer here and gets a new array. An array
        // that already matches is overwritten in place, so whoever shares it sees the new values.
        std::shared_ptr<MultiArray>& array = outputs[output.name];
        if (!array || array->shape() != output.shape || array->dataType() != DataType::float32)
            array = std::make_shared<MultiArray>(output.shape, DataType::float32);
        const float* from = plan_->storagePointers[static_cast<size_t>(output.storage)];
        auto* to = static_cast<float*>(array->dataPointer());
        if (output.layout == Layout::nhwc && !xnnpack::layoutsCoincide(output.shape)) {
            const size_t c = static_cast<size_t>(output.shape[1]);
            const size_t pixels = static_cast<size_t>(output.shape[2] * output.shape[3]);
            // One image is stored as `pixels` rows of `c` values; transposing gives `c` planes.
            // With shape {1, 2, 1, 3}, a0 b0 a1 b1 a2 b2 becomes a0 a1 a2 b0 b1 b2.
            for (int64_t n = 0; n < output.shape[0]; ++n)
                xnnpack::transposeMatrix(from + n * c * pixels, pixels, c, to + n * c * pixels);
        } else {
            std::memcpy(to, from, array->byteSize());
        }
    }
}

}  // namespace zlk::sys::coreml
