// What the host computes for the kernels: parameter blocks from sizes and settings, and the
// dispatch geometry of each kernel family. Pure functions, so each number can be checked alone.
#pragma once

#include <cstdint>

#include "engine/pipeline_engine.h"
#include "gpu/metal/shaders/params.h"
#include "image/geometry.h"
#include "lut/color_lut.h"
#include "sys/metal/types.h"

namespace zlk::gpu::metal {

// A dispatch: the exact grid and the threadgroup size.
struct DispatchSize {
    sys::metal::Size grid;
    sys::metal::Size group;
};

// One position per pixel of `size`, groups of 16 x 16 (the compositing, blur, LUT and RCAS kernels).
DispatchSize perPixel(image::USize size);
// One position per pixel, groups of min(16, W) x min(16, H) (linearScale, rotate).
DispatchSize perPixelClamped(image::USize size);
// The bilateral row pass: 1 x H positions, groups of 1 x min(H, 64); the column pass: W x 1,
// groups of min(W, 64) x 1.
DispatchSize bilateralRows(image::USize size);
DispatchSize bilateralColumns(image::USize size);
// NV12: one position per chroma sample, ceil(W / 2) x ceil(H / 2), so an odd last row or column
// is converted too; groups of up to 16 x 16.
DispatchSize nv12Blocks(image::USize lumaSize);

// --- Kawase blur ---
// The first pass's radius: roundf(float(cbrt(W * H) * 15 / 67) * power), W * H as a 32-bit product.
float kawaseBaseRadius(image::USize size, float power);
// Pass k's radius: the base less k steps of base / passes, by repeated float subtraction.
float kawasePassRadius(float baseRadius, int32_t passes, int32_t pass);
// Texel size (1/W, 1/H) and tap offset ((r + 0.5)/W, (r + 0.5)/H).
KawaseParams kawaseParams(image::USize size, float radius);

// --- recursive bilateral filter ---
// The block for the rows (extent = W) or the columns (extent = H) of a W x H picture.
RecursiveBilateralParams bilateralParams(const BilateralFilterParams& params, image::USize size, uint32_t extent);

// --- background replacement ---
// The size with the background's aspect ratio that covers the destination (integer arithmetic).
image::USize coverSize(image::USize destination, image::USize background);
ReplaceBackgroundParams replaceBackgroundParams(image::USize destination, image::USize background);

// --- scaling, sharpening, rotation, tables; `crop` in source pixels, used when its width and
// height are positive ---
LinearScaleParams linearScaleParams(image::USize destination, image::USize source, const image::Rect* crop);
SharpeningParams sharpeningParams(image::USize destination, image::USize source, const image::Rect* crop,
                                  float sharpness);
RotateParams rotateParams(image::USize source);
// Writes translate, scale, pos and intensity; the padding and the fourth components are left alone.
void fillLUTParams(LUTParams& params, image::USize destination, image::LutSize lut, float intensity);

}  // namespace zlk::gpu::metal
