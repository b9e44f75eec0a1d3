// Colour tables that give the camera picture the colour character of a reference picture: the
// linear Monge-Kantorovich transfer between the colour distributions (means and covariances) of
// the reference and of a palette that holds the input colour of every table entry, read back from
// the transformed palette cell by cell.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "image/image.h"
#include "lut/color_lut.h"

namespace zlk::image {

// The palette: 2048 x 2048 pixels in 190 x 190 square cells (cell column of pixel x is
// min((x + 1) * 190 / 2048, 189), rows likewise; cell i = row * 190 + column). Cell i < 33^3 holds
// the flat input colour of table entry i (red fastest), level k of an axis stored as k * 255 / 32;
// the other cells are black.
inline constexpr uint32_t kGradingPaletteSize = 2048;
inline constexpr uint32_t kGradingPaletteCells = 190;
inline constexpr uint32_t kGradingLutDim = 33;

// Loads the palette as an 8-bit picture (bgra8, rgba8, bgr8 or rgb8); an empty image when it cannot
// be had. Called on every produce().
using PaletteLoader = std::function<Image()>;

// A 3 x 3 matrix, row-major, double precision.
using Matrix3 = std::array<double, 9>;

// Colour distribution of an 8-bit picture in its B, G, R order, values / 255: the mean and the
// covariance sum((x - mean)(x - mean)^T) / (pixel count - 1).
struct ColourDistribution {
    std::array<double, 3> mean{};
    Matrix3 covariance{};
};

// The distribution of a bgra8, rgba8, bgr8 or rgb8 picture of at least two pixels (channels taken in
// B, G, R order whatever the format; alpha ignored). Throws std::invalid_argument("Unsupported pixel
// format") or std::invalid_argument("Too few pixels").
ColourDistribution colourDistribution(const Image& picture);

// The symmetric matrix T of the linear Monge-Kantorovich map x -> T (x - mean_p) + mean_r between a
// source covariance (palette) and a target covariance (reference):
//   T = Ua Da^-1 Uc Dc Uc^T Da^-1 Ua^T, Da = diag(sqrt(eig(source))), C = Da Ua^T target Ua Da,
//   Dc = diag(sqrt(eig(C))); negative eigenvalues count as 0 and 1 / 0 as 0.
Matrix3 mongeKantorovichTransform(const Matrix3& source, const Matrix3& target);

class ColorGradingLutProducer final : public IColorLUTSource {
public:
    // Keeps a bgra8 copy of `reference` (bgra8, rgba8, bgr8 or rgb8; reordered so that the
    // statistics see B, G, R). Throws std::invalid_argument("Reference has too few pixels") for a
    // picture of fewer than two pixels (its covariance is undefined) and
    // std::invalid_argument("Unsupported pixel format") for a format without colour.
    ColorGradingLutProducer(const Image& reference, PaletteLoader palette);

    // (33, 33, 33).
    LutSize lutSize() override;
    int32_t generation() override { return 0; }
    void invalidate() override {}
    // Writes 33^3 rgba8 entries: entry i is the transformed colour of palette cell i (the truncated
    // mean of the 6 x 6 pixels around the cell's centre), alpha 255. Throws
    // std::runtime_error("Can not load the colour-grading palette") when the loader gives nothing or
    // a picture of the wrong size; the caller's bytes are then untouched.
    void produce(uint8_t* bytes) override;

private:
    Image reference_;
    PaletteLoader palette_;
};

}  // namespace zlk::image
