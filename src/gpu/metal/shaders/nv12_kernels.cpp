// NV12 to colour and back, full range and BT.601 video range. One position per chroma sample: the
// 2 x 2 block of luma at 2 * pos shares it. Blocks are clipped to the textures, so a grid of
// ceil(W / 2) x ceil(H / 2) also covers odd sizes.
#include <algorithm>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using sys::metal::readRow;
using sys::metal::Texture;
using sys::metal::writeRow;

namespace {

// The BT.601 colour matrix on Y and centred chroma, clamped.
inline Color yuvToColor(float y, float u, float v) {
    return {clamp01(y + 1.402344f * v), clamp01(y - 0.343994f * u - 0.713867f * v), clamp01(y + 1.772461f * u), 1.0f};
}

// Video range: luma 16..235 and chroma 16..240 (in 0..1: 0.062744 + ...) widened to full range.
struct Decode {
    bool videoRange;
    Color operator()(float y, float cb, float cr) const {
        if (videoRange)
            return yuvToColor((y - 0.062744f) * 1.164062f, (cb - 0.062744f) * 1.138672f - 0.5f,
                              (cr - 0.062744f) * 1.138672f - 0.5f);
        return yuvToColor(y, cb - 0.5f, cr - 0.5f);
    }
};

void decodeSpan(const KernelArguments& arguments, const ThreadSpan& span, Decode decode) {
    const Texture& luma = arguments.texture(0);
    Texture& dst = arguments.texture(2);
    Color chroma[kMaxSpanWidth];
    readRow(arguments.texture(1), span.x, span.y, span.count, chroma);
    // Luma columns 2 * span.x .. 2 * (span.x + count) - 1, clipped to both textures.
    const uint32_t x0 = 2 * span.x;
    const uint32_t width = std::min(std::min(luma.width(), dst.width()), x0 + 2 * span.count);
    if (width <= x0) return;
    const uint32_t height = std::min(luma.height(), dst.height());
    Color y[2 * kMaxSpanWidth], out[2 * kMaxSpanWidth];
    for (uint32_t row = 2 * span.y; row < std::min(2 * span.y + 2, height); ++row) {
        readRow(luma, x0, row, width - x0, y);
        for (uint32_t i = 0; i < width - x0; ++i) out[i] = decode(y[i].r, chroma[i / 2].r, chroma[i / 2].g);
        writeRow(dst, x0, row, width - x0, out);
    }
}

// Colours premultiplied by alpha; luma per pixel, chroma from the block's mean colour.
struct Encode {
    bool videoRange;
    float luma(const Color& c) const {
        const float y = 0.299072f * c.r + 0.586914f * c.g + 0.114014f * c.b;
        return videoRange ? y * 0.858887f + 0.062744f : y;
    }
    Color chroma(const Color& mean) const {
        float cb = -0.168701f * mean.r - 0.331299f * mean.g + 0.5f * mean.b + 0.5f;
        float cr = 0.5f * mean.r - 0.418701f * mean.g - 0.081299f * mean.b + 0.5f;
        if (videoRange) {
            cb = cb * 0.878418f + 0.062744f;
            cr = cr * 0.878418f + 0.062744f;
        }
        return {cb, cr, 0.0f, 1.0f};
    }
};

void encodeSpan(const KernelArguments& arguments, const ThreadSpan& span, Encode encode) {
    const Texture& src = arguments.texture(0);
    Texture& luma = arguments.texture(1);
    const uint32_t x0 = 2 * span.x;
    const uint32_t width = std::min(std::min(src.width(), luma.width()), x0 + 2 * span.count);
    if (width <= x0) return;
    const uint32_t height = std::min(src.height(), luma.height());
    Color sum[kMaxSpanWidth] = {};
    Color colours[2 * kMaxSpanWidth], y[2 * kMaxSpanWidth];
    uint32_t rows = 0;
    for (uint32_t row = 2 * span.y; row < std::min(2 * span.y + 2, height); ++row, ++rows) {
        readRow(src, x0, row, width - x0, colours);
        for (uint32_t i = 0; i < width - x0; ++i) {
            Color& c = colours[i];
            c = {c.r * c.a, c.g * c.a, c.b * c.a, 1.0f};
            y[i] = {encode.luma(c), 0.0f, 0.0f, 1.0f};
            sum[i / 2] = {sum[i / 2].r + c.r, sum[i / 2].g + c.g, sum[i / 2].b + c.b, 0.0f};
        }
        writeRow(luma, x0, row, width - x0, y);
    }
    // A block clipped by an odd edge averages the pixels it has.
    const uint32_t columns = std::min(span.count, (width - x0 + 1) / 2);
    Color chroma[kMaxSpanWidth];
    for (uint32_t i = 0; i < columns; ++i) {
        const uint32_t pixels = rows * std::min(2u, width - x0 - 2 * i);
        const float scale = pixels == 4 ? 0.25f : 1.0f / float(std::max(pixels, 1u));
        chroma[i] = encode.chroma({sum[i].r * scale, sum[i].g * scale, sum[i].b * scale, 0.0f});
    }
    Texture& chromaTexture = arguments.texture(2);
    if (span.y < chromaTexture.height() && span.x < chromaTexture.width())
        writeRow(chromaTexture, span.x, span.y, std::min(columns, chromaTexture.width() - span.x), chroma);
}

}  // namespace

void nv12ToRGBX(const KernelArguments& arguments, const ThreadSpan& span) {
    decodeSpan(arguments, span, Decode{false});
}

void bt601_nv12VToRGBX(const KernelArguments& arguments, const ThreadSpan& span) {
    decodeSpan(arguments, span, Decode{true});
}

void rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span) {
    encodeSpan(arguments, span, Encode{false});
}

void bt601_rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span) {
    encodeSpan(arguments, span, Encode{true});
}

}  // namespace zlk::gpu::metal::shaders
