// Texel access for kernels, a row span at a time (see kernel.h): the read / write / sample of a
// shading language over the device's 8-bit normalised textures.
//
//   read     texel bytes c -> c / 255 (as c * (1 / 255.f)); channels presented as (r, g, b, a)
//            whatever the memory order; R8 reads (r, 0, 0, 1), RG8 (r, g, 0, 1).
//   write    v -> clamp(v, 0, 1) * 255 rounded to nearest (ties away from zero); NaN writes 0.
//            R8 keeps r, RG8 r and g. read then write gives back every byte.
//   sample   bilinear at normalised coordinates with clamp-to-edge: the texel coordinate is
//            t = u * width - 0.5, rounded to fixed point with 16 fractional bits as a texture unit
//            keeps it, clamped to [0, width - 1]; the two texels are floor(t) and the next one (the
//            last texel stands for itself), weighted by the fraction; likewise in y (and z for 3D
//            textures). The two rows are mixed first (on the 0..255 scale, float), then the two
//            columns, then the result is scaled by 1 / 255. A row of samples steps from its first
//            coordinate by du * width, also rounded to 1 / 65536 texel, so a row at one texel per
//            sample has one weight throughout.
//
// The row functions switch on the pixel format once per call and then run a plain loop over the
// span; kernels call them once per span, never per texel. The single-texel forms are for the few
// kernels that scatter (rotation) or look up data-dependent positions (3D tables).
#pragma once

#include <cstdint>

#include "sys/metal/cpu_texture.h"

namespace zlk::sys::metal {

// No default member values: a kernel's span array of these costs nothing to declare.
struct alignas(16) Color {
    float r, g, b, a;
};

struct Color8 {
    uint8_t r, g, b, a;
    bool operator==(const Color8&) const = default;
};

// The write conversion of one channel.
inline uint8_t unorm8(float v) {
    // The first comparison is false for NaN, which thus writes 0.
    float clamped = v > 0.0f ? v : 0.0f;
    clamped = clamped < 1.0f ? clamped : 1.0f;
    return static_cast<uint8_t>(clamped * 255.0f + 0.5f);
}

// Texels (x .. x + count - 1, y) of image z.
void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color* out, uint32_t z = 0);
void readRow(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, Color8* out, uint32_t z = 0);
void writeRow(CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, const Color* in, uint32_t z = 0);
void writeRow(CpuTexture& texture, uint32_t x, uint32_t y, uint32_t count, const Color8* in, uint32_t z = 0);

// Samples of a 2D texture at (u + i * du, v) for i = 0 .. count - 1.
void sampleRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out);
// The first channel (r) of the same samples, bit for bit, and nothing else: masks. With `first`,
// samples first .. first + count - 1 of that row into out[0 .. count), each as the whole row has it.
void sampleChannelRow(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                      uint32_t first = 0);

// Trilinear samples of a 3D texture at (u[i], v[i], w[i]) for i = 0 .. count - 1: `sample` of
// each, with one format switch for the row (colour tables).
void sampleVolumeRow(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                     Color* out);

Color read(const CpuTexture& texture, uint32_t x, uint32_t y, uint32_t z = 0);
void write(CpuTexture& texture, const Color& color, uint32_t x, uint32_t y, uint32_t z = 0);
// Bilinear sample of a 2D texture.
Color sample(const CpuTexture& texture, float u, float v);
// Trilinear sample of a 3D texture.
Color sample(const CpuTexture& texture, float u, float v, float w);

// The float rows of the 4-byte formats, where the time goes: `_C` defines the result, `_SSE2`
// (kernel_rows_sse2.cpp) computes the same floats and bytes four channels at a time (sampling mixes
// the two rows once per column a block of samples reads, and a 1:1 row runs with one weight). The
// functions above choose the fastest variant utils/cpu_features allows, so ZLK_CPU_FLAGS=c runs the
// `_C` rows. `bgra` selects the memory order B, G, R, A (else R, G, B, A).
namespace rows {
void readColorRow_C(const uint8_t* src, bool bgra, uint32_t count, Color* out);
void writeColorRow_C(uint8_t* dst, bool bgra, uint32_t count, const Color* in);
void sampleColorRow_C(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out);
void sampleVolumeColorRow_C(const CpuTexture& texture, const float* u, const float* v, const float* w, uint32_t count,
                            Color* out);
// The first channel of sampleRow in every format: `_C` sample by sample, `_Blocked` mixes the two
// rows once per column a block of samples reads, then the columns (used by sampleChannelRow).
void sampleChannelRow_C(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                        uint32_t first = 0);
void sampleChannelRow_Blocked(const CpuTexture& texture, float u, float v, float du, uint32_t count, float* out,
                              uint32_t first = 0);
void readColorRow_SSE2(const uint8_t* src, bool bgra, uint32_t count, Color* out);
void writeColorRow_SSE2(uint8_t* dst, bool bgra, uint32_t count, const Color* in);
void sampleColorRow_SSE2(const CpuTexture& texture, float u, float v, float du, uint32_t count, Color* out);
void sampleVolumeColorRow_SSE2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out);
// Each plane's two columns in one AVX2 vector (kernel_rows_avx2.cpp); sampleVolumeRow uses it where
// AVX2 is allowed.
void sampleVolumeColorRow_AVX2(const CpuTexture& texture, const float* u, const float* v, const float* w,
                               uint32_t count, Color* out);
}  // namespace rows

}  // namespace zlk::sys::metal
