// The AVX2 variant of sampleVolumeColorRow: each plane's two columns mixed in one vector, with the
// same float operations per channel as the _C row.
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

template <bool Bgra>
ZLK_TARGET_AVX2 void sampleVolumeColorsAvx2(const CpuTexture& t, const float* u, const float* v, const float* w,
                                            uint32_t count, Color* out) {
    const uint32_t width = t.width(), height = t.height(), depth = t.depth();
    const __m128 inv255 = _mm_set1_ps(kInv255);
    for (uint32_t i = 0; i < count; ++i) {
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
