// The shader library: every kernel of the GPU engine, written for the compute device of sys/metal
// (one call per row span of grid positions, see sys/metal/kernel.h). Each kernel computes for every
// position exactly what its comment says; colours are (r, g, b, a) in 0..1 whatever the texture's
// memory order, `sample` is bilinear at normalised coordinates with clamp-to-edge, and a mask is
// read from its first channel. The arithmetic is float where a GPU would use half.
//
// Bindings (texture index / bytes or buffer index) are given as "t0 src" and "b0 params".
#pragma once

#include <cstdint>

#include "sys/metal/kernel.h"
#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::KernelArguments;
using sys::metal::KernelTable;
using sys::metal::ThreadSpan;

// One pixel of the bilateral filter's row and column data: four floats on the 0..255 scale (the
// platform keeps four halves; the host sizes the buffers with this).
using BilateralTexel = sys::metal::Color;

// The code version the manifest asset must carry (cmake: src/gpu/metal/shaders/CMakeLists.txt).
inline constexpr uint32_t kShaderLibraryVersion = 1;

// Every kernel below under its library name, in the manifest's order.
const KernelTable& kernelTable();

// --- compositing (t0 src ...; the matte smoothed by smooth3, see shader_math.h) ---
// t0 src, t1 mask, t2 dst. (c.rgb, c.a * smooth3(m)) at uv = (pos + 0.5) / dst size.
void removeBackground(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 bg, t2 mask, t3 dst, b0 ReplaceBackgroundParams. The source over the background with
// the smoothed matte as the source's weight, un-premultiplied.
void replaceBackground(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 dst, b0 KawaseParams. Mean of the four taps at uv +- offset.
void kawaseBlur(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 srcMask, t2 dst, b0 KawaseParams. Person pixels (mask > 0.39990234) are copied; taps
// that land on the person are replaced by the centre, so the person never bleeds into the blur.
void kawaseBlurWithMask(const KernelArguments& arguments, const ThreadSpan& span);

// --- geometry ---
// t0 src, t1 dst, b0 LinearScaleParams. sample(src, area.xy + pos * area.zw).
void linearScale(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 dst, b0 RotateParams; grid = the source. Source texel pos goes to
// (srcSize.y - pos.y, pos.x) / (srcSize.x - pos.x, srcSize.y - pos.y) / (pos.y, srcSize.x - pos.x).
void rotate90(const KernelArguments& arguments, const ThreadSpan& span);
void rotate180(const KernelArguments& arguments, const ThreadSpan& span);
void rotate270(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src (BGRA or RGBA), t1 dst, b0 AreaShrinkParams, buffer 0 the taps. Each destination pixel is
// the area average of its cell of the source rectangle, with the integer and single-precision
// arithmetic of image::Resizer's area scaling (and, where an axis enlarges, of OpenCV's area
// enlargement), so it gives the bytes that scaling gives for the rectangle cut out. The arithmetic
// is per channel, so the colour order of either texture does not matter.
void areaShrink(const KernelArguments& arguments, const ThreadSpan& span);

// --- colour tables: t0 src, t1 dst, t2 + i the 3D table i, b(i) LUTParams of table i ---
// c = sample(src, pos * pos.zw + pos.xy); t = scale * c.rgb + translate; l = sample(lut, t);
// out = (mix(c.rgb, l.rgb, intensity), c.a). The second table works on the first's result.
void applyNoColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span);
void apply1XColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span);
void apply2xColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span);

// --- sharpening: RCAS on the 5-tap cross at p = step * pos + offset, b0 SharpeningParams ---
// t0 src, t1 dst.
void rcasSharpening(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 mask, t2 dst: the strength scaled by the matte at p.
void rcasSharpeningMasked(const KernelArguments& arguments, const ThreadSpan& span);

// --- NV12: one position per chroma sample, i.e. per 2 x 2 block of luma ---
// t0 luma (R8), t1 chroma (RG8), t2 dst; full range / BT.601 video range. Alpha written 1.
void nv12ToRGBX(const KernelArguments& arguments, const ThreadSpan& span);
void bt601_nv12VToRGBX(const KernelArguments& arguments, const ThreadSpan& span);
// t0 src, t1 luma, t2 chroma; colours premultiplied by their alpha first.
void rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span);
void bt601_rgbxToNV12(const KernelArguments& arguments, const ThreadSpan& span);

// --- recursive bilateral filter (beautification, background denoise) ---
// One position per row (grid 1 x H; the device hands it several rows per call): t0 src, buffer 0 row data (W x H
// BilateralTexel), buffer 1 RecursiveBilateralParams of the rows.
void recursiveBilateralHPass(const KernelArguments& arguments, const ThreadSpan& span);
// One position per column (grid W x 1): t0 src, t1 mask, t2 dst, buffer 0 row data, buffer 1
// column data, buffer 2 RecursiveBilateralParams of the columns. The smoothed picture S gives a
// high-pass layer overlaid on the source; the result is mixed in by a weight: 1 on skin inside the
// person (beautification), 1 - matte (denoise). The column data ends holding S.
void recursiveBilateralBeautificationVPass(const KernelArguments& arguments, const ThreadSpan& span);
void recursiveBilateralDenoiseVPass(const KernelArguments& arguments, const ThreadSpan& span);

}  // namespace zlk::gpu::metal::shaders
