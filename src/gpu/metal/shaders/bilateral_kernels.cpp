// Recursive bilateral filtering (Yang's recursive bilateral filter): a causal and an anti-causal
// first-order recursion along each row, then along each column, whose feedback weight falls with
// the colour difference to the previous output (alphaTable), so edges stop the smoothing. The
// column pass turns the smoothed picture into a high-pass layer, overlays it on the source and
// mixes the result in by a weight: skin inside the person (beautification) or the background
// (denoise).
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "gpu/metal/shaders/bilateral_rows.h"
#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::readRow;
using sys::metal::sampleChannelRow;
using Texture = sys::metal::CpuTexture;
using sys::metal::writeRow;

namespace {

using bilateral::kLanes;
using bilateral::LanePointers;
using bilateral::Lanes;
using bilateral::Weights;

inline Color scaled(const Color& c, float s) { return {c.r * s, c.g * s, c.b * s, c.a * s}; }

// Source texels of row y, columns [begin, begin + count), on the 0..255 scale.
void readScaled(const Texture& src, uint32_t begin, uint32_t y, uint32_t count, Color* out) {
    readRow(src, begin, y, count, out);
    for (uint32_t i = 0; i < count; ++i) out[i] = scaled(out[i], 255.0f);
}

enum class Weighting { beautification, denoise };

// Thresholds in half precision: the person from 0.55, skin by its Lab position.
constexpr float kBeautificationMatte = 0.5498047f;

// Rows of the column sweep's second half done at a time: their smoothed colours wait in the column
// data (each replacing the first half's output it was made from) while the rows are finished.
constexpr uint32_t kRowBlock = 16;

template <Weighting Kind>
void verticalPass(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = *arguments.buffer<RecursiveBilateralParams>(2);
    const uint32_t width = params.width, height = params.height;
    if (width == 0 || height == 0 || span.x >= width) return;
    const uint32_t count = std::min(span.count, width - span.x);
    const size_t pixels = size_t{width} * height;
    const BilateralTexel* rows = arguments.buffer<BilateralTexel>(0, pixels);
    BilateralTexel* columns = arguments.buffer<BilateralTexel>(1, pixels);
    const Texture& src = arguments.texture(0);
    const Texture& mask = arguments.texture(1);
    Texture& dst = arguments.texture(2);
    const Weights weights{params.invAlpha, params.alphaTable};
    const auto forward = bilateral::forwardSweep();
    const auto backward = bilateral::backwardSweep();

    // kLanes neighbouring columns per recursion group; the last group may have fewer.
    const uint32_t groups = (count + kLanes - 1) / kLanes;
    Lanes state[kMaxSpanWidth / kLanes];
    const ptrdiff_t down = ptrdiff_t{width};
    auto lanesAt = [&](auto* base, uint32_t g) {
        return LanePointers<std::remove_pointer_t<decltype(base)>>{base + span.x + g * kLanes, 1, down};
    };
    auto lanesOf = [&](uint32_t g) { return std::min(kLanes, count - g * kLanes); };

    // Bottom to top, each group down its whole columns.
    const size_t lastRow = size_t{height - 1} * width;
    for (uint32_t g = 0; g < groups; ++g) {
        LanePointers<const BilateralTexel> in = lanesAt(rows + lastRow, g);
        LanePointers<BilateralTexel> out = lanesAt(columns + lastRow, g);
        in.step = out.step = -down;
        bilateral::start(state[g], in, lanesOf(g));
        forward(state[g], in, out, height, weights, lanesOf(g));
        bilateral::turn(state[g]);
    }

    const float du = 1.0f / float(width);
    const auto finish = bilateral::finishRow();
    const auto skinWeights = bilateral::skinWeightsRow();
    Color b[kMaxSpanWidth];
    float m[kMaxSpanWidth], weight[kMaxSpanWidth];
    for (uint32_t top = 0; top < height; top += kRowBlock) {
        const uint32_t block = std::min(kRowBlock, height - top);
        // Top to bottom: the smoothed colours S of the block's rows, in place of the first half's.
        const size_t at = size_t{top} * width;
        for (uint32_t g = 0; g < groups; ++g) {
            const LanePointers<BilateralTexel> smooth = lanesAt(columns + at, g);
            backward(state[g], lanesAt(rows + at, g), smooth.reading(), smooth, block, weights, lanesOf(g));
        }
        for (uint32_t y = top; y < top + block; ++y) {
            readRow(src, span.x, y, count, b);
            sampleChannelRow(mask, (float(span.x) + 0.5f) * du, (float(y) + 0.5f) / float(height), du, count, m);
            if constexpr (Kind == Weighting::beautification)
                skinWeights(b, m, kBeautificationMatte, params.skinTone, count, weight);
            else
                for (uint32_t i = 0; i < count; ++i) weight[i] = 1.0f - m[i];
            finish(b, columns + size_t{y} * width + span.x, weight, count);
            writeRow(dst, span.x, y, count, b);
        }
    }
}

}  // namespace

void recursiveBilateralHPass(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = *arguments.buffer<RecursiveBilateralParams>(1);
    const uint32_t width = params.width, height = params.height;
    if (width == 0 || span.y >= height) return;
    // The span's rows side by side, one recursion each.
    const uint32_t lanes = std::min({span.count, height - span.y, kLanes});
    BilateralTexel* data = arguments.buffer<BilateralTexel>(0, size_t{width} * height) + size_t{span.y} * width;
    const Texture& src = arguments.texture(0);
    const Weights weights{params.invAlpha, params.alphaTable};
    const auto forward = bilateral::forwardSweep();
    const auto backward = bilateral::backwardSweep();

    Color chunk[kLanes][kMaxSpanWidth];
    Lanes state;
    Color last[kLanes];
    for (uint32_t j = 0; j < lanes; ++j) last[j] = scaled(sys::metal::read(src, width - 1, span.y + j), 255.0f);
    bilateral::start(state, {last, 1, 0}, lanes);

    // Right to left, a span of texels at a time.
    for (uint32_t end = width; end > 0;) {
        const uint32_t count = std::min(end, kMaxSpanWidth);
        end -= count;
        for (uint32_t j = 0; j < lanes; ++j) readScaled(src, end, span.y + j, count, chunk[j]);
        const LanePointers<const Color> in{chunk[0] + count - 1, kMaxSpanWidth, -1};
        const LanePointers<BilateralTexel> out{data + end + count - 1, ptrdiff_t{width}, -1};
        forward(state, in, out, count, weights, lanes);
    }
    // Left to right, averaging with the first sweep.
    bilateral::turn(state);
    for (uint32_t begin = 0; begin < width; begin += kMaxSpanWidth) {
        const uint32_t count = std::min(width - begin, kMaxSpanWidth);
        for (uint32_t j = 0; j < lanes; ++j) readScaled(src, begin, span.y + j, count, chunk[j]);
        const LanePointers<const Color> in{chunk[0], kMaxSpanWidth, 1};
        const LanePointers<BilateralTexel> out{data + begin, ptrdiff_t{width}, 1};
        backward(state, in, out.reading(), out, count, weights, lanes);
    }
}

void recursiveBilateralBeautificationVPass(const KernelArguments& arguments, const ThreadSpan& span) {
    verticalPass<Weighting::beautification>(arguments, span);
}

void recursiveBilateralDenoiseVPass(const KernelArguments& arguments, const ThreadSpan& span) {
    verticalPass<Weighting::denoise>(arguments, span);
}

}  // namespace zlk::gpu::metal::shaders
