// Per-pixel operations that turn a segmentation matte into blurred, replaced or removed
// backgrounds: the alpha-shaping curve, three alpha operations and source-over compositing.
// Colour images are bgra8, mattes gray8 (0 = background, 255 = person). Integer arithmetic with
// truncating division throughout. Formats and sizes are the caller's responsibility (not checked).
#pragma once

#include <array>
#include <cstdint>

#include "image/image.h"

namespace zlk::cpu {

using MatteCurve = std::array<uint8_t, 256>;

// Smoothstep applied three times, v := (3 - 2v) v^2 on v = i / 255, rounded half away from zero:
// pushes soft matte values towards 0 or 255 (0..48 -> 0, 128 -> 129, 207..255 -> 255).
const MatteCurve& matteEdgeCurve();

// The three alpha operations copy src's B, G, R into dst and set dst's alpha. dst becomes a new
// bgra8 image of src's size unless it already is one; dst may be src itself. The matte is read at
// the same column and row with its own stride and must be at least as large as src.

// dst.A = matteEdgeCurve[src.A * matte / 255]: the shaped matte as the foreground's coverage.
void applyMatteAlpha(const image::Image& src, const image::Image& matte, image::Image& dst);
// dst.A = (255 - matte) * src.A / 255: the background's weight, for a blur that keeps the person out.
void invertMatteIntoAlpha(const image::Image& src, const image::Image& matte, image::Image& dst);
// dst.A = matteEdgeCurve[src.A].
void curveAlpha(const image::Image& src, image::Image& dst);
// dst.A = matteEdgeCurve[255 - matte]: the shaped background coverage straight from a matte.
void invertedMatteCurveAlpha(const image::Image& src, const image::Image& matte, image::Image& dst);

// Source-over of top onto bottom. The result has the smaller width and the smaller height of the
// two; out becomes a new bgra8 image of that size unless it already is one. out may be either input.
// Per pixel, with K = (255 - At) Ab:
//   Ao = At + K / 255,  Co = ((Ct At + K Cb / 255) * 255 / max(Ao, 1)) / 255, limited to 255.
void blendSourceOver(const image::Image& bottom, const image::Image& top, image::Image& out);
// curveAlpha(top, top) then blendSourceOver(bottom, top, out), the same bytes in top and out, but row
// by row, so that each curved row of top is blended while it is still in the cache.
void curveAlphaBlendSourceOver(const image::Image& bottom, image::Image& top, image::Image& out);
// invertedMatteCurveAlpha(top, matte, top) then blendSourceOver(bottom, top, out), the same bytes in
// top and out, row by row as above: the blurred background laid over the frame where a matte of the
// frame's size says background.
void invertedMatteCurveBlendSourceOver(const image::Image& bottom, image::Image& top, const image::Image& matte,
                                       image::Image& out);

namespace reference {
// The per-pixel formulas exactly as written above, one pixel at a time; the functions above must
// give the same bytes.
void applyMatteAlpha(const image::Image& src, const image::Image& matte, image::Image& dst);
void curveAlpha(const image::Image& src, image::Image& dst);
void invertedMatteCurveAlpha(const image::Image& src, const image::Image& matte, image::Image& dst);
void blendSourceOver(const image::Image& bottom, const image::Image& top, image::Image& out);
}  // namespace reference

}  // namespace zlk::cpu
