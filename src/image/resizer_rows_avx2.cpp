// AVX2 rows of the resizer: the SSE2 rows' integer operations on 32 values at a time, so the bytes
// are the same. Without AVX2 at build time they are the SSE2 rows.
#include "image/resizer_rows.h"
#include "image/resizer_rows_common.h"
#include "utils/cpu_features.h"

#include <cstring>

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

namespace {

inline int32_t pixelWord(const uint8_t* in, uint32_t source) {
    int32_t value = 0;
    std::memcpy(&value, in + size_t{source} * 4, sizeof value);
    return value;
}

// Pixels a[k] and b[k] widened to floats, times weights wa[k] (first four lanes) and wb[k].
ZLK_TARGET_AVX2 inline __m256 pairProduct(const uint8_t* in, const uint32_t* a, const uint32_t* b, const float* wa,
                                          const float* wb, uint32_t k) {
    const __m128i bytes = _mm_insert_epi32(_mm_cvtsi32_si128(pixelWord(in, a[k])), pixelWord(in, b[k]), 1);
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    const __m256 weights = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(wa[k])), _mm_set1_ps(wb[k]), 1);
    return _mm256_mul_ps(values, weights);
}

ZLK_TARGET_AVX2 inline __m128 singleProduct(const uint8_t* in, const uint32_t* a, const float* wa, uint32_t k) {
    const __m128i values = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(pixelWord(in, a[k])));
    return _mm_mul_ps(_mm_cvtepi32_ps(values), _mm_set1_ps(wa[k]));
}

}  // namespace

ZLK_TARGET_AVX2 void areaGridRow_AVX2(const uint8_t* in, const AreaGrid& grid, float* out) {
    // Two target pixels in one vector, four channels each: per tap, both source pixels widened to
    // floats, times their weights, added to the sums, the same operations in the same order as the
    // plain row's.
    const uint32_t perTarget = grid.perTarget;
    const uint32_t* sources = grid.sources.data();
    const float* weights = grid.weights.data();
    uint32_t target = 0;
    for (; target + 2 <= grid.targets; target += 2) {
        const uint32_t* a = sources + size_t{target} * perTarget;
        const float* wa = weights + size_t{target} * perTarget;
        __m256 sum = pairProduct(in, a, a + perTarget, wa, wa + perTarget, 0);
        for (uint32_t k = 1; k < perTarget; ++k)
            sum = _mm256_add_ps(sum, pairProduct(in, a, a + perTarget, wa, wa + perTarget, k));
        _mm256_storeu_ps(out + size_t{target} * 4, sum);
    }
    for (; target < grid.targets; ++target) {
        const uint32_t* a = sources + size_t{target} * perTarget;
        const float* wa = weights + size_t{target} * perTarget;
        __m128 sum = singleProduct(in, a, wa, 0);
        for (uint32_t k = 1; k < perTarget; ++k) sum = _mm_add_ps(sum, singleProduct(in, a, wa, k));
        _mm_storeu_ps(out + size_t{target} * 4, sum);
    }
}

#else

void areaGridRow_AVX2(const uint8_t* in, const AreaGrid& grid, float* out) {
    // Without AVX2 at build time: the plain sums over the grid, padding included (it adds nothing).
    for (uint32_t target = 0; target < grid.targets; ++target) {
        const size_t at = size_t{target} * grid.perTarget;
        for (uint32_t c = 0; c < 4; ++c) {
            float sum = in[size_t{grid.sources[at]} * 4 + c] * grid.weights[at];
            for (uint32_t k = 1; k < grid.perTarget; ++k)
                sum = sum + in[size_t{grid.sources[at + k]} * 4 + c] * grid.weights[at + k];
            out[size_t{target} * 4 + c] = sum;
        }
    }
}

void verticalRow_AVX2(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight,
                      uint8_t* out, size_t width) {
    verticalRow_SSE2(upper, lower, upperWeight, lowerWeight, out, width);
}

#endif

}  // namespace zlk::image::resizer_rows
