// What the rest of the library sees of the networks: the model factory and the four producers.
// Producers work on small 8-bit BGRA images of exactly their input size; scaling frames to that
// size and results back is the caller's work. Producers are not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/geometry.h"
#include "lut/color_lut.h"

namespace zlk::ml {

// One detected face, in pixels of the detector's input image; score 0..1.
struct Detection {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float score = 0;
};

// Person segmentation.
class IMatteProducer {
public:
    virtual ~IMatteProducer() = default;
    virtual image::USize inputSize() = 0;
    virtual image::USize outputSize() = 0;
    // bgra: inputSize() pixels; matte: outputSize() bytes per row, 0 background .. 255 person.
    // A producer may carry state (the previous matte) from one call to the next.
    virtual void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) = 0;
    // Makes matte (outputSize() bytes per row, 0..255) the previous matte the next produce() starts
    // from, as if the producer had made it: a producer taking over from another one continues
    // that one's matte instead of its own stale or empty one. Producers without state ignore it.
    virtual void setPreviousMatte(const uint8_t* matte, size_t matteStride) {
        static_cast<void>(matte);
        static_cast<void>(matteStride);
    }
};

// Face detection.
class IObjectDetector {
public:
    virtual ~IObjectDetector() = default;
    virtual image::USize inputSize() = 0;
    virtual std::vector<Detection> detect(const uint8_t* bgra, size_t stride) = 0;
};

// Low-light curve estimation: three floats (red, green, blue curve parameters) per output pixel.
class ILowLightCurveProducer {
public:
    virtual ~ILowLightCurveProducer() = default;
    virtual image::USize inputSize() = 0;
    virtual image::USize outputSize() = 0;
    virtual void produce(const uint8_t* bgra, size_t bgraStride, float* curve, size_t curveStride) = 0;
};

// Automatic colour correction: predicts an rgba8 colour table (red, green, blue, 255 per entry).
class IColorLUTPredictor {
public:
    virtual ~IColorLUTPredictor() = default;
    virtual image::USize inputSize() = 0;
    // Size of the table the caller allocates for produce().
    virtual image::LutSize outputShape() = 0;
    // Always 0; kept for interface compatibility.
    virtual int32_t outputFlags() = 0;
    virtual void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* lut) = 0;
};

// Creates producers. An empty result means the model is not available; nothing is thrown.
// Every call creates an independent producer.
class IFactory {
public:
    virtual ~IFactory() = default;
    virtual std::shared_ptr<IColorLUTPredictor> createColorLUTPredictor() = 0;
    // Model number 1 is the face detector.
    virtual std::shared_ptr<IObjectDetector> createObjectDetector(int32_t model) = 0;
    // preset 0..3; family 0 the landscape network (frames of 17:10 and wider), 1 the square one
    // (narrower frames, portrait ones among them; MatteRequest makes the choice per frame).
    virtual std::shared_ptr<IMatteProducer> createMatteProducer(int32_t preset, int32_t family,
                                                                bool useNeuralEngine) = 0;
    virtual std::shared_ptr<ILowLightCurveProducer> createLowLightCurveProducer() = 0;
};

}  // namespace zlk::ml
