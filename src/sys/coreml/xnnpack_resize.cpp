// Resize of the two spatial axes: bilinear through XNNPACK, nearest by index tables of our own.
#include "sys/coreml/xnnpack_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace zlk::sys::coreml::xnnpack {

// Resize of the two spatial axes: bilinear through XNNPACK, nearest by index tables.
void resize(GraphBuilder& graph, const onnx::NodeProto& node) {
    // A float activation of rank four is required. Shapes here are kept in logical order (batch,
    // channels, height, width) whatever the storage layout, so indices 2 and 3 are the spatial
    // axes throughout.
    const Tensor& x0 = graph.input(node, 0);
    require(x0.storage >= 0 && x0.shape.size() == 4, "resize of a four-dimensional activation");
    std::string mode = stringAttribute(node, "mode", "nearest");
    std::string transform = stringAttribute(node, "coordinate_transformation_mode", "half_pixel");
    // The older operator forms carry no coordinate mode or rounding mode, so both are fixed for
    // them: asymmetric here and floor further down.
    const bool legacy = node.op_type() == "Upsample" || graph.opset() < 11;
    if (legacy) transform = "asymmetric";
    std::vector<int64_t> outShape;
    // Newer forms put the region of interest at input 1, which moves the scales to input 2.
    const int scalesIndex = legacy ? 1 : 2;
    // A scales input that is present but empty counts as absent, and the sizes at input 3 are used
    // instead.
    if (graph.has(node, scalesIndex) && !graph.floatConstant(node, scalesIndex).empty()) {
        const std::vector<float>& scales = graph.floatConstant(node, scalesIndex);
        require(scales.size() == 4, "resize scales");
        for (size_t i = 0; i < 4; ++i) {
            require(scales[i] > 0 && scales[i] < 1e4f, "resize scale");
            // Fractions are cut off: height 7 with scale 2.5 gives 17.5, so 17 rows.
            outShape.push_back(static_cast<int64_t>(std::floor(static_cast<double>(x0.shape[i]) * scales[i])));
        }
    } else if (!legacy && graph.has(node, 3)) {
        outShape = graph.intConstant(node, 3);
        require(outShape.size() == 4, "resize sizes");
    } else {
        untranslated("resize without scales or sizes");
    }
    // Flooring can bring a small axis to zero, as 3 with scale 0.25 does (0.75 becomes 0), so the
    // spatial sizes are checked after the scales are applied.
    require(outShape[0] == x0.shape[0] && outShape[1] == x0.shape[1] && outShape[2] >= 1 && outShape[3] >= 1,
            "resize of the spatial axes only");
    elementCount(outShape);

    if (mode == "linear" || mode == "bilinear") {
        // Zero flags select half-pixel sampling in XNNPACK. The pytorch variant differs from it
        // only where an output axis has length one, so it shares the flags once that case is
        // refused.
        uint32_t flags = 0;
        if (transform == "align_corners")
            flags = XNN_FLAG_ALIGN_CORNERS;
        else if (transform == "asymmetric")
            flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        else if (transform == "pytorch_half_pixel")
            require(outShape[2] > 1 && outShape[3] > 1, "resize to one pixel");
        else
            require(transform == "half_pixel", "resize coordinate mode");
        // The XNNPACK operator reads interleaved channels, so an input held in another layout has
        // to be brought to nhwc first.
        const Tensor x = graph.activation(node.input(0), Layout::nhwc);
        Tensor y;
        y.shape = outShape;
        y.layout = Layout::nhwc;
        y.storage = graph.newStorage(elementCount(outShape));
        // Used as channel count and as both pixel strides, which means pixels are packed with no
        // gap between them.
        const size_t c = static_cast<size_t>(x.shape[1]);
        const size_t n = static_cast<size_t>(x.shape[0]), ih = static_cast<size_t>(x.shape[2]),
                     iw = static_cast<size_t>(x.shape[3]), oh = static_cast<size_t>(outShape[2]),
                     ow = static_cast<size_t>(outShape[3]);
        xnn_operator_t o = nullptr;
        graph.addOperator(
            xnn_create_resize_bilinear2d_nhwc_f32(c, c, c, flags, &o), o, {x.storage}, {y.storage},
            [n, ih, iw, oh, ow](xnn_operator_t h, const float* const* in, float* const* out, pthreadpool_t pool) {
                return xnn_setup_resize_bilinear2d_nhwc_f32(h, n, ih, iw, oh, ow, in[0], out[0], pool);
            });
        return graph.define(node, std::move(y));
    }
    require(mode == "nearest", "resize mode");
    const std::string rounding = legacy ? "floor" : stringAttribute(node, "nearest_mode", "round_prefer_floor");
    // Maps an output index to a source index in three steps: coordinate, rounding, clamp. Going
    // from 2 to 4 with half_pixel, the positions are -0.25, 0.25, 0.75 and 1.25, and
    // round_prefer_floor turns them into 0, 0, 1, 1.
    const auto sourceIndex = [&](int64_t out, int64_t inSize, int64_t outSize) {
        const double scale = static_cast<double>(outSize) / static_cast<double>(inSize);
        double position;
        if (transform == "asymmetric")
            position = static_cast<double>(out) / scale;
        else if (transform == "align_corners")
            position = outSize == 1 ? 0.0 : static_cast<double>(out) * (inSize - 1) / static_cast<double>(outSize - 1);
        else if (transform == "half_pixel")
            position = (static_cast<double>(out) + 0.5) / scale - 0.5;
        else
            untranslated("resize coordinate mode");
        // The two rounding modes differ only at halves: position 0.5 gives floor(1.0) = 1 when
        // preferring ceil and ceil(0.0) = 0 when preferring floor.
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
        // Positions near the borders can round outside the input, for example -0.25 to -1 under
        // floor. The clamp must come before the cast, because a negative double has no valid
        // size_t value.
        return static_cast<size_t>(std::clamp<double>(index, 0, static_cast<double>(inSize - 1)));
    };
    // The tables are filled at load, so an unknown coordinate or rounding mode is rejected here
    // and not during a run; both spatial sizes are at least one, so the check is reached.
    std::vector<size_t> rows, cols;
    for (int64_t y = 0; y < outShape[2]; ++y) rows.push_back(sourceIndex(y, x0.shape[2], outShape[2]));
    for (int64_t x = 0; x < outShape[3]; ++x) cols.push_back(sourceIndex(x, x0.shape[3], outShape[3]));
    Tensor y;
    y.shape = outShape;
    // Nearest only copies values, so it works in the layout the input already has and needs no
    // conversion.
    y.layout = x0.layout;
    y.storage = graph.newStorage(elementCount(outShape));
    const std::vector<int64_t> inStored = storedShape(x0.shape, x0.layout);
    const bool nhwc = x0.layout == Layout::nhwc;
    // One loop serves both layouts. A 1x3x2x2 tensor is three planes of depth 1 when plain, and
    // one plane of depth 3 when nhwc.
    const size_t planes = static_cast<size_t>(nhwc ? x0.shape[0] : x0.shape[0] * x0.shape[1]);
    const size_t depth = nhwc ? static_cast<size_t>(x0.shape[1]) : 1;
    const size_t ih = static_cast<size_t>(x0.shape[2]), iw = static_cast<size_t>(x0.shape[3]);
    graph.addStep({x0.storage}, {y.storage},
                  [rows, cols, planes, depth, ih, iw](const float* const* in, float* const* out) {
                      // Output is written strictly in storage order, so one advancing pointer is
                      // enough and only the source needs index arithmetic.
                      float* dst = out[0];
                      for (size_t p = 0; p < planes; ++p) {
                          const float* plane = in[0] + p * ih * iw * depth;
                          for (const size_t row : rows) {
                              const float* line = plane + row * iw * depth;
                              // Single floats are assigned directly, which avoids a memcpy call
                              // per value; nhwc data with one channel takes this path too.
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
    graph.define(node, std::move(y));
}

}  // namespace zlk::sys::coreml::xnnpack
