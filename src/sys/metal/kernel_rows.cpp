/*
 * Reads, writes and samples spans of 8-bit texels as float colours or raw bytes. The public
 * functions settle the pixel format once per call: float colour rows of the four-byte formats go
 * to a variant picked by processor features, while the smaller formats go through byFormat to
 * templates compiled per format. The plain rows share the fetch, store and lerp helpers, and
 * sampling stays on the 0..255 scale until its last step. Masks use one blocked routine for every
 * format, which mixes the two texel rows first and then steps along the mixed columns.
 */
#include "sys/metal/kernel_rows.h"

#include "sys/metal/kernel_rows_common.h"
#include "utils/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zlk::sys::metal {
namespace {

using namespace texel;

// Byte offsets of r, g, b, a inside one texel of a 4-byte format.
struct Order {
    int r, g, b, a;
};
constexpr Order kRgba{0, 1, 2, 3};
constexpr Order kBgra{2, 1, 0, 3};

// The four channels of the texel at p, on a 0..255 scale, as `read` presents them.
template <PixelFormat F>
inline Color fetch(const uint8_t* p) {
    // Colour channels the format lacks read as 0 and alpha as 255, full on this scale; mixing such
    // texels leaves those values unchanged.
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

// The swap is its own inverse, so one routine serves both reading and writing BGRA texels:
// 0x11223344 becomes 0x11443322.
void swapRedBlueRow(const uint8_t* src, uint32_t count, uint8_t* dst) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t p;
        // memcpy allows any address, since a byte pointer need not be aligned for a 32-bit load.
        std::memcpy(&p, src + 4 * i, 4);
        p = swapRedBlue(p);
        std::memcpy(dst + 4 * i, &p, 4);
    }
}

// The order of operations is part of the result: a form such as a * (1 - w) + b * w can round
// differently and would break the exact match between the row variants.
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

template <PixelFormat F>
Color sample2D(const CpuTexture& t, float u, float v) {
    const Axis ay = axis(v, t.height());
    return bilinear<F>(t.row(ay.i0), t.row(ay.i1), axis(u, t.width()), ay.weight);
}

// The reference row: sample i is at t0 + i * step, each one computed on its own.
template <PixelFormat F>
void sample2DRow(const CpuTexture& t, float u, float v, float du, uint32_t count, Color* out) {
    // v is the same along the whole row, so the two texel rows and their weight are found once.
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    // Multiplying by i in 64 bits, rather than adding up steps, makes each position independent of
    // the samples before it.
    for (size_t i = 0; i < count; ++i)
        out[i] = bilinear<F>(row0, row1, axisAt(x.t0 + int64_t(i) * x.step, width), ay.weight);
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
    // Takes red through the same steps as one channel of bilinear255, so the result equals the r
    // of sample2DRow.
    auto column = [&](uint32_t i) {
        const float a = fetch<F>(row0 + i * bpp).r, b = fetch<F>(row1 + i * bpp).r;
        return a + (b - a) * ay.weight;
    };
    for (size_t i = 0; i < count; ++i) {
        // Counting from the start of the whole row makes a part equal the same samples of the full
        // row: first = 8 and i = 2 give t0 + 10 * step.
        const Axis ax = axisAt(x.t0 + int64_t(first + i) * x.step, width);
        const float left = column(ax.i0), right = column(ax.i1);
        out[i] = (left + (right - left) * ax.weight) * kInv255;
    }
}

// The same by blocks of mixed columns; plain loops the compiler vectorises.
template <PixelFormat F>
void sampleChannel2DBlocks(const CpuTexture& t, float u, float v, float du, uint32_t count, float* out,
                           uint32_t first) {
    constexpr size_t bpp = bytesPerPixel(F);
    const Axis ay = axis(v, t.height());
    const uint8_t* row0 = t.row(ay.i0);
    const uint8_t* row1 = t.row(ay.i1);
    const uint32_t width = t.width();
    const RowSteps x = rowSteps(u, du, width);
    const float wy = ay.weight;
    // Vertically mixed red of the columns one block reads, so samples that share a column do not
    // mix it again.
    float columns[kBlockColumns];
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t n = std::min<size_t>(count - start, kBlock);
        const Block k = block(x, first + start, n, width);
        // The buffer has room for kBlockColumns entries and is filled with hi - lo + 1 of them, so
        // a block that does not fit must not reach that code. It fetches four texels per sample
        // instead, with the same arithmetic.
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
        // Both pointers start at texel column lo, so columns[j] stands for column lo + j and later
        // indices are relative to lo.
        const uint8_t* p0 = row0 + size_t{k.lo} * bpp;
        const uint8_t* p1 = row1 + size_t{k.lo} * bpp;
        const size_t columnCount = k.hi - k.lo + 1;
        // With a weight of 0, a + (b - a) * 0 is just a, so the second row need not be read.
        if (wy == 0.0f) {
            for (size_t j = 0; j < columnCount; ++j) columns[j] = fetch<F>(p0 + j * bpp).r;
        } else {
            for (size_t j = 0; j < columnCount; ++j) {
                const float a = fetch<F>(p0 + j * bpp).r, b = fetch<F>(p1 + j * bpp).r;
                columns[j] = a + (b - a) * wy;
            }
        }
        float* o = out + start;
        // Samples outside a .. b - 1 get their columns and weight from axisAt, as the reference
        // row does, with lo taken off to index the buffer.
        auto one = [&](size_t i) {
            const Axis ax = axisAt(k.first + int64_t(i) * x.step, width);
            const float left = columns[ax.i0 - k.lo], right = columns[ax.i1 - k.lo];
            o[i] = (left + (right - left) * ax.weight) * kInv255;
        };
        for (size_t i = 0; i < k.a; ++i) one(i);
        // The interior samples a .. b - 1 skip axisAt and read a column and its right neighbour
        // directly, so both must lie in the buffer.
        if (k.b > k.a && k.step == kOneTexel) {
            // One texel a step: one weight, consecutive columns.
            const int32_t ta = k.interiorStart();
            // The low 16 bits are the fraction: a start of 3.25 texels is 212992, whose low bits,
            // 16384, give a weight of 0.25.
            const float w = float(ta & int32_t(kOneTexel - 1)) * kInvOneTexel;
            // Taking off k.a lets the loop index by sample number: with a start column of 3 and
            // k.a = 2, c is columns + 1, so sample 2 mixes columns 3 and 4.
            const float* c = columns + (ta >> kFractionBits) - k.a;
            for (size_t i = k.a; i < k.b; ++i) o[i] = (c[i] + (c[i + 1] - c[i]) * w) * kInv255;
        } else if (k.b > k.a) {
            const int32_t step = int32_t(k.step);
            // Adding steps is exact because positions are integers, so there is no drift from the
            // reference: from 98304 (1.5 texels) a step of 32768 reaches 131072, which is column 2
            // with weight 0.
            int32_t at = k.interiorStart();
            for (size_t i = k.a; i < k.b; ++i, at += step) {
                const float* c = columns + (at >> kFractionBits);
                o[i] = (c[0] + (c[1] - c[0]) * (float(at & int32_t(kOneTexel - 1)) * kInvOneTexel)) * kInv255;
            }
        }
        // Together with the loop up to a, this covers the whole block when a equals b and there is
        // no interior.
        for (size_t i = k.b; i < n; ++i) one(i);
    }
}

template <PixelFormat F>
Color sample3D(const CpuTexture& t, float u, float v, float w) {
    // Both planes share ax and ay and differ just in z, so the axes are worked out once per
    // sample.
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
    // Turns the run-time format into a template argument, so the inner loops carry no format test.
    // The BGRA call sits after the switch so that every path returns a value.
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

// The fastest variant of each 4-byte row the processor may run (all give the same floats and bytes).
void readColorRow(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    if (utils::useSse2()) return rows::readColorRow_SSE2(src, bgra, count, out);
    rows::readColorRow_C(src, bgra, count, out);
}

void writeColorRow(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    if (utils::useSse2()) return rows::writeColorRow_SSE2(dst, bgra, count, in);
    rows::writeColorRow_C(dst, bgra, count, in);
}

void sampleColorRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (utils::useSse2()) return rows::sampleColorRow_SSE2(texture, u, v, du, count, out);
    rows::sampleColorRow_C(texture, u, v, du, count, out);
}

void sampleVolumeColorRow(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                          Color* out) {
    // The order matters: processors with AVX2 have SSE2 as well, so testing SSE2 first would hide
    // the AVX2 row.
    if (utils::useAvx2()) return rows::sampleVolumeColorRow_AVX2(texture, u, v, w, count, out);
    if (utils::useSse2()) return rows::sampleVolumeColorRow_SSE2(texture, u, v, w, count, out);
    rows::sampleVolumeColorRow_C(texture, u, v, w, count, out);
}

}  // namespace

// The span is not clamped here, so x + count must not exceed the texture's width, and out needs
// room for count colours.
void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color* out, uint32_t z) {
    const PixelFormat format = texture.pixelFormat();
    const uint8_t* src = texture.row(y, z) + size_t{x} * bytesPerPixel(format);
    if (isFourByte(format)) return readColorRow(src, format == PixelFormat::bgra8Unorm, count, out);
    byFormat(format, [&]<PixelFormat F>() { readFloatRow<F>(src, count, out); });
}

// Bytes pass through without a float step, so stored values come back exactly; missing channels
// are filled as in fetch, with 0 and an alpha of 255.
void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color8* out, uint32_t z) {
    const uint8_t* src = texture.row(y, z) + size_t{x} * bytesPerPixel(texture.pixelFormat());
    // Color8 is four bytes in r, g, b, a order, so an array of it has the layout of an RGBA row
    // and can be copied whole.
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

// Bytes are stored as given, with no clamping or rounding; channels the format lacks are dropped.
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

// Coordinates are normalised, so a row at one texel per sample has du = 1 / width. With a width of
// 4, u = 0.125 gives 0.125 * 4 - 0.5 = 0, the centre of the first texel.
void sampleRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    if (isFourByte(texture.pixelFormat())) return sampleColorRow(texture, u, v, du, count, out);
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { sample2DRow<F>(texture, u, v, du, count, out); });
}

void sampleChannelRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                      uint32_t first) {
    // One routine serves every format, because it needs just r and fetch supplies that for each.
    rows::sampleChannelRow_Blocked(texture, u, v, du, count, out, first);
}

Color read(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t z) {
    // c starts without values and the one-texel span fills all four channels. Going through
    // readRow keeps a single texel equal to the same texel read in a row.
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

void sampleVolumeRow(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                     Color* out) {
    if (isFourByte(texture.pixelFormat())) return sampleVolumeColorRow(texture, u, v, w, count, out);
    byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { sample3DRow<F>(texture, u, v, w, count, out); });
}

// Uses the same sample3D as the plain volume rows, so a lone lookup matches that sample in a row.
Color sample(const CpuTexture& texture, float u, float v, float w) {
    return byFormat(texture.pixelFormat(), [&]<PixelFormat F>() { return sample3D<F>(texture, u, v, w); });
}

namespace rows {

// The flag becomes a template argument here, so the loop runs without testing it per texel.
void readColorRow_C(const uint8_t* src, bool bgra, uint32_t count, Color* out) {
    if (bgra) return readFloatRow<PixelFormat::bgra8Unorm>(src, count, out);
    readFloatRow<PixelFormat::rgba8Unorm>(src, count, out);
}

void writeColorRow_C(uint8_t* dst, bool bgra, uint32_t count, const Color* in) {
    if (bgra) return writeFloatRow<PixelFormat::bgra8Unorm>(dst, count, in);
    writeFloatRow<PixelFormat::rgba8Unorm>(dst, count, in);
}

void sampleColorRow_C(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out) {
    // Anything but BGRA is taken as RGBA, so the caller must have ruled out the one- and two-byte
    // formats, as sampleRow does with isFourByte.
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
    // out is filled from index 0 whatever first is, since first moves the sampled positions and
    // not the destination.
    byFormat(texture.pixelFormat(),
             [&]<PixelFormat F>() { sampleChannel2DBlocks<F>(texture, u, v, du, count, out, first); });
}

}  // namespace rows

}  // namespace zlk::sys::metal
