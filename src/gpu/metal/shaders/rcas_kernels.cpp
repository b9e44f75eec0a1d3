// RCAS sharpening (AMD FidelityFX Robust Contrast-Adaptive Sharpening, lobe limit 0.1875, driven by
// a direct strength), plain and scaled by a matte.
#include <algorithm>
#include <cmath>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::sampleRow;
using sys::metal::Texture;

namespace {

// Three quotients below are 0 / 0 on some rings. A flat area makes the luma range 0: the range is
// held at 1e-6 (as on the CPU engine), so q = 0 and the flat pixel comes out as it went in.
// A channel whose ring is all 0 makes hitMin = 0 / 0 and one whose ring is all 1 makes hitMax = 0 / 0;
// each takes its limit as min and max meet there, 1/4 and -1/4, which is also what the CPU engine
// ends up with (it keeps the other operand of the max).
constexpr float kTinyRange = 1e-6f;

inline float luma(const Color& c) { return 0.5f * (c.b + c.r) + c.g; }

// The sharpened centre e from its ring n, w, x (east), s, with strength k.
inline Color rcasPixel(const Color& n, const Color& w, const Color& e, const Color& x, const Color& s, float k) {
    // Noise factor: a centre far from its neighbours' mean, for the local luma range, is damped.
    const float ln = luma(n), lw = luma(w), le = luma(e), lx = luma(x), ls = luma(s);
    const float range = std::max({ln, lw, le, lx, ls}) - std::min({ln, lw, le, lx, ls});
    const float q = std::fabs(0.25f * (ln + lw + lx + ls) - le) / std::max(range, kTinyRange);
    const float nz = 1.0f - 0.5f * clamp01(q);

    // The strongest negative lobe no channel of the ring would clip with.
    float lobe = -INFINITY;
    for (const auto channel : {&Color::r, &Color::g, &Color::b}) {
        const float mn = std::min({n.*channel, w.*channel, x.*channel, s.*channel});
        const float mx = std::max({n.*channel, w.*channel, x.*channel, s.*channel});
        const float hitMin = mx > 0.0f ? mn / (4.0f * mx) : 0.25f;
        const float hitMax = mn < 1.0f ? (1.0f - mx) / (4.0f * mn - 4.0f) : -0.25f;
        lobe = std::max(lobe, std::max(-hitMin, hitMax));
    }
    lobe = std::max(-0.1875f, std::min(lobe, 0.0f)) * nz * k;

    const float inverse = 1.0f / (4.0f * lobe + 1.0f);
    return {(lobe * (n.r + w.r + x.r + s.r) + e.r) * inverse, (lobe * (n.g + w.g + x.g + s.g) + e.g) * inverse,
            (lobe * (n.b + w.b + x.b + s.b) + e.b) * inverse, e.a};
}

// Sharpens the span from t0 into `dst`; `mask` (or null) scales the strength.
void sharpenSpan(const KernelArguments& arguments, const ThreadSpan& span, const Texture* mask, Texture& dst) {
    const auto& params = arguments.bytes<SharpeningParams>(0);
    const Texture& src = arguments.texture(0);
    const float sx = params.step.x, sy = params.step.y;
    const float u = sx * float(span.x) + params.offset.x, v = sy * float(span.y) + params.offset.y;
    Color n[kMaxSpanWidth], w[kMaxSpanWidth], e[kMaxSpanWidth], x[kMaxSpanWidth], s[kMaxSpanWidth];
    sampleRow(src, u, v - sy, sx, span.count, n);
    sampleRow(src, u - sx, v, sx, span.count, w);
    sampleRow(src, u, v, sx, span.count, e);
    sampleRow(src, u + sx, v, sx, span.count, x);
    sampleRow(src, u, v + sy, sx, span.count, s);
    float k[kMaxSpanWidth];
    if (mask) {
        float m[kMaxSpanWidth];
        sys::metal::sampleChannelRow(*mask, u, v, sx, span.count, m);
        for (uint32_t i = 0; i < span.count; ++i) k[i] = params.sharpness * m[i];
    } else {
        std::fill_n(k, span.count, params.sharpness);
    }
    for (uint32_t i = 0; i < span.count; ++i) e[i] = rcasPixel(n[i], w[i], e[i], x[i], s[i], k[i]);
    sys::metal::writeRow(dst, span.x, span.y, span.count, e);
}

}  // namespace

void rcasSharpening(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, nullptr, arguments.texture(1));
}

void rcasSharpeningMasked(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, &arguments.texture(1), arguments.texture(2));
}

}  // namespace zlk::gpu::metal::shaders
