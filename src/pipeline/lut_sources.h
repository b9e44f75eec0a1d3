// Where the pipeline's background tasks get their colour tables from. The pipeline takes these as
// functions so that each source can be replaced on its own (tests use recording fakes).
#pragma once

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
    std::function<std::shared_ptr<image::IColorLUTProducer>(const image::Image& reference)> reference;
    // A producer of the table in a .cube file's text; throws std::invalid_argument for a file it rejects.
    std::function<std::shared_ptr<image::IColorLUTProducer>(std::string text)> lutFile;
    // The 33^3 low-light table for an image: the curve predicted for it, applied, and fitted as a table.
    std::function<image::ColorLUT(ml::ILowLightCurveProducer& producer, const image::Image& image)> lowLight;
};

// The library's own sources. Grading towards a reference picture and low-light fitting are not in
// this build yet: they throw std::runtime_error, so enabling reference correction reports failure
// and low-light tasks fail (leaving no table) until they are.
LutSources defaultLutSources();

}  // namespace zlk
