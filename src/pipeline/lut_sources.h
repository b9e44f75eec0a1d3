// Where the pipeline's background tasks get their colour tables from. The pipeline takes these as
// functions so that each source can be replaced on its own (tests use recording fakes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/image.h"
#include "lut/color_lut.h"
#include "ml/interfaces.h"

namespace zlk {

struct LutSources {
    // A producer of the table that moves colours towards a reference picture (copied in; the
    // picture may be a view of a locked frame).
    std::function<std::shared_ptr<image::IColorLUTSource>(const image::Image& reference)> reference;
    // A producer of the table in a .cube file's text; throws std::invalid_argument for a file it rejects.
    std::function<std::shared_ptr<image::IColorLUTSource>(std::string text)> lutFile;
    // The 33^3 low-light table for an image: the curve predicted for it, applied, and fitted as a table.
    std::function<image::ColorLUT(ml::ILowLightCurveProducer& producer, const image::Image& image)> lowLight;
};

// The library's own sources: grading through the embedded palette, the .cube reader, and the
// low-light fitting below.
LutSources defaultLutSources();

// The embedded colour-grading palette, decoded; empty if it cannot be had.
image::Image loadGradingPalette();

// Low-light tables are fitted on the frame scaled down (area) to at most this many pixels on its
// long side: the table depends only on colour statistics, which a small picture gives as well,
// and the curve and statistics then cost a few milliseconds instead of tens.
inline constexpr uint32_t kLowLightPictureSide = 320;

// The frame as bgra8, scaled down to kLowLightPictureSide when larger.
image::Image lowLightStatisticsPicture(const image::Image& frame);

// The 33^3 low-light table for a frame: the producer's curve for the statistics picture, applied to
// it, and the table fitted to the statistics before and after (strength 1). Empty for a flat frame.
image::ColorLUT fitLowLightTable(ml::ILowLightCurveProducer& producer, const image::Image& frame);

}  // namespace zlk
