/*
 * Supplies the colour tables that the pipeline's tasks ask for. Two of the functions packed by
 * defaultLutSources() return a producer, for a reference picture or for .cube text, while the
 * third computes a low-light table directly. That one shrinks the frame, runs the curve model on
 * the small picture, applies the curve and fits a table to the colour statistics before and after.
 */
#include "pipeline/lut_sources.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "image/image_ops.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/color_grading_lut_producer.h"
#include "lut/low_light_fit.h"
#include "ml/low_light_producer.h"
#include "resources/resources.h"
#include "sys/coreimage/image_decoder.h"

namespace zlk {
namespace {

constexpr const char* kPaletteAsset = "color_grading_palette.png";
constexpr image::LutSize kLowLightLutSize{33, 33, 33};

}  // namespace

image::Image loadGradingPalette() {
    const std::shared_ptr<resources::IFile> file = resources::open(kPaletteAsset);
    if (!file) return {};
    return sys::coreimage::decodeImageData(file->data(), file->size());
}

image::Image lowLightStatisticsPicture(const image::Image& frame) {
    image::Image bgra;
    const uint32_t longSide = std::max(frame.width(), frame.height());
    // A 1280x720 frame gives a scale of 0.25 and a 320x180 picture. For a very thin frame such as
    // 4000x3 the scale is 0.08 and the short side rounds to 0, so the lower bound of 1 keeps the
    // size valid.
    if (longSide > kLowLightPictureSide) {
        const double scale = static_cast<double>(kLowLightPictureSide) / longSide;
        const image::USize size{std::max(1U, static_cast<uint32_t>(std::lround(frame.width() * scale))),
                                std::max(1U, static_cast<uint32_t>(std::lround(frame.height() * scale)))};
        image::Image scaled;
        image::resizeImage(frame, scaled, size, image::Interpolation::area);
        image::convertImageFormat(scaled, bgra, image::ImageFormat::bgra8);
    } else {
        image::convertImageFormat(frame, bgra, image::ImageFormat::bgra8);
    }
    return bgra;
}

image::ColorLUT fitLowLightTable(ml::ILowLightCurveProducer& producer, const image::Image& frame) {
    const image::Image picture = lowLightStatisticsPicture(frame);
    const image::Image curve = ml::runLowLightModel(picture, producer);
    // The curve is applied to the same small picture it was predicted from, so the two sets of
    // statistics differ only by the curve.
    const image::Image enhanced = image::applyLowLightCurve(picture, curve);
    image::ColorLUT lut;
    image::fitLowLightLut(image::computeColourStats(picture), image::computeColourStats(enhanced), lut,
                          kLowLightLutSize, 1.0);
    return lut;
}

LutSources defaultLutSources() {
    LutSources sources;
    sources.reference = [](const image::Image& reference) -> std::shared_ptr<image::IColorLUTSource> {
        return std::make_shared<image::ColorGradingLutProducer>(reference, loadGradingPalette);
    };
    sources.lutFile = [](std::string text) -> std::shared_ptr<image::IColorLUTSource> {
        return std::make_shared<image::ColorFilterLutProducer>(std::move(text));
    };
    sources.lowLight = fitLowLightTable;
    return sources;
}

}  // namespace zlk
