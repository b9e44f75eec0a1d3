// AVX2 version of curveRow_C: eight pixels per step, the curve fetched with one 32-bit gather.
#include "cpu/compositing_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

namespace zlk::cpu::compositing_rows {

ZLK_TARGET_AVX2 void curveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                                   const uint32_t* alphaWords) {
    // Clears the old alpha byte, so that OR-ing in the table word sets the new one exactly.
    const __m256i colour = _mm256_set1_epi32(0x00ffffff);
    const __m256i one = _mm256_set1_epi32(1);
    const auto* table = reinterpret_cast<const int*>(alphaWords);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
        // Leaves alpha alone in each lane, 0..255, which without a matte is already the table
        // index.
        __m256i index = _mm256_srli_epi32(pixels, 24);
        if (matte) {
            // Loads exactly eight matte bytes, one per pixel of this step, so the read stays
            // inside the row.
            const __m256i m = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matte + x)));
            // p / 255 as (p + 1 + (p >> 8)) >> 8, exact for p = A * m <= 65025.
            const __m256i p = _mm256_mullo_epi32(index, m);
            index = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(p, one), _mm256_srli_epi32(p, 8)), 8);
        }
        const __m256i alpha = _mm256_i32gather_epi32(table, index, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x),
                            _mm256_or_si256(_mm256_and_si256(pixels, colour), alpha));
    }
    // Finishes the last 0 to 7 pixels: a width of 21 takes two vector steps and leaves 5. A null
    // matte is passed on as null, since the C kernel tests for it.
    curveRow_C(src + 4 * x, matte ? matte + x : nullptr, dst + 4 * x, width - x, alphaWords);
}

ZLK_TARGET_AVX2 void invertedCurveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                                           const uint32_t* alphaWords) {
    const __m256i colour = _mm256_set1_epi32(0x00ffffff);
    const __m256i full = _mm256_set1_epi32(255);
    const auto* table = reinterpret_cast<const int*>(alphaWords);
    // Most of a matte is 0 or 255, where the curve is flat: when all eight matte values fall where
    // it is 0 (or 255) the alpha is known without the gather, which costs more than the rest.
    const uint32_t zeroWord = alphaWords[0];
    const uint32_t fullWord = alphaWords[255];
    int lowEnd = 0;  // matte values up to lowEnd have curve[255 - m] == curve[255]
    while (lowEnd < 255 && alphaWords[255 - (lowEnd + 1)] == fullWord) ++lowEnd;
    int highStart = 255;  // matte values from highStart on have curve[255 - m] == curve[0]
    while (highStart > 0 && alphaWords[255 - (highStart - 1)] == zeroWord) --highStart;
    const __m128i low = _mm_set1_epi8(static_cast<char>(lowEnd));
    const __m128i high = _mm_set1_epi8(static_cast<char>(highStart));
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(matte + x));
        // Unsigned comparisons through min and max: m <= lowEnd, m >= highStart.
        const int allLow = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, low), bytes)) & 0xff;
        const int allHigh = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(bytes, high), bytes)) & 0xff;
        __m256i alpha;
        if (allLow == 0xff) {
            alpha = _mm256_set1_epi32(static_cast<int>(fullWord));
        } else if (allHigh == 0xff) {
            alpha = _mm256_set1_epi32(static_cast<int>(zeroWord));
        } else {
            alpha = _mm256_i32gather_epi32(table, _mm256_sub_epi32(full, _mm256_cvtepu8_epi32(bytes)), 4);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x),
                            _mm256_or_si256(_mm256_and_si256(pixels, colour), alpha));
    }
    invertedCurveRow_C(src + 4 * x, matte + x, dst + 4 * x, width - x, alphaWords);
}

}  // namespace zlk::cpu::compositing_rows

#else

namespace zlk::cpu::compositing_rows {
void curveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width, const uint32_t* alphaWords) {
    curveRow_C(src, matte, dst, width, alphaWords);
}
void invertedCurveRow_AVX2(const uint8_t* src, const uint8_t* matte, uint8_t* dst, uint32_t width,
                           const uint32_t* alphaWords) {
    invertedCurveRow_C(src, matte, dst, width, alphaWords);
}
}  // namespace zlk::cpu::compositing_rows

#endif
