// Separable triangle ("tent") blurs of bgra8 images, radius 0..50 per axis. Sample weights are
// 1, 2, ..., r, r + 1 (centre), r, ..., 2, 1; samples beyond either end of a row or column repeat the
// end pixel. Pass 1 filters the rows of src into dst, pass 2 the columns of dst in place. The alpha
// channel is not blurred: each output keeps its centre sample's alpha. A radius of 0 leaves that
// pass a plain copy. dst becomes a new bgra8 image of src's size unless it already is one; dst may
// be src itself.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"

namespace zlk::cpu {

// Work memory of the blurs, kept by callers that blur every frame so that the steady state
// allocates nothing; it only grows.
struct TentBlurScratch {
    std::vector<uint32_t> samples;
    std::vector<uint32_t> boxes;
    std::vector<uint8_t> alphas;
};

// Colour = sum(weight x colour) / (r + 1)^2.
void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry, TentBlurScratch& scratch);
void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry);

// Each weight is multiplied by its sample's alpha: colour = sum(weight A colour) / sum(weight A),
// 0 when all the window's alphas are 0. With the background weight in alpha, the person's colours
// never bleed into the blurred background.
void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry,
                           TentBlurScratch& scratch);
void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry);

namespace reference {
// Direct evaluation over a ring buffer of the 2r + 1 window samples, one output at a time; the
// functions above must give the same bytes.
void tentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry);
void alphaWeightedTentBlur(const image::Image& src, image::Image& dst, int32_t rx, int32_t ry);
}  // namespace reference

}  // namespace zlk::cpu
