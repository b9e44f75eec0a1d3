// AVX2 versions of the NV12 byte rows: eight pixels per register with the single-precision
// operations of nv12_rows.cpp in the same order, so the bytes are those of the `_C` rows. Tails
// shorter than a step go through the `_C` rows.
#include "gpu/metal/shaders/nv12_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>
#endif

namespace zlk::gpu::metal::shaders::rows {

#if ZLK_X86

namespace {

// Byte shifts of r, g, b, a inside a little-endian 32-bit texel.
struct Shifts {
    int r, g, b, a;
};
inline Shifts shifts(bool bgra) { return bgra ? Shifts{16, 8, 0, 24} : Shifts{0, 8, 16, 24}; }

ZLK_TARGET_AVX2 inline __m256 set(float v) { return _mm256_set1_ps(v); }

// Bytes (as 32-bit lanes) as `read` gives them: byte * (1 / 255).
ZLK_TARGET_AVX2 inline __m256 channel(__m256i bytes) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(bytes), set(1.0f / 255.0f));
}

ZLK_TARGET_AVX2 inline __m256 texelChannel(__m256i texels, int shift) {
    return channel(_mm256_and_si256(_mm256_srli_epi32(texels, shift), _mm256_set1_epi32(0xff)));
}

// unorm8 of eight values as 32-bit lanes: max(v, 0) is 0 for NaN as the scalar form is (MAXPS
// returns its second operand then), min(., 1), * 255 + 0.5, truncated. Clamping a value already
// clamped to 0..1 changes nothing, so this also stands for clamp01 followed by unorm8.
ZLK_TARGET_AVX2 inline __m256i unorm8(__m256 v) {
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), set(1.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, set(255.0f)), set(0.5f)));
}

// Eight byte values (0..255 in 32-bit lanes) to 8 bytes in lane order.
ZLK_TARGET_AVX2 inline void storeBytes(__m256i lanes, uint8_t* out) {
    const __m256i words = _mm256_packus_epi32(lanes, lanes);  // v0-3 v0-3 | v4-7 v4-7
    const __m256i bytes = _mm256_packus_epi16(words, words);  // v0-3 x4 | v4-7 x4
    const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
}

// Nv12Decode on eight pixels.
ZLK_TARGET_AVX2 inline void decode8(__m256 y, __m256 cb, __m256 cr, bool videoRange, __m256& r, __m256& g, __m256& b) {
    __m256 u, v;
    if (videoRange) {
        const __m256 black = set(0.062744f);
        y = _mm256_mul_ps(_mm256_sub_ps(y, black), set(1.164062f));
        u = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(cb, black), set(1.138672f)), set(0.5f));
        v = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(cr, black), set(1.138672f)), set(0.5f));
    } else {
        u = _mm256_sub_ps(cb, set(0.5f));
        v = _mm256_sub_ps(cr, set(0.5f));
    }
    r = _mm256_add_ps(y, _mm256_mul_ps(set(1.402344f), v));
    g = _mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(set(0.343994f), u)), _mm256_mul_ps(set(0.713867f), v));
    b = _mm256_add_ps(y, _mm256_mul_ps(set(1.772461f), u));
}

// Premultiplied channels of eight texels.
struct Premultiplied {
    __m256 r, g, b;
};

ZLK_TARGET_AVX2 inline Premultiplied premultiplied(const uint8_t* texels, const Shifts& s) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels));
    const __m256 a = texelChannel(t, s.a);
    return {_mm256_mul_ps(texelChannel(t, s.r), a), _mm256_mul_ps(texelChannel(t, s.g), a),
            _mm256_mul_ps(texelChannel(t, s.b), a)};
}

ZLK_TARGET_AVX2 inline __m256 luma8(const Premultiplied& c, bool videoRange) {
    const __m256 y =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(set(0.299072f), c.r), _mm256_mul_ps(set(0.586914f), c.g)),
                      _mm256_mul_ps(set(0.114014f), c.b));
    return videoRange ? _mm256_add_ps(_mm256_mul_ps(y, set(0.858887f)), set(0.062744f)) : y;
}

// The even and the odd pixels of sixteen (lo = pixels 0..7, hi = 8..15), each as eight lanes in
// the block order 0, 1, 4, 5, 2, 3, 6, 7 (SHUFPS works within 128-bit halves).
ZLK_TARGET_AVX2 inline __m256 evens(__m256 lo, __m256 hi) { return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)); }
ZLK_TARGET_AVX2 inline __m256 odds(__m256 lo, __m256 hi) { return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)); }

// Eight blocks of a row of blocks: pixels x .. x + 15 of each colour row.
ZLK_TARGET_AVX2 void encodeSixteen(const Nv12EncodeRows& rows, uint32_t count, uint32_t x, const Shifts& s) {
    __m256 sumR = _mm256_setzero_ps(), sumG = _mm256_setzero_ps(), sumB = _mm256_setzero_ps();
    for (uint32_t r = 0; r < count; ++r) {
        const uint8_t* colour = rows.colour[r] + 4 * size_t{x};
        const Premultiplied lo = premultiplied(colour, s), hi = premultiplied(colour + 32, s);
        storeBytes(unorm8(luma8(lo, rows.videoRange)), rows.luma[r] + x);
        storeBytes(unorm8(luma8(hi, rows.videoRange)), rows.luma[r] + x + 8);
        // Each block adds its left pixel, then its right one, row by row.
        sumR = _mm256_add_ps(_mm256_add_ps(sumR, evens(lo.r, hi.r)), odds(lo.r, hi.r));
        sumG = _mm256_add_ps(_mm256_add_ps(sumG, evens(lo.g, hi.g)), odds(lo.g, hi.g));
        sumB = _mm256_add_ps(_mm256_add_ps(sumB, evens(lo.b, hi.b)), odds(lo.b, hi.b));
    }
    const __m256 scale = set(count == 2 ? 0.25f : 0.5f);
    const __m256 mr = _mm256_mul_ps(sumR, scale), mg = _mm256_mul_ps(sumG, scale), mb = _mm256_mul_ps(sumB, scale);
    __m256 cb = _mm256_add_ps(
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(set(-0.168701f), mr), _mm256_mul_ps(set(0.331299f), mg)),
                      _mm256_mul_ps(set(0.5f), mb)),
        set(0.5f));
    __m256 cr =
        _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(set(0.5f), mr), _mm256_mul_ps(set(0.418701f), mg)),
                                    _mm256_mul_ps(set(0.081299f), mb)),
                      set(0.5f));
    if (rows.videoRange) {
        cb = _mm256_add_ps(_mm256_mul_ps(cb, set(0.878418f)), set(0.062744f));
        cr = _mm256_add_ps(_mm256_mul_ps(cr, set(0.878418f)), set(0.062744f));
    }
    // Pairs (Cb | Cr << 8) back in block order, then packed to 16 bytes.
    __m256i pairs = _mm256_or_si256(unorm8(cb), _mm256_slli_epi32(unorm8(cr), 8));
    pairs = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.chroma + x), _mm256_castsi256_si128(words));
}

}  // namespace

ZLK_TARGET_AVX2 void nv12DecodeRow_AVX2(const Nv12DecodeRow& row) {
    const Shifts s = shifts(row.bgra);
    const __m256i cbLanes = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6);
    const __m256i crLanes = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7);
    const __m256i alpha = _mm256_set1_epi32(int(uint32_t{0xff} << s.a));
    uint32_t x = 0;
    for (; x + 8 <= row.width; x += 8) {
        const __m256 y = channel(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.luma + x))));
        // Pixels x .. x + 7 share the four chroma pairs from byte x on.
        const __m256i pairs = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.chroma + x)));
        __m256 r, g, b;
        decode8(y, channel(_mm256_permutevar8x32_epi32(pairs, cbLanes)),
                channel(_mm256_permutevar8x32_epi32(pairs, crLanes)), row.videoRange, r, g, b);
        __m256i texels = _mm256_or_si256(_mm256_slli_epi32(unorm8(r), s.r), _mm256_slli_epi32(unorm8(g), s.g));
        texels = _mm256_or_si256(_mm256_or_si256(texels, _mm256_slli_epi32(unorm8(b), s.b)), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.colour + 4 * size_t{x}), texels);
    }
    if (x == row.width) return;
    nv12DecodeRow_C(
        {row.luma + x, row.chroma + x, row.colour + 4 * size_t{x}, row.width - x, row.videoRange, row.bgra});
}

ZLK_TARGET_AVX2 void nv12EncodeRows_AVX2(const Nv12EncodeRows& rows) {
    const Shifts s = shifts(rows.bgra);
    const uint32_t count = rows.colour[1] ? 2 : 1;
    uint32_t x = 0;
    for (; x + 16 <= rows.width; x += 16) encodeSixteen(rows, count, x, s);
    if (x == rows.width) return;
    Nv12EncodeRows tail = rows;
    for (uint32_t r = 0; r < count; ++r) {
        tail.colour[r] += 4 * size_t{x};
        tail.luma[r] += x;
    }
    tail.chroma += x;
    tail.width -= x;
    nv12EncodeRows_C(tail);
}

#else

void nv12DecodeRow_AVX2(const Nv12DecodeRow& row) { nv12DecodeRow_C(row); }
void nv12EncodeRows_AVX2(const Nv12EncodeRows& rows) { nv12EncodeRows_C(rows); }

#endif

}  // namespace zlk::gpu::metal::shaders::rows
