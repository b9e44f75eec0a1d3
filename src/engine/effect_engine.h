// The part of an engine that is bookkeeping, written once for every engine: the effect switches
// and strengths with their clamps, the face-detection throttle and smart zoom's crop window, the
// matte request, the frame check and the stage plan. An engine derives from it and implements the
// stages: what starting and stopping an effect costs it (kernels, filters, caches), its colour
// tables, its background picture and the passes of runStages.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/face_detection_input.h"
#include "engine/matte_request.h"
#include "engine/pipeline_engine.h"
#include "engine/stage_plan.h"
#include "image/geometry.h"
#include "utils/clock.h"
#include "utils/interval_timer.h"

namespace zlk {

class EffectEngine : public IPipelineEngine {
public:
    void setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) final;
    void setMatteRefinement(bool on) final { matteRequest_.setRefinement(on); }
    void setMatteSquareLimit(image::USize limit) final { matteRequest_.setSquareLimit(limit); }
    void setMatteRegionTracking(bool on) final { matteRequest_.setRegionTracking(on); }

    // A non-finite power is an invalid argument; others are clamped into the table's range.
    ResultCode enableBlurBackground(float power) final;
    void disableBlurBackground() final;
    bool isBlurBackgroundEnabled(float* power) final;

    ResultCode enableReplaceBackground() final;
    void disableReplaceBackground() final { state_.replacement = false; }
    bool isReplaceBackgroundEnabled() final { return state_.replacement; }

    // Enabling makes the filter anew (startEffect), with its default parameters.
    ResultCode enableBeautification() final;
    void disableBeautification() final;
    bool isBeautificationEnabled() final { return state_.beautification; }

    ResultCode enableDenoiseBackground() final;
    void disableDenoiseBackground() final;
    bool isDenoiseBackgroundEnabled() final { return state_.denoise; }
    // Kept only by an engine that has denoise; false otherwise.
    void setDenoiseWithFace(bool withFace) final;
    bool denoiseWithFace() final { return state_.denoiseWithFace; }

    void setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) final;
    // Forces a detection round on the next frame, whether or not smart zoom was on.
    ResultCode enableSmartZoom() final;
    void disableSmartZoom() final;
    bool isSmartZoomEnabled() final { return state_.smartZoom; }
    void setSmartZoomController(std::shared_ptr<SmartZoomController> controller) final;

    // Enabling an enabled table effect or sharpening returns ok and changes nothing.
    ResultCode enableColorCorrection() final;
    void disableColorCorrection() final;
    bool isColorCorrectionEnabled() final { return state_.colorCorrection; }
    void setColorCorrectionPower(float power) final { state_.colorCorrectionPower = power; }

    ResultCode enableLowLightAdjustment() final;
    void disableLowLightAdjustment() final;
    bool isLowLightAdjustmentEnabled() final { return state_.lowLight; }
    void setLowLightAdjustmentPower(float power) final { state_.lowLightPower = power; }

    ResultCode enableSharpening() final;
    void disableSharpening() final;
    bool isSharpeningEnabled() final { return state_.sharpening; }
    float sharpeningPower() final { return state_.sharpeningPower; }
    void setSharpeningPower(float power) final { state_.sharpeningPower = power; }

    // Checks the frame (checkInputFrame), plans the stages and hands both to runStages;
    // nothingToProcess, before anything is converted or allocated, when the plan is empty.
    ProcessResult process(const std::shared_ptr<media::Frame>& frame) final;
    const image::Image* lastMatte() const final { return matteRequest_.lastMatte(); }

protected:
    // `hasBilateral`: the engine has beautification and denoise; without them enabling either fails.
    // Face detection is throttled by `clock`, which must outlive the engine.
    EffectEngine(const utils::IClock& clock, bool hasBilateral) : detectionTimer_(clock), hasBilateral_(hasBilateral) {}

    // What an effect costs the engine to start: called by its enable operation (blur: on every
    // call, after the power is stored; tables and sharpening: only when off), before the switch
    // is set. A code other than ok leaves the switch as it was and is returned.
    virtual ResultCode startEffect(effects::Effect /*effect*/) { return ResultCode::ok; }
    // Called by an effect's disable operation while the switch still shows its state: drop what
    // the effect holds (tables, filters, caches).
    virtual void stopEffect(effects::Effect /*effect*/) {}
    virtual bool hasBackgroundImage() const = 0;
    // Runs the plan's stages on a frame with pixels; the plan is not empty.
    virtual ProcessResult runStages(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) = 0;

    // Smart zoom's bookkeeping for one frame of `frameSize`: when the detection throttle is due, a
    // detection round — `scaleInto(view)` puts the frame into the detector's view (called only for
    // a non-empty view; a code other than ok abandons the round and is returned), the detector
    // runs, the throttle restarts and the controller takes the faces — then one controller step.
    // `window` becomes the crop window in pixels: the controller's, or the whole frame without one.
    template <class ScaleInto>
    ResultCode zoomWindow(image::USize frameSize, ScaleInto&& scaleInto, image::Rect& window) {
        if (detectionTimer_.elapsed()) {
            image::Image& view = faceDetectionInput_.prepare(frameSize);
            if (!view.empty())
                if (const ResultCode code = scaleInto(view); code != ResultCode::ok) return code;
            endDetectionRound(!view.empty());
        }
        window = stepZoom(frameSize);
        return ResultCode::ok;
    }

    const EffectState& state() const { return state_; }
    MatteRequest& matteRequest() { return matteRequest_; }
    const FaceDetectionInput& faceDetectionInput() const { return faceDetectionInput_; }

private:
    // Runs the detector on the view when it was filled, restarts the throttle, hands the faces on.
    void endDetectionRound(bool viewFilled);
    image::Rect stepZoom(image::USize frameSize);
    ResultCode enable(effects::Effect effect, bool& on, bool onlyWhenOff);

    EffectState state_;
    MatteRequest matteRequest_;
    FaceDetectionInput faceDetectionInput_;
    std::shared_ptr<SmartZoomController> smartZoomController_;
    utils::IntervalTimer detectionTimer_;
    bool hasBilateral_;
};

}  // namespace zlk
