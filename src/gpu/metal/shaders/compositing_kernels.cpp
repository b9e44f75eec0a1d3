// Background removal, replacement and the Kawase blur passes.
#include <algorithm>
#include <utility>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::sampleChannelRow;
using sys::metal::sampleRow;
using sys::metal::Texture;
using sys::metal::writeRow;

namespace {

// The person starts where the matte exceeds this (the half nearest to 0.4).
constexpr float kPersonThreshold = 0.39990234f;

// Samples of the span's positions at uv = (pos + 0.5) * scale.
void sampleSpan(const Texture& texture, const ThreadSpan& span, Float2 scale, Color* out) {
    sampleRow(texture, (float(span.x) + 0.5f) * scale.x, (float(span.y) + 0.5f) * scale.y, scale.x, span.count, out);
}

// The same for a mask: its first channel only.
void sampleSpan(const Texture& texture, const ThreadSpan& span, Float2 scale, float* out) {
    sampleChannelRow(texture, (float(span.x) + 0.5f) * scale.x, (float(span.y) + 0.5f) * scale.y, scale.x, span.count,
                     out);
}

}  // namespace

void removeBackground(const KernelArguments& arguments, const ThreadSpan& span) {
    Texture& dst = arguments.texture(2);
    const Float2 scale{1.0f / float(dst.width()), 1.0f / float(dst.height())};
    Color src[kMaxSpanWidth];
    float mask[kMaxSpanWidth];
    sampleSpan(arguments.texture(0), span, scale, src);
    sampleSpan(arguments.texture(1), span, scale, mask);
    for (uint32_t i = 0; i < span.count; ++i) src[i].a *= smooth3(mask[i]);
    writeRow(dst, span.x, span.y, span.count, src);
}

void replaceBackground(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = arguments.bytes<ReplaceBackgroundParams>(0);
    Color src[kMaxSpanWidth], bg[kMaxSpanWidth];
    float mask[kMaxSpanWidth];
    sampleSpan(arguments.texture(0), span, params.posScale, src);
    sampleSpan(arguments.texture(2), span, params.posScale, mask);
    const float u = (float(span.x) + 0.5f) * params.posScale.x, v = (float(span.y) + 0.5f) * params.posScale.y;
    sampleRow(arguments.texture(1), u * params.bgUVScale.x + params.bgUVOffset.x,
              v * params.bgUVScale.y + params.bgUVOffset.y, params.posScale.x * params.bgUVScale.x, span.count, bg);
    for (uint32_t i = 0; i < span.count; ++i) {
        const Color& f = src[i];
        const Color& b = bg[i];
        const float fa = smooth3(mask[i]) * f.a;
        const float backWeight = b.a * (1.0f - fa);
        const float alpha = backWeight + fa;
        // Source-over, un-premultiplied; a fully transparent result keeps its colour at 0.
        const float inverse = 1.0f / std::max(alpha, 1e-6f);
        src[i] = {(f.r * fa + b.r * backWeight) * inverse, (f.g * fa + b.g * backWeight) * inverse,
                  (f.b * fa + b.b * backWeight) * inverse, alpha};
    }
    writeRow(arguments.texture(3), span.x, span.y, span.count, src);
}

void kawaseBlur(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = arguments.bytes<KawaseParams>(0);
    const Texture& src = arguments.texture(0);
    const float u = (float(span.x) + 0.5f) * params.texelSize.x, v = (float(span.y) + 0.5f) * params.texelSize.y;
    const float du = params.texelSize.x, ox = params.sampleOffset.x, oy = params.sampleOffset.y;
    Color sum[kMaxSpanWidth], taps[kMaxSpanWidth];
    sampleRow(src, u - ox, v - oy, du, span.count, sum);
    for (const auto& [dx, dy] : {std::pair{ox, -oy}, std::pair{-ox, oy}, std::pair{ox, oy}}) {
        sampleRow(src, u + dx, v + dy, du, span.count, taps);
        for (uint32_t i = 0; i < span.count; ++i)
            sum[i] = {sum[i].r + taps[i].r, sum[i].g + taps[i].g, sum[i].b + taps[i].b, sum[i].a + taps[i].a};
    }
    for (uint32_t i = 0; i < span.count; ++i)
        sum[i] = {sum[i].r * 0.25f, sum[i].g * 0.25f, sum[i].b * 0.25f, sum[i].a * 0.25f};
    writeRow(arguments.texture(1), span.x, span.y, span.count, sum);
}

void kawaseBlurWithMask(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = arguments.bytes<KawaseParams>(0);
    const Texture& src = arguments.texture(0);
    const Texture& mask = arguments.texture(1);
    const float u = (float(span.x) + 0.5f) * params.texelSize.x, v = (float(span.y) + 0.5f) * params.texelSize.y;
    const float du = params.texelSize.x, ox = params.sampleOffset.x, oy = params.sampleOffset.y;
    Color out[kMaxSpanWidth], sum[kMaxSpanWidth], tap[kMaxSpanWidth];
    float centreMask[kMaxSpanWidth], tapMask[kMaxSpanWidth];
    sampleRow(src, u, v, du, span.count, out);
    sampleChannelRow(mask, u, v, du, span.count, centreMask);
    std::fill_n(sum, span.count, Color{0.0f, 0.0f, 0.0f, 0.0f});
    for (const auto& [dx, dy] : {std::pair{-ox, -oy}, std::pair{ox, -oy}, std::pair{-ox, oy}, std::pair{ox, oy}}) {
        sampleRow(src, u + dx, v + dy, du, span.count, tap);
        sampleChannelRow(mask, u + dx, v + dy, du, span.count, tapMask);
        // A tap on the person falls back to the centre: the background averages only itself.
        for (uint32_t i = 0; i < span.count; ++i)
            if (tapMask[i] >= kPersonThreshold) tap[i] = out[i];
        for (uint32_t i = 0; i < span.count; ++i)
            sum[i] = {sum[i].r + tap[i].r, sum[i].g + tap[i].g, sum[i].b + tap[i].b, sum[i].a + tap[i].a};
    }
    for (uint32_t i = 0; i < span.count; ++i) {
        // The person itself is copied as sampled.
        if (centreMask[i] <= kPersonThreshold)
            out[i] = {sum[i].r * 0.25f, sum[i].g * 0.25f, sum[i].b * 0.25f, sum[i].a * 0.25f};
    }
    writeRow(arguments.texture(2), span.x, span.y, span.count, out);
}

}  // namespace zlk::gpu::metal::shaders
