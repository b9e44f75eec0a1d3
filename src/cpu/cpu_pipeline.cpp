#include "cpu/cpu_pipeline.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cpu/compositing.h"
#include "image/image_ops.h"
#include "cpu/sharpening.h"
#include "lut/lut_ops.h"
#include "media/locked_frame.h"
#include "engine/smart_zoom_controller.h"

namespace zlk {

namespace {

using image::Image;
using image::ImageFormat;
using image::Interpolation;
using image::USize;

// Blur radii at the segmentation model's resolution for a power in 0..1 (half away from zero).
int32_t blurRadiusX(float power) { return static_cast<int32_t>(std::lround(30.0 * power)); }
int32_t blurRadiusY(float power) { return static_cast<int32_t>(std::lround(17.0 * power)); }

}  // namespace

// Settings -------------------------------------------------------------------------------------

void CPUPipeline::setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) {
    matteRequest_.setProducer(std::move(producer), index);
}

ResultCode CPUPipeline::enableBlurBackground(float power) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::blur, power);
    if (!accepted) return ResultCode::invalidArgument;
    blurEnabled_ = true;
    blurPower_ = *accepted;
    return ResultCode::ok;
}

bool CPUPipeline::isBlurBackgroundEnabled(float* power) {
    if (blurEnabled_ && power != nullptr) *power = blurPower_;
    return blurEnabled_;
}

ResultCode CPUPipeline::enableReplaceBackground() {
    replaceEnabled_ = true;
    return ResultCode::ok;
}

ResultCode CPUPipeline::setBackgroundImage(const Image& image) {
    background_.setImage(Image(image));
    return ResultCode::ok;
}

ResultCode CPUPipeline::setBackgroundImage(Image&& image) {
    background_.setImage(std::move(image));
    return ResultCode::ok;
}

void CPUPipeline::clearBackgroundImage() { background_.setImage(Image()); }

void CPUPipeline::setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) {
    faceDetectionInput_.setDetector(std::move(detector));
}

ResultCode CPUPipeline::enableSmartZoom() {
    detectionTimer_.force();  // the next frame looks for faces at once
    smartZoomEnabled_ = true;
    return ResultCode::ok;
}

void CPUPipeline::disableSmartZoom() {
    zoomScaled_ = Image();
    zoomResult_ = Image();
    smartZoomEnabled_ = false;
}

void CPUPipeline::setSmartZoomController(std::shared_ptr<SmartZoomController> controller) {
    smartZoomController_ = std::move(controller);
}

ResultCode CPUPipeline::enableColorCorrection() {
    colorCorrectionEnabled_ = true;
    return ResultCode::ok;
}

void CPUPipeline::disableColorCorrection() {
    if (!colorCorrectionEnabled_) return;
    colorCorrectionLut_ = image::ColorLUT();
    colorCorrectionBuffer_ = Image();
    colorCorrectionEnabled_ = false;
}

bool CPUPipeline::setColorCorrectionLut(const image::ColorLUT& lut) {
    colorCorrectionLut_ = lut;
    return true;
}

bool CPUPipeline::setColorCorrectionLut(image::ColorLUT&& lut) {
    colorCorrectionLut_ = std::move(lut);
    return true;
}

ResultCode CPUPipeline::enableLowLightAdjustment() {
    lowLightEnabled_ = true;
    return ResultCode::ok;
}

void CPUPipeline::disableLowLightAdjustment() {
    lowLightLut_ = image::ColorLUT();
    lowLightEnabled_ = false;
}

bool CPUPipeline::setLowLightLut(const image::ColorLUT& lut) {
    lowLightLut_ = lut;
    return true;
}

bool CPUPipeline::setLowLightLut(image::ColorLUT&& lut) {
    lowLightLut_ = std::move(lut);
    return true;
}

ResultCode CPUPipeline::enableSharpening() {
    sharpeningEnabled_ = true;
    return ResultCode::ok;
}

void CPUPipeline::disableSharpening() {
    sharpenInput_ = Image();
    sharpenMask_ = Image();
    sharpeningEnabled_ = false;
}

// Frames ---------------------------------------------------------------------------------------

int32_t CPUPipeline::enabledEffectCount() const {
    return static_cast<int32_t>(blurEnabled_) + static_cast<int32_t>(replaceEnabled_) +
           static_cast<int32_t>(smartZoomEnabled_) + static_cast<int32_t>(colorCorrectionEnabled_) +
           static_cast<int32_t>(lowLightEnabled_) + static_cast<int32_t>(sharpeningEnabled_);
}

ProcessResult CPUPipeline::process(const std::shared_ptr<media::Frame>& frame) {
    if (!frame) throw std::invalid_argument("No frame");
    if (const ResultCode code = checkInputFrame(*frame); code != ResultCode::ok) return {nullptr, code};
    // Nothing to do: answer before converting or allocating anything.
    if (enabledEffectCount() == 0) return {nullptr, ResultCode::nothingToProcess};
    const USize size = frame->size();
    switch (frame->mediaFormat()) {
        case MediaFormat::bgra: {
            const media::LockedImage input(*frame, LockAccess::read);
            std::shared_ptr<media::Frame> output = media::makeSharedFrame(MediaFormat::bgra, size);
            media::LockedImage target(*output, LockAccess::write);
            const uint8_t* frameMemory = target.image().data();
            const ResultCode code = core(input.image(), target.image());
            if (code != ResultCode::ok) return {nullptr, code};
            // Every stage writes into a destination of the right size in place; a stage that had
            // replaced it would leave the frame unwritten.
            if (target.image().data() != frameMemory) throw std::logic_error("The output frame was not written");
            return {std::move(output), ResultCode::ok};
        }
        case MediaFormat::nv12: {
            {
                const media::LockedFrame planes(*frame, LockAccess::read);
                image::nv12ToBgra(planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                                  planes.planeStride(1), size.width, size.height,
                                  media::yuvRange(frame->format().range), engineInput_);
            }
            engineOutput_.ensure(size, ImageFormat::bgra8);
            const ResultCode code = core(engineInput_, engineOutput_);
            if (code != ResultCode::ok) return {nullptr, code};
            // Decoded and encoded in the range the frame is labelled with, and labelled so again.
            std::shared_ptr<media::Frame> output = media::makeSharedFrame(frame->format(), size);
            const media::LockedFrame planes(*output, LockAccess::write);
            image::bgraToNv12(engineOutput_, planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                              planes.planeStride(1), media::yuvRange(frame->format().range), chromaScratch_);
            return {output, ResultCode::ok};
        }
        default: {
            {
                const media::LockedImage input(*frame, LockAccess::read);
                image::convertImageFormat(input.image(), engineInput_, ImageFormat::bgra8);
            }
            engineOutput_.ensure(size, ImageFormat::bgra8);
            const ResultCode code = core(engineInput_, engineOutput_);
            if (code != ResultCode::ok) return {nullptr, code};
            std::shared_ptr<media::Frame> output = media::makeSharedFrame(frame->mediaFormat(), size);
            media::LockedImage target(*output, LockAccess::write);
            image::convertImageFormat(engineOutput_, target.image(), target.image().format());
            return {output, ResultCode::ok};
        }
    }
}

ResultCode CPUPipeline::core(const Image& in, Image& out) {
    int32_t remaining = enabledEffectCount();
    if (remaining == 0) return ResultCode::nothingToProcess;
    const Image* current = &in;

    if (smartZoomEnabled_) {
        if (detectionTimer_.elapsed()) {
            Image& view = faceDetectionInput_.prepare(current->size());
            std::vector<image::Rect> faces;
            if (!view.empty()) {
                resizers_.detection.resize(*current, view, Interpolation::linear);
                faces = faceDetectionInput_.detect();
            }
            detectionTimer_.restart(SmartZoomController::kFaceDetectionIntervalMs);
            if (smartZoomController_) smartZoomController_->addDetections(faces);
        }
        const image::Rect whole{0, 0, static_cast<double>(in.width()), static_cast<double>(in.height())};
        image::Rect window = whole;
        if (smartZoomController_) {
            smartZoomController_->update();
            window = smartZoomController_->cropRect(in.size());
        }
        const image::Rect bounds = window.integerBounds();
        const Image crop = current->subImage(bounds);
        // Scaling the whole-pixel bounds by bounds/window and cutting the bounds' size from the
        // middle keeps the sub-pixel window's framing.
        const USize scaledSize =
            window.width > 0 && window.height > 0
                ? USize{static_cast<uint32_t>(std::ceil(bounds.width * bounds.width / window.width)),
                        static_cast<uint32_t>(std::ceil(bounds.height * bounds.height / window.height))}
                : crop.size();
        resizers_.zoom.resize(crop, zoomScaled_, scaledSize, Interpolation::linear);
        zoomResult_ = zoomScaled_.subImage({std::trunc((zoomScaled_.width() - bounds.width) * 0.5),
                                            std::trunc((zoomScaled_.height() - bounds.height) * 0.5),
                                            bounds.width, bounds.height});
        if (remaining == 1) {
            finishInto(zoomResult_, out);
            return ResultCode::ok;
        }
        current = &zoomResult_;
        --remaining;
    }

    const bool usesMatte = blurEnabled_ || replaceEnabled_;
    if (usesMatte) requestMatte(*current);

    // Tables go before the composite, except with blur alone, where they go after it so that the
    // blurred background is corrected too.
    const bool anyTable = lowLightActive() || colorCorrectionActive();
    const bool deferTables = anyTable && blurEnabled_ && !replaceEnabled_;
    if (anyTable && !deferTables) {
        const int32_t tableEffects =
            static_cast<int32_t>(lowLightEnabled_) + static_cast<int32_t>(colorCorrectionEnabled_);
        if (tableEffects == remaining) {
            Image& destination = destinationFor(*current, out);
            applyTables(*current, destination);
            finishInto(destination, out);
            return ResultCode::ok;
        }
        applyTables(*current, colorCorrectionBuffer_);
        current = &colorCorrectionBuffer_;
    }
    if (!anyTable && !usesMatte && !sharpeningEnabled_) {
        finishInto(*current, out);
        return ResultCode::ok;
    }

    Image& composite = sharpeningEnabled_ ? sharpenSource_ : destinationFor(*current, out);
    const bool hasBackground = background_.hasImage();
    if (replaceEnabled_) {
        updateFrameMatte(*current);
        if (hasBackground && blurEnabled_) {
            background_.setBlur(blurRadiusX(blurPower_), blurRadiusY(blurPower_));
            image::applyMatteAlpha(*current, frameMatte_, foreground_);
            background_.composite(foreground_, composite);
        } else if (hasBackground) {
            image::applyMatteAlpha(*current, frameMatte_, composite);
            background_.setBlur(0, 0);
            background_.composite(composite, composite);
        } else {
            // Removal: the shaped matte becomes the output's alpha.
            image::applyMatteAlpha(*current, frameMatte_, composite);
        }
    } else if (blurEnabled_) {
        // Blur at the model's resolution, weighted by the background's share so the person's colours
        // stay out of it, then laid over the frame where the matte says background.
        // The matte is read at the small frame's coordinates: a producer whose output size differs
        // from its input size can't serve this path.
        if (matte_.size() != smallFrame_.size()) throw std::invalid_argument("Matte and model input sizes differ");
        image::invertMatteIntoAlpha(smallFrame_, matte_, smallFrame_);
        image::alphaWeightedTentBlur(smallFrame_, smallFrame_, blurRadiusX(blurPower_), blurRadiusY(blurPower_),
                                     blurScratch_);
        resizers_.blurredLayer.resize(smallFrame_, blurredLayer_, current->size(), Interpolation::linear);
        if (matteRefined_) {
            // The blurred colours still come from the model-size matte; where they are laid over the
            // frame follows the refined one.
            updateFrameMatte(*current);
            image::invertedMatteCurveAlpha(blurredLayer_, frameMatte_, blurredLayer_);
            image::blendSourceOver(*current, blurredLayer_, composite);
        } else {
            image::curveAlphaBlendSourceOver(*current, blurredLayer_, composite);
        }
    }
    if (usesMatte) current = &composite;

    if (deferTables && applyTables(*current, composite)) current = &composite;

    if (!sharpeningEnabled_) {
        finishInto(*current, out);
        return ResultCode::ok;
    }
    if (current->size() != in.size()) {
        resizers_.sharpenInput.resize(*current, sharpenInput_, in.size(), Interpolation::linear);
        current = &sharpenInput_;
    }
    const float sharpness = rcasSharpness(sharpeningPower_);
    if (usesMatte && frameMatteValid_) {
        const Image* mask = &frameMatte_;
        if (frameMatte_.size() != current->size()) {
            resizers_.sharpenMask.resize(frameMatte_, sharpenMask_, current->size(), Interpolation::linear);
            mask = &sharpenMask_;
        }
        image::rcasSharpenMasked(*current, *mask, out, sharpness);
    } else {
        image::rcasSharpen(*current, out, sharpness);
    }
    return ResultCode::ok;
}

void CPUPipeline::requestMatte(const Image& current) {
    const USize inputSize = matteRequest_.inputSize(current.size());
    matteInput_.ensure(inputSize, ImageFormat::bgra8);
    if (!matteInput_.empty()) {
        matteInput_.clear();
        smallFrame_ = Image::view(matteInput_.data(), matteInput_.stride(), matteInput_.size(), ImageFormat::bgra8);
        resizers_.matteInput.resize(current, smallFrame_, Interpolation::area);
    }
    const USize guideSize = matteRequest_.guideSize(current.size());
    if (guideSize.nonEmpty()) {
        // Bilinear: at 2:1 (720p) it is the 2 x 2 average and a fifth of the area path's time.
        resizers_.matteGuide.resize(current, matteGuide_, guideSize, Interpolation::linear);
        matteRefined_ = matteRequest_.request(matteInput_, current.size(), matte_, matteGuide_, refinedMatte_);
    } else {
        matteRequest_.request(matteInput_, current.size(), matte_);  // "No producer" when there is none
        matteRefined_ = false;
    }
    frameMatteValid_ = false;
}

void CPUPipeline::updateFrameMatte(const Image& current) {
    if (frameMatteValid_ && frameMatte_.size() == current.size()) return;
    resizers_.frameMatte.resize(matteRefined_ ? refinedMatte_ : matte_, frameMatte_, current.size(),
                                Interpolation::linear);
    frameMatteValid_ = true;
}

Image& CPUPipeline::destinationFor(const Image& current, Image& out) {
    return current.size() == out.size() ? out : stageOutput_;
}

void CPUPipeline::finishInto(const Image& written, Image& out) {
    if (&written == &out) return;
    if (written.size() == out.size()) {
        image::copyRows(written, out);
    } else {
        resizers_.finish.resize(written, out, Interpolation::linear);
    }
}

bool CPUPipeline::applyTables(const Image& current, Image& destination) {
    const Image* source = &current;
    bool applied = false;
    if (lowLightActive()) {
        image::applyColorLut(*source, destination, lowLightLut_, lowLightPower_);
        source = &destination;
        applied = true;
    }
    if (colorCorrectionActive()) {
        image::applyColorLut(*source, destination, colorCorrectionLut_, colorCorrectionPower_);
        applied = true;
    }
    return applied;
}

}  // namespace zlk
