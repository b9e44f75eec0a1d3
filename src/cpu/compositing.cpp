#include "cpu/compositing.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace zlk::image {

namespace {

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

// Copies B, G, R of a row (the whole pixels when the rows differ) and sets each alpha to
// alphaOf(x, srcAlpha).
template <typename AlphaOf>
void alphaRows(const Image& src, Image& dst, AlphaOf alphaOf) {
    if (&dst != &src) dst.ensure(src.size(), ImageFormat::bgra8);
    const bool inPlace = dst.data() == src.data() && dst.stride() == src.stride();
    for (uint32_t y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        uint8_t* out = dst.row(y);
        if (!inPlace) std::memcpy(out, in, uint64_t{src.width()} * 4);
        for (uint32_t x = 0; x < src.width(); ++x) out[4 * x + 3] = alphaOf(y, x, in[4 * x + 3]);
    }
}

// x / 255 for 0 <= x <= 65279 (every product of two bytes), without a division.
inline uint32_t div255(uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

// The formula as written, for any pair of pixels.
inline void blendPixel(const uint8_t* b, const uint8_t* t, uint8_t* o) {
    const uint32_t at = t[3];
    const uint32_t k = (255 - at) * b[3];
    const uint32_t ao = std::min<uint32_t>(at + k / 255, 255);
    const uint32_t d = ao == 0 ? 1 : ao;
    uint32_t c[3];
    for (int i = 0; i < 3; ++i) c[i] = std::min<uint32_t>(((t[i] * at + (k * b[i]) / 255) * 255 / d) / 255, 255);
    o[0] = static_cast<uint8_t>(c[0]);
    o[1] = static_cast<uint8_t>(c[1]);
    o[2] = static_cast<uint8_t>(c[2]);
    o[3] = static_cast<uint8_t>(ao);
}

void blendRow_C(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) blendPixel(bottom + 4 * x, top + 4 * x, out + 4 * x);
}

// Over an opaque bottom (Ab = 255) the formula reduces exactly to Co = (Ct At + Cb (255 - At)) / 255
// and Ao = 255: K / 255 = 255 - At and K Cb / 255 = (255 - At) Cb without remainder, D = 255, and
// the two divisions by 255 around D cancel. Camera frames are opaque, so this is the common case;
// the loop has no branch or division and the compiler vectorises it.
void blendRowOpaqueBottom(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    for (uint32_t i = 0; i < 4 * width; i += 4) {
        const uint32_t at = top[i + 3];
        const uint32_t ab = 255 - at;
        const uint32_t c0 = div255(top[i] * at + bottom[i] * ab);
        const uint32_t c1 = div255(top[i + 1] * at + bottom[i + 1] * ab);
        const uint32_t c2 = div255(top[i + 2] * at + bottom[i + 2] * ab);
        out[i] = static_cast<uint8_t>(c0);
        out[i + 1] = static_cast<uint8_t>(c1);
        out[i + 2] = static_cast<uint8_t>(c2);
        out[i + 3] = 255;
    }
}

bool opaqueRow(const uint8_t* pixels, uint32_t width) {
    uint8_t all = 255;
    for (uint32_t i = 3; i < 4 * width; i += 4) all &= pixels[i];
    return all == 255;
}

void blendRow_Fast(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width) {
    if (opaqueRow(bottom, width))
        blendRowOpaqueBottom(bottom, top, out, width);
    else
        blendRow_C(bottom, top, out, width);
}

using BlendRow = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t);

void blendImages(const Image& bottom, const Image& top, Image& out, BlendRow row) {
    const USize size{std::min(bottom.width(), top.width()), std::min(bottom.height(), top.height())};
    if (out.size() != size || out.format() != ImageFormat::bgra8) {
        // A new image: when out is one of the inputs the old pixels are still needed.
        Image result(size, ImageFormat::bgra8);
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

void applyMatteAlpha(const Image& src, const Image& matte, Image& dst) {
    assert(matte.width() >= src.width() && matte.height() >= src.height());
    const MatteCurve& curve = matteEdgeCurve();
    alphaRows(src, dst, [&](uint32_t y, uint32_t x, uint32_t alpha) {
        return curve[alpha * matte.row(y)[x] / 255];
    });
}

void invertMatteIntoAlpha(const Image& src, const Image& matte, Image& dst) {
    assert(matte.width() >= src.width() && matte.height() >= src.height());
    alphaRows(src, dst, [&](uint32_t y, uint32_t x, uint32_t alpha) {
        return static_cast<uint8_t>((255u - matte.row(y)[x]) * alpha / 255);
    });
}

void curveAlpha(const Image& src, Image& dst) {
    const MatteCurve& curve = matteEdgeCurve();
    alphaRows(src, dst, [&](uint32_t, uint32_t, uint32_t alpha) { return curve[alpha]; });
}

void blendSourceOver(const Image& bottom, const Image& top, Image& out) {
    blendImages(bottom, top, out, blendRow_Fast);
}

namespace reference {
void blendSourceOver(const Image& bottom, const Image& top, Image& out) {
    blendImages(bottom, top, out, blendRow_C);
}
}  // namespace reference

}  // namespace zlk::image
