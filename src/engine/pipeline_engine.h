// The contract between the pipeline and the engines that do the pixel work (CPU and GPU).
// The pipeline keeps the user's settings and pushes them here; engines never call back.
// Engine operations may throw; the pipeline catches around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/effect_table.h"
#include "image/image.h"
#include "lut/color_lut.h"
#include "media/frame.h"
#include "ml/interfaces.h"
#include "zlk/types.h"

namespace zlk {

class SmartZoomController;

struct ProcessResult {
    std::shared_ptr<media::Frame> frame;  // null on failure
    ResultCode code = ResultCode::ok;
};

// The rule every engine applies before anything else in process(): a frame without pixels (zero
// width or height) is an invalid argument, not an empty success, whatever the effects; ok otherwise.
inline ResultCode checkInputFrame(const media::Frame& frame) {
    return frame.size().nonEmpty() ? ResultCode::ok : ResultCode::invalidArgument;
}

// The size and format an engine wants its colour tables in. The pipeline resamples every table
// into it once, on its background thread, before handing it over, so that the frame path only
// looks tables up.
struct ColorTableForm {
    image::LutSize size;
    image::ImageFormat format;
};

class IPipelineEngine {
public:
    virtual ~IPipelineEngine() = default;

    // The form the engine wants its colour tables in; none: as they are produced.
    virtual std::optional<ColorTableForm> colorTableForm() const { return std::nullopt; }

    // Index 1: the square network's producer, for frames narrower than the square limit below
    // (portrait, square, 4:3, 16:10 at 17:10); any other index: the landscape network's, for wider
    // frames (MatteRequest).
    virtual void setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) = 0;
    // Pulls the matte onto the frame's edges (MatteRequest::setRefinement); off until switched on.
    // Engines without it ignore the call.
    virtual void setMatteRefinement(bool /*on*/) {}
    // Frames narrower than limit (width : height) go to the producer of index 1
    // (MatteRequest::setSquareLimit); 17:10 until set. Engines without a matte ignore the call.
    virtual void setMatteSquareLimit(image::USize /*limit*/) {}
    // Gives the network a region round the person instead of the whole frame
    // (MatteRequest::setRegionTracking); on until switched off. Engines without a matte ignore it.
    virtual void setMatteRegionTracking(bool /*on*/) {}

    virtual ResultCode enableBlurBackground(float power) = 0;
    virtual void disableBlurBackground() = 0;
    // Writes the power when enabled and `power` is non-null.
    virtual bool isBlurBackgroundEnabled(float* power) = 0;

    virtual ResultCode enableReplaceBackground() = 0;
    virtual void disableReplaceBackground() = 0;
    virtual bool isReplaceBackgroundEnabled() = 0;

    virtual ResultCode enableBeautification() = 0;
    virtual void disableBeautification() = 0;
    virtual bool isBeautificationEnabled() = 0;
    // The level reaches the engine through setBeautificationParams; engines may also use it.
    virtual void setBeautificationLevel(float /*level*/) {}
    virtual void setBeautificationParams(const BilateralFilterParams& params) = 0;
    virtual BilateralFilterParams beautificationParams() = 0;

    virtual ResultCode enableDenoiseBackground() = 0;
    virtual void disableDenoiseBackground() = 0;
    virtual bool isDenoiseBackgroundEnabled() = 0;
    virtual void setDenoiseParams(const BilateralFilterParams& params) = 0;
    virtual BilateralFilterParams denoiseParams() = 0;
    virtual void setDenoisePower(float /*power*/) {}
    virtual void setDenoiseWithFace(bool withFace) = 0;
    virtual bool denoiseWithFace() = 0;

    // Copies the image before returning (it may view a locked frame).
    virtual ResultCode setBackgroundImage(const image::Image& image) = 0;
    // Takes the image over.
    virtual ResultCode setBackgroundImage(image::Image&& image) = 0;
    virtual void clearBackgroundImage() = 0;

    virtual void setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) = 0;
    // Forces a face detection on the next frame.
    virtual ResultCode enableSmartZoom() = 0;
    virtual void disableSmartZoom() = 0;
    virtual bool isSmartZoomEnabled() = 0;
    virtual void setSmartZoomController(std::shared_ptr<SmartZoomController> controller) = 0;

    // An effect no engine has; only its re-application on a backend switch is defined.
    virtual ResultCode enableFaceDetectorEffect() { return ResultCode::failed; }
    virtual void disableFaceDetectorEffect() {}
    virtual bool isFaceDetectorEffectEnabled() { return false; }

    // Enabling an enabled effect returns ok.
    virtual ResultCode enableColorCorrection() = 0;
    // Switches off and drops the table.
    virtual void disableColorCorrection() = 0;
    virtual bool isColorCorrectionEnabled() = 0;
    // False when the table could not be installed.
    virtual bool setColorCorrectionLut(const image::ColorLUT& lut) = 0;
    virtual bool setColorCorrectionLut(image::ColorLUT&& lut) = 0;
    virtual void setColorCorrectionPower(float power) = 0;

    virtual ResultCode enableLowLightAdjustment() = 0;
    virtual void disableLowLightAdjustment() = 0;
    virtual bool isLowLightAdjustmentEnabled() = 0;
    virtual bool setLowLightLut(const image::ColorLUT& lut) = 0;
    virtual bool setLowLightLut(image::ColorLUT&& lut) = 0;
    virtual void setLowLightAdjustmentPower(float power) = 0;

    virtual ResultCode enableSharpening() = 0;
    virtual void disableSharpening() = 0;
    virtual bool isSharpeningEnabled() = 0;
    virtual float sharpeningPower() = 0;
    virtual void setSharpeningPower(float power) = 0;

    // Applies every enabled effect and returns a new frame of the input's size and format;
    // invalidArgument for a frame without pixels (checkInputFrame), nothingToProcess and no frame
    // when no effect is on. Does not keep the input.
    virtual ProcessResult process(const std::shared_ptr<media::Frame>& frame) = 0;

    // The segmentation matte the last process() laid over its frame (gray8, 255 = person, at the
    // network's or the refinement's size, over the picture after the zoom crop); null when that call
    // made none. Valid until the next process() or the engine's end.
    virtual const image::Image* lastMatte() const { return nullptr; }
};

}  // namespace zlk
