// Recursive bilateral filtering (Yang's recursive bilateral filter): a causal and an anti-causal
// first-order recursion along each row, then along each column, whose feedback weight falls with
// the colour difference to the previous output (alphaTable), so edges stop the smoothing. The
// column pass turns the smoothed picture into a high-pass layer, overlays it on the source and
// mixes the result in by a weight: skin inside the person (beautification) or the background
// (denoise).
#include <algorithm>
#include <cmath>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::readRow;
using sys::metal::sampleChannelRow;
using sys::metal::Texture;
using sys::metal::writeRow;

namespace {

inline Color scaled(const Color& c, float s) { return {c.r * s, c.g * s, c.b * s, c.a * s}; }
inline Color sum(const Color& a, const Color& b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }

// The table weight for two colours on the 0..255 scale: indexed by the largest colour difference,
// truncated (alpha does not count).
inline float rangeWeight(const float* table, const Color& a, const Color& b) {
    const float d = std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
    return table[static_cast<uint32_t>(std::min(d, 255.0f))];
}

// num / den. den is 0 only when the spatial sigma is 0 (alpha and the whole table 0): the filter
// then has no extent, and its limit as the sigma shrinks is the input itself, not 0 / 0.
inline Color quotient(const Color& num, float den, const Color& input) {
    return den > 0.0f ? scaled(num, 1.0f / den) : input;
}

// One recursion's state at one position of the row or column it runs along.
struct Recursion {
    float den;
    Color num;
    Color prev;
    float weight;

    // The first sweep starts at the last position with den 1 and num = prev = its colour.
    void start(const Color& last) {
        den = 1.0f;
        num = last;
        prev = last;
    }
    // First sweep: returns the output at colour c.
    Color forward(const Color& c, float alpha, const float* table) {
        weight = rangeWeight(table, c, prev);
        den = alpha + weight * den;
        num = sum(scaled(num, weight), scaled(c, alpha));
        prev = quotient(num, den, c);
        return prev;
    }
    // The second sweep goes on with den and num, weight 0 at its first position.
    void turn() { weight = 0.0f; }
    // Second sweep: returns the mean of both sweeps at colour c, `first` the first sweep's output.
    Color backward(const Color& c, const Color& first, float alpha, const float* table) {
        den = alpha + weight * den;
        num = sum(scaled(c, alpha), scaled(num, weight));
        weight = rangeWeight(table, c, prev);
        prev = scaled(sum(first, quotient(num, den, c)), 0.5f);
        return prev;
    }
};

// Source texels of row y, columns [begin, begin + count), on the 0..255 scale.
void readScaled(const Texture& src, uint32_t begin, uint32_t y, uint32_t count, Color* out) {
    readRow(src, begin, y, count, out);
    for (uint32_t i = 0; i < count; ++i) out[i] = scaled(out[i], 255.0f);
}

enum class Weighting { beautification, denoise };

// Thresholds in half precision: the person from 0.55, skin by its Lab position.
constexpr float kBeautificationMatte = 0.5498047f;

// Skin by the texel's L*a*b* position (c a texel as read).
inline bool isSkin(const Color& c, float skinTone) {
    const Lab lab = linearRgb2lab(srgbToLinearOfTexel(c.r), srgbToLinearOfTexel(c.g), srgbToLinearOfTexel(c.b));
    return lab.a >= skinTone + 0.049988f && lab.b >= skinTone + 0.040009f && lab.l <= 0.97998f &&
           std::sqrt(lab.a * lab.a + lab.b * lab.b) <= 0.899902f;
}

// Overlay of the high-pass layer h on b, one channel.
inline float overlay(float b, float h) { return b <= 0.5f ? 2.0f * b * h : 1.0f - 2.0f * (1.0f - b) * (1.0f - h); }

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
    const float alpha = params.invAlpha;
    const float* table = params.alphaTable;

    Recursion state[kMaxSpanWidth];
    const BilateralTexel* last = rows + size_t{height - 1} * width + span.x;
    for (uint32_t i = 0; i < count; ++i) state[i].start(last[i]);
    for (uint32_t y = height; y-- > 0;) {
        const size_t at = size_t{y} * width + span.x;
        for (uint32_t i = 0; i < count; ++i) columns[at + i] = state[i].forward(rows[at + i], alpha, table);
    }
    for (uint32_t i = 0; i < count; ++i) state[i].turn();

    const float du = 1.0f / float(width);
    Color b[kMaxSpanWidth];
    float m[kMaxSpanWidth];
    for (uint32_t y = 0; y < height; ++y) {
        const size_t at = size_t{y} * width + span.x;
        readRow(src, span.x, y, count, b);
        sampleChannelRow(mask, (float(span.x) + 0.5f) * du, (float(y) + 0.5f) / float(height), du, count, m);
        for (uint32_t i = 0; i < count; ++i) {
            const Color smooth = state[i].backward(rows[at + i], columns[at + i], alpha, table);
            float weight;
            if constexpr (Kind == Weighting::beautification)
                weight = m[i] >= kBeautificationMatte && isSkin(b[i], params.skinTone) ? 1.0f : 0.0f;
            else
                weight = 1.0f - m[i];
            // High-pass layer: 0.5 where the smoothed picture equals the source.
            const Color h{smooth.r / 255.0f + 0.5f - b[i].r, smooth.g / 255.0f + 0.5f - b[i].g,
                          smooth.b / 255.0f + 0.5f - b[i].b, 1.0f};
            const Color o{overlay(b[i].r, h.r), overlay(b[i].g, h.g), overlay(b[i].b, h.b), overlay(b[i].a, h.a)};
            b[i] = mix(b[i], o, weight);
        }
        writeRow(dst, span.x, y, count, b);
    }
}

}  // namespace

void recursiveBilateralHPass(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = *arguments.buffer<RecursiveBilateralParams>(1);
    const uint32_t width = params.width, y = span.y;
    if (width == 0 || y >= params.height) return;
    BilateralTexel* row = arguments.buffer<BilateralTexel>(0, size_t{width} * params.height) + size_t{y} * width;
    const Texture& src = arguments.texture(0);
    const float alpha = params.invAlpha;
    const float* table = params.alphaTable;

    // Right to left, a span of texels at a time.
    Color chunk[kMaxSpanWidth];
    Recursion state;
    state.start(scaled(sys::metal::read(src, width - 1, y), 255.0f));
    for (uint32_t end = width; end > 0;) {
        const uint32_t count = std::min(end, kMaxSpanWidth);
        end -= count;
        readScaled(src, end, y, count, chunk);
        for (uint32_t i = count; i-- > 0;) row[end + i] = state.forward(chunk[i], alpha, table);
    }
    // Left to right, averaging with the first sweep.
    state.turn();
    for (uint32_t begin = 0; begin < width; begin += kMaxSpanWidth) {
        const uint32_t count = std::min(width - begin, kMaxSpanWidth);
        readScaled(src, begin, y, count, chunk);
        for (uint32_t i = 0; i < count; ++i)
            row[begin + i] = state.backward(chunk[i], row[begin + i], alpha, table);
    }
}

void recursiveBilateralBeautificationVPass(const KernelArguments& arguments, const ThreadSpan& span) {
    verticalPass<Weighting::beautification>(arguments, span);
}

void recursiveBilateralDenoiseVPass(const KernelArguments& arguments, const ThreadSpan& span) {
    verticalPass<Weighting::denoise>(arguments, span);
}

}  // namespace zlk::gpu::metal::shaders
