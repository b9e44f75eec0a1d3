// AVX2 version of rcasRow_C: eight pixels per step with the same single-precision operations in the
// same order (IEEE division, no fused multiply-add: the file is built with -ffp-contract=off).
#include <cstring>

#include "cpu/sharpening_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

namespace zlk::cpu::rcas_rows {

namespace {

// Shifts of 0, 8 and 16 select bytes 0, 1 and 2 of each pixel, since x86 loads the first byte into
// the lowest bits.
ZLK_TARGET_AVX2 inline __m256i channel(__m256i pixels, int shift) {
    return _mm256_and_si256(_mm256_srli_epi32(pixels, shift), _mm256_set1_epi32(0xff));
}

ZLK_TARGET_AVX2 inline __m256 channelF(__m256i pixels, int shift) { return _mm256_cvtepi32_ps(channel(pixels, shift)); }

// fmax of two quotients of which at most one is NaN: _mm256_max_ps returns its second operand when
// either is NaN, so take the order whose second operand is the number.
ZLK_TARGET_AVX2 inline __m256 maxIgnoringNaN(__m256 a, __m256 b) {
    const __m256 aIsNaN = _mm256_cmp_ps(a, a, _CMP_UNORD_Q);
    // With all four neighbours 0, a is 0/0 and b is 1 / -4; the lane is then taken from max(a, b),
    // which returns b = -0.25.
    return _mm256_blendv_ps(_mm256_max_ps(b, a), _mm256_max_ps(a, b), aIsNaN);
}

// The halving drops the remainder before byte 1 is added, as the scalar luma does: bytes 5, 10, 2
// give 3 + 10 = 13.
ZLK_TARGET_AVX2 inline __m256i luma(__m256i pixels) {
    const __m256i half = _mm256_srli_epi32(_mm256_add_epi32(channel(pixels, 0), channel(pixels, 16)), 1);
    return _mm256_add_epi32(half, channel(pixels, 8));
}

ZLK_TARGET_AVX2 inline __m256i toBytes(__m256 value) {
    value = _mm256_max_ps(value, _mm256_setzero_ps());  // NaN -> 0, as in the scalar code
    value = _mm256_min_ps(value, _mm256_set1_ps(255.0f));
    // The clamp above keeps each lane within 0..255, so the caller can shift it into its byte
    // without disturbing the others.
    return _mm256_cvttps_epi32(value);
}

ZLK_TARGET_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight pixels starting at x (1 <= x, x + 8 <= width - 1).
ZLK_TARGET_AVX2 inline void sharpenEight(const RowArgs& args, uint32_t x) {
    const __m256i c = load(args.row + 4 * x);
    const __m256i n = load(args.above + 4 * x);
    const __m256i s = load(args.below + 4 * x);
    // Starts one pixel to the left, hence the need for x >= 1; the load of e below ends at pixel x
    // + 8, hence x + 8 <= width - 1.
    const __m256i w = load(args.row + 4 * (x - 1));
    const __m256i e = load(args.row + 4 * (x + 1));

    const __m256 c255 = _mm256_set1_ps(255.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 four = _mm256_set1_ps(4.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);

    // The minimum and maximum are taken on all four bytes at once, but the loop below never reads
    // the alpha result.
    const __m256i mn4 = _mm256_min_epu8(_mm256_min_epu8(n, w), _mm256_min_epu8(e, s));
    const __m256i mx4 = _mm256_max_epu8(_mm256_max_epu8(n, w), _mm256_max_epu8(e, s));
    __m256 lobe = _mm256_setzero_ps();
    for (int ch = 0; ch < 3; ++ch) {
        const __m256 mn = _mm256_div_ps(channelF(mn4, 8 * ch), c255);
        const __m256 mx = _mm256_div_ps(channelF(mx4, 8 * ch), c255);
        // For neighbours between 102 and 204, mn = 0.4 and mx = 0.8: hitMin is -0.4 / 3.2 =
        // -0.125, hitMax is 0.2 / -2.4 = -0.083, and the one nearer zero, -0.083, is the channel's
        // limit.
        const __m256 hitMin = _mm256_div_ps(_mm256_xor_ps(mn, sign), _mm256_mul_ps(four, mx));
        const __m256 hitMax = _mm256_div_ps(_mm256_sub_ps(one, mx), _mm256_sub_ps(_mm256_mul_ps(four, mn), four));
        const __m256 channelLobe = maxIgnoringNaN(hitMin, hitMax);
        // Channel lobes are zero or negative, so taking the maximum with the initial zero would
        // cancel all sharpening; channel 0 therefore replaces it. After that the maximum keeps the
        // most restrictive channel.
        lobe = ch == 0 ? channelLobe : _mm256_max_ps(lobe, channelLobe);
    }
    lobe = _mm256_min_ps(lobe, _mm256_setzero_ps());
    lobe = _mm256_max_ps(lobe, _mm256_set1_ps(-0.1875f));

    __m256 k = _mm256_set1_ps(args.sharpness);
    __m256i keep = _mm256_setzero_si256();
    if (args.mask) {
        __m128i bytes;
        // Exactly eight mask bytes are copied, so the read stays within the mask row; the upper
        // half of the register is not used by the widening.
        std::memcpy(&bytes, args.mask + x, 8);
        const __m256i m = _mm256_cvtepu8_epi32(bytes);
        // All ones where the mask is below 15: 14 keeps the source pixel, 15 is sharpened. Without
        // a mask, keep stays zero and no lane is kept.
        keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(15), m);
        // The mask is scaled before it meets the sharpness, as in the scalar code; another
        // grouping could round differently and change a byte.
        k = _mm256_mul_ps(k, _mm256_mul_ps(_mm256_cvtepi32_ps(m), _mm256_set1_ps(0.003921569f)));
    }
    lobe = _mm256_mul_ps(lobe, k);

    const __m256i ln = luma(n), lw = luma(w), lc = luma(c), le = luma(e), ls = luma(s);
    const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(ln, lw), _mm256_add_epi32(le, ls)), 2);
    const __m256i highest = _mm256_max_epi32(_mm256_max_epi32(_mm256_max_epi32(ln, lw), _mm256_max_epi32(le, ls)), lc);
    const __m256i lowest = _mm256_min_epi32(_mm256_min_epi32(_mm256_min_epi32(ln, lw), _mm256_min_epi32(le, ls)), lc);
    const __m256 range = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(highest, lowest)), c255);
    const __m256 deviation = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_abs_epi32(_mm256_sub_epi32(mean, lc))), c255);
    // On a flat area both deviation and range are 0, and the floor on the divisor makes q = 0
    // instead of NaN. A centre luma of 200 among neighbours of 100 gives q = 1 and nz = 0.5, half
    // the strength.
    const __m256 q = _mm256_div_ps(deviation, _mm256_max_ps(range, _mm256_set1_ps(0.000001f)));
    const __m256 nz = _mm256_sub_ps(one, _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_min_ps(q, one)));
    lobe = _mm256_mul_ps(lobe, nz);

    // The lobe is no lower than -0.1875 times the strength, so at sharpness 1.3 the denominator is
    // at least 0.025; at 4/3 it could reach 0.
    const __m256 denominator = _mm256_add_ps(_mm256_mul_ps(four, lobe), one);
    __m256i result = _mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(0xff000000u)));
    for (int ch = 0; ch < 3; ++ch) {
        const int shift = 8 * ch;
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(channel(n, shift), channel(w, shift)),
                                             _mm256_add_epi32(channel(e, shift), channel(s, shift)));
        // A centre of 100 with neighbours summing to 320 and a lobe of -0.1 gives (100 - 32) / 0.6
        // = 113.3, stored as 113.
        const __m256 value =
            _mm256_div_ps(_mm256_add_ps(channelF(c, shift), _mm256_mul_ps(lobe, _mm256_cvtepi32_ps(sum))), denominator);
        result = _mm256_or_si256(result, _mm256_slli_epi32(toBytes(value), shift));
    }
    // Stands in for the scalar early exit: kept lanes are computed like the rest, then replaced by
    // the whole source pixel.
    result = _mm256_blendv_epi8(result, c, keep);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(args.out + 4 * x), result);
}

}  // namespace

ZLK_TARGET_AVX2 void rcasRow_AVX2(const RowArgs& args) {
    const uint32_t last = args.width - 1;
    // The first column (its left neighbour is the centre) and the tail go through the C kernel.
    rcasPixels_C(args, 0, 1);
    uint32_t x = 1;
    // For width 20, last is 19: steps start at x = 1 and 9, the C kernel does 17 and 18, and
    // column 19 is copied. For width 2 neither this loop nor the tail does anything.
    for (; x + 8 <= last; x += 8) sharpenEight(args, x);
    rcasPixels_C(args, x, last);
    std::memcpy(args.out + 4 * last, args.row + 4 * last, 4);
}

}  // namespace zlk::cpu::rcas_rows

#else

namespace zlk::cpu::rcas_rows {
// Keeps the symbol defined on other processors, because the kernel selection names it
// unconditionally.
void rcasRow_AVX2(const RowArgs& args) { rcasRow_C(args); }
}  // namespace zlk::cpu::rcas_rows

#endif
