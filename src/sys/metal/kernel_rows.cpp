#include "sys/metal/kernel_rows.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zlk::sys::metal {
namespace {

constexpr float kInv255 = 1.0f / 255.0f;

// Byte offsets of r, g, b, a inside one texel of a 4-byte format.
struct Order {
    int r, g, b, a;
};
constexpr Order kRgba{0, 1, 2, 3};
constexpr Order kBgra{2, 1, 0, 3};

// The four channels of the texel at p, on a 0..255 scale, as `read` presents them.
template <PixelFormat F>
inline Color fetch(const uint8_t* p) {
    if constexpr (F == PixelFormat::r8Unorm) {
        return {float(p[0]), 0.0f, 0.0f, 255.0f};
    } else if constexpr (F == PixelFormat::rg8Unorm) {
        return {float(p[0]), float(p[1]), 0.0f, 255.0f};
    } else {
        constexpr Order o = F == PixelFormat::bgra8Unorm ? kBgra : kRgba;
        return {float(p[o.r]), float(p[o.g]), float(p[o.b]), float(p[o.a])};
    }
}

template <PixelFormat F>
inline void store(uint8_t* p, const Color& c) {
    if constexpr (F == PixelFormat::r8Unorm) {
        p[0] = unorm8(c.r);
    } else if constexpr (F == PixelFormat::rg8Unorm) {
        p[0] = unorm8(c.r);
        p[1] = unorm8(c.g);
    } else {
        constexpr Order o = F == PixelFormat::bgra8Unorm ? kBgra : kRgba;
        p[o.r] = unorm8(c.r);
        p[o.g] = unorm8(c.g);
        p[o.b] = unorm8(c.b);
        p[o.a] = unorm8(c.a);
    }
}

template <PixelFormat F>
void readFloatRow(const uint8_t* src, uint32_t count, Color* out) {
    constexpr size_t bpp = bytesPerPixel(F);
    for (size_t i = 0; i < count; ++i) {
        const Color c = fetch<F>(src + i * bpp);
        out[i] = {c.r * kInv255, c.g * kInv255, c.b * kInv255, c.a * kInv255};
    }
}

template <PixelFormat F>
void writeFloatRow(uint8_t* dst, uint32_t count, const Color* in) {
    constexpr size_t bpp = bytesPerPixel(F);
    for (size_t i = 0; i < count; ++i) store<F>(dst + i * bpp, in[i]);
}

// B and R trade places inside a little-endian 32-bit texel; G and A stay.
inline uint32_t swapRedBlue(uint32_t p) { return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16); }

void swapRedBlueRow(const uint8_t* src, uint32_t count, uint8_t* dst) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t p;
        std::memcpy(&p, src + 4 * i, 4);
        p = swapRedBlue(p);
        std::memcpy(dst + 4 * i, &p, 4);
    }
}

// Texel coordinate of a normalised one along an axis of n texels, clamped to the edge texels:
// index i0, its neighbour i1 (i0 itself at the last texel) and the neighbour's weight.
struct Axis {
    uint32_t i0, i1;
    float weight;
};

inline Axis axis(float u, uint32_t n) {
    float t = u * float(n) - 0.5f;
    const float last = float(n - 1);
    t = t > 0.0f ? t : 0.0f;  // false for NaN too
    t = t < last ? t : last;
    const uint32_t i0 = static_cast<uint32_t>(t);  // t >= 0: truncation is floor
    return {i0, i0 + 1 < n ? i0 + 1 : i0, t - float(i0)};
}

inline Color lerp(const Color& a, const Color& b, float w) {
    return {a.r + (b.r - a.r) * w, a.g + (b.g - a.g) * w, a.b + (b.b - a.b) * w, a.a + (b.a - a.a) * w};
}

inline Color scaled(const Color& c) { return {c.r * kInv255, c.g * kInv255, c.b * kInv255, c.a * kInv255}; }

template <PixelFormat F>
Color sample2D(const Texture& t, float u, float v) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ax = axis(u, t.width()), ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const Color top = lerp(fetch<F>(row0 + ax.i0 * bpp), fetch<F>(row0 + ax.i1 * bpp), ax.weight);
    const Color bottom = lerp(fetch<F>(row1 + ax.i0 * bpp), fetch<F>(row1 + ax.i1 * bpp), ax.weight);
    return scaled(lerp(top, bottom, ay.weight));
}

template <PixelFormat F>
void sample2DRow(const Texture& t, float u, float v, float du, uint32_t count, Color* out) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    for (size_t i = 0; i < count; ++i) {
        const Axis ax = axis(u + float(i) * du, width);
        const Color top = lerp(fetch<F>(row0 + ax.i0 * bpp), fetch<F>(row0 + ax.i1 * bpp), ax.weight);
        const Color bottom = lerp(fetch<F>(row1 + ax.i0 * bpp), fetch<F>(row1 + ax.i1 * bpp), ax.weight);
        out[i] = scaled(lerp(top, bottom, ay.weight));
    }
}

template <PixelFormat F>
Color sample3D(const Texture& t, float u, float v, float w) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ax = axis(u, t.width()), ay = axis(v, t.height()), az = axis(w, t.depth());
    auto plane = [&](uint32_t z) {
        const uint8_t* row0 = t.row(ay.i0, z);
        const uint8_t* row1 = t.row(ay.i1, z);
        const Color top = lerp(fetch<F>(row0 + ax.i0 * bpp), fetch<F>(row0 + ax.i1 * bpp), ax.weight);
        const Color bottom = lerp(fetch<F>(row1 + ax.i0 * bpp), fetch<F>(row1 + ax.i1 * bpp), ax.weight);
        return lerp(top, bottom, ay.weight);
    };
    return scaled(lerp(plane(az.i0), plane(az.i1), az.weight));
}

// Calls body.template operator()<F>() for the texture's format; invalid formats cannot be made.
template <class Body>
decltype(auto) byFormat(PixelFormat format, Body&& body) {
    switch (format) {
    case PixelFormat::r8Unorm: return body.template operator()<PixelFormat::r8Unorm>();
    case PixelFormat::rg8Unorm: return body.template operator()<PixelFormat::rg8Unorm>();
    case PixelFormat::rgba8Unorm: return body.template operator()<PixelFormat::rgba8Unorm>();
    case PixelFormat::bgra8Unorm:
    case PixelFormat::invalid: break;
    }
    return body.template operator()<PixelFormat::bgra8Unorm>();
}

}  // namespace

namespace {

bool isFourByte(PixelFormat format) { return format == PixelFormat::bgra8Unorm || format == PixelFormat::rgba8Unorm; }

#if defined(__SSE2__)
constexpr auto readColorRow = rows::readColorRow_SSE2;
constexpr auto writeColorRow = rows::writeColorRow_SSE2;
constexpr auto sampleColorRow = rows::sampleColorRow_SSE2;
#else
constexpr auto readColorRow = rows::readColorRow_C;
constexpr auto writeColorRow = rows::writeColorRow_C;
constexpr auto sampleColorRow = rows::sampleColorRow_C;
#endif

}  // namespace

void readRow(const Texture& texture, uint32_t x, uint32_t y, uint32_t count, Color* out, uint32_t z) {
    const PixelFormat format = texture.pixelFormat();
    const uint8_t* src = texture.row(y, z) + size_t{x} * bytesPerPixel(format);
    if (isFourByte(format)) return readColorRow(src, format == PixelFormat::bgra8Unorm, count, out);
    byFormat(format, [&]<PixelFormat F>() { readFloatRow<F>(src, count, out); });
}

void readRow(const Texture& texture, uint32_t x, uint32_t y, uint32_t count, Color8* out, uint32_t z) {
    const uint8_t* src = texture.row(y, z) + size_t{x} * bytesPerPixel(texture.pixelFormat());
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    switch (texture.pixelFormat()) {
    case PixelFormat::rgba8Unorm: std::memcpy(dst, src, size_t{count} * 4); return;
    case PixelFormat::bgra8Unorm: swapRedBlueRow(src, count, dst); return;
    case PixelFormat::rg8Unorm:
        for (size_t i = 0; i < count; ++i) out[i] = {src[2 * i], src[2 * i + 1], 0, 255};
        return;
    case PixelFormat::r8Unorm:
    case PixelFormat::invalid:
        for (size_t i = 0; i < count; ++i) out[i] = {src[i], 0, 0, 255};
        return;
    }
}

void writeRow(Texture& texture, uint32_t x, uint32_t y, uint32_t count, const Color* in, uint32_t z) {
    const PixelFormat format = texture.pixelFormat();
    uint8_t* dst = texture.row(y, z) + size_t{x} * bytesPerPixel(format);
    if (isFourByte(format)) return writeColorRow(dst, format == PixelFormat::bgra8Unorm, count, in);
    byFormat(format, [&]<PixelFormat F>() { writeFloatRow<F>(dst, count, in); });
}

void writeRow(Texture& texture, uint32_t x, uint32_t y, uint32_t count, const Color8* in, uint32_t z) {
    uint8_t* dst = texture.row(y, z) + size_t{x} * bytesPerPixel(texture.pixelFormat());
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    switch (texture.pixelFormat()) {
    case PixelFormat::rgba8Unorm: std::memcpy(dst, src, size_t{count} * 4); return;
    case PixelFormat::bgra8Unorm: swapRedBlueRow(src, count, dst); return;
    case PixelFormat::rg8Unorm:
        for (size_t i = 0; i < count; ++i) {
            dst[2 * i] = in[i].r;
            dst[2 * i + 1] = in[i].g;
        }
        return;
    case PixelFormat::r8Unorm:
    case PixelFormat::invalid:
        for (size_t i = 0; i < count; ++i) dst[i] = in[i].r;
        return;
    }
}

void sampleRow(const Texture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (isFourByte(texture.pixelFormat())) return sampleColorRow(texture, u, v, du, count, out);
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { sample2DRow<F>(texture, u, v, du, count, out); });
}

Color read(const Texture& texture, uint32_t x, uint32_t y, uint32_t z) {
    Color c;
    readRow(texture, x, y, 1, &c, z);
    return c;
}

void write(Texture& texture, const Color& color, uint32_t x, uint32_t y, uint32_t z) {
    writeRow(texture, x, y, 1, &color, z);
}

Color sample(const Texture& texture, float u, float v) {
    return byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { return sample2D<F>(texture, u, v); });
}

Color sample(const Texture& texture, float u, float v, float w) {
    return byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { return sample3D<F>(texture, u, v, w); });
}

namespace rows {

void readColorRow_C(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    if (bgra) return readFloatRow<PixelFormat::bgra8Unorm>(src, count, out);
    readFloatRow<PixelFormat::rgba8Unorm>(src, count, out);
}

void writeColorRow_C(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    if (bgra) return writeFloatRow<PixelFormat::bgra8Unorm>(dst, count, in);
    writeFloatRow<PixelFormat::rgba8Unorm>(dst, count, in);
}

void sampleColorRow_C(const Texture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm)
        return sample2DRow<PixelFormat::bgra8Unorm>(texture, u, v, du, count, out);
    sample2DRow<PixelFormat::rgba8Unorm>(texture, u, v, du, count, out);
}

#if defined(__SSE2__)
namespace {

// Lanes (r, g, b, a) from the memory order: B, G, R, A swaps lanes 0 and 2.
template <bool Bgra>
inline __m128i inRgbaOrder(__m128i lanes) {
    if constexpr (Bgra) return _mm_shuffle_epi32(lanes, _MM_SHUFFLE(3, 0, 1, 2));
    return lanes;
}

// One texel's four channels as floats on the 0..255 scale.
template <bool Bgra>
inline __m128 fetchTexel(const uint8_t* p) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), zero), zero);
    return _mm_cvtepi32_ps(inRgbaOrder<Bgra>(lanes));
}

// unorm8 on four channels: max(v, 0) gives 0 for NaN as the scalar form does (MAXPS returns its
// second operand when one is NaN), then min(., 1), * 255 + 0.5, truncated.
inline __m128i toUnormLanes(__m128 c) {
    c = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}

template <bool Bgra>
void readColors(const uint8_t* src, size_t count, Color* out) {
    const __m128 inv255 = _mm_set1_ps(kInv255);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        const __m128i texels[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                                   _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
        for (size_t k = 0; k < 4; ++k)
            _mm_store_ps(&out[i + k].r, _mm_mul_ps(_mm_cvtepi32_ps(inRgbaOrder<Bgra>(texels[k])), inv255));
    }
    for (; i < count; ++i) _mm_store_ps(&out[i].r, _mm_mul_ps(fetchTexel<Bgra>(src + 4 * i), inv255));
}

template <bool Bgra>
void writeColors(uint8_t* dst, size_t count, const Color* in) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i lanes[4];
        for (size_t k = 0; k < 4; ++k) lanes[k] = inRgbaOrder<Bgra>(toUnormLanes(_mm_load_ps(&in[i + k].r)));
        const __m128i bytes =
            _mm_packus_epi16(_mm_packs_epi32(lanes[0], lanes[1]), _mm_packs_epi32(lanes[2], lanes[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), bytes);
    }
    for (; i < count; ++i) {
        const __m128i lanes = inRgbaOrder<Bgra>(toUnormLanes(_mm_load_ps(&in[i].r)));
        const __m128i packed = _mm_packs_epi32(lanes, lanes);
        const uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
        std::memcpy(dst + 4 * i, &bits, 4);
    }
}

inline __m128 lerpLanes(__m128 a, __m128 b, float w) {
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), _mm_set1_ps(w)));
}

template <bool Bgra>
void sampleColors(const Texture& t, float u, float v, float du, size_t count, Color* out) {
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const __m128 inv255 = _mm_set1_ps(kInv255);
    // The x axis of four samples at once, as axis() computes it for each.
    const __m128 lastX = _mm_set1_ps(float(width - 1)), size = _mm_set1_ps(float(width));
    const __m128i lastIndex = _mm_set1_epi32(static_cast<int>(width - 1));
    alignas(16) int32_t i0[4], i1[4];
    alignas(16) float weight[4];
    for (size_t i = 0; i < count; i += 4) {
        const __m128 steps = _mm_add_ps(_mm_set1_ps(float(i)), _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
        __m128 x = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(_mm_set1_ps(u), _mm_mul_ps(steps, _mm_set1_ps(du))), size),
                              _mm_set1_ps(0.5f));
        x = _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), lastX);
        const __m128i first = _mm_cvttps_epi32(x);
        const __m128i next = _mm_add_epi32(first, _mm_set1_epi32(1));
        const __m128i beyond = _mm_cmpgt_epi32(next, lastIndex);  // min(first + 1, width - 1)
        _mm_store_si128(reinterpret_cast<__m128i*>(i0), first);
        _mm_store_si128(reinterpret_cast<__m128i*>(i1),
                        _mm_or_si128(_mm_and_si128(beyond, lastIndex), _mm_andnot_si128(beyond, next)));
        _mm_store_ps(weight, _mm_sub_ps(x, _mm_cvtepi32_ps(first)));
        const size_t lanes = count - i < 4 ? count - i : 4;
        for (size_t k = 0; k < lanes; ++k) {
            const size_t a = 4 * size_t(i0[k]), b = 4 * size_t(i1[k]);
            const __m128 top = lerpLanes(fetchTexel<Bgra>(row0 + a), fetchTexel<Bgra>(row0 + b), weight[k]);
            const __m128 bottom = lerpLanes(fetchTexel<Bgra>(row1 + a), fetchTexel<Bgra>(row1 + b), weight[k]);
            _mm_store_ps(&out[i + k].r, _mm_mul_ps(lerpLanes(top, bottom, ay.weight), inv255));
        }
    }
}

}  // namespace

void readColorRow_SSE2(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    if (bgra) return readColors<true>(src, count, out);
    readColors<false>(src, count, out);
}

void writeColorRow_SSE2(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    if (bgra) return writeColors<true>(dst, count, in);
    writeColors<false>(dst, count, in);
}

void sampleColorRow_SSE2(const Texture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm) return sampleColors<true>(texture, u, v, du, count, out);
    sampleColors<false>(texture, u, v, du, count, out);
}
#endif

}  // namespace rows

}  // namespace zlk::sys::metal
