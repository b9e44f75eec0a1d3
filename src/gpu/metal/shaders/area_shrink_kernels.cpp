// The area shrink of a source rectangle into a small destination (the segmentation network's input).
// This is the plain reference of areaShrink.comp: one destination pixel at a time, its channels in
// the source's memory order (the arithmetic is the same for every channel).
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"

namespace zlk::gpu::metal::shaders {

namespace {

using sys::metal::Color8;
using Texture = sys::metal::CpuTexture;

struct Taps {
    const uint32_t* words;

    uint32_t first(uint32_t entry) const { return words[2 * entry]; }
    uint32_t count(uint32_t entry) const { return words[2 * entry + 1]; }
    uint32_t source(uint32_t tap) const { return words[tap]; }
    float weight(uint32_t tap) const {
        float value;
        std::memcpy(&value, &words[tap + 1], sizeof value);
        return value;
    }
};

// The pixel's four bytes as the texture keeps them.
const uint8_t* pixelAt(const Texture& src, uint32_t x, uint32_t y) { return src.row(y) + size_t{4} * x; }

void blockPixel(const Texture& src, const AreaShrinkParams& p, uint32_t x, uint32_t y, uint8_t out[4]) {
    uint32_t sum[4] = {0, 0, 0, 0};
    for (uint32_t row = 0; row < p.block.y; ++row)
        for (uint32_t column = 0; column < p.block.x; ++column) {
            const uint8_t* q = pixelAt(src, p.origin.x + x * p.block.x + column, p.origin.y + y * p.block.y + row);
            for (int c = 0; c < 4; ++c) sum[c] += q[c];
        }
    for (int c = 0; c < 4; ++c)
        out[c] = p.method == AreaShrinkMethod::half
                     ? static_cast<uint8_t>((sum[c] + 2) >> 2)
                     : static_cast<uint8_t>(std::lrintf(static_cast<float>(sum[c]) * p.blockScale));
}

// Each source row's horizontal sum starts from its first product and adds the rest in tap order;
// the rows are added with their vertical shares in tap order: the Resizer's order, which single
// precision needs to give the same bytes.
void weightedPixel(const Texture& src, const AreaShrinkParams& p, const Taps& taps, uint32_t x, uint32_t y,
                   uint8_t out[4]) {
    float total[4] = {0, 0, 0, 0};
    const uint32_t rowFirst = taps.first(p.rowsAt / 2 + y), rows = taps.count(p.rowsAt / 2 + y);
    const uint32_t columnFirst = taps.first(x), columns = taps.count(x);
    for (uint32_t j = 0; j < rows; ++j) {
        const uint32_t rowTap = rowFirst + 2 * j;
        const uint32_t sy = p.origin.y + taps.source(rowTap);
        float line[4];
        for (uint32_t i = 0; i < columns; ++i) {
            const uint32_t tap = columnFirst + 2 * i;
            const uint8_t* q = pixelAt(src, p.origin.x + taps.source(tap), sy);
            const float w = taps.weight(tap);
            for (int c = 0; c < 4; ++c) line[c] = i == 0 ? q[c] * w : line[c] + q[c] * w;
        }
        const float share = taps.weight(rowTap);
        for (int c = 0; c < 4; ++c) total[c] = j == 0 ? share * line[c] : total[c] + share * line[c];
    }
    for (int c = 0; c < 4; ++c) {
        const long v = std::lrintf(total[c]);
        out[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Two source rows (the second may repeat the first), each a 1- or 2-tap horizontal sum in 1/2048,
// then the vertical step of the Resizer's bilinear rows: 16 bits kept of each sum, the high half
// of its product with the row weight, rounded by (+ 2) >> 2.
void enlargedPixel(const Texture& src, const AreaShrinkParams& p, const Taps& taps, uint32_t x, uint32_t y,
                   uint8_t out[4]) {
    const uint32_t rowFirst = taps.first(p.rowsAt / 2 + y);
    const uint32_t columnFirst = taps.first(x), columns = taps.count(x);
    int32_t value[4] = {2, 2, 2, 2};
    for (uint32_t j = 0; j < 2; ++j) {
        const uint32_t rowTap = rowFirst + 2 * j;
        const uint32_t sy = p.origin.y + taps.source(rowTap);
        int32_t sum[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < columns; ++i) {
            const uint32_t tap = columnFirst + 2 * i;
            const uint8_t* q = pixelAt(src, p.origin.x + taps.source(tap), sy);
            const auto w = static_cast<int32_t>(taps.weight(tap));
            for (int c = 0; c < 4; ++c) sum[c] += q[c] * w;
        }
        const auto share = static_cast<int32_t>(taps.weight(rowTap));
        for (int c = 0; c < 4; ++c) value[c] += (share * (sum[c] >> 4)) >> 16;
    }
    for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(value[c] >> 2);
}

}  // namespace

void areaShrink(const KernelArguments& arguments, const ThreadSpan& span) {
    const Texture& src = arguments.texture(0);
    const sys::metal::PixelFormat format = src.pixelFormat();
    if (format != sys::metal::PixelFormat::bgra8Unorm && format != sys::metal::PixelFormat::rgba8Unorm)
        throw std::logic_error("areaShrink reads BGRA or RGBA textures only");
    const bool bgra = format == sys::metal::PixelFormat::bgra8Unorm;
    const AreaShrinkParams& p = arguments.bytes<AreaShrinkParams>(0);
    const Taps taps{arguments.buffer<uint32_t>(0)};
    Color8 out[sys::metal::kMaxSpanWidth];
    for (uint32_t i = 0; i < span.count; ++i) {
        uint8_t bytes[4];
        switch (p.method) {
            case AreaShrinkMethod::block:
            case AreaShrinkMethod::half: blockPixel(src, p, span.x + i, span.y, bytes); break;
            case AreaShrinkMethod::weighted: weightedPixel(src, p, taps, span.x + i, span.y, bytes); break;
            default: enlargedPixel(src, p, taps, span.x + i, span.y, bytes); break;
        }
        out[i] = bgra ? Color8{bytes[2], bytes[1], bytes[0], bytes[3]} : Color8{bytes[0], bytes[1], bytes[2], bytes[3]};
    }
    sys::metal::writeRow(arguments.texture(1), span.x, span.y, span.count, out);
}

}  // namespace zlk::gpu::metal::shaders
