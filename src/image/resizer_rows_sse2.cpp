// SSE2 rows of the resizer: the same integer and single-precision operations as the _C rows in
// vector lanes (exact: 16-bit multiply-adds that cannot overflow, float products and sums in the
// same order), so the bytes are the same. Without SSE2 they are the _C rows.
#include "image/resizer_rows.h"
#include "image/resizer_rows_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#endif

namespace zlk::image::resizer_rows {

template <uint32_t Channels>
void horizontalRow_SSE2(const uint8_t* in, int32_t* out, const uint32_t* offsets, const int16_t* weights,
                        uint32_t interpolatedEnd, uint32_t width) {
    uint32_t x = 0;
#if defined(__SSE2__)
    if constexpr (Channels == 4) {
        // Two target pixels at a time. A source pixel and its right neighbour as eight 16-bit
        // values, paired by channel, times the (left, right) weight pair: one multiply-add gives
        // the four channel sums, exactly.
        const __m128i zero = _mm_setzero_si128();
        const auto byChannel = [](__m128i pair) { return _mm_unpacklo_epi16(pair, _mm_srli_si128(pair, 8)); };
        for (; x + 2 <= interpolatedEnd; x += 2) {
            const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + offsets[x])),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + offsets[x + 1])));
            const __m128i pairWeights = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + 2 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4),
                             _mm_madd_epi16(byChannel(_mm_unpacklo_epi8(both, zero)), _mm_shuffle_epi32(pairWeights, 0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4 + 4),
                             _mm_madd_epi16(byChannel(_mm_unpackhi_epi8(both, zero)), _mm_shuffle_epi32(pairWeights, 0x55)));
        }
    }
    if constexpr (Channels == 1) {
        // Eight (pixel, right neighbour) byte pairs gathered into one vector, widened to 16 bits
        // and multiplied-added with their weight pairs.
        const __m128i zero = _mm_setzero_si128();
        const auto pairAt = [&](uint32_t at) {
            uint16_t pair = 0;
            std::memcpy(&pair, in + offsets[at], sizeof pair);
            return static_cast<short>(pair);
        };
        for (; x + 8 <= interpolatedEnd; x += 8) {
            const __m128i pairs = _mm_set_epi16(pairAt(x + 7), pairAt(x + 6), pairAt(x + 5), pairAt(x + 4), pairAt(x + 3),
                                                pairAt(x + 2), pairAt(x + 1), pairAt(x));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * x));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * x + 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), high));
        }
    }
#endif
    horizontalPixels<Channels>(in, out, offsets, weights, x, interpolatedEnd, width);
}

template void horizontalRow_SSE2<1>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);
template void horizontalRow_SSE2<3>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);
template void horizontalRow_SSE2<4>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);

void verticalRow_SSE2(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight,
                      uint8_t* out, size_t width) {
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i weight0 = _mm_set1_epi16(upperWeight);
    const __m128i weight1 = _mm_set1_epi16(lowerWeight);
    const __m128i two = _mm_set1_epi16(2);
    const auto half = [&](size_t at) {
        const auto load = [](const int32_t* p) { return _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 4); };
        const __m128i a = _mm_packs_epi32(load(upper + at), load(upper + at + 4));
        const __m128i b = _mm_packs_epi32(load(lower + at), load(lower + at + 4));
        const __m128i sum = _mm_adds_epi16(_mm_mulhi_epi16(a, weight0), _mm_mulhi_epi16(b, weight1));
        return _mm_srai_epi16(_mm_adds_epi16(sum, two), 2);
    };
    for (; x + 16 <= width; x += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(half(x), half(x + 8)));
#endif
    verticalValues(upper, lower, upperWeight, lowerWeight, out, x, width);
}

void areaRow_SSE2(const uint8_t* in, const std::vector<AreaTap>& taps, float* out) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto product = [&](const AreaTap& t) {
        int32_t pixel = 0;
        std::memcpy(&pixel, in + size_t{t.source} * 4, sizeof pixel);
        const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(pixel), zero), zero);
        return _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(t.weight));
    };
    size_t tap = 0;
    while (tap < taps.size()) {
        const uint32_t target = taps[tap].target;
        __m128 sum = product(taps[tap++]);
        for (; tap < taps.size() && taps[tap].target == target; ++tap) sum = _mm_add_ps(sum, product(taps[tap]));
        _mm_storeu_ps(out + size_t{target} * 4, sum);
    }
#else
    areaRow_C<4>(in, taps, out);
#endif
}

}  // namespace zlk::image::resizer_rows
