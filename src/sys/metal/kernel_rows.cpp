#include "sys/metal/kernel_rows.h"

#include <cmath>
#include <cstring>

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
    for (uint32_t i = 0; i < count; ++i) {
        const Color c = fetch<F>(src + i * bpp);
        out[i] = {c.r * kInv255, c.g * kInv255, c.b * kInv255, c.a * kInv255};
    }
}

template <PixelFormat F>
void writeFloatRow(uint8_t* dst, uint32_t count, const Color* in) {
    constexpr size_t bpp = bytesPerPixel(F);
    for (uint32_t i = 0; i < count; ++i) store<F>(dst + i * bpp, in[i]);
}

// B and R trade places inside a little-endian 32-bit texel; G and A stay.
inline uint32_t swapRedBlue(uint32_t p) { return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16); }

void swapRedBlueRow(const uint8_t* src, uint32_t count, uint8_t* dst) {
    for (uint32_t i = 0; i < count; ++i) {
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
    const float base = std::floor(t);
    const uint32_t i0 = static_cast<uint32_t>(base);
    return {i0, i0 + 1 < n ? i0 + 1 : i0, t - base};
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
    for (uint32_t i = 0; i < count; ++i) {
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

void readRow(const Texture& texture, uint32_t x, uint32_t y, uint32_t count, Color* out, uint32_t z) {
    const uint8_t* src = texture.row(y, z) + x * bytesPerPixel(texture.pixelFormat());
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { readFloatRow<F>(src, count, out); });
}

void readRow(const Texture& texture, uint32_t x, uint32_t y, uint32_t count, Color8* out, uint32_t z) {
    const uint8_t* src = texture.row(y, z) + x * bytesPerPixel(texture.pixelFormat());
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    switch (texture.pixelFormat()) {
    case PixelFormat::rgba8Unorm: std::memcpy(dst, src, size_t{count} * 4); return;
    case PixelFormat::bgra8Unorm: swapRedBlueRow(src, count, dst); return;
    case PixelFormat::rg8Unorm:
        for (uint32_t i = 0; i < count; ++i) out[i] = {src[2 * i], src[2 * i + 1], 0, 255};
        return;
    case PixelFormat::r8Unorm:
    case PixelFormat::invalid:
        for (uint32_t i = 0; i < count; ++i) out[i] = {src[i], 0, 0, 255};
        return;
    }
}

void writeRow(Texture& texture, uint32_t x, uint32_t y, uint32_t count, const Color* in, uint32_t z) {
    uint8_t* dst = texture.row(y, z) + x * bytesPerPixel(texture.pixelFormat());
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { writeFloatRow<F>(dst, count, in); });
}

void writeRow(Texture& texture, uint32_t x, uint32_t y, uint32_t count, const Color8* in, uint32_t z) {
    uint8_t* dst = texture.row(y, z) + x * bytesPerPixel(texture.pixelFormat());
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    switch (texture.pixelFormat()) {
    case PixelFormat::rgba8Unorm: std::memcpy(dst, src, size_t{count} * 4); return;
    case PixelFormat::bgra8Unorm: swapRedBlueRow(src, count, dst); return;
    case PixelFormat::rg8Unorm:
        for (uint32_t i = 0; i < count; ++i) {
            dst[2 * i] = in[i].r;
            dst[2 * i + 1] = in[i].g;
        }
        return;
    case PixelFormat::r8Unorm:
    case PixelFormat::invalid:
        for (uint32_t i = 0; i < count; ++i) dst[i] = in[i].r;
        return;
    }
}

void sampleRow(const Texture& texture, float u, float v, float du, uint32_t count, Color* out) {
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

}  // namespace zlk::sys::metal
