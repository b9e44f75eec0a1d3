// The mask-bound rows sixteen bytes at a time (unsigned byte min and max, exact). Without SSE2 they
// are the _C rows.
#include "gpu/metal/shaders/mask_bounds_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace zlk::gpu::metal::shaders::rows {

void foldColumnBoundsRow_SSE2(const uint8_t* row, size_t stride, size_t n, uint8_t* min, uint8_t* max) {
    size_t i = 0;
    for (; stride == 1 && i + 16 <= n; i += 16) {
        const __m128i texels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        auto* lo = reinterpret_cast<__m128i*>(min + i);
        auto* hi = reinterpret_cast<__m128i*>(max + i);
        _mm_storeu_si128(lo, _mm_min_epu8(_mm_loadu_si128(lo), texels));
        _mm_storeu_si128(hi, _mm_max_epu8(_mm_loadu_si128(hi), texels));
    }
    foldColumnBoundsRow_C(row + i * stride, stride, n - i, min + i, max + i);
}

void widenBoundsRow_SSE2(const uint8_t* low, const uint8_t* high, size_t n, uint8_t& min, uint8_t& max) {
    __m128i lo = _mm_set1_epi8(char(min)), hi = _mm_set1_epi8(char(max));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        lo = _mm_min_epu8(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i)));
        hi = _mm_max_epu8(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i)));
    }
    if (i < n) {
        // Bytes at n and beyond count as 255 for the minimum and 0 for the maximum.
        const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(char(n - i)),
                                              _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i));
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i));
        lo = _mm_min_epu8(lo, _mm_or_si128(l, _mm_andnot_si128(inside, _mm_set1_epi8(char(0xff)))));
        hi = _mm_max_epu8(hi, _mm_and_si128(h, inside));
    }
    // Halve to the low byte: the high quadword, then 4, 2 and 1 bytes (bytes shifted in are past
    // the ones still counted).
    lo = _mm_min_epu8(lo, _mm_unpackhi_epi64(lo, lo));
    hi = _mm_max_epu8(hi, _mm_unpackhi_epi64(hi, hi));
    lo = _mm_min_epu8(lo, _mm_srli_epi64(lo, 32));
    hi = _mm_max_epu8(hi, _mm_srli_epi64(hi, 32));
    lo = _mm_min_epu8(lo, _mm_srli_epi64(lo, 16));
    hi = _mm_max_epu8(hi, _mm_srli_epi64(hi, 16));
    lo = _mm_min_epu8(lo, _mm_srli_epi64(lo, 8));
    hi = _mm_max_epu8(hi, _mm_srli_epi64(hi, 8));
    min = static_cast<uint8_t>(_mm_cvtsi128_si32(lo));
    max = static_cast<uint8_t>(_mm_cvtsi128_si32(hi));
}

}  // namespace zlk::gpu::metal::shaders::rows

#else

namespace zlk::gpu::metal::shaders::rows {

void foldColumnBoundsRow_SSE2(const uint8_t* row, size_t stride, size_t n, uint8_t* min, uint8_t* max) {
    foldColumnBoundsRow_C(row, stride, n, min, max);
}

void widenBoundsRow_SSE2(const uint8_t* low, const uint8_t* high, size_t n, uint8_t& min, uint8_t& max) {
    widenBoundsRow_C(low, high, n, min, max);
}

}  // namespace zlk::gpu::metal::shaders::rows

#endif
