// AVX2 version of kawaseMeanRow: the four source rows the taps read are mixed once per column
// (two columns per step), then each position mixes its four columns (two positions per step).
// The sums are exact, so the bytes are those of kawaseMeanRow_C.
#include "gpu/metal/shaders/kawase_rows.h"
#include "utils/cpu_features.h"

#include <algorithm>
#include <cstring>

#if ZLK_X86
#include <immintrin.h>
#endif

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::PixelFormat;

#if ZLK_X86

namespace {

// Columns one span may read: the span and its taps' reach on both sides.
constexpr uint32_t kMaxColumns = 1024;

// The bytes a sum of four taps writes, for two positions: (sum + 2^17) >> 18 packed to 8 bytes
// (lanes 0..3 the first position, 4..7 the second).
ZLK_TARGET_AVX2 inline void storeMeans(__m256i sum, bool swapRedBlue, Color8* out) {
    const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 17)), 18);
    const __m256i words = _mm256_packus_epi32(mean, mean);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    uint32_t pixels[2] = {static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes)),
                          static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4))};
    if (swapRedBlue)
        for (uint32_t& p : pixels) p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(out, pixels, sizeof pixels);
}

ZLK_TARGET_AVX2 inline void storeMean(__m128i sum, bool swapRedBlue, Color8* out) {
    const __m128i mean = _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 17)), 18);
    const __m128i words = _mm_packus_epi32(mean, mean);
    uint32_t p = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
    if (swapRedBlue) p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(out, &p, sizeof p);
}

ZLK_TARGET_AVX2 inline __m256i load2(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZLK_TARGET_AVX2 inline __m128i load1(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One position from its own taps (columns from `lo` on in `mixed`).
ZLK_TARGET_AVX2 inline void meanOfPosition(const int32_t* mixed, uint32_t lo, const AxisTap& m, const AxisTap& p,
                                           bool swapRedBlue, Color8* out) {
    __m128i sum = _mm_add_epi32(_mm_mullo_epi32(load1(mixed + 4 * (m.i0 - lo)), _mm_set1_epi32(int(256 - m.f))),
                                _mm_mullo_epi32(load1(mixed + 4 * (m.i1 - lo)), _mm_set1_epi32(int(m.f))));
    sum = _mm_add_epi32(sum, _mm_mullo_epi32(load1(mixed + 4 * (p.i0 - lo)), _mm_set1_epi32(int(256 - p.f))));
    sum = _mm_add_epi32(sum, _mm_mullo_epi32(load1(mixed + 4 * (p.i1 - lo)), _mm_set1_epi32(int(p.f))));
    storeMean(sum, swapRedBlue, out);
}

}  // namespace

ZLK_TARGET_AVX2 void kawaseMeanRow_AVX2(const Texture& source, const KawaseTaps& taps, Color8* out) {
    const PixelFormat format = source.pixelFormat();
    const uint32_t n = taps.count;
    const AxisSteps& minus = taps.columnMinus;
    const AxisSteps& plus = taps.columnPlus;
    if ((format != PixelFormat::rgba8Unorm && format != PixelFormat::bgra8Unorm) || n == 0 || minus.step < 0)
        return kawaseMeanRow_C(source, taps, out);
    // With a non-negative step the taps' columns grow along the span.
    const uint32_t lo = std::min(minus.at(0).i0, plus.at(0).i0);
    const uint32_t hi = std::max(minus.at(n - 1).i1, plus.at(n - 1).i1);
    if (hi - lo + 1 > kMaxColumns) return kawaseMeanRow_C(source, taps, out);
    const uint32_t columns = hi - lo + 1;

    // mixed[c]: the column lo + c of both tap rows, each mixed from its two texel rows.
    alignas(32) int32_t mixed[kMaxColumns * 4];
    const uint8_t* rows[4] = {
        source.row(taps.rowMinus.i0) + size_t{lo} * 4, source.row(taps.rowMinus.i1) + size_t{lo} * 4,
        source.row(taps.rowPlus.i0) + size_t{lo} * 4, source.row(taps.rowPlus.i1) + size_t{lo} * 4};
    // (256 - f) a + f b as 256 a + f (b - a): one multiply per texel pair.
    const __m256i fm = _mm256_set1_epi32(int(taps.rowMinus.f)), fp = _mm256_set1_epi32(int(taps.rowPlus.f));
    uint32_t c = 0;
    for (; c + 2 <= columns; c += 2) {
        __m256i t[4];
        for (int r = 0; r < 4; ++r)
            t[r] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + 4 * c)));
        const __m256i minusRow =
            _mm256_add_epi32(_mm256_slli_epi32(t[0], 8), _mm256_mullo_epi32(_mm256_sub_epi32(t[1], t[0]), fm));
        const __m256i plusRow =
            _mm256_add_epi32(_mm256_slli_epi32(t[2], 8), _mm256_mullo_epi32(_mm256_sub_epi32(t[3], t[2]), fp));
        _mm256_store_si256(reinterpret_cast<__m256i*>(mixed + 4 * c), _mm256_add_epi32(minusRow, plusRow));
    }
    if (c < columns) {
        const int weights[4] = {int(256 - taps.rowMinus.f), int(taps.rowMinus.f), int(256 - taps.rowPlus.f),
                                int(taps.rowPlus.f)};
        __m128i sum = _mm_setzero_si128();
        for (int r = 0; r < 4; ++r) {
            int32_t word;
            std::memcpy(&word, rows[r] + 4 * c, 4);
            sum = _mm_add_epi32(
                sum, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)), _mm_set1_epi32(weights[r])));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(mixed + 4 * c), sum);
    }

    const bool swapRedBlue = format == PixelFormat::bgra8Unorm;
    // Positions whose taps are all unclamped take one weight per tap and read columns side by
    // side; the rest (near the edges) go one at a time.
    const auto a = minus.interior(n), b = plus.interior(n);
    const uint32_t begin = std::max(a.begin, b.begin), end = std::max(begin, std::min(a.end, b.end));
    for (uint32_t i = 0; i < begin; ++i) meanOfPosition(mixed, lo, minus.at(i), plus.at(i), swapRedBlue, out + i);
    uint32_t i = begin;
    if (begin < end) {
        // Position begin + j reads columns (first >> 8) + begin + j and the next.
        const int32_t* m = mixed + 4 * ((minus.first >> 8) + begin - lo);
        const int32_t* p = mixed + 4 * ((plus.first >> 8) + begin - lo);
        const int mf = int(minus.first & 255), pf = int(plus.first & 255);
        const __m256i m1 = _mm256_set1_epi32(mf), p1 = _mm256_set1_epi32(pf);
        for (uint32_t j = 0; i + 2 <= end; i += 2, j += 2) {
            const __m256i ma = load2(m + 4 * j), mb = load2(m + 4 * j + 4);
            const __m256i pa = load2(p + 4 * j), pb = load2(p + 4 * j + 4);
            const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(ma, pa), 8),
                                                                  _mm256_mullo_epi32(_mm256_sub_epi32(mb, ma), m1)),
                                                 _mm256_mullo_epi32(_mm256_sub_epi32(pb, pa), p1));
            storeMeans(sum, swapRedBlue, out + i);
        }
    }
    for (; i < n; ++i) meanOfPosition(mixed, lo, minus.at(i), plus.at(i), swapRedBlue, out + i);
}

#else

void kawaseMeanRow_AVX2(const Texture& source, const KawaseTaps& taps, Color8* out) {
    kawaseMeanRow_C(source, taps, out);
}

#endif

}  // namespace zlk::gpu::metal::shaders::rows
