// AVX2 version of tentLine_C: a pixel's four channel sums in one 32-bit vector, and the division
// done in double precision. That quotient, truncated, is the integer one: numerator and divisor are
// integers below 2^31, so a/b is at least 1/b away from the next integer up while the rounding
// error of the division is below a/b x 2^-53 < 1/b.
#include "cpu/tent_blur_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zlk::cpu::tent_blur_rows {

namespace {

ZLK_TARGET_AVX2 inline __m128i loadSums(const uint32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZLK_TARGET_AVX2 inline void storeSums(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// A pixel's sample: its colour times its weight, and the weight (alpha, or 1 unweighted) in lane 3.
template <bool AlphaWeighted>
ZLK_TARGET_AVX2 inline __m128i sampleOf(const uint8_t* pixel) {
    int32_t bytes;
    std::memcpy(&bytes, pixel, sizeof bytes);
    const __m128i channels = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes));
    const __m128i alphaLaneOne = _mm_setr_epi32(0, 0, 0, 1);
    if (!AlphaWeighted) return _mm_blend_epi16(channels, alphaLaneOne, 0xC0);
    const __m128i weight = _mm_blend_epi16(_mm_shuffle_epi32(channels, 0xFF), alphaLaneOne, 0xC0);
    return _mm_mullo_epi32(channels, weight);
}

template <bool AlphaWeighted>
ZLK_TARGET_AVX2 void tentLine(uint8_t* first, int64_t step, uint32_t count, uint32_t r, uint32_t* samples,
                              uint32_t* boxes, uint8_t* alphas) {
    const uint32_t n = count;
    const auto pixel = [&](uint32_t i) { return first + step * static_cast<int64_t>(i); };
    const __m128i head = sampleOf<AlphaWeighted>(pixel(0));
    const __m128i tail = sampleOf<AlphaWeighted>(pixel(n - 1));
    for (uint32_t i = 0; i < r; ++i) storeSums(samples + 4 * i, head);
    for (uint32_t i = 0; i < n; ++i) {
        storeSums(samples + 4 * (r + i), sampleOf<AlphaWeighted>(pixel(i)));
        alphas[i] = pixel(i)[3];
    }
    for (uint32_t i = 0; i < r; ++i) storeSums(samples + 4 * (r + n + i), tail);

    __m128i box = _mm_setzero_si128();
    for (uint32_t k = 0; k <= r; ++k) box = _mm_add_epi32(box, loadSums(samples + 4 * k));
    for (uint32_t m = 0;; ++m) {
        storeSums(boxes + 4 * m, box);
        if (m + 1 == n + r) break;
        box = _mm_add_epi32(box, _mm_sub_epi32(loadSums(samples + 4 * (m + r + 1)), loadSums(samples + 4 * m)));
    }

    __m128i tent = _mm_setzero_si128();
    for (uint32_t j = 0; j <= r; ++j) tent = _mm_add_epi32(tent, loadSums(boxes + 4 * j));
    const __m256d plainDivisor = _mm256_set1_pd(static_cast<double>((r + 1) * (r + 1)));
    const __m128i one = _mm_set1_epi32(1);
    for (uint32_t x = 0;; ++x) {
        const __m256d divisor =
            AlphaWeighted ? _mm256_cvtepi32_pd(_mm_max_epi32(_mm_shuffle_epi32(tent, 0xFF), one)) : plainDivisor;
        const __m128i quotient = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(tent), divisor));
        const __m128i words = _mm_packs_epi32(quotient, quotient);
        uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
        packed = (packed & 0x00ffffffu) | (uint32_t{alphas[x]} << 24);
        std::memcpy(pixel(x), &packed, sizeof packed);
        if (x + 1 == n) break;
        tent = _mm_add_epi32(tent, _mm_sub_epi32(loadSums(boxes + 4 * (x + r + 1)), loadSums(boxes + 4 * x)));
    }
}

}  // namespace

ZLK_TARGET_AVX2 void tentLine_AVX2(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted,
                                   uint32_t* samples, uint32_t* boxes, uint8_t* alphas) {
    (alphaWeighted ? tentLine<true> : tentLine<false>)(first, step, count, r, samples, boxes, alphas);
}

}  // namespace zlk::cpu::tent_blur_rows

#else

namespace zlk::cpu::tent_blur_rows {

void tentLine_AVX2(uint8_t* first, int64_t step, uint32_t count, uint32_t r, bool alphaWeighted, uint32_t* samples,
                   uint32_t* boxes, uint8_t* alphas) {
    tentLine_C(first, step, count, r, alphaWeighted, samples, boxes, alphas);
}

}  // namespace zlk::cpu::tent_blur_rows

#endif
