/*
 * Converts NV12 rows to 4-byte colour and back, one pixel at a time. Bytes become floats through
 * channel, pass through the Nv12Decode or Nv12Encode arithmetic and return through unorm8, while
 * order places red and blue. Encoding writes luma per pixel as it sums the block, then one chroma
 * pair from the mean.
 */
#include "gpu/metal/shaders/nv12_rows.h"

namespace zlk::gpu::metal::shaders::rows {

using sys::metal::unorm8;

namespace {

// A texel byte as `read` gives it.
inline float channel(uint8_t byte) { return float(byte) * (1.0f / 255.0f); }

// The channel offsets of r, g, b, a in a 4-byte texel.
struct Order {
    int r, g, b, a;
};
inline Order order(bool bgra) { return bgra ? Order{2, 1, 0, 3} : Order{0, 1, 2, 3}; }

}  // namespace

void nv12DecodeRow_C(const Nv12DecodeRow& row) {
    const Nv12Decode decode{row.videoRange};
    const Order o = order(row.bgra);
    for (uint32_t i = 0; i < row.width; ++i) {
        // Two neighbouring pixels share a pair: i = 4 and i = 5 both read chroma bytes 4 and 5.
        const uint8_t* pair = row.chroma + 2 * (i / 2);
        const Color c = decode(channel(row.luma[i]), channel(pair[0]), channel(pair[1]));
        uint8_t* texel = row.colour + 4 * size_t{i};
        texel[o.r] = unorm8(c.r);
        texel[o.g] = unorm8(c.g);
        texel[o.b] = unorm8(c.b);
        texel[o.a] = unorm8(c.a);
    }
}

void nv12EncodeRows_C(const Nv12EncodeRows& rows) {
    const Nv12Encode encode{rows.videoRange};
    const Order o = order(rows.bgra);
    const uint32_t count = rows.colour[1] ? 2 : 1;
    for (uint32_t block = 0; 2 * block < rows.width; ++block) {
        // With width 5, block 2 starts at x = 4 and has one column; taking two would run past the
        // row.
        const uint32_t columns = rows.width - 2 * block < 2 ? 1 : 2;
        Color sum{0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t r = 0; r < count; ++r) {
            for (uint32_t x = 2 * block; x < 2 * block + columns; ++x) {
                const uint8_t* texel = rows.colour[r] + 4 * size_t{x};
                const float a = channel(texel[o.a]);
                const Color c{channel(texel[o.r]) * a, channel(texel[o.g]) * a, channel(texel[o.b]) * a, 1.0f};
                rows.luma[r][x] = unorm8(encode.luma(c));
                sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b, 0.0f};
            }
        }
        const uint32_t pixels = count * columns;
        // pixels is 1, 2 or 4 here, so the division never meets zero.
        const float scale = pixels == 4 ? 0.25f : 1.0f / float(pixels);
        const Color chroma = encode.chroma({sum.r * scale, sum.g * scale, sum.b * scale, 0.0f});
        rows.chroma[2 * block] = unorm8(chroma.r);
        rows.chroma[2 * block + 1] = unorm8(chroma.g);
    }
}

}  // namespace zlk::gpu::metal::shaders::rows
