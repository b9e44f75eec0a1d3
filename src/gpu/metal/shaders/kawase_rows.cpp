/*
 * Places a span's blur taps in the source and averages the texels there. Float coordinates become
 * 1/256-texel integers once per span, in kawaseTaps; from then on the rows work on integers alone.
 * Both row functions go through sampleSum, which blends four texels without rounding, and round
 * only when the byte is written. The taps carry the clamping limits of the texture they were built
 * for, so they must be used with a source of that size.
 */
#include "gpu/metal/shaders/kawase_rows.h"

#include <cmath>

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::PixelFormat;

namespace {

// The texel at (x, y) as `read` presents its channels, on the 0..255 scale.
inline Color8 texel(const Texture& texture, uint32_t x, uint32_t y) {
    const uint8_t* p = texture.row(y);
    switch (texture.pixelFormat()) {
        case PixelFormat::rgba8Unorm: p += size_t{x} * 4; return {p[0], p[1], p[2], p[3]};
        case PixelFormat::bgra8Unorm: p += size_t{x} * 4; return {p[2], p[1], p[0], p[3]};
        case PixelFormat::rg8Unorm: p += size_t{x} * 2; return {p[0], p[1], 0, 255};
        case PixelFormat::r8Unorm:
        case PixelFormat::invalid: break;
    }
    // r8Unorm and invalid both end here, read as one byte per texel.
    return {p[x], 0, 0, 255};
}

// floor(v * 256 + 0.5) of a float held to +-2^20 (NaN as 0), as a texture unit keeps coordinates.
int64_t toFixed(float v) {
    constexpr float limit = 1048576.0f;
    v = v > -limit ? v : (v < 0.0f ? -limit : 0.0f);  // NaN fails both comparisons
    v = v < limit ? v : limit;
    // Double keeps the added half, which a float loses once the product passes 2^23. Negative
    // values round by floor too: -0.5 gives -127.5, then -128.
    return static_cast<int64_t>(std::floor(double(v) * 256.0 + 0.5));
}

}  // namespace

// A texel centre lands on a multiple of 256: with size 4, u = 0.375 gives 1.5 - 0.5 = 1, so 256.
int64_t fixedCoordinate(float u, uint32_t size) { return toFixed(u * float(size) - 0.5f); }

// A step is a difference of coordinates, so the half texel cancels out.
int64_t fixedStep(float du, uint32_t size) { return toFixed(du * float(size)); }

AxisTap axisTap(float u, uint32_t size) { return AxisSteps{fixedCoordinate(u, size), 0, size}.at(0); }

KawaseTaps kawaseTaps(const Texture& source, float texelX, float texelY, float offsetX, float offsetY, uint32_t x,
                      uint32_t y, uint32_t count) {
    const uint32_t width = source.width(), height = source.height();
    const float u = (float(x) + 0.5f) * texelX, v = (float(y) + 0.5f) * texelY;
    // Rounded once and shared by the three column sets, which keeps their spacing constant along
    // the span.
    const int64_t step = fixedStep(texelX, width);
    KawaseTaps taps;
    taps.count = count;
    taps.rowMinus = axisTap(v - offsetY, height);
    taps.rowPlus = axisTap(v + offsetY, height);
    taps.rowCentre = axisTap(v, height);
    taps.columnMinus = {fixedCoordinate(u - offsetX, width), step, width};
    taps.columnPlus = {fixedCoordinate(u + offsetX, width), step, width};
    taps.columnCentre = {fixedCoordinate(u, width), step, width};
    return taps;
}

Sum4 sampleSum(const Texture& source, const AxisTap& column, const AxisTap& row) {
    const Color8 t00 = texel(source, column.i0, row.i0), t01 = texel(source, column.i1, row.i0);
    const Color8 t10 = texel(source, column.i0, row.i1), t11 = texel(source, column.i1, row.i1);
    // Each pair adds up to 256, so a channel is at most 255 * 65536 and four samples still fit in
    // 32 bits. At the last texel i1 repeats i0, which leaves the edge value unchanged.
    const uint32_t wx0 = 256 - column.f, wx1 = column.f, wy0 = 256 - row.f, wy1 = row.f;
    const auto mix = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return wy0 * (wx0 * a + wx1 * b) + wy1 * (wx0 * c + wx1 * d);
    };
    return {{mix(t00.r, t01.r, t10.r, t11.r), mix(t00.g, t01.g, t10.g, t11.g), mix(t00.b, t01.b, t10.b, t11.b),
             mix(t00.a, t01.a, t10.a, t11.a)}};
}

void kawaseMeanRow_C(const Texture& source, const KawaseTaps& taps, Color8* out) {
    for (uint32_t i = 0; i < taps.count; ++i) {
        const AxisTap minus = taps.columnMinus.at(i), plus = taps.columnPlus.at(i);
        const Sum4 s[4] = {sampleSum(source, minus, taps.rowMinus), sampleSum(source, plus, taps.rowMinus),
                           sampleSum(source, minus, taps.rowPlus), sampleSum(source, plus, taps.rowPlus)};
        uint8_t mean[4];
        for (int c = 0; c < 4; ++c) mean[c] = meanOfFour(s[0].c[c] + s[1].c[c] + s[2].c[c] + s[3].c[c]);
        out[i] = {mean[0], mean[1], mean[2], mean[3]};
    }
}

void kawaseCentreRow(const Texture& source, const KawaseTaps& taps, Color8* out) {
    // The shortcut needs the whole run inside the row, since readRow replaces the per-position
    // clamping: first = 512 with count 32 reads texels 2 to 33, so size must be at least 34.
    const AxisSteps& columns = taps.columnCentre;
    // Centres on texel centres (a pass over a texture of its own size): the texels themselves.
    if (columns.step == 256 && columns.first >= 0 && (columns.first & 255) == 0 &&
        (columns.first >> 8) + int64_t{taps.count} <= int64_t{columns.size} && taps.rowCentre.f == 0)
        return sys::metal::readRow(source, static_cast<uint32_t>(columns.first >> 8), taps.rowCentre.i0, taps.count,
                                   out);
    for (uint32_t i = 0; i < taps.count; ++i) {
        const Sum4 s = sampleSum(source, columns.at(i), taps.rowCentre);
        out[i] = {meanOfOne(s.c[0]), meanOfOne(s.c[1]), meanOfOne(s.c[2]), meanOfOne(s.c[3])};
    }
}

}  // namespace zlk::gpu::metal::shaders::rows
