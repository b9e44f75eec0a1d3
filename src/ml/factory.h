// The model factory: which embedded model serves which producer, and the creation of producers.
//
// Segmentation catalogue (index: model file), chosen by preset 0..3 and frame family:
//   family 0 (frames at least as wide as high): preset p -> index p      (apple/m-1.0.1, m-5.5.0,
//                                                                         m-3.1.1, m-4.0.1)
//   family 1 (frames higher than wide):         preset p -> index p + 4  (apple/pmq, pmb, pms, pml)
// Any family other than 1 uses family 0. The face detector is apple/face_detector_ulf (model number 1),
// the low-light model apple/llm and the colour-correction model apple/color_correction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "image/buffer.h"
#include "ml/interfaces.h"

namespace zlk::ml {

// Catalogue index of a preset and family, or nullopt for a preset outside 0..3.
std::optional<int32_t> segmentationModelIndex(int32_t preset, int32_t family);

// The creation steps after a model's plaintext bytes are read: load, inferer, (warm-up run,)
// adapter. Return an empty pointer on any failure, including a model whose tensors do not fit the
// producer; never throw.
std::shared_ptr<IMatteProducer> makeMatteProducer(image::Buffer model, bool useNeuralEngine);
std::shared_ptr<IObjectDetector> makeFaceDetector(image::Buffer model);

// Stateless: every call loads its model anew and returns an independent producer, or an empty
// pointer on any failure (unknown preset or model number, missing or undecryptable data, a model the
// runtime rejects, tensors that do not fit the producer, a failed warm-up run). Never throws.
class Factory final : public IFactory {
public:
    std::shared_ptr<IColorLUTPredictor> createColorLUTPredictor() override;
    std::shared_ptr<IObjectDetector> createObjectDetector(int32_t model) override;
    std::shared_ptr<IMatteProducer> createMatteProducer(int32_t preset, int32_t family, bool useNeuralEngine) override;
    std::shared_ptr<ILowLightCurveProducer> createLowLightCurveProducer() override;
};

}  // namespace zlk::ml
