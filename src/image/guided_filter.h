// Edge-aware refinement of a segmentation matte: the guided filter of He, Sun and Tang (ECCV 2010,
// "fast" variant of He and Sun 2015) with the frame's grey as the guide. Within every window the
// matte is fitted as a linear function of the guide, q = a·I + b, so where the guide has an edge
// the matte takes the edge's place and sharpness, and where the guide is flat the matte is merely
// smoothed. The coefficients are found on a grid half the size of the output (guide and matte
// scaled bilinearly to it), averaged over the same windows, interpolated
// bilinearly to the output grid and applied to the full-size guide there.
//
// Arithmetic: window sums are exact integers (borders repeat the edge pixel, so every window has
// (2r + 1)^2 pixels); the per-window fit and the final evaluation are single-precision steps fixed
// in guided_filter_rows.h, with the fitted coefficients rounded to integers in between so their
// window averages are exact too. The vector rows give the same bytes as the C rows.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "image/resizer.h"

namespace zlk::image {

class GuidedMatteFilter {
public:
    // Largest window radius on the coarse grid: (2 · 7 + 1)^2 = 225 pixels keeps every window sum of
    // squares below 2^24, where floats still hold it exactly.
    static constexpr int32_t kMaxRadius = 7;

    // radius on the coarse grid (clamped to 0..kMaxRadius); eps is the regularisation in squared
    // grey levels (0..255 units): a window whose guide varies less than sqrt(eps) levels keeps its
    // mean matte instead of following the guide's noise.
    void setParameters(int32_t radius, float eps);
    int32_t radius() const { return radius_; }
    float eps() const { return eps_; }

    // guide: bgra8 at the output size; matte: gray8 at any size. refined becomes a gray8 image of the
    // guide's size. Work memory is kept and reused, so calls with unchanged sizes allocate nothing.
    void apply(const Image& guide, const Image& matte, Image& refined);

    // The coarse grid the coefficients are fitted on for an output of this size: half of it,
    // rounded up, or the output itself when it is smaller than 8 pixels either way.
    static USize coarseSize(USize output);

private:
    void fitCoefficients();
    void averageCoefficients();
    void planInterpolation(USize output);

    int32_t radius_ = 4;
    float eps_ = 65.0f;

    Image grey_;         // the guide's grey at the output size
    Image coarseGrey_;   // ... scaled to the coarse grid
    Image coarseMatte_;  // the matte scaled to the coarse grid
    Resizer greyResizer_;
    Resizer matteResizer_;

    // Coarse grid, row-major: the fitted coefficients (slope in 1/4096, offset in 1/16) and, after
    // averaging, the window means as floats in output units (one extra column repeating the last,
    // so the interpolation may always read a right neighbour).
    std::vector<int32_t> slope_, offset_;
    std::vector<float> meanSlope_, meanOffset_;
    // Column sums of one coarse row's windows and the window sums along the row.
    std::vector<int32_t> columns_, window_;
    // Output grid: per column the coarse column on its left and the weight of the right one, and
    // one vertically interpolated coarse row of each coefficient.
    std::vector<int32_t> left_;
    std::vector<float> weight_;
    std::vector<float> rowSlope_, rowOffset_;
    USize planned_{};
    USize plannedCoarse_{};
};

}  // namespace zlk::image
