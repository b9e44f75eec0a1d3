// RCAS sharpening (AMD FidelityFX Robust Contrast-Adaptive Sharpening, lobe limit 0.1875, driven by
// a direct strength), plain and scaled by a matte.
#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/rcas_rows.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::sampleRow;
using Texture = sys::metal::CpuTexture;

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
    Color out[kMaxSpanWidth];
#if defined(__SSE2__)
    rows::rcasRow_SSE2(n, w, e, x, s, k, span.count, out);
#else
    rows::rcasRow_C(n, w, e, x, s, k, span.count, out);
#endif
    sys::metal::writeRow(dst, span.x, span.y, span.count, out);
}

}  // namespace

namespace rows {

void rcasRow_C(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
               uint32_t count, Color* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = rcasPixel(n[i], w[i], e[i], x[i], s[i], k[i]);
}

#if defined(__SSE2__)
namespace {

// Four pixels as four vectors of one channel each.
struct Channels {
    __m128 r, g, b, a;
};

inline Channels load4(const Color* c) {
    Channels v{_mm_load_ps(&c[0].r), _mm_load_ps(&c[1].r), _mm_load_ps(&c[2].r), _mm_load_ps(&c[3].r)};
    _MM_TRANSPOSE4_PS(v.r, v.g, v.b, v.a);
    return v;
}

inline __m128 luma4(const Channels& c) {
    return _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(c.b, c.r)), c.g);
}

inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// rcasPixel on four pixels, operation for operation. The inputs are finite, so MINPS / MAXPS give
// what std::min / std::max give up to the sign of a zero lobe, which leaves the result unchanged
// (the lobe then weighs nothing and the inverse is 1).
inline void rcas4(const Color* pn, const Color* pw, const Color* pe, const Color* px, const Color* ps, const float* pk,
                  Color* out) {
    const Channels n = load4(pn), w = load4(pw), e = load4(pe), x = load4(px), s = load4(ps);
    const __m128 ln = luma4(n), lw = luma4(w), le = luma4(e), lx = luma4(x), ls = luma4(s);
    const __m128 most = _mm_max_ps(_mm_max_ps(_mm_max_ps(_mm_max_ps(ln, lw), le), lx), ls);
    const __m128 least = _mm_min_ps(_mm_min_ps(_mm_min_ps(_mm_min_ps(ln, lw), le), lx), ls);
    const __m128 range = _mm_sub_ps(most, least);
    const __m128 mean = _mm_mul_ps(_mm_set1_ps(0.25f), _mm_add_ps(_mm_add_ps(_mm_add_ps(ln, lw), lx), ls));
    const __m128 distance = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(mean, le));
    const __m128 q = _mm_div_ps(distance, _mm_max_ps(range, _mm_set1_ps(kTinyRange)));
    const __m128 clamped = _mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128 nz = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(0.5f), clamped));

    __m128 lobe = _mm_set1_ps(-INFINITY);
    const __m128 four = _mm_set1_ps(4.0f), one = _mm_set1_ps(1.0f);
    for (const auto channel : {&Channels::r, &Channels::g, &Channels::b}) {
        const __m128 cn = n.*channel, cw = w.*channel, cx = x.*channel, cs = s.*channel;
        const __m128 mn = _mm_min_ps(_mm_min_ps(_mm_min_ps(cn, cw), cx), cs);
        const __m128 mx = _mm_max_ps(_mm_max_ps(_mm_max_ps(cn, cw), cx), cs);
        // The quotients of the lanes not taken may divide by zero; they are dropped.
        const __m128 hitMin =
            select(_mm_cmpgt_ps(mx, _mm_setzero_ps()), _mm_div_ps(mn, _mm_mul_ps(four, mx)), _mm_set1_ps(0.25f));
        const __m128 hitMax = select(_mm_cmplt_ps(mn, one),
                                     _mm_div_ps(_mm_sub_ps(one, mx), _mm_sub_ps(_mm_mul_ps(four, mn), four)),
                                     _mm_set1_ps(-0.25f));
        lobe = _mm_max_ps(lobe, _mm_max_ps(_mm_xor_ps(hitMin, _mm_set1_ps(-0.0f)), hitMax));
    }
    lobe = _mm_max_ps(_mm_set1_ps(-0.1875f), _mm_min_ps(lobe, _mm_setzero_ps()));
    lobe = _mm_mul_ps(_mm_mul_ps(lobe, nz), _mm_loadu_ps(pk));
    const __m128 inverse = _mm_div_ps(one, _mm_add_ps(_mm_mul_ps(four, lobe), one));
    auto sharpen = [&](__m128 cn, __m128 cw, __m128 cx, __m128 cs, __m128 ce) {
        const __m128 ring = _mm_add_ps(_mm_add_ps(_mm_add_ps(cn, cw), cx), cs);
        return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(lobe, ring), ce), inverse);
    };
    Channels o{sharpen(n.r, w.r, x.r, s.r, e.r), sharpen(n.g, w.g, x.g, s.g, e.g), sharpen(n.b, w.b, x.b, s.b, e.b), e.a};
    _MM_TRANSPOSE4_PS(o.r, o.g, o.b, o.a);
    _mm_store_ps(&out[0].r, o.r);
    _mm_store_ps(&out[1].r, o.g);
    _mm_store_ps(&out[2].r, o.b);
    _mm_store_ps(&out[3].r, o.a);
}

}  // namespace

void rcasRow_SSE2(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
                  uint32_t count, Color* out) {
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) rcas4(n + i, w + i, e + i, x + i, s + i, k + i, out + i);
    rcasRow_C(n + i, w + i, e + i, x + i, s + i, k + i, count - i, out + i);
}
#endif

}  // namespace rows

void rcasSharpening(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, nullptr, arguments.texture(1));
}

void rcasSharpeningMasked(const KernelArguments& arguments, const ThreadSpan& span) {
    sharpenSpan(arguments, span, &arguments.texture(1), arguments.texture(2));
}

}  // namespace zlk::gpu::metal::shaders
