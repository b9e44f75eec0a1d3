// AVX2 versions of the guided filter rows: eight pixels per step, the tail through the _C rows.
#include "image/guided_filter_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

namespace zlk::image::guided_filter_rows {

namespace {
// Converts eight sums to float. The conversion is exact up to 2^24, and the largest window sum,
// 225 · 65025 = 14630625, stays below that.
ZLK_TARGET_AVX2 inline __m256 load(const int32_t* p) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
}  // namespace

ZLK_TARGET_AVX2 void lumaRow_AVX2(const uint8_t* bgra, uint8_t* grey, uint32_t width) {
    // Per pixel the words (B, R) and (G, A) are multiplied and added in pairs by madd with the
    // weights (29, 77) and (150, 0): 29 B + 77 R and 150 G in 32 bits.
    const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
    // A pixel loaded as a little-endian 32-bit value has B in its lowest byte and R in its third,
    // so after masking the low word holds B and meets 29, and the high word holds R and meets 77.
    const __m256i blueRed = _mm256_set1_epi32(77 << 16 | 29);
    // The high word of each weight pair is 0, which drops alpha.
    const __m256i green = _mm256_set1_epi32(150);
    const __m256i half = _mm256_set1_epi32(128);
    uint32_t x = 0;
    // Sixteen pixels per step, because two vectors of eight 32-bit greys pack into one 16-byte
    // store.
    for (; x + 16 <= width; x += 16) {
        __m256i sums[2];
        for (int half8 = 0; half8 < 2; ++half8) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * x + 32 * half8));
            const __m256i br = _mm256_madd_epi16(_mm256_and_si256(p, lowBytes), blueRed);
            // Shifting by 8 bits first moves G into the low word and A into the high one, where
            // the same mask isolates them.
            const __m256i ga = _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(p, 8), lowBytes), green);
            sums[half8] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(br, ga), half), 8);
        }
        // packs works per 128-bit lane: put the 16 words back in order before the byte pack.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(sums[0], sums[1]), 0xd8);
        // Every word is at most 255 by now, so the saturation of the pack changes no value.
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), bytes);
    }
    // Takes the last 0 to 15 pixels, or the whole row when it is narrower than 16.
    lumaRow_C(bgra + 4 * x, grey + x, width - x);
}

ZLK_TARGET_AVX2 void coefficientsRow_AVX2(const int32_t* sumI, const int32_t* sumP, const int32_t* sumII,
                                          const int32_t* sumIP, float invCount, float eps, int32_t* slope,
                                          int32_t* offset, uint32_t width) {
    const __m256 inv = _mm256_set1_ps(invCount);
    const __m256 epsilon = _mm256_set1_ps(eps);
    const __m256 low = _mm256_set1_ps(-kMaxSlope);
    const __m256 high = _mm256_set1_ps(kMaxSlope);
    const __m256 slopeScale = _mm256_set1_ps(kSlopeScale);
    const __m256 offsetScale = _mm256_set1_ps(kOffsetScale);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 meanI = _mm256_mul_ps(load(sumI + x), inv);
        const __m256 meanP = _mm256_mul_ps(load(sumP + x), inv);
        // Each product is rounded before the subtraction, like squareI and productIP in the C row.
        // A fused multiply-subtract would skip that rounding and could change the last bit, and
        // with it the stored integer.
        const __m256 variance = _mm256_sub_ps(_mm256_mul_ps(load(sumII + x), inv), _mm256_mul_ps(meanI, meanI));
        const __m256 covariance = _mm256_sub_ps(_mm256_mul_ps(load(sumIP + x), inv), _mm256_mul_ps(meanI, meanP));
        // max(a, low) then min(., high), as std::min(std::max(a, low), high) for finite a.
        const __m256 a =
            _mm256_min_ps(_mm256_max_ps(_mm256_div_ps(covariance, _mm256_add_ps(variance, epsilon)), low), high);
        // Uses a after the limit, so that the line still passes through the window's means when
        // the slope was cut.
        const __m256 b = _mm256_sub_ps(meanP, _mm256_mul_ps(a, meanI));
        // This conversion rounds to nearest-even in the default mode, as lrintf does: 1489.6
        // becomes 1490. The truncating variant, cvttps, would give 1489.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(slope + x), _mm256_cvtps_epi32(_mm256_mul_ps(a, slopeScale)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(offset + x), _mm256_cvtps_epi32(_mm256_mul_ps(b, offsetScale)));
    }
    coefficientsRow_C(sumI + x, sumP + x, sumII + x, sumIP + x, invCount, eps, slope + x, offset + x, width - x);
}

ZLK_TARGET_AVX2 void applyRow_AVX2(const float* slope, const float* offset, const int32_t* left, const float* weight,
                                   const uint8_t* guide, uint8_t* out, uint32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i maximum = _mm256_set1_epi32(255);
    const __m256i one = _mm256_set1_epi32(1);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + x));
        // The right neighbour may be the extra column after the last coarse one, so slope and
        // offset must be readable there.
        const __m256i r = _mm256_add_epi32(l, one);
        const __m256 w = _mm256_loadu_ps(weight + x);
        // The gather indexes count floats from the start of slope, the 4 being the size of a float
        // in bytes.
        const __m256 sl = _mm256_i32gather_ps(slope, l, 4);
        const __m256 sr = _mm256_i32gather_ps(slope, r, 4);
        const __m256 ol = _mm256_i32gather_ps(offset, l, 4);
        const __m256 orr = _mm256_i32gather_ps(offset, r, 4);
        const __m256 a = _mm256_add_ps(sl, _mm256_mul_ps(w, _mm256_sub_ps(sr, sl)));
        const __m256 b = _mm256_add_ps(ol, _mm256_mul_ps(w, _mm256_sub_ps(orr, ol)));
        const __m256 g =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(guide + x))));
        __m256i q = _mm256_cvtps_epi32(_mm256_add_ps(_mm256_mul_ps(a, g), b));
        // Limited while still in 32 bits, as in the C row, so the two packs below only narrow the
        // values.
        q = _mm256_min_epi32(_mm256_max_epi32(q, zero), maximum);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        // The pack fills both halves with the same eight bytes and the store writes just the low
        // half, so nothing past out[x + 7] is touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    // left, weight, guide and out move on by x, but slope and offset do not, because left holds
    // positions counted from the start of the coarse row.
    applyRow_C(slope, offset, left + x, weight + x, guide + x, out + x, width - x);
}

}  // namespace zlk::image::guided_filter_rows

#else

namespace zlk::image::guided_filter_rows {
// On other processors the same three names forward to the C rows, so code that refers to them
// builds unchanged.
void lumaRow_AVX2(const uint8_t* bgra, uint8_t* grey, uint32_t width) { lumaRow_C(bgra, grey, width); }
void coefficientsRow_AVX2(const int32_t* sumI, const int32_t* sumP, const int32_t* sumII, const int32_t* sumIP,
                          float invCount, float eps, int32_t* slope, int32_t* offset, uint32_t width) {
    coefficientsRow_C(sumI, sumP, sumII, sumIP, invCount, eps, slope, offset, width);
}
void applyRow_AVX2(const float* slope, const float* offset, const int32_t* left, const float* weight,
                   const uint8_t* guide, uint8_t* out, uint32_t width) {
    applyRow_C(slope, offset, left, weight, guide, out, width);
}
}  // namespace zlk::image::guided_filter_rows

#endif
