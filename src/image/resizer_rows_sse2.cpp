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
            const __m128i both =
                _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + offsets[x])),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + offsets[x + 1])));
            const __m128i pairWeights = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + 2 * x));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + x * 4),
                _mm_madd_epi16(byChannel(_mm_unpacklo_epi8(both, zero)), _mm_shuffle_epi32(pairWeights, 0)));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + x * 4 + 4),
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
            const __m128i pairs = _mm_set_epi16(pairAt(x + 7), pairAt(x + 6), pairAt(x + 5), pairAt(x + 4),
                                                pairAt(x + 3), pairAt(x + 2), pairAt(x + 1), pairAt(x));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * x));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * x + 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4),
                             _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), high));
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
        const auto load = [](const int32_t* p) {
            return _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 4);
        };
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

void roundToBytesRow_SSE2(const float* in, uint8_t* out, size_t width) {
    size_t i = 0;
#if defined(__SSE2__)
    // The conversion rounds as lrintf does (the default rounding mode); the two saturating packs
    // clamp to 0..255 as the plain row's clamp does for every value a row of averages can hold.
    const auto words = [&](size_t at) {
        return _mm_packs_epi32(_mm_cvtps_epi32(_mm_loadu_ps(in + at)), _mm_cvtps_epi32(_mm_loadu_ps(in + at + 4)));
    };
    for (; i + 16 <= width; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words(i), words(i + 8)));
#endif
    roundToBytesRow_C(in + i, out + i, width - i);
}

void areaBlockRow_SSE2(const uint8_t* in, size_t stride, uint32_t blockX, uint32_t blockY, float scale, uint16_t* sums,
                       uint8_t* out, uint32_t width) {
    const size_t values = size_t{width} * blockX * 4;
    size_t i = 0;
    uint32_t x = 0;
#if defined(__SSE2__)
    // Column sums: sixteen bytes of each source row widened to 16 bits and added (blockY x 255
    // fits 16 bits as the whole block does).
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= values; i += 16) {
        __m128i low = zero;
        __m128i high = zero;
        for (uint32_t row = 0; row < blockY; ++row) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + row * stride + i));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(bytes, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(bytes, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
    }
#endif
    for (; i < values; ++i) {
        uint32_t sum = 0;
        for (uint32_t row = 0; row < blockY; ++row) sum += in[row * stride + i];
        sums[i] = static_cast<uint16_t>(sum);
    }
#if defined(__SSE2__)
    // Two target pixels at a time: their blockX column sums of four channels added in 16 bits, then
    // to float, times scale, and rounded by the conversion (nearest, ties to even, as lrintf).
    const __m128 factor = _mm_set1_ps(scale);
    const auto blockSum = [&](uint32_t target) {
        const uint16_t* block = sums + size_t{target} * blockX * 4;
        __m128i sum = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block));
        for (uint32_t column = 1; column < blockX; ++column)
            sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + column * 4)));
        return sum;
    };
    const auto average = [&](__m128i sum16) {
        return _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(sum16, zero)), factor));
    };
    for (; x + 2 <= width; x += 2) {
        const __m128i both = _mm_unpacklo_epi64(blockSum(x), blockSum(x + 1));
        const __m128i words = _mm_packs_epi32(average(both), average(_mm_unpackhi_epi64(both, both)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t{x} * 4), _mm_packus_epi16(words, words));
    }
#endif
    areaBlockPixels<4>(sums, blockX, scale, out, x, width);
}

}  // namespace zlk::image::resizer_rows
