#include "pipeline/lut_sources.h"

#include <stdexcept>
#include <utility>

#include "lut/color_filter_lut_producer.h"

namespace zlk {

LutSources defaultLutSources() {
    LutSources sources;
    sources.reference = [](const image::Image&) -> std::shared_ptr<image::IColorLUTProducer> {
        throw std::runtime_error("Reference colour grading is not available");
    };
    sources.lutFile = [](std::string text) -> std::shared_ptr<image::IColorLUTProducer> {
        return std::make_shared<image::ColorFilterLutProducer>(std::move(text));
    };
    sources.lowLight = [](ml::ILowLightCurveProducer&, const image::Image&) -> image::ColorLUT {
        throw std::runtime_error("Low-light table fitting is not available");
    };
    return sources;
}

}  // namespace zlk
