#include "sys/metal/kernel_rows.h"

#include "utils/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if ZLK_X86
#include <immintrin.h>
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

// Texel coordinates are fixed point with 16 fractional bits, as a texture unit keeps them: a
// coordinate t (in texels) is rounded to the nearest 1 / 65536 once, and a row of samples steps by
// its step rounded the same way, so every sample of a 1:1 row has the same weight. Coordinates
// and steps beyond +-2^20 texels are held there (far past any texture's edge); NaN is 0.
constexpr int kFractionBits = 16;
constexpr int64_t kOneTexel = int64_t{1} << kFractionBits;
constexpr float kInvOneTexel = 1.0f / float(kOneTexel);

inline int64_t toFixed(float t) {
    constexpr float limit = 1048576.0f;
    t = t > -limit ? t : (t < 0.0f ? -limit : 0.0f);  // NaN fails both comparisons
    t = t < limit ? t : limit;
    // floor(y), inline: the conversion truncates toward zero.
    const double y = double(t) * double(kOneTexel) + 0.5;
    const int64_t truncated = static_cast<int64_t>(y);
    return double(truncated) > y ? truncated - 1 : truncated;
}

// A fixed-point coordinate along an axis of n texels, clamped to the edge texels: index i0, its
// neighbour i1 (i0 itself at the last texel) and the neighbour's weight.
struct Axis {
    uint32_t i0, i1;
    float weight;
};

inline Axis axisAt(int64_t t, uint32_t n) {
    const int64_t last = int64_t{n - 1} << kFractionBits;
    t = t > 0 ? t : 0;
    t = t < last ? t : last;
    const uint32_t i0 = static_cast<uint32_t>(t >> kFractionBits);
    return {i0, i0 + 1 < n ? i0 + 1 : i0, float(t & (kOneTexel - 1)) * kInvOneTexel};
}

// The texel coordinate of a normalised one: t = u * n - 0.5.
inline Axis axis(float u, uint32_t n) { return axisAt(toFixed(u * float(n) - 0.5f), n); }

inline Color lerp(const Color& a, const Color& b, float w) {
    return {a.r + (b.r - a.r) * w, a.g + (b.g - a.g) * w, a.b + (b.b - a.b) * w, a.a + (b.a - a.a) * w};
}

inline Color scaled(const Color& c) { return {c.r * kInv255, c.g * kInv255, c.b * kInv255, c.a * kInv255}; }

// The bilinear mix on the 0..255 scale, vertical first: the two rows are mixed at columns i0 and
// i1, then the two columns.
template <PixelFormat F>
inline Color bilinear255(const uint8_t* row0, const uint8_t* row1, const Axis& ax, float wy) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Color left = lerp(fetch<F>(row0 + ax.i0 * bpp), fetch<F>(row1 + ax.i0 * bpp), wy);
    const Color right = lerp(fetch<F>(row0 + ax.i1 * bpp), fetch<F>(row1 + ax.i1 * bpp), wy);
    return lerp(left, right, ax.weight);
}

template <PixelFormat F>
inline Color bilinear(const uint8_t* row0, const uint8_t* row1, const Axis& ax, float wy) {
    return scaled(bilinear255<F>(row0, row1, ax, wy));
}

// The x coordinates of a row of samples: t0 and its step, both fixed point.
struct RowSteps {
    int64_t t0, step;
};

inline RowSteps rowSteps(float u, float du, uint32_t width) {
    return {toFixed(u * float(width) - 0.5f), toFixed(du * float(width))};
}

template <PixelFormat F>
Color sample2D(const CpuTexture& t, float u, float v) {
    const Axis ay = axis(v, t.height());
    return bilinear<F>(t.row(ay.i0), t.row(ay.i1), axis(u, t.width()), ay.weight);
}

// The reference row: sample i is at t0 + i * step, each one computed on its own.
template <PixelFormat F>
void sample2DRow(const CpuTexture& t, float u, float v, float du, uint32_t count, Color* out) {
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    for (size_t i = 0; i < count; ++i)
        out[i] = bilinear<F>(row0, row1, axisAt(x.t0 + int64_t(i) * x.step, width), ay.weight);
}

// The fast rows cut a row into blocks of samples; the columns a block reads are mixed (vertically)
// once, then shared by its samples. Blocks with steps up to two texels read at most kBlockColumns
// columns; wider steps sample texel by texel.
constexpr size_t kBlock = 256;
constexpr size_t kBlockColumns = 2 * kBlock + 2;

struct Block {
    int64_t first;   // the x coordinate of the block's first sample
    int64_t step;
    uint32_t lo, hi; // the columns its samples read
    // For a step forward, the samples a .. b - 1 lie inside [0, last texel): each reads columns
    // i0 and i0 + 1 at the fraction of its coordinate, without clamping; otherwise a = b = 0.
    size_t a, b;
    bool fits() const { return hi - lo + 1 <= kBlockColumns; }
    // The coordinate of sample a relative to column lo (small and not negative).
    int32_t interiorStart() const { return int32_t(first + int64_t(a) * step - (int64_t{lo} << kFractionBits)); }
};

inline Block block(const RowSteps& x, size_t start, size_t n, uint32_t width) {
    Block k{};
    k.step = x.step;
    k.first = x.t0 + int64_t(start) * x.step;
    const int64_t end = k.first + int64_t(n - 1) * x.step;
    k.lo = axisAt(std::min(k.first, end), width).i0;
    k.hi = axisAt(std::max(k.first, end), width).i1;
    if (x.step <= 0 || !k.fits()) return k;
    const int64_t last = int64_t{width - 1} << kFractionBits;
    auto steps = [&](int64_t distance) { return (distance + x.step - 1) / x.step; };  // rounded up
    k.a = k.first >= 0 ? 0 : size_t(std::min<int64_t>(int64_t(n), steps(-k.first)));
    const int64_t ta = k.first + int64_t(k.a) * x.step;
    k.b = ta >= last ? k.a : size_t(std::min<int64_t>(int64_t(n), int64_t(k.a) + steps(last - ta)));
    return k;
}

// The first channel of sample2DRow, on its own (masks): the reference, sample by sample.
template <PixelFormat F>
void sampleChannel2DRow(const CpuTexture& t, float u, float v, float du, uint32_t count, float* out, uint32_t first) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    auto column = [&](uint32_t i) {
        const float a = fetch<F>(row0 + i * bpp).r, b = fetch<F>(row1 + i * bpp).r;
        return a + (b - a) * ay.weight;
    };
    for (size_t i = 0; i < count; ++i) {
        const Axis ax = axisAt(x.t0 + int64_t(first + i) * x.step, width);
        const float left = column(ax.i0), right = column(ax.i1);
        out[i] = (left + (right - left) * ax.weight) * kInv255;
    }
}

// The same by blocks of mixed columns; plain loops the compiler vectorises.
template <PixelFormat F>
void sampleChannel2DBlocks(const CpuTexture& t, float u, float v, float du, uint32_t count, float* out, uint32_t first) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    const float wy = ay.weight;
    float columns[kBlockColumns];
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t n = std::min<size_t>(count - start, kBlock);
        const Block k = block(x, first + start, n, width);
        if (!k.fits()) {
            for (size_t i = 0; i < n; ++i) {
                const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
                const float l0 = fetch<F>(row0 + ax.i0 * bpp).r, l1 = fetch<F>(row1 + ax.i0 * bpp).r;
                const float r0 = fetch<F>(row0 + ax.i1 * bpp).r, r1 = fetch<F>(row1 + ax.i1 * bpp).r;
                const float left = l0 + (l1 - l0) * wy, right = r0 + (r1 - r0) * wy;
                out[start + i] = (left + (right - left) * ax.weight) * kInv255;
            }
            continue;
        }
        const uint8_t* p0 = row0 + size_t{k.lo} * bpp;
        const uint8_t* p1 = row1 + size_t{k.lo} * bpp;
        const size_t columnCount = k.hi - k.lo + 1;
        if (wy == 0.0f) {
            for (size_t j = 0; j < columnCount; ++j) columns[j] = fetch<F>(p0 + j * bpp).r;
        } else {
            for (size_t j = 0; j < columnCount; ++j) {
                const float a = fetch<F>(p0 + j * bpp).r, b = fetch<F>(p1 + j * bpp).r;
                columns[j] = a + (b - a) * wy;
            }
        }
        float* o = out + start;
        auto one = [&](size_t i) {
            const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
            const float left = columns[ax.i0 - k.lo], right = columns[ax.i1 - k.lo];
            o[i] = (left + (right - left) * ax.weight) * kInv255;
        };
        for (size_t i = 0; i < k.a; ++i) one(i);
        if (k.b > k.a && k.step == kOneTexel) {
            // One texel a step: one weight, consecutive columns.
            const int32_t ta = k.interiorStart();
            const float w = float(ta & int32_t(kOneTexel - 1)) * kInvOneTexel;
            const float* c = columns + (ta >> kFractionBits) - k.a;
            for (size_t i = k.a; i < k.b; ++i) o[i] = (c[i] + (c[i + 1] - c[i]) * w) * kInv255;
        } else if (k.b > k.a) {
            const int32_t step = int32_t(k.step);
            int32_t at = k.interiorStart();
            for (size_t i = k.a; i < k.b; ++i, at += step) {
                const float* c = columns + (at >> kFractionBits);
                o[i] = (c[0] + (c[1] - c[0]) * (float(at & int32_t(kOneTexel - 1)) * kInvOneTexel)) * kInv255;
            }
        }
        for (size_t i = k.b; i < n; ++i) one(i);
    }
}

template <PixelFormat F>
Color sample3D(const CpuTexture& t, float u, float v, float w) {
    const Axis ax = axis(u, t.width()), ay = axis(v, t.height()), az = axis(w, t.depth());
    auto plane = [&](uint32_t z) { return bilinear255<F>(t.row(ay.i0, z), t.row(ay.i1, z), ax, ay.weight); };
    return scaled(lerp(plane(az.i0), plane(az.i1), az.weight));
}

template <PixelFormat F>
void sample3DRow(const CpuTexture& t, const float* u, const float* v, const float* w, uint32_t count, Color* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = sample3D<F>(t, u[i], v[i], w[i]);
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
void sampleVolumeColorRow(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                          Color* out) {
#if ZLK_X86
    if (utils::useAvx2()) return rows::sampleVolumeColorRow_AVX2(texture, u, v, w, count, out);
#endif
    rows::sampleVolumeColorRow_SSE2(texture, u, v, w, count, out);
}
#else
constexpr auto readColorRow = rows::readColorRow_C;
constexpr auto writeColorRow = rows::writeColorRow_C;
constexpr auto sampleColorRow = rows::sampleColorRow_C;
constexpr auto sampleVolumeColorRow = rows::sampleVolumeColorRow_C;
#endif

}  // namespace

void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color* out, uint32_t z) {
    const PixelFormat format = texture.pixelFormat();
    const uint8_t* src = texture.row(y, z) + size_t{x} * bytesPerPixel(format);
    if (isFourByte(format)) return readColorRow(src, format == PixelFormat::bgra8Unorm, count, out);
    byFormat(format, [&]<PixelFormat F>() { readFloatRow<F>(src, count, out); });
}

void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color8* out, uint32_t z) {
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

void writeRow(CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, const Color* in, uint32_t z) {
    const PixelFormat format = texture.pixelFormat();
    uint8_t* dst = texture.row(y, z) + size_t{x} * bytesPerPixel(format);
    if (isFourByte(format)) return writeColorRow(dst, format == PixelFormat::bgra8Unorm, count, in);
    byFormat(format, [&]<PixelFormat F>() { writeFloatRow<F>(dst, count, in); });
}

void writeRow(CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, const Color8* in, uint32_t z) {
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

void sampleRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (isFourByte(texture.pixelFormat())) return sampleColorRow(texture, u, v, du, count, out);
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { sample2DRow<F>(texture, u, v, du, count, out); });
}

void sampleChannelRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out, uint32_t first) {
    rows::sampleChannelRow_Blocked(texture, u, v, du, count, out, first);
}

Color read(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t z) {
    Color c;
    readRow(texture, x, y, 1, &c, z);
    return c;
}

void write(CpuTexture& texture, const Color& color, uint32_t x, uint32_t y, uint32_t z) {
    writeRow(texture, x, y, 1, &color, z);
}

Color sample(const CpuTexture& texture, float u, float v) {
    return byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { return sample2D<F>(texture, u, v); });
}

void sampleVolumeRow(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count, Color* out) {
    if (isFourByte(texture.pixelFormat())) return sampleVolumeColorRow(texture, u, v, w, count, out);
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { sample3DRow<F>(texture, u, v, w, count, out); });
}

Color sample(const CpuTexture& texture, float u, float v, float w) {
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

void sampleColorRow_C(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm)
        return sample2DRow<PixelFormat::bgra8Unorm>(texture, u, v, du, count, out);
    sample2DRow<PixelFormat::rgba8Unorm>(texture, u, v, du, count, out);
}

void sampleVolumeColorRow_C(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                            Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm)
        return sample3DRow<PixelFormat::bgra8Unorm>(texture, u, v, w, count, out);
    sample3DRow<PixelFormat::rgba8Unorm>(texture, u, v, w, count, out);
}

void sampleChannelRow_C(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                        uint32_t first) {
    byFormat(texture.pixelFormat(),
             [&]<PixelFormat F>() { sampleChannel2DRow<F>(texture, u, v, du, count, out, first); });
}

void sampleChannelRow_Blocked(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                              uint32_t first) {
    byFormat(texture.pixelFormat(),
             [&]<PixelFormat F>() { sampleChannel2DBlocks<F>(texture, u, v, du, count, out, first); });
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

template <bool Bgra>
void sampleColors(const CpuTexture& t, float u, float v, float du, size_t count, Color* out) {
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    const __m128 inv255 = _mm_set1_ps(kInv255), wy = _mm_set1_ps(ay.weight);
    alignas(16) Color columns[kBlockColumns];
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t n = std::min(count - start, kBlock);
        const Block k = block(x, start, n, width);
        Color* o = out + start;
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
        mixRows<Bgra>(row0 + 4 * size_t{k.lo}, row1 + 4 * size_t{k.lo}, k.hi - k.lo + 1, ay.weight, columns);
        auto one = [&](size_t i) {
            const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
            const __m128 left = _mm_load_ps(&columns[ax.i0 - k.lo].r), right = _mm_load_ps(&columns[ax.i1 - k.lo].r);
            _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(left, right, _mm_set1_ps(ax.weight)), inv255));
        };
        for (size_t i = 0; i < k.a; ++i) one(i);
        if (k.b > k.a && k.step != kOneTexel) {
            const int32_t step = int32_t(k.step);
            int32_t at = k.interiorStart();
            for (size_t i = k.a; i < k.b; ++i, at += step) {
                const Color* c = columns + (at >> kFractionBits);
                const __m128 w = _mm_set1_ps(float(at & int32_t(kOneTexel - 1)) * kInvOneTexel);
                _mm_store_ps(&o[i].r, _mm_mul_ps(lerpLanes(_mm_load_ps(&c[0].r), _mm_load_ps(&c[1].r), w), inv255));
            }
        } else if (k.b > k.a) {
            // One texel a step: one weight, consecutive columns.
            const int32_t ta = k.interiorStart();
            const float weight = float(ta & int32_t(kOneTexel - 1)) * kInvOneTexel;
            const Color* c = columns + (ta >> kFractionBits);
            if (weight == 0.0f) {
                // a + (b - a) * 0 is a: the sample is the column itself.
                for (size_t i = k.a; i < k.b; ++i, ++c) _mm_store_ps(&o[i].r, _mm_mul_ps(_mm_load_ps(&c->r), inv255));
            } else {
                const __m128 w = _mm_set1_ps(weight);
                for (size_t i = k.a; i < k.b; ++i, ++c)
                    _mm_store_ps(&o[i].r,
                                 _mm_mul_ps(lerpLanes(_mm_load_ps(&c[0].r), _mm_load_ps(&c[1].r), w), inv255));
            }
        }
        for (size_t i = k.b; i < n; ++i) one(i);
    }
}

// sample3D on four channels at once, operation for operation.
template <bool Bgra>
void sampleVolumeColors(const CpuTexture& t, const float* u, const float* v, const float* w, uint32_t count, Color* out) {
    const uint32_t width = t.width(), height = t.height(), depth = t.depth();
    const __m128 inv255 = _mm_set1_ps(kInv255);
    for (uint32_t i = 0; i < count; ++i) {
        const Axis ax = axis(u[i], width), ay = axis(v[i], height), az = axis(w[i], depth);
        const size_t a = 4 * size_t{ax.i0}, b = 4 * size_t{ax.i1};
        const __m128 wx = _mm_set1_ps(ax.weight), wy = _mm_set1_ps(ay.weight);
        auto plane = [&](uint32_t z) {
            const uint8_t* row0 = t.row(ay.i0, z);
            const uint8_t* row1 = t.row(ay.i1, z);
            const __m128 left = lerpLanes(fetchTexel<Bgra>(row0 + a), fetchTexel<Bgra>(row1 + a), wy);
            const __m128 right = lerpLanes(fetchTexel<Bgra>(row0 + b), fetchTexel<Bgra>(row1 + b), wy);
            return lerpLanes(left, right, wx);
        };
        const __m128 near = plane(az.i0), far = plane(az.i1);
        _mm_store_ps(&out[i].r, _mm_mul_ps(lerpLanes(near, far, _mm_set1_ps(az.weight)), inv255));
    }
}

}  // namespace

void sampleVolumeColorRow_SSE2(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                               Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm) return sampleVolumeColors<true>(texture, u, v, w, count, out);
    sampleVolumeColors<false>(texture, u, v, w, count, out);
}

#if ZLK_X86
namespace {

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

void sampleVolumeColorRow_AVX2(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                               Color* out) {
    if (texture.pixelFormat() == PixelFormat::bgra8Unorm)
        return sampleVolumeColorsAvx2<true>(texture, u, v, w, count, out);
    sampleVolumeColorsAvx2<false>(texture, u, v, w, count, out);
}
#endif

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
#endif

}  // namespace rows

}  // namespace zlk::sys::metal
