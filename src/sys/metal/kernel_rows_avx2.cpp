// The AVX2 variant of sampleVolumeColorRow: eight samples at a time, one per lane, with their
// corners gathered; the last few one by one, each plane's two columns mixed in one vector. Both
// take the same float operations per channel as the _C row.
#include "sys/metal/kernel_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

#include <cstring>

#include "sys/metal/kernel_rows_common.h"

namespace zlk::sys::metal::rows {

using namespace texel;

namespace {

ZLK_TARGET_AVX2 inline __m128 lerpLanes(__m128 a, __m128 b, __m128 w) {
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), w));
}

// Texels i0 and i1 of a row as eight floats on the 0..255 scale: (r, g, b, a) of i0, then of i1.
template <bool Bgra>
ZLK_TARGET_AVX2 inline __m256 fetchPair(const uint8_t* row, uint32_t i0, uint32_t i1) {
    __m128i bytes;
    if (i1 == i0 + 1) {
        bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * size_t{i0}));
    } else {
        uint32_t a, b;
        std::memcpy(&a, row + 4 * size_t{i0}, 4);
        std::memcpy(&b, row + 4 * size_t{i1}, 4);
        bytes = _mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a));
    }
    __m256i lanes = _mm256_cvtepu8_epi32(bytes);
    if constexpr (Bgra) lanes = _mm256_shuffle_epi32(lanes, _MM_SHUFFLE(3, 0, 1, 2));
    return _mm256_cvtepi32_ps(lanes);
}

// sample3D with each plane's two columns mixed in one vector: the rows at both columns at once,
// then the columns, then the planes; the same operations on every channel as the plain row.
// One plane of a trilinear sample: rows ay.i0 and ay.i1 of image z at columns ax.i0 and ax.i1.
template <bool Bgra>
ZLK_TARGET_AVX2 inline __m128 volumePlane(const CpuTexture& t, const Axis& ax, const Axis& ay, uint32_t z) {
    const __m256 top = fetchPair<Bgra>(t.row(ay.i0, z), ax.i0, ax.i1);
    const __m256 bottom = fetchPair<Bgra>(t.row(ay.i1, z), ax.i0, ax.i1);
    const __m256 columns = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), _mm256_set1_ps(ay.weight)));
    return lerpLanes(_mm256_castps256_ps128(columns), _mm256_extractf128_ps(columns, 1), _mm_set1_ps(ax.weight));
}

// axis() for eight coordinates: byte offsets of texels i0 and i1 along the axis (`pitch` bytes
// apart) and the weight of i1. The fixed-point rounding floor(t * 65536 + 0.5) is taken as
// floor(x) plus one where x's fraction is at least one half (x = t * 65536 is exact, and so are
// the floor and the fraction), and the clamp to the edge texels happens before the conversion, so
// every value stays below 2^24 and exact in single precision.
struct AxisLanes {
    __m256i offset0, offset1;
    __m256 weight;
};

ZLK_TARGET_AVX2 inline AxisLanes axisLanes(__m256 u, uint32_t n, int32_t pitch) {
    const __m256 limit = _mm256_set1_ps(1048576.0f);
    __m256 t = _mm256_sub_ps(_mm256_mul_ps(u, _mm256_set1_ps(float(n))), _mm256_set1_ps(0.5f));
    t = _mm256_and_ps(t, _mm256_cmp_ps(t, t, _CMP_ORD_Q));  // NaN is 0
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_sub_ps(_mm256_setzero_ps(), limit)), limit);
    const __m256 x = _mm256_mul_ps(t, _mm256_set1_ps(float(kOneTexel)));
    const __m256 floor = _mm256_floor_ps(x);
    const __m256 up =
        _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(x, floor), _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
    const __m256 last = _mm256_set1_ps(float(int64_t{n - 1} << kFractionBits));
    const __m256i fixed =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(floor, up), _mm256_setzero_ps()), last));
    const __m256i i0 = _mm256_srli_epi32(fixed, kFractionBits);
    const __m256i i1 = _mm256_min_epi32(_mm256_add_epi32(i0, _mm256_set1_epi32(1)), _mm256_set1_epi32(int(n - 1)));
    const __m256i p = _mm256_set1_epi32(pitch);
    return {_mm256_mullo_epi32(i0, p), _mm256_mullo_epi32(i1, p),
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fixed, _mm256_set1_epi32(int(kOneTexel - 1)))),
                          _mm256_set1_ps(kInvOneTexel))};
}

ZLK_TARGET_AVX2 inline __m256 lerp8(__m256 a, __m256 b, __m256 w) {
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), w));
}

// Byte `position` of each gathered texel as a float.
ZLK_TARGET_AVX2 inline __m256 byteLanes(__m256i texels, int position) {
    const __m256i shifted = _mm256_srlv_epi32(texels, _mm256_set1_epi32(8 * position));
    return _mm256_cvtepi32_ps(_mm256_and_si256(shifted, _mm256_set1_epi32(0xFF)));
}

// Eight samples, one per lane: the eight corners gathered, then per channel the same lerps in the
// same order as sample3D (rows at each column, then the columns, then the planes) and the scale.
template <bool Bgra>
ZLK_TARGET_AVX2 inline void sampleEight(const CpuTexture& t, const float* u, const float* v, const float* w,
                                        Color* out) {
    const AxisLanes ax = axisLanes(_mm256_loadu_ps(u), t.width(), 4);
    const AxisLanes ay = axisLanes(_mm256_loadu_ps(v), t.height(), static_cast<int32_t>(t.bytesPerRow()));
    const AxisLanes az = axisLanes(_mm256_loadu_ps(w), t.depth(), static_cast<int32_t>(t.bytesPerImage()));
    const int* base = reinterpret_cast<const int*>(t.row(0, 0));
    __m256i corner[2][2][2];  // [plane][row][column]
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y) {
            const __m256i rowOffset = _mm256_add_epi32(z ? az.offset1 : az.offset0, y ? ay.offset1 : ay.offset0);
            for (int x = 0; x < 2; ++x)
                corner[z][y][x] =
                    _mm256_i32gather_epi32(base, _mm256_add_epi32(rowOffset, x ? ax.offset1 : ax.offset0), 1);
        }
    // Channel c of Color (r, g, b, a) is byte position[c] of a texel.
    constexpr int position[4] = {Bgra ? 2 : 0, 1, Bgra ? 0 : 2, 3};
    const __m256 inv255 = _mm256_set1_ps(kInv255);
    __m256 channel[4];
    for (int c = 0; c < 4; ++c) {
        __m256 plane[2];
        for (int z = 0; z < 2; ++z) {
            const __m256 left =
                lerp8(byteLanes(corner[z][0][0], position[c]), byteLanes(corner[z][1][0], position[c]), ay.weight);
            const __m256 right =
                lerp8(byteLanes(corner[z][0][1], position[c]), byteLanes(corner[z][1][1], position[c]), ay.weight);
            plane[z] = lerp8(left, right, ax.weight);
        }
        channel[c] = _mm256_mul_ps(lerp8(plane[0], plane[1], az.weight), inv255);
    }
    // Lanes to eight (r, g, b, a) records.
    const __m256 rg0 = _mm256_unpacklo_ps(channel[0], channel[1]), rg1 = _mm256_unpackhi_ps(channel[0], channel[1]);
    const __m256 ba0 = _mm256_unpacklo_ps(channel[2], channel[3]), ba1 = _mm256_unpackhi_ps(channel[2], channel[3]);
    const __m256 s04 = _mm256_shuffle_ps(rg0, ba0, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s15 = _mm256_shuffle_ps(rg0, ba0, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s26 = _mm256_shuffle_ps(rg1, ba1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s37 = _mm256_shuffle_ps(rg1, ba1, _MM_SHUFFLE(3, 2, 3, 2));
    float* o = &out[0].r;
    _mm256_storeu_ps(o, _mm256_permute2f128_ps(s04, s15, 0x20));
    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(s26, s37, 0x20));
    _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(s04, s15, 0x31));
    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(s26, s37, 0x31));
}

template <bool Bgra>
ZLK_TARGET_AVX2 void sampleVolumeColorsAvx2(const CpuTexture& t, const float* u, const float* v, const float* w,
                                            uint32_t count, Color* out) {
    const uint32_t width = t.width(), height = t.height(), depth = t.depth();
    const __m128 inv255 = _mm_set1_ps(kInv255);
    uint32_t i = 0;
    // Eight at a time where every texel offset fits the gathers' 32-bit indices (colour tables do).
    if (uint64_t{depth} * t.bytesPerImage() < (uint64_t{1} << 31))
        for (; i + 8 <= count; i += 8) sampleEight<Bgra>(t, u + i, v + i, w + i, out + i);
    for (; i < count; ++i) {
        const Axis ax = axis(u[i], width), ay = axis(v[i], height), az = axis(w[i], depth);
        const __m128 near = volumePlane<Bgra>(t, ax, ay, az.i0), far = volumePlane<Bgra>(t, ax, ay, az.i1);
        _mm_store_ps(&out[i].r, _mm_mul_ps(lerpLanes(near, far, _mm_set1_ps(az.weight)), inv255));
    }
}

}  // namespace

void sampleVolumeColorRow_AVX2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm)
        return sampleVolumeColorsAvx2<true>(texture, u, v, w, count, out);
    sampleVolumeColorsAvx2<false>(texture, u, v, w, count, out);
}

}  // namespace zlk::sys::metal::rows

#else

namespace zlk::sys::metal::rows {
void sampleVolumeColorRow_AVX2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out) {
    sampleVolumeColorRow_C(texture, u, v, w, count, out);
}
}  // namespace zlk::sys::metal::rows

#endif
