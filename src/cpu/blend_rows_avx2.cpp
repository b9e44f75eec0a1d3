// AVX2 version of blendRow_Opaque: eight pixels per step; steps whose bottom pixels are all opaque
// use Co = (Ct At + Cb (255 - At)) / 255 in 16-bit lanes, the others the plain formula.
#include "cpu/blend_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

namespace zlk::cpu::blend_rows {

namespace {

// x / 255 for x <= 65279 in 16-bit lanes: (x + 1 + (x >> 8)) >> 8 (checked for every value by the
// tests through the opaque blend).
ZLK_TARGET_AVX2 inline __m256i div255(__m256i x) {
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

ZLK_TARGET_AVX2 inline __m256i mixHalf(__m256i top, __m256i bottom, __m256i alpha, __m256i inverse) {
    return div255(_mm256_add_epi16(_mm256_mullo_epi16(top, alpha), _mm256_mullo_epi16(bottom, inverse)));
}

}  // namespace

ZLK_TARGET_AVX2 void blendRow_AVX2(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    const __m256i alphaBytes = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const __m256i broadcastAlpha = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15,  //
                                                    3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i all = _mm256_set1_epi8(static_cast<char>(0xff));
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * x));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * x));
        const __m256i opaque = _mm256_cmpeq_epi8(_mm256_and_si256(b, alphaBytes), alphaBytes);
        if (_mm256_movemask_epi8(opaque) != -1) {
            blendRow_C(bottom + 4 * x, top + 4 * x, out + 4 * x, 8);
            continue;
        }
        const __m256i a = _mm256_shuffle_epi8(t, broadcastAlpha);
        const __m256i ia = _mm256_sub_epi8(all, a);
        const __m256i lo = mixHalf(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(b, zero),
                                   _mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(ia, zero));
        const __m256i hi = mixHalf(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(b, zero),
                                   _mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(ia, zero));
        const __m256i result = _mm256_or_si256(_mm256_packus_epi16(lo, hi), alphaBytes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), result);
    }
    blendRow_Opaque(bottom + 4 * x, top + 4 * x, out + 4 * x, width - x);
}

}  // namespace zlk::cpu::blend_rows

#else

namespace zlk::cpu::blend_rows {
void blendRow_AVX2(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    blendRow_Opaque(bottom, top, out, width);
}
}  // namespace zlk::cpu::blend_rows

#endif
