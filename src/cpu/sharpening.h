// Robust contrast-adaptive sharpening (RCAS, the sharpening pass of AMD FidelityFX Super
// Resolution 1.0 with its noise damping) of bgra8 images, uniformly or weighted by a person matte.
#pragma once

#include "image/image.h"

namespace zlk::cpu {

// Sharpens src into dst (made src's size and format when it differs; dst must not be src).
// sharpness 1.0 .. 1.3 in practice; the rightmost column is copied unchanged, neighbours outside
// the image are replaced by the centre pixel, and images narrower or lower than 2 are copied.
// Throws std::invalid_argument("Unsupported src format") unless src is bgra8.
void rcasSharpen(const image::Image& src, image::Image& dst, float sharpness);

// As rcasSharpen, with the strength at each pixel scaled by mask / 255; pixels whose mask value is
// below 15 are copied. Throws std::invalid_argument with "Unsupported src format" (src not bgra8),
// "Unexpected mask format" (mask not gray8) or "mask and src must be same size", in that order,
// before dst is touched.
void rcasSharpenMasked(const image::Image& src, const image::Image& mask, image::Image& dst, float sharpness);

}  // namespace zlk::cpu
