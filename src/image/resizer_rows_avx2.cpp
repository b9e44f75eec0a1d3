// AVX2 rows of the resizer: the SSE2 rows' integer operations on 32 values at a time, so the bytes
// are the same. Without AVX2 at build time they are the SSE2 rows.
#include "image/resizer_rows.h"
#include "image/resizer_rows_common.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>
#endif

namespace zlk::image::resizer_rows {

#if ZLK_X86

namespace {

// Eight horizontally scaled values brought to 16-bit range (>> 4), as the vertical step takes them.
ZLK_TARGET_AVX2 inline __m256i loadScaled(const int32_t* p) {
    return _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 4);
}

}  // namespace

ZLK_TARGET_AVX2 void verticalRow_AVX2(const int32_t* upper, const int32_t* lower, int16_t upperWeight,
                                      int16_t lowerWeight, uint8_t* out, size_t width) {
    const __m256i weight0 = _mm256_set1_epi16(upperWeight);
    const __m256i weight1 = _mm256_set1_epi16(lowerWeight);
    const __m256i two = _mm256_set1_epi16(2);
    // The packs work within 128-bit lanes: 32-bit groups of four values come out in the order
    // 0, 2, 4, 6, 1, 3, 5, 7 and are put back in place at the end.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i halves[2];
        for (int h = 0; h < 2; ++h) {
            const size_t at = x + 16 * static_cast<size_t>(h);
            const __m256i a = _mm256_packs_epi32(loadScaled(upper + at), loadScaled(upper + at + 8));
            const __m256i b = _mm256_packs_epi32(loadScaled(lower + at), loadScaled(lower + at + 8));
            const __m256i sum = _mm256_adds_epi16(_mm256_mulhi_epi16(a, weight0), _mm256_mulhi_epi16(b, weight1));
            halves[h] = _mm256_srai_epi16(_mm256_adds_epi16(sum, two), 2);
        }
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(halves[0], halves[1]), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
    }
    verticalRow_SSE2(upper + x, lower + x, upperWeight, lowerWeight, out + x, width - x);
}

#else

void verticalRow_AVX2(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight,
                      uint8_t* out, size_t width) {
    verticalRow_SSE2(upper, lower, upperWeight, lowerWeight, out, width);
}

#endif

}  // namespace zlk::image::resizer_rows
