/*
 * Keeps the effect switches and strengths in one shared state and turns them into a stage plan for
 * each frame. Enable calls pass through a derived engine's startEffect and set the switch only on
 * success; disable calls run stopEffect and then clear it. process checks the frame, plans from
 * that state and hands over to runStages. The last two methods serve zoomWindow, which finishes a
 * due detection round before it steps the zoom, so new faces count for the same frame.
 */
#include "engine/effect_engine.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/smart_zoom_controller.h"

namespace zlk {

using effects::Effect;

// `on` refers to the effect's switch in state_. With onlyWhenOff a repeated enable returns before
// startEffect, so whatever the engine holds for the effect is not made again.
ResultCode EffectEngine::enable(Effect effect, bool& on, bool onlyWhenOff) {
    if (onlyWhenOff && on) return ResultCode::ok;
    if (const ResultCode code = startEffect(effect); code != ResultCode::ok) return code;
    on = true;
    return ResultCode::ok;
}

void EffectEngine::setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) {
    matteRequest_.setProducer(std::move(producer), index);
}

ResultCode EffectEngine::enableBlurBackground(float power) {
    const std::optional<float> accepted = effects::acceptLevel(Effect::blur, power);
    if (!accepted) return ResultCode::invalidArgument;
    // Stored before enable because startEffect receives only the effect's name and has to read the
    // strength through state().
    state_.blurPower = *accepted;
    return enable(Effect::blur, state_.blur, false);
}

void EffectEngine::disableBlurBackground() {
    // The switch is not tested first, so stopEffect also runs for an effect that is already off,
    // and an override must cope with that.
    stopEffect(Effect::blur);
    state_.blur = false;
}

bool EffectEngine::isBlurBackgroundEnabled(float* power) {
    // While blur is off the caller's variable is left untouched.
    if (state_.blur && power != nullptr) *power = state_.blurPower;
    return state_.blur;
}

ResultCode EffectEngine::enableReplaceBackground() {
    state_.replacement = true;
    return ResultCode::ok;
}

ResultCode EffectEngine::enableBeautification() {
    if (!hasBilateral_) return ResultCode::failed;
    return enable(Effect::beautification, state_.beautification, false);
}

void EffectEngine::disableBeautification() {
    stopEffect(Effect::beautification);
    state_.beautification = false;
}

ResultCode EffectEngine::enableDenoiseBackground() {
    if (!hasBilateral_) return ResultCode::failed;
    return enable(Effect::denoise, state_.denoise, false);
}

void EffectEngine::disableDenoiseBackground() {
    stopEffect(Effect::denoise);
    state_.denoise = false;
}

void EffectEngine::setDenoiseWithFace(bool withFace) {
    if (hasBilateral_) state_.denoiseWithFace = withFace;
}

void EffectEngine::setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) {
    faceDetectionInput_.setDetector(std::move(detector));
}

ResultCode EffectEngine::enableSmartZoom() {
    detectionTimer_.force();  // the next frame looks for faces at once
    state_.smartZoom = true;
    return ResultCode::ok;
}

void EffectEngine::disableSmartZoom() {
    stopEffect(Effect::smartZoom);
    state_.smartZoom = false;
}

void EffectEngine::setSmartZoomController(std::shared_ptr<SmartZoomController> controller) {
    smartZoomController_ = std::move(controller);
}

ResultCode EffectEngine::enableColorCorrection() {
    return enable(Effect::colorCorrection, state_.colorCorrection, true);
}

void EffectEngine::disableColorCorrection() {
    stopEffect(Effect::colorCorrection);
    state_.colorCorrection = false;
}

ResultCode EffectEngine::enableLowLightAdjustment() { return enable(Effect::lowLight, state_.lowLight, true); }

void EffectEngine::disableLowLightAdjustment() {
    stopEffect(Effect::lowLight);
    state_.lowLight = false;
}

ResultCode EffectEngine::enableSharpening() { return enable(Effect::sharpening, state_.sharpening, true); }

void EffectEngine::disableSharpening() {
    stopEffect(Effect::sharpening);
    state_.sharpening = false;
}

ProcessResult EffectEngine::process(const std::shared_ptr<media::Frame>& frame) {
    // Done ahead of the checks, so a null or rejected frame also drops the previous matte.
    matteRequest_.forgetLastMatte();  // a frame without a matte stage leaves none
    if (!frame) throw std::invalid_argument("No frame");
    if (const ResultCode code = checkInputFrame(*frame); code != ResultCode::ok) return {nullptr, code};
    PlanInputs inputs;
    inputs.hasBackground = hasBackgroundImage();
    if (state_.beautification) inputs.beautification = beautificationParams();
    if (state_.denoise) inputs.denoise = denoiseParams();
    const StagePlan plan = planStages(state_, inputs);
    if (plan.empty()) return {nullptr, ResultCode::nothingToProcess};
    return runStages(frame, plan);
}

void EffectEngine::endDetectionRound(bool viewFilled) {
    std::vector<image::Rect> faces;
    if (viewFilled) faces = faceDetectionInput_.detect();
    // Restarted after detect() has returned, so the detector's own running time does not use up
    // the interval.
    detectionTimer_.restart(SmartZoomController::kFaceDetectionIntervalMs);
    // An unfilled view still reports an empty list, so the controller hears of every completed
    // round.
    if (smartZoomController_) smartZoomController_->addDetections(faces);
}

image::Rect EffectEngine::stepZoom(image::USize frameSize) {
    image::Rect window{0, 0, static_cast<double>(frameSize.width), static_cast<double>(frameSize.height)};
    if (smartZoomController_) {
        smartZoomController_->update();
        const image::Rect crop = smartZoomController_->cropRect(frameSize);
        // A crop without area falls back to the whole frame: 640 x 0 on a 1280 x 720 frame gives
        // 0, 0, 1280, 720.
        if (crop.width > 0 && crop.height > 0) window = crop;
    }
    return window;
}

}  // namespace zlk
