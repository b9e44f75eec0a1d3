/*
 * Shapes a picture's alpha from a matte and lays one picture over another, row by row. Curving and
 * blending pick a row kernel by whether AVX2 may be used, then hand it to a shared loop that sizes
 * the output and walks the rows. The two combined operations curve and blend each row in turn, and
 * fall back to two whole-image passes when sizes or formats do not match. The edge curve and its
 * shifted copy are built on first use and kept for later calls.
 */
#include "cpu/compositing.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu/blend_rows.h"
#include "cpu/compositing_rows.h"
#include "utils/cpu_features.h"

namespace zlk::cpu {

namespace {

// Each pass leaves 0, 0.5 and 1 in place and steepens the middle by 1.5. For i = 128, v goes
// 0.5020, 0.5029, 0.5044, 0.5066, and 0.5066 * 255 = 129.2 is stored as 129.
MatteCurve buildMatteEdgeCurve() {
    MatteCurve curve{};
    for (int i = 0; i < 256; ++i) {
        double v = i / 255.0;
        for (int step = 0; step < 3; ++step) v = (3.0 - 2.0 * v) * v * v;
        // std::round rounds halves away from zero.
        curve[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(std::round(v * 255.0), 0.0, 255.0));
    }
    return curve;
}

// Copies B, G, R (the whole pixels when dst is not src) and sets each alpha to
// alphaOf(matte value, src alpha); without a matte the matte value is 0.
template <typename AlphaOf>
void alphaRows(const image::Image& src, const image::Image* matte, image::Image& dst, AlphaOf alphaOf) {
    if (&dst != &src) dst.ensure(src.size(), image::ImageFormat::bgra8);
    // Compares pixel memory, not just the objects: memcpy must not be given a row that overlaps
    // itself.
    const bool inPlace = dst.data() == src.data() && dst.stride() == src.stride();
    for (uint32_t y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        const uint8_t* matteRow = matte ? matte->row(y) : nullptr;
        uint8_t* out = dst.row(y);
        if (!inPlace) std::memcpy(out, in, uint64_t{src.width()} * 4);
        // The old alpha is read before the byte is overwritten, which is what lets dst be src.
        for (uint32_t x = 0; x < src.width(); ++x) out[4 * x + 3] = alphaOf(matteRow ? matteRow[x] : 0u, in[4 * x + 3]);
    }
}

// The edge curve in the alpha byte of a pixel word, for the curve row kernels.
const std::array<uint32_t, 256>& curveAlphaWords() {
    // Built once, on the first call; initialisation of a local static is thread-safe. The widening
    // to uint32_t comes before the shift because 129 << 24 would not fit a signed int.
    static const std::array<uint32_t, 256> words = [] {
        std::array<uint32_t, 256> out{};
        for (size_t i = 0; i < 256; ++i) out[i] = uint32_t{matteEdgeCurve()[i]} << 24;
        return out;
    }();
    return words;
}

// dst.A = matteEdgeCurve[src.A * m / 255] with m the matte value, 255 without a matte.
void curveRows(const image::Image& src, const image::Image* matte, image::Image& dst,
               compositing_rows::CurveRowFunction row) {
    if (&dst != &src) dst.ensure(src.size(), image::ImageFormat::bgra8);
    const uint32_t* words = curveAlphaWords().data();
    for (uint32_t y = 0; y < src.height(); ++y)
        row(src.row(y), matte ? matte->row(y) : nullptr, dst.row(y), src.width(), words);
}

compositing_rows::CurveRowFunction curveRow() {
    return utils::useAvx2() ? compositing_rows::curveRow_AVX2 : compositing_rows::curveRow_C;
}

compositing_rows::CurveRowFunction invertedCurveRow() {
    return utils::useAvx2() ? compositing_rows::invertedCurveRow_AVX2 : compositing_rows::invertedCurveRow_C;
}

// Without AVX2 the choice is the opaque shortcut rather than blendRow_C: same bytes, less
// arithmetic on opaque bottoms.
blend_rows::RowFunction blendRow() {
    return utils::useAvx2() ? blend_rows::blendRow_AVX2 : blend_rows::blendRow_Opaque;
}

void blendImages(const image::Image& bottom, const image::Image& top, image::Image& out, blend_rows::RowFunction row) {
    const image::USize size{std::min(bottom.width(), top.width()), std::min(bottom.height(), top.height())};
    if (out.size() != size || out.format() != image::ImageFormat::bgra8) {
        // A new image: when out is one of the inputs the old pixels are still needed.
        image::Image result(size, image::ImageFormat::bgra8);
        // The nested call finds the size and format it wants, so it goes straight to the row loop.
        blendImages(bottom, top, result, row);
        out = std::move(result);
        return;
    }
    // Each pixel is read before it is written, so out may be bottom or top.
    for (uint32_t y = 0; y < size.height; ++y) row(bottom.row(y), top.row(y), out.row(y), size.width);
}

}  // namespace

const MatteCurve& matteEdgeCurve() {
    static const MatteCurve curve = buildMatteEdgeCurve();
    return curve;
}

void applyMatteAlpha(const image::Image& src, const image::Image& matte, image::Image& dst) {
    // One matte value is read per src pixel, hence the lower bound; surplus matte columns and rows
    // are ignored.
    assert(matte.width() >= src.width() && matte.height() >= src.height());
    curveRows(src, &matte, dst, curveRow());
}

// Stays linear, with no edge curve. Matte 55 over alpha 128 gives 200 * 128 / 255 = 100; the
// product is taken first so that truncation happens once.
void invertMatteIntoAlpha(const image::Image& src, const image::Image& matte, image::Image& dst) {
    assert(matte.width() >= src.width() && matte.height() >= src.height());
    alphaRows(src, &matte, dst,
              [](uint32_t m, uint32_t alpha) { return static_cast<uint8_t>((255 - m) * alpha / 255); });
}

// The null matte counts as 255, and A * 255 / 255 is exactly A, so the curve is applied to the
// alpha itself.
void curveAlpha(const image::Image& src, image::Image& dst) { curveRows(src, nullptr, dst, curveRow()); }

// The source alpha plays no part, so even a transparent pixel becomes opaque where the matte is 0.
// Matte 128 looks up entry 127, which is 126.
void invertedMatteCurveAlpha(const image::Image& src, const image::Image& matte, image::Image& dst) {
    assert(matte.width() >= src.width() && matte.height() >= src.height());
    curveRows(src, &matte, dst, invertedCurveRow());
}

void blendSourceOver(const image::Image& bottom, const image::Image& top, image::Image& out) {
    blendImages(bottom, top, out, blendRow());
}

void curveAlphaBlendSourceOver(const image::Image& bottom, image::Image& top, image::Image& out) {
    // The loop below writes straight into out's rows, so out must already have the right shape.
    // The two-pass route can crop to the smaller size and replace out.
    if (top.format() != image::ImageFormat::bgra8 || bottom.size() != top.size() || out.size() != top.size() ||
        out.format() != image::ImageFormat::bgra8) {
        curveAlpha(top, top);
        blendSourceOver(bottom, top, out);
        return;
    }
    const compositing_rows::CurveRowFunction curve = curveRow();
    const blend_rows::RowFunction blend = blendRow();
    const uint32_t* words = curveAlphaWords().data();
    for (uint32_t y = 0; y < top.height(); ++y) {
        // Must precede the blend, which reads the new alpha from this row. The curved alpha stays
        // in top, so passing the same top again would shape it twice.
        curve(top.row(y), nullptr, top.row(y), top.width(), words);
        blend(bottom.row(y), top.row(y), out.row(y), top.width());
    }
}

void invertedMatteCurveBlendSourceOver(const image::Image& bottom, image::Image& top, const image::Image& matte,
                                       image::Image& out) {
    assert(matte.width() >= top.width() && matte.height() >= top.height());
    if (top.format() != image::ImageFormat::bgra8 || bottom.size() != top.size() || out.size() != top.size() ||
        out.format() != image::ImageFormat::bgra8) {
        invertedMatteCurveAlpha(top, matte, top);
        blendSourceOver(bottom, top, out);
        return;
    }
    const compositing_rows::CurveRowFunction curve = invertedCurveRow();
    const blend_rows::RowFunction blend = blendRow();
    const uint32_t* words = curveAlphaWords().data();
    for (uint32_t y = 0; y < top.height(); ++y) {
        // Matte 255 gives top alpha 0, so an opaque bottom pixel shows unchanged; matte 0 gives
        // 255 and top replaces it.
        curve(top.row(y), matte.row(y), top.row(y), top.width(), words);
        blend(bottom.row(y), top.row(y), out.row(y), top.width());
    }
}

namespace reference {
// Looks up the curve bytes directly through alphaRows, independent of the row kernels and the AVX2
// choice.
void applyMatteAlpha(const image::Image& src, const image::Image& matte, image::Image& dst) {
    const MatteCurve& curve = matteEdgeCurve();
    alphaRows(src, &matte, dst, [&](uint32_t m, uint32_t alpha) { return curve[alpha * m / 255]; });
}

void curveAlpha(const image::Image& src, image::Image& dst) {
    const MatteCurve& curve = matteEdgeCurve();
    alphaRows(src, nullptr, dst, [&](uint32_t, uint32_t alpha) { return curve[alpha]; });
}

void invertedMatteCurveAlpha(const image::Image& src, const image::Image& matte, image::Image& dst) {
    const MatteCurve& curve = matteEdgeCurve();
    alphaRows(src, &matte, dst, [&](uint32_t m, uint32_t) { return curve[255 - m]; });
}

// Shares the sizing and aliasing rules of blendImages; just the kernel is fixed to the defining
// formula.
void blendSourceOver(const image::Image& bottom, const image::Image& top, image::Image& out) {
    blendImages(bottom, top, out, blend_rows::blendRow_C);
}
}  // namespace reference

}  // namespace zlk::cpu
