// The NV12 conversions' arithmetic (nv12_kernels.cpp), per position and as byte rows.
//
// Decoding, per luma pixel with the chroma pair of its 2 x 2 block (channels as `read` gives
// them, byte / 255):
//   full range   u = Cb - 0.5, v = Cr - 0.5
//   video range  Y' = (Y - 0.062744) * 1.164062, u = (Cb - 0.062744) * 1.138672 - 0.5, likewise v
//   R = Y + 1.402344 v, G = Y - 0.343994 u - 0.713867 v, B = Y + 1.772461 u, each clamped to 0..1;
//   alpha 1
// Encoding, from colours premultiplied by their alpha:
//   Y = 0.299072 R + 0.586914 G + 0.114014 B per pixel; from the block's mean colour
//   Cb = -0.168701 R - 0.331299 G + 0.5 B + 0.5, Cr = 0.5 R - 0.418701 G - 0.081299 B + 0.5;
//   video range: Y * 0.858887 + 0.062744, Cb and Cr * 0.878418 + 0.062744.
// The block's mean is its premultiplied colours summed in the order (x, y), (x + 1, y),
// (x, y + 1), (x + 1, y + 1), times 0.25; a block clipped by an odd edge averages the pixels it has.
//
// The byte rows compute exactly these floats for 8-bit textures (R8 luma, RG8 chroma, RGBA8 or
// BGRA8 colour) and write as `write` does (clamped, * 255, rounded to nearest), so they give the
// bytes of the kernels' generic path. `_C` defines them; `_AVX2` does the same single-precision
// operations in the same order eight pixels at a time (no fused multiply-add: the files are built
// with -ffp-contract=off) and falls back to `_C` where the processor lacks AVX2.
#pragma once

#include <cstdint>

#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders::rows {

// The BT.601 matrix on Y and centred chroma, clamped.
inline Color yuvToColor(float y, float u, float v) {
    return {clamp01(y + 1.402344f * v), clamp01(y - 0.343994f * u - 0.713867f * v), clamp01(y + 1.772461f * u), 1.0f};
}

struct Nv12Decode {
    bool videoRange;
    // Video range: luma 16..235 and chroma 16..240 (0.062744 = 16 / 255) widened to full range.
    Color operator()(float y, float cb, float cr) const {
        if (videoRange)
            return yuvToColor((y - 0.062744f) * 1.164062f, (cb - 0.062744f) * 1.138672f - 0.5f,
                              (cr - 0.062744f) * 1.138672f - 0.5f);
        return yuvToColor(y, cb - 0.5f, cr - 0.5f);
    }
};

struct Nv12Encode {
    bool videoRange;
    // `c` premultiplied.
    float luma(const Color& c) const {
        const float y = 0.299072f * c.r + 0.586914f * c.g + 0.114014f * c.b;
        return videoRange ? y * 0.858887f + 0.062744f : y;
    }
    // (Cb, Cr) of a block's mean colour.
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

// One row of `width` luma pixels and the ceil(width / 2) chroma pairs under it, decoded into
// 4-byte colour texels (B, G, R, A when `bgra`, else R, G, B, A; alpha 255).
struct Nv12DecodeRow {
    const uint8_t* luma;
    const uint8_t* chroma;
    uint8_t* colour;
    uint32_t width;
    bool videoRange;
    bool bgra;
};

void nv12DecodeRow_C(const Nv12DecodeRow& row);
void nv12DecodeRow_AVX2(const Nv12DecodeRow& row);

// One row of blocks: the one or two colour rows of `width` pixels (colour[1] and luma[1] null when
// the picture ends after one), encoded into their luma rows and ceil(width / 2) chroma pairs.
struct Nv12EncodeRows {
    const uint8_t* colour[2];
    uint8_t* luma[2];
    uint8_t* chroma;
    uint32_t width;
    bool videoRange;
    bool bgra;
};

void nv12EncodeRows_C(const Nv12EncodeRows& rows);
void nv12EncodeRows_AVX2(const Nv12EncodeRows& rows);

}  // namespace zlk::gpu::metal::shaders::rows
