// RCAS sharpening (AMD FidelityFX Robust Contrast-Adaptive Sharpening, lobe limit 0.1875, driven by
// a direct strength), plain and scaled by a matte.
#include <algorithm>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/rcas_rows.h"
#include "utils/cpu_features.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::Color;
using sys::metal::kMaxSpanWidth;
using sys::metal::sampleRow;
using Texture = sys::metal::CpuTexture;

namespace {

// Sharpens the span from t0 into `dst`; `mask` (or null) scales the strength.
void sharpenSpan(const KernelArguments& arguments, const ThreadSpan& span, const Texture* mask, Texture& dst) {
    const auto& params = arguments.bytes<SharpeningParams>(0);
    const Texture& src = arguments.texture(0);
    const float sx = params.step.x, sy = params.step.y;
    // Centre tap of the span's first pixel; the rows below advance by sx per pixel. With step.x =
    // 0.25 and offset.x = 0.125, span.x = 2 starts at u = 0.625.
    const float u = sx * float(span.x) + params.offset.x, v = sy * float(span.y) + params.offset.y;
    // These rows hold one span on the stack, so span.count must not exceed kMaxSpanWidth.
    Color n[kMaxSpanWidth], w[kMaxSpanWidth], e[kMaxSpanWidth], x[kMaxSpanWidth], s[kMaxSpanWidth];
    // The ring lies one destination step from the centre, so under scaling the taps follow the
    // output grid, not the source texels.
    sampleRow(src, u, v - sy, sx, span.count, n);
    sampleRow(src, u - sx, v, sx, span.count, w);
    sampleRow(src, u, v, sx, span.count, e);
    sampleRow(src, u + sx, v, sx, span.count, x);
    sampleRow(src, u, v + sy, sx, span.count, s);
    float k[kMaxSpanWidth];
    if (mask) {
        float m[kMaxSpanWidth];
        // The matte is read at the centre tap's coordinates. Where it is 0, k is 0, the lobe
        // vanishes, the inverse is 1 and the centre passes through unchanged.
        sys::metal::sampleChannelRow(*mask, u, v, sx, span.count, m);
        for (uint32_t i = 0; i < span.count; ++i) k[i] = params.sharpness * m[i];
    } else {
        std::fill_n(k, span.count, params.sharpness);
    }
    Color out[kMaxSpanWidth];
    if (utils::useSse2())
        rows::rcasRow_SSE2(n, w, e, x, s, k, span.count, out);
    else
        rows::rcasRow_C(n, w, e, x, s, k, span.count, out);
    sys::metal::writeRow(dst, span.x, span.y, span.count, out);
}

}  // namespace

void rcasSharpening(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, nullptr, arguments.texture(1));
}

// The matte takes texture slot 1 here, which moves the destination to slot 2.
void rcasSharpeningMasked(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, &arguments.texture(1), arguments.texture(2));
}

}  // namespace zlk::gpu::metal::shaders
