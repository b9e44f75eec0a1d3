// The RCAS arithmetic of a span, pixel by pixel: the definition of the result.
#include "gpu/metal/shaders/rcas_rows.h"

#include <algorithm>
#include <cmath>

#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders::rows {
namespace {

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

}  // namespace

void rcasRow_C(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
               uint32_t count, Color* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = rcasPixel(n[i], w[i], e[i], x[i], s[i], k[i]);
}

}  // namespace zlk::gpu::metal::shaders::rows
