// NV12 to colour and back, full range and BT.601 video range. One position per chroma sample: the
// 2 x 2 block of luma at 2 * pos shares it. Blocks are clipped to the textures, so a grid of
// ceil(W / 2) x ceil(H / 2) also covers odd sizes. The arithmetic is in nv12_rows.h; textures in
// the frame conversion's formats (R8 luma, RG8 chroma, RGBA8 or BGRA8 colour) go through its byte
// rows, any other combination through float texels, with the same result.
#include <algorithm>
#include <cstring>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/nv12_rows.h"
#include "utils/cpu_features.h"

namespace zlk::gpu::metal::shaders {

using rows::Nv12Decode;
using rows::Nv12Encode;
using sys::metal::kMaxSpanWidth;
using sys::metal::PixelFormat;
using sys::metal::readRow;
using Texture = sys::metal::CpuTexture;
using sys::metal::writeRow;

namespace {

bool isColour(const Texture& texture) {
    return texture.pixelFormat() == PixelFormat::rgba8Unorm || texture.pixelFormat() == PixelFormat::bgra8Unorm;
}

bool arePlanes(const Texture& luma, const Texture& chroma) {
    return luma.pixelFormat() == PixelFormat::r8Unorm && chroma.pixelFormat() == PixelFormat::rg8Unorm;
}

void decodeSpan(const KernelArguments& arguments, const ThreadSpan& span, Nv12Decode decode) {
    const Texture& luma = arguments.texture(0);
    const Texture& chromaTexture = arguments.texture(1);
    Texture& dst = arguments.texture(2);
    // Luma columns 2 * span.x .. 2 * (span.x + count) - 1, clipped to both textures.
    const uint32_t x0 = 2 * span.x;
    const uint32_t width = std::min(std::min(luma.width(), dst.width()), x0 + 2 * span.count);
    if (width <= x0) return;
    const uint32_t height = std::min(luma.height(), dst.height());
    if (arePlanes(luma, chromaTexture) && isColour(dst)) {
        const auto decodeRow = utils::useAvx2() ? rows::nv12DecodeRow_AVX2 : rows::nv12DecodeRow_C;
        for (uint32_t row = 2 * span.y; row < std::min(2 * span.y + 2, height); ++row)
            decodeRow({luma.row(row) + x0, chromaTexture.row(span.y) + 2 * size_t{span.x},
                       dst.row(row) + 4 * size_t{x0}, width - x0, decode.videoRange,
                       dst.pixelFormat() == PixelFormat::bgra8Unorm});
        return;
    }
    Color chroma[kMaxSpanWidth];
    readRow(chromaTexture, span.x, span.y, span.count, chroma);
    Color y[2 * kMaxSpanWidth], out[2 * kMaxSpanWidth];
    for (uint32_t row = 2 * span.y; row < std::min(2 * span.y + 2, height); ++row) {
        readRow(luma, x0, row, width - x0, y);
        for (uint32_t i = 0; i < width - x0; ++i) out[i] = decode(y[i].r, chroma[i / 2].r, chroma[i / 2].g);
        writeRow(dst, x0, row, width - x0, out);
    }
}

// How many of a span's `columns` chroma samples fall inside the chroma texture.
uint32_t chromaInside(const Texture& chroma, const ThreadSpan& span, uint32_t columns) {
    return span.y < chroma.height() && span.x < chroma.width() ? std::min(columns, chroma.width() - span.x) : 0;
}

void encodeSpan(const KernelArguments& arguments, const ThreadSpan& span, Nv12Encode encode) {
    const Texture& src = arguments.texture(0);
    Texture& luma = arguments.texture(1);
    Texture& chromaTexture = arguments.texture(2);
    const uint32_t x0 = 2 * span.x;
    const uint32_t width = std::min(std::min(src.width(), luma.width()), x0 + 2 * span.count);
    if (width <= x0) return;
    const uint32_t height = std::min(src.height(), luma.height());
    const uint32_t y0 = 2 * span.y;
    // A block row below the colour texture writes the chroma of no pixels: the float path does that.
    if (isColour(src) && arePlanes(luma, chromaTexture) && y0 < height) {
        const bool two = y0 + 1 < height;
        const uint32_t columns = (width - x0 + 1) / 2;
        rows::Nv12EncodeRows block{{src.row(y0) + 4 * size_t{x0}, two ? src.row(y0 + 1) + 4 * size_t{x0} : nullptr},
                                   {luma.row(y0) + x0, two ? luma.row(y0 + 1) + x0 : nullptr},
                                   nullptr,
                                   width - x0,
                                   encode.videoRange,
                                   src.pixelFormat() == PixelFormat::bgra8Unorm};
        // The pairs go straight into the chroma row when the texture holds all of them.
        uint8_t pairs[2 * kMaxSpanWidth];
        const uint32_t inside = chromaInside(chromaTexture, span, columns);
        uint8_t* chromaRow = inside > 0 ? chromaTexture.row(span.y) + 2 * size_t{span.x} : nullptr;
        block.chroma = inside == columns ? chromaRow : pairs;
        (utils::useAvx2() ? rows::nv12EncodeRows_AVX2 : rows::nv12EncodeRows_C)(block);
        if (inside < columns && inside > 0) std::memcpy(chromaRow, pairs, 2 * size_t{inside});
        return;
    }
    Color sum[kMaxSpanWidth] = {};
    Color colours[2 * kMaxSpanWidth], y[2 * kMaxSpanWidth];
    uint32_t rowCount = 0;
    for (uint32_t row = 2 * span.y; row < std::min(2 * span.y + 2, height); ++row, ++rowCount) {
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
        const uint32_t pixels = rowCount * std::min(2u, width - x0 - 2 * i);
        const float scale = pixels == 4 ? 0.25f : 1.0f / float(std::max(pixels, 1u));
        chroma[i] = encode.chroma({sum[i].r * scale, sum[i].g * scale, sum[i].b * scale, 0.0f});
    }
    if (const uint32_t inside = chromaInside(chromaTexture, span, columns); inside > 0)
        writeRow(chromaTexture, span.x, span.y, inside, chroma);
}

}  // namespace

void nv12ToRGBX(const KernelArguments& arguments, const ThreadSpan& span) {
    decodeSpan(arguments, span, Nv12Decode{false});
}

void bt601_nv12VToRGBX(const KernelArguments& arguments, const ThreadSpan& span) {
    decodeSpan(arguments, span, Nv12Decode{true});
}

void rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span) {
    encodeSpan(arguments, span, Nv12Encode{false});
}

void bt601_rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span) {
    encodeSpan(arguments, span, Nv12Encode{true});
}

}  // namespace zlk::gpu::metal::shaders
