// SSE2 variants of the 4-byte rows of kernel_rows.cpp: the same float operations in the same order
// on the four channels of a texel at once, so the floats and bytes are those of the _C rows.
// Without SSE2 they are the _C rows.
#include "sys/metal/kernel_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

#include "sys/metal/kernel_rows_common.h"

namespace zlk::sys::metal::rows {

using namespace texel;

namespace {

// Lanes (r, g, b, a) from the memory order: B, G, R, A swaps lanes 0 and 2.
template <bool Bgra>
inline __m128i inRgbaOrder(__m128i lanes) {
    // The swap is its own inverse, so writeColors uses the same helper to get back to memory
    // order.
    if constexpr (Bgra) return _mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 0, 1, 2));
    return lanes;
}

// One texel's four channels as floats on the 0..255 scale.
template <bool Bgra>
inline __m128 fetchTexel(const uint8_t* p) {
    uint32_t bits;
    // Reads exactly four bytes at any alignment, so the last texel of a row can be fetched without
    // touching what follows it.
    std::memcpy(&bits, p, 4);
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens each byte to 16 and then 32 bits without sign extension: a
    // byte of 200 becomes the lane value 200, which converts to float exactly.
    __m128i lanes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), zero), zero);
    return _mm_cvtepi32_ps(inRgbaOrder<Bgra>(lanes));
}

// unorm8 on four channels: max(v, 0) gives 0 for NaN as the scalar form does (MAXPS returns its
// second operand when one is NaN), then min(., 1), * 255 + 0.5, truncated.
inline __m128i toUnormLanes(__m128 c) {
    c = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    // Adding 0.5 before truncation rounds to nearest: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives
    // 255.5, which truncates to 255, so a lane stays within 0..255.
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}

// Widens 16 bytes at a time into four texels, then finishes the last 0 to 3 singly with the same
// arithmetic. src may have any alignment, but out must be 16-byte aligned because _mm_store_ps
// faults otherwise.
template <bool Bgra>
void readColors(const uint8_t* src, size_t count, Color* out) {
    const __m128 inv255 = _mm_set1_ps(kInv255);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        // The low half holds texels 0 and 1, the high half 2 and 3, so texels[k] belongs to out[i
        // + k].
        const __m128i texels[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                                   _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
        for (size_t k = 0; k < 4; ++k)
            _mm_store_ps(&out[i + k].r, _mm_mul_ps(_mm_cvtepi32_ps(inRgbaOrder<Bgra>(texels[k])), inv255));
    }
    for (; i < count; ++i) _mm_store_ps(&out[i].r, _mm_mul_ps(fetchTexel<Bgra>(src + 4 * i), inv255));
}

// The inverse of readColors, with the same split into groups of four and a tail. Here in must be
// 16-byte aligned, while dst need not be.
template <bool Bgra>
void writeColors(uint8_t* dst, size_t count, const Color* in) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i lanes[4];
        for (size_t k = 0; k < 4; ++k) lanes[k] = inRgbaOrder<Bgra>(toUnormLanes(_mm_load_ps(&in[i + k].r)));
        // Both packs saturate, but the lanes are already 0..255, so they only narrow, keeping the
        // four texels in order.
        const __m128i bytes =
            _mm_packus_epi16(_mm_packs_epi32(lanes[0], lanes[1]), _mm_packs_epi32(lanes[2], lanes[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), bytes);
    }
    for (; i < count; ++i) {
        const __m128i lanes = inRgbaOrder<Bgra>(toUnormLanes(_mm_load_ps(&in[i].r)));
        const __m128i packed = _mm_packs_epi32(lanes, lanes);
        // Packing a vector with itself repeats the texel; only the lowest four bytes are kept.
        const uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
        std::memcpy(dst + 4 * i, &bits, 4);
    }
}

// The form a + (b - a) * w matters: it returns a exactly at w = 0, which the shortcuts for zero
// weights below rely on, and another arrangement could round differently from the scalar rows.
inline __m128 lerpLanes(__m128 a, __m128 b, __m128 w) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), w)); }

// Texels 0 .. n - 1 of two rows mixed by wy (vertical first, as bilinear255), on the 0..255 scale.
template <bool Bgra>
void mixRows(const uint8_t* row0, const uint8_t* row1, size_t n, float wy, Color* out) {
    const __m128i zero = _mm_setzero_si128();
    // Four texels as four vectors of (r, g, b, a) floats.
    auto unpack = [&](const uint8_t* p, __m128* texels) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        texels[0] = _mm_cvtepi32_ps(inRgbaOrder<Bgra>(_mm_unpacklo_epi16(low, zero)));
        texels[1] = _mm_cvtepi32_ps(inRgbaOrder<Bgra>(_mm_unpackhi_epi16(low, zero)));
        texels[2] = _mm_cvtepi32_ps(inRgbaOrder<Bgra>(_mm_unpacklo_epi16(high, zero)));
        texels[3] = _mm_cvtepi32_ps(inRgbaOrder<Bgra>(_mm_unpackhi_epi16(high, zero)));
    };
    size_t j = 0;
    // The weight is exactly 0 when the row lies on texel centres or is clamped to an edge: with
    // height 4, v = 0.375 gives 1.5 - 0.5 = 1.0, row 1 with no fraction.
    if (wy == 0.0f) {
        // a + (b - a) * 0 is a, bit for bit: the second row is not needed.
        for (; j + 4 <= n; j += 4) {
            __m128 top[4];
            unpack(row0 + 4 * j, top);
            for (size_t k = 0; k < 4; ++k) _mm_store_ps(&out[j + k].r, top[k]);
        }
        for (; j < n; ++j) _mm_store_ps(&out[j].r, fetchTexel<Bgra>(row0 + 4 * j));
        return;
    }
    const __m128 w = _mm_set1_ps(wy);
    for (; j + 4 <= n; j += 4) {
        __m128 top[4], bottom[4];
        unpack(row0 + 4 * j, top);
        unpack(row1 + 4 * j, bottom);
        for (size_t k = 0; k < 4; ++k) _mm_store_ps(&out[j + k].r, lerpLanes(top[k], bottom[k], w));
    }
    for (; j < n; ++j)
        _mm_store_ps(&out[j].r, lerpLanes(fetchTexel<Bgra>(row0 + 4 * j), fetchTexel<Bgra>(row1 + 4 * j), w));
}

// v is constant along the row, so the two source rows and their weight are found once. Each block
// then mixes its columns vertically into a buffer and its samples interpolate between neighbouring
// columns, scaling by 1 / 255 last. out must be 16-byte aligned.
template <bool Bgra>
void sampleColors(const CpuTexture& t, float u, float v, float du, size_t count, Color* out) {
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    const __m128 inv255 = _mm_set1_ps(kInv255), wy = _mm_set1_ps(ay.weight);
    // Aligned for _mm_store_ps in mixRows. At two texels a step from coordinate 0.5, a full block
    // ends at 510.5 and reads columns 0 to 511, which is 512 and fits.
    alignas(16) Color columns[kBlockColumns];
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t n = std::min(count - start, kBlock);
        const Block k = block(x, start, n, width);
        Color* o = out + start;
        // The columns would overrun the buffer, as at three texels a step, where 256 samples span
        // 765 texels. Each sample fetches its own four texels instead, still vertical first, then
        // horizontal, then scaled, so both paths give the same floats.
        if (!k.fits()) {
            for (size_t i = 0; i < n; ++i) {
                const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
                const __m128 left = lerpLanes(fetchTexel<Bgra>(row0 + 4 * size_t{ax.i0}),
                                              fetchTexel<Bgra>(row1 + 4 * size_t{ax.i0}), wy);
                const __m128 right = lerpLanes(fetchTexel<Bgra>(row0 + 4 * size_t{ax.i1}),
                                               fetchTexel<Bgra>(row1 + 4 * size_t{ax.i1}), wy);
                _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(left, right, _mm_set1_ps(ax.weight)), inv255));
            }
            continue;
        }
        // From here columns[0] is texel column k.lo, so column indices below are relative to it.
        mixRows<Bgra>(row0 + 4 * size_t{k.lo}, row1 + 4 * size_t{k.lo}, k.hi - k.lo + 1, ay.weight, columns);
        // The general sample, clamped to the edges. Coordinates change in one direction along a
        // block, so i0 and i1 stay between the lo and hi found from its two end samples.
        auto one = [&](size_t i) {
            const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
            const __m128 left = _mm_load_ps(&columns[ax.i0 - k.lo].r), right = _mm_load_ps(&columns[ax.i1 - k.lo].r);
            _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(left, right, _mm_set1_ps(ax.weight)), inv255));
        };
        // Samples left of texel 0 need the clamp; the loops after this one skip it for a .. b - 1.
        for (size_t i = 0; i < k.a; ++i) one(i);
        if (k.b > k.a && k.step != kOneTexel) {
            const int32_t step = int32_t(k.step);
            // Relative to column lo, the whole part indexes the buffer directly. With lo = 10,
            // coordinate 12.25 becomes 2.25 * 65536 = 147456: column 2, and a fraction of 16384
            // for a weight of 0.25.
            int32_t at = k.interiorStart();
            for (size_t i = k.a; i < k.b; ++i, at += step) {
                // c[1] exists without a check, because samples before b lie strictly left of the
                // last texel.
                const Color* c = columns + (at >> kFractionBits);
                const __m128 w = _mm_set1_ps(float(at & int32_t(kOneTexel - 1)) * kInvOneTexel);
                _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(_mm_load_ps(&c[0].r), _mm_load_ps(&c[1].r), w), inv255));
            }
        } else if (k.b > k.a) {
            // One texel a step: one weight, consecutive columns.
            const int32_t ta = k.interiorStart();
            // A step of exactly 65536 leaves the fraction bits unchanged, so the first sample's
            // weight serves the whole run.
            const float weight = float(ta & int32_t(kOneTexel - 1)) * kInvOneTexel;
            const Color* c = columns + (ta >> kFractionBits);
            if (weight == 0.0f) {
                // a + (b - a) * 0 is a: the sample is the column itself.
                for (size_t i = k.a; i < k.b; ++i, ++c) _mm_store_ps(&o[i].r, _mm_mul_ps(_mm_load_ps(&c->r), inv255));
            } else {
                const __m128 w = _mm_set1_ps(weight);
                for (size_t i = k.a; i < k.b; ++i, ++c)
                    _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(_mm_load_ps(&c[0].r), _mm_load_ps(&c[1].r), w), inv255));
            }
        }
        // Samples at or past the last texel, or the whole block when the step is zero or backward,
        // since then a = b = 0. In a 1:1 row of width 4 from coordinate 0, b is 3 and sample 3 is
        // done here, with i1 equal to i0.
        for (size_t i = k.b; i < n; ++i) one(i);
    }
}

// sample3D on four channels at once, operation for operation.
template <bool Bgra>
void sampleVolumeColors(const CpuTexture& t, const float* u, const float* v, const float* w, uint32_t count,
                        Color* out) {
    const uint32_t width = t.width(), height = t.height(), depth = t.depth();
    const __m128 inv255 = _mm_set1_ps(kInv255);
    for (uint32_t i = 0; i < count; ++i) {
        // Each sample has its own three coordinates, so nothing carries over from one to the next
        // as it does in sampleColors.
        const Axis ax = axis(u[i], width), ay = axis(v[i], height), az = axis(w[i], depth);
        const size_t a = 4 * size_t{ax.i0}, b = 4 * size_t{ax.i1};
        const __m128 wx = _mm_set1_ps(ax.weight), wy = _mm_set1_ps(ay.weight);
        // Bilinear result within slice z, vertical first and then horizontal; both slices share
        // the same offsets and weights.
        auto plane = [&](uint32_t z) {
            const uint8_t* row0 = t.row(ay.i0, z);
            const uint8_t* row1 = t.row(ay.i1, z);
            const __m128 left = lerpLanes(fetchTexel<Bgra>(row0 + a), fetchTexel<Bgra>(row1 + a), wy);
            const __m128 right = lerpLanes(fetchTexel<Bgra>(row0 + b), fetchTexel<Bgra>(row1 + b), wy);
            return lerpLanes(left, right, wx);
        };
        // At the last slice, or with depth 1, i1 equals i0 and the weight is 0, so both planes are
        // the same and the mix returns it unchanged.
        const __m128 near = plane(az.i0), far = plane(az.i1);
        _mm_store_ps(&out[i].r, _mm_mul_ps(lerpLanes(near, far, _mm_set1_ps(az.weight)), inv255));
    }
}

}  // namespace

// The format is tested once per row, which leaves no channel-order branch per texel. Any format
// other than bgra8Unorm is read as four bytes in R, G, B, A order, so the caller must pass a
// 4-byte format.
void sampleVolumeColorRow_SSE2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm) return sampleVolumeColors<true>(texture, u, v, w, count, out);
    sampleVolumeColors<false>(texture, u, v, w, count, out);
}

void readColorRow_SSE2(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    if (bgra) return readColors<true>(src, count, out);
    readColors<false>(src, count, out);
}

void writeColorRow_SSE2(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    if (bgra) return writeColors<true>(dst, count, in);
    writeColors<false>(dst, count, in);
}

void sampleColorRow_SSE2(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm) return sampleColors<true>(texture, u, v, du, count, out);
    sampleColors<false>(texture, u, v, du, count, out);
}

}  // namespace zlk::sys::metal::rows

#else

namespace zlk::sys::metal::rows {

// These forwards keep the _SSE2 names defined on targets without the instruction set, so a call to
// one links there too.
void readColorRow_SSE2(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    readColorRow_C(src, bgra, count, out);
}

void writeColorRow_SSE2(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    writeColorRow_C(dst, bgra, count, in);
}

void sampleColorRow_SSE2(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    sampleColorRow_C(texture, u, v, du, count, out);
}

void sampleVolumeColorRow_SSE2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out) {
    sampleVolumeColorRow_C(texture, u, v, w, count, out);
}

}  // namespace zlk::sys::metal::rows

#endif
