// rcasRow_C four pixels at a time, with the same float operations in the same order. Without SSE2
// it is rcasRow_C.
#include "gpu/metal/shaders/rcas_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>

namespace zlk::gpu::metal::shaders::rows {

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

inline __m128 luma4(const Channels& c) { return _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(c.b, c.r)), c.g); }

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
        const __m128 hitMax =
            select(_mm_cmplt_ps(mn, one), _mm_div_ps(_mm_sub_ps(one, mx), _mm_sub_ps(_mm_mul_ps(four, mn), four)),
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
    Channels o{sharpen(n.r, w.r, x.r, s.r, e.r), sharpen(n.g, w.g, x.g, s.g, e.g), sharpen(n.b, w.b, x.b, s.b, e.b),
               e.a};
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

}  // namespace zlk::gpu::metal::shaders::rows

#else

namespace zlk::gpu::metal::shaders::rows {
void rcasRow_SSE2(const Color* n, const Color* w, const Color* e, const Color* x, const Color* s, const float* k,
                  uint32_t count, Color* out) {
    rcasRow_C(n, w, e, x, s, k, count, out);
}
}  // namespace zlk::gpu::metal::shaders::rows

#endif
