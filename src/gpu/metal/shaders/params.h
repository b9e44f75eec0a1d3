// Parameter blocks of the shader library, laid out as the host binds them: little-endian 4-byte
// fields at fixed offsets (the static_asserts below pin every one). The host fills them (the kernel
// wrappers of gpu/metal) and the kernels read them through KernelArguments::bytes / buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlk::gpu::metal {

struct Float2 {
    float x, y;
};

struct Float4 {
    float x, y, z, w;
};

struct UInt2 {
    uint32_t x, y;
};

// replaceBackground: destination uv = (pos + 0.5) * posScale; the background is sampled at
// uv * bgUVScale + bgUVOffset.
struct ReplaceBackgroundParams {
    Float2 posScale;
    Float2 bgUVScale;
    Float2 bgUVOffset;
};

// kawaseBlur, kawaseBlurWithMask: texel size (1/W, 1/H) and the four taps' offset
// ((r + 0.5)/W, (r + 0.5)/H), one float4 in the kernels.
struct KawaseParams {
    Float2 texelSize;
    Float2 sampleOffset;
};

inline constexpr size_t kBilateralTableSize = 256;

// The three bilateral passes; lives in a buffer (1040 bytes), one for rows and one for columns.
struct RecursiveBilateralParams {
    float invAlpha;
    uint32_t width;
    uint32_t height;
    float skinTone;
    float alphaTable[kBilateralTableSize];
};

// One colour table of the LUT kernels. Bytes 52..63 are padding the host never writes.
struct LUTParams {
    Float4 translate;
    Float4 scale;
    Float4 pos;
    float intensity;
    uint32_t padding[3];
};

// linearScale: the source is sampled at area.xy + pos * area.zw.
struct LinearScaleParams {
    Float4 area;
};

// rcasSharpening, rcasSharpeningMasked: the centre tap of position pos is step * pos + offset.
struct SharpeningParams {
    Float2 step;
    Float2 offset;
    float sharpness;
    int32_t padding;
};

// rotate90/180/270: (source width - 1, source height - 1).
struct RotateParams {
    UInt2 srcSize;
};

// areaShrink: how a destination pixel is made from the source rectangle at `origin` (see kernels.h).
enum class AreaShrinkMethod : uint32_t {
    // The mean of whole blocks of block.x x block.y pixels, float(sum) * blockScale rounded to
    // nearest, ties to even (a 1 x 1 block copies).
    block = 0,
    // The mean of 2 x 2 blocks, (sum + 2) >> 2.
    half = 1,
    // Cells of fractional size: the weighted taps of the tap buffer in single precision.
    weighted = 2,
    // Enlargement along an axis: two taps per axis in 1/2048, vertical step in fixed point.
    enlarge = 3,
};

// The tap buffer of areaShrink holds 32-bit words: for destination column x the pair (first tap,
// tap count) at words 2x, 2x + 1; for destination row y the same pair at rowsAt + 2y; a tap is the
// pair (source index within the rectangle, weight as float bits) at its first word. The block
// methods read no taps.
struct AreaShrinkParams {
    UInt2 origin;
    AreaShrinkMethod method;
    uint32_t rowsAt;
    UInt2 block;
    float blockScale;
    uint32_t padding;
};

static_assert(sizeof(AreaShrinkParams) == 32);
static_assert(offsetof(AreaShrinkParams, origin) == 0);
static_assert(offsetof(AreaShrinkParams, method) == 8);
static_assert(offsetof(AreaShrinkParams, rowsAt) == 12);
static_assert(offsetof(AreaShrinkParams, block) == 16);
static_assert(offsetof(AreaShrinkParams, blockScale) == 24);

static_assert(sizeof(ReplaceBackgroundParams) == 24);
static_assert(offsetof(ReplaceBackgroundParams, posScale) == 0);
static_assert(offsetof(ReplaceBackgroundParams, bgUVScale) == 8);
static_assert(offsetof(ReplaceBackgroundParams, bgUVOffset) == 16);

static_assert(sizeof(KawaseParams) == 16);
static_assert(offsetof(KawaseParams, texelSize) == 0);
static_assert(offsetof(KawaseParams, sampleOffset) == 8);

static_assert(sizeof(RecursiveBilateralParams) == 1040);
static_assert(offsetof(RecursiveBilateralParams, invAlpha) == 0);
static_assert(offsetof(RecursiveBilateralParams, width) == 4);
static_assert(offsetof(RecursiveBilateralParams, height) == 8);
static_assert(offsetof(RecursiveBilateralParams, skinTone) == 12);
static_assert(offsetof(RecursiveBilateralParams, alphaTable) == 16);

static_assert(sizeof(LUTParams) == 64);
static_assert(offsetof(LUTParams, translate) == 0);
static_assert(offsetof(LUTParams, scale) == 16);
static_assert(offsetof(LUTParams, pos) == 32);
static_assert(offsetof(LUTParams, intensity) == 48);

static_assert(sizeof(LinearScaleParams) == 16);

static_assert(sizeof(SharpeningParams) == 24);
static_assert(offsetof(SharpeningParams, step) == 0);
static_assert(offsetof(SharpeningParams, offset) == 8);
static_assert(offsetof(SharpeningParams, sharpness) == 16);
static_assert(offsetof(SharpeningParams, padding) == 20);

static_assert(sizeof(RotateParams) == 8);

}  // namespace zlk::gpu::metal
