// Low-light tables: the brightening curve a network predicts is applied to one picture of the scene,
// and a 33^3 table is fitted that reproduces the change statistically (per-channel statistics
// transferred in Lab and in Reinhard's l-alpha-beta space, then the grey matched). Frames are then
// corrected by table lookup alone.
#pragma once

#include <array>

#include "image/image.h"
#include "lut/color_lut.h"

namespace zlk::image {

// Rounds of the curve x := x + alpha * (x - x^2).
inline constexpr int kLowLightCurveRounds = 9;

// Statistics of a picture with values scaled to 0..1: population means and deviations of its Lab
// channels (8-bit OpenCV Lab / 255), of its l-alpha-beta channels, and of its grey.
struct ColourStats {
    std::array<double, 3> labMean{};
    std::array<double, 3> labDeviation{};
    std::array<double, 3> lalphabetaMean{};
    std::array<double, 3> lalphabetaDeviation{};
    double greyMean = 0;
    double greyDeviation = 0;
};

enum class ColourSpace { lab, lalphabeta };

// src (bgra8 or rgba8) with the curve applied nine times per colour channel; `curve` is rgb32f
// (alpha for red, green, blue) and is scaled bilinearly to src's size when it differs. Colours are
// rounded back to bytes; alpha is copied. Throws std::invalid_argument with "Unsupported pixel
// format", "Unsupported curve format" or "source and curve must be same size".
Image applyLowLightCurve(const Image& src, const Image& curve);

// Throws std::invalid_argument("Unsupported pixel format") unless the picture is bgra8, rgba8, rgb8
// or bgr8.
ColourStats computeColourStats(const Image& image);

// Moves the statistics of `points` (bgr8) from `before` towards `after` in `space`: the lightness
// channel's mean and deviation with weight `strength`; the two colour channels' deviations with
// min(1/3, strength/3), scaled about the value a grey has in the space, so greys stay grey. Returns
// bgr8 points of the same size.
Image transferColourStats(const Image& points, const ColourStats& before, const ColourStats& after, ColourSpace space,
                          double strength);

// Fits the rgba8 table of `size` that maps colours of a picture with statistics `before` to those of
// `after` (the same picture brightened): the statistics transferred in both spaces, the grey matched,
// then colours near the grey axis pulled onto it in proportion to the brightening of the mean grey
// (brightened noise and the tint of a short exposure; none when the mean is kept). Degenerate
// statistics (a deviation at or below 1e-7, as of a flat picture) give an empty table.
void fitLowLightLut(const ColourStats& before, const ColourStats& after, ColorLUT& lut, LutSize size, double strength);

}  // namespace zlk::image
