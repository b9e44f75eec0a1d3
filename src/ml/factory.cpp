/*
 * Turns embedded models into ready producers. Most paths load the model, build an inferer over it
 * and hand that to an adapter; the low-light adapter takes the loaded model directly. Helpers
 * signal failure either by throwing or by returning null, and each creation function turns both
 * into an empty pointer. The matte and face methods of Factory only choose the model bytes and
 * leave the remaining steps to the free functions.
 */
#include "ml/factory.h"

#include <stdexcept>
#include <utility>

#include "ml/color_lut_producer.h"
#include "ml/inferer.h"
#include "ml/low_light_producer.h"
#include "ml/matte_producer.h"
#include "ml/object_detection.h"
#include "resources/model_data.h"

namespace zlk::ml {
namespace {

constexpr int32_t kFaceDetectorModel = 1;
constexpr int32_t kUltraLightParser = 1;

// The ultra-light parser reads, in name order, boxes [..., n, 4] and then scores [..., n, 2].
bool outputsFitFaceParser(const sys::coreml::ModelDescription& description) {
    if (description.outputs.size() != 2) return false;
    // The description may list its outputs in either order, so they are put in name order here,
    // the same order in which createInferer numbers them.
    const bool swapped = description.outputs[1].name < description.outputs[0].name;
    const auto& boxes = description.outputs[swapped ? 1 : 0].shape;
    const auto& scores = description.outputs[swapped ? 0 : 1].shape;
    // Boxes [1, 100, 4] with scores [1, 100, 2] fit. The second-last dimensions must agree because
    // each box needs its own pair of scores.
    return boxes.size() >= 2 && scores.size() >= 2 && boxes.back() == 4 && scores.back() == 2 &&
           boxes[boxes.size() - 2] == scores[scores.size() - 2];
}

}  // namespace

std::optional<int32_t> segmentationModelIndex(int32_t preset, int32_t family) {
    if (preset < 0 || preset > 3) return std::nullopt;
    // Preset 2 gives index 2, or 6 for family 1. The range check above keeps the result within
    // 0..7.
    return family == 1 ? preset + 4 : preset;
}

std::shared_ptr<IColorLUTPredictor> Factory::createColorLUTPredictor() {
    try {
        auto model = loadModel(resources::loadColorCorrectionModel(), false);
        const auto inferer = createInferer(std::move(model));
        // createInferer reports failure by returning null, not by throwing, so this test must
        // precede the run.
        if (!inferer) return nullptr;
        inferer->run();  // the adapter reads the table's shape from the output
        return std::make_shared<ColorLUTPredictorAdapter>(inferer);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<IMatteProducer> makeMatteProducer(image::Buffer model, bool useNeuralEngine) {
    try {
        auto inferer = createInferer(loadModel(std::move(model), useNeuralEngine));
        if (!inferer) return nullptr;
        // Until a run has produced the outputs, outputShapes gives empty dims for them.
        inferer->run();  // the adapter needs the output shape
        return std::make_shared<MatteProducerAdapter>(std::move(inferer));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<IObjectDetector> makeFaceDetector(image::Buffer model) {
    try {
        auto loaded = loadModel(std::move(model), false);
        // The description has the output shapes without a run, so an unfit model is turned away
        // before any tensor is allocated. loadModel throws when it has no model, so the pointer
        // can be dereferenced here.
        if (!outputsFitFaceParser(loaded->description())) return nullptr;
        auto inferer = createInferer(std::move(loaded));
        if (!inferer) return nullptr;
        auto parser = object_detection::createOutputParser(kUltraLightParser);
        if (!parser) return nullptr;
        auto detector =
            std::make_shared<object_detection::ObjectDetectorAdapter>(std::move(inferer), std::move(parser));
        // The parser's priors are laid out for a 320 x 240 input.
        if (!(detector->inputSize() == image::USize{320, 240})) return nullptr;
        return detector;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<IObjectDetector> Factory::createObjectDetector(int32_t model) {
    try {
        // The throw goes no further than the handler below, so an unknown number ends as an empty
        // pointer like other failures.
        if (model != kFaceDetectorModel) throw std::invalid_argument("Unknown model");
        return makeFaceDetector(resources::loadFaceDetectorModel());
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<IMatteProducer> Factory::createMatteProducer(int32_t preset, int32_t family, bool useNeuralEngine) {
    try {
        const std::optional<int32_t> index = segmentationModelIndex(preset, family);
        if (!index) throw std::invalid_argument("Unknown preset");
        // The model bytes are read before makeMatteProducer is entered, so an exception from that
        // read is caught by this function's handler and not by the one inside makeMatteProducer.
        return makeMatteProducer(resources::loadSegmentationModel(*index), useNeuralEngine);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<ILowLightCurveProducer> Factory::createLowLightCurveProducer() {
    try {
        // There is no inferer or warm-up run at this level; a failure in the adapter's constructor
        // is caught here as well.
        return std::make_shared<CoreMLLowLightAdapter>(loadModel(resources::loadLowLightModel(), false));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zlk::ml
