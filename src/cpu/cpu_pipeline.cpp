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

namespace zlk::cpu {

namespace {

using image::Image;
using image::ImageFormat;
using image::Interpolation;
using image::USize;

// Blur radii at the segmentation model's resolution for a power in 0..1 (half away from zero).
int32_t blurRadiusX(float power) { return static_cast<int32_t>(std::lround(30.0 * power)); }
// A power of 0.5 gives 8.5, rounded to 9, against 15 horizontally.
int32_t blurRadiusY(float power) { return static_cast<int32_t>(std::lround(17.0 * power)); }

}  // namespace

// Settings -------------------------------------------------------------------------------------

ResultCode CPUPipeline::setBackgroundImage(const image::Image& image) {
    background_.setImage(image::Image(image));
    return ResultCode::ok;
}

ResultCode CPUPipeline::setBackgroundImage(image::Image&& image) {
    background_.setImage(std::move(image));
    return ResultCode::ok;
}

void CPUPipeline::clearBackgroundImage() { background_.setImage(image::Image()); }

// Accepts an empty table too: colorCorrectionActive then stays false and frames pass uncorrected.
bool CPUPipeline::setColorCorrectionLut(const image::ColorLUT& lut) {
    colorCorrectionLut_ = lut;
    return true;
}

bool CPUPipeline::setColorCorrectionLut(image::ColorLUT&& lut) {
    colorCorrectionLut_ = std::move(lut);
    return true;
}

bool CPUPipeline::setLowLightLut(const image::ColorLUT& lut) {
    lowLightLut_ = lut;
    return true;
}

bool CPUPipeline::setLowLightLut(image::ColorLUT&& lut) {
    lowLightLut_ = std::move(lut);
    return true;
}

// Releases what a stopped effect holds. Tables go as well as buffers, so an effect whose table was
// dropped does nothing after a restart until a new table is set.
void CPUPipeline::stopEffect(effects::Effect effect) {
    switch (effect) {
        case effects::Effect::smartZoom:
            zoomScaled_ = image::Image();
            zoomResult_ = image::Image();
            break;
        case effects::Effect::colorCorrection:
            // A table set while colour correction is off stays for when it is switched on.
            if (!state().colorCorrection) break;
            colorCorrectionLut_ = image::ColorLUT();
            colorCorrectionBuffer_ = image::Image();
            break;
        // Dropped whether or not low light is on, unlike the colour correction table above.
        case effects::Effect::lowLight: lowLightLut_ = image::ColorLUT(); break;
        case effects::Effect::sharpening:
            sharpenInput_ = image::Image();
            sharpenMask_ = image::Image();
            break;
        default: break;
    }
}

// Frames ---------------------------------------------------------------------------------------

ProcessResult CPUPipeline::runStages(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) {
    const image::USize size = frame->size();
    switch (frame->mediaFormat()) {
        case MediaFormat::bgra: {
            const media::LockedImage input(*frame, LockAccess::read);
            std::shared_ptr<media::Frame> output = outputFrames_.get(MediaFormat::bgra, size);
            media::LockedImage target(*output, LockAccess::write);
            // Remembered before core runs, to be compared with the image's memory afterwards.
            const uint8_t* frameMemory = target.image().data();
            core(input.image(), target.image(), plan);
            // Every stage writes into a destination of the right size in place; a stage that had
            // replaced it would leave the frame unwritten.
            if (target.image().data() != frameMemory) throw std::logic_error("The output frame was not written");
            return {std::move(output), ResultCode::ok};
        }
        case MediaFormat::nv12: {
            {
                // The inner scope ends the read lock once the frame has been converted; core then
                // works from engineInput_ alone.
                const media::LockedFrame planes(*frame, LockAccess::read);
                image::nv12ToBgra(planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                                  planes.planeStride(1), size.width, size.height,
                                  media::yuvRange(frame->format().range), engineInput_);
            }
            // Has to be sized before core, which compares out's size with the current image to
            // decide where stages write.
            engineOutput_.ensure(size, image::ImageFormat::bgra8);
            core(engineInput_, engineOutput_, plan);
            // Decoded and encoded in the range the frame is labelled with, and labelled so again.
            std::shared_ptr<media::Frame> output = outputFrames_.get(frame->format(), size);
            const media::LockedFrame planes(*output, LockAccess::write);
            image::bgraToNv12(engineOutput_, planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                              planes.planeStride(1), media::yuvRange(frame->format().range), chromaScratch_);
            return {output, ResultCode::ok};
        }
        default: {
            {
                const media::LockedImage input(*frame, LockAccess::read);
                image::convertImageFormat(input.image(), engineInput_, image::ImageFormat::bgra8);
            }
            engineOutput_.ensure(size, image::ImageFormat::bgra8);
            core(engineInput_, engineOutput_, plan);
            std::shared_ptr<media::Frame> output = outputFrames_.get(frame->mediaFormat(), size);
            media::LockedImage target(*output, LockAccess::write);
            // Converts to whatever format the output frame's image has, so the caller gets back
            // the kind of frame it passed in.
            image::convertImageFormat(engineOutput_, target.image(), target.image().format());
            return {output, ResultCode::ok};
        }
    }
}

void CPUPipeline::core(const image::Image& in, image::Image& out, const StagePlan& plan) {
    const image::Image* current = &in;
    if (plan.has(Stage::zoom)) {
        zoom(in);
        if (plan.isLast(Stage::zoom)) return finishInto(zoomResult_, out);
        current = &zoomResult_;
    }

    if (plan.matte) requestMatte(*current, plan.has(Stage::composite) && plan.composite == Composite::blur);

    if (plan.isLast(Stage::tables)) {
        image::Image& destination = destinationFor(*current, out);
        // Enabled tables that are not there yet pass the frame through.
        return finishInto(applyTables(*current, destination) ? destination : *current, out);
    }
    if (plan.has(Stage::tables) && applyTables(*current, colorCorrectionBuffer_)) current = &colorCorrectionBuffer_;

    image::Image& composite = plan.has(Stage::sharpening) ? sharpenSource_ : destinationFor(*current, out);
    if (plan.has(Stage::composite)) {
        compositeBackground(*current, plan.composite, composite);
        current = &composite;
    }
    if (plan.has(Stage::lateTables) && applyTables(*current, composite)) current = &composite;

    if (!plan.has(Stage::sharpening)) return finishInto(*current, out);
    if (current->size() != in.size()) {
        resizers_.sharpenInput.resize(*current, sharpenInput_, in.size(), image::Interpolation::linear);
        current = &sharpenInput_;
    }
    const float sharpness = rcasSharpness(state().sharpeningPower);
    if (plan.matte && frameMatteValid_) {
        const image::Image* mask = frameMatteIn_;
        if (mask->size() != current->size()) {
            resizers_.sharpenMask.resize(*mask, sharpenMask_, current->size(), image::Interpolation::linear);
            mask = &sharpenMask_;
        }
        cpu::rcasSharpenMasked(*current, *mask, out, sharpness);
    } else {
        cpu::rcasSharpen(*current, out, sharpness);
    }
}

void CPUPipeline::zoom(const image::Image& in) {
    image::Rect window;
    // The callback fills the view that zoomWindow hands it with a scaled copy of the frame; the
    // chosen window comes back in `window`.
    zoomWindow(
        in.size(),
        [&](image::Image& view) {
            resizers_.detection.resize(in, view, image::Interpolation::linear);
            return ResultCode::ok;
        },
        window);
    const image::Rect bounds = window.integerBounds();
    const image::Image crop = in.subImage(bounds);
    // Scaling the whole-pixel bounds by bounds/window and cutting the bounds' size from the middle
    // keeps the sub-pixel window's framing.
    const image::USize scaledSize{static_cast<uint32_t>(std::ceil(bounds.width * bounds.width / window.width)),
                                  static_cast<uint32_t>(std::ceil(bounds.height * bounds.height / window.height))};
    // For a window 100.5 wide with bounds of 102, the scaled width is ceil(102 * 102 / 100.5) =
    // 104. The cut below then starts at trunc((104 - 102) * 0.5) = 1 and is 102 wide. Rounding up
    // keeps the scaled image at least as large as the cut.
    resizers_.zoom.resize(crop, zoomScaled_, scaledSize, image::Interpolation::linear);
    zoomResult_ =
        zoomScaled_.subImage({std::trunc((zoomScaled_.width() - bounds.width) * 0.5),
                              std::trunc((zoomScaled_.height() - bounds.height) * 0.5), bounds.width, bounds.height});
}

void CPUPipeline::compositeBackground(const image::Image& current, Composite kind, image::Image& composite) {
    const float blurPower = state().blurPower;
    switch (kind) {
        case Composite::blurredReplacement:
            updateFrameMatte(current);
            background_.setBlur(blurRadiusX(blurPower), blurRadiusY(blurPower));
            cpu::applyMatteAlpha(current, *frameMatteIn_, foreground_);
            background_.composite(foreground_, composite);
            break;
        case Composite::replacement:
            updateFrameMatte(current);
            cpu::applyMatteAlpha(current, *frameMatteIn_, composite);
            background_.setBlur(0, 0);
            background_.composite(composite, composite);
            break;
        case Composite::removal:
            // The shaped matte becomes the output's alpha.
            updateFrameMatte(current);
            cpu::applyMatteAlpha(current, *frameMatteIn_, composite);
            break;
        case Composite::blur: {
            // Blur at the size of the network's whole-frame picture, weighted by the background's
            // share so the person's colours stay out of it, then laid over the frame where the
            // matte says background. When the network saw a region, the matte covers the frame at
            // its own size and is shrunk onto the small frame for the weights.
            const image::Image* weights = &matte_;
            if (matte_.size() != smallFrame_.size()) {
                if (matte_.size() != current.size()) throw std::invalid_argument("Matte and model input sizes differ");
                // Bilinear: the frame-size matte is already smooth (the region's matte scaled up),
                // and the weights need no more; the area path would read every byte of it.
                resizers_.blurMatte.resize(matte_, blurMatte_, smallFrame_.size(), image::Interpolation::linear);
                weights = &blurMatte_;
            }
            cpu::invertMatteIntoAlpha(smallFrame_, *weights, smallFrame_);
            cpu::alphaWeightedTentBlur(smallFrame_, smallFrame_, blurRadiusX(blurPower), blurRadiusY(blurPower),
                                       blurScratch_);
            resizers_.blurredLayer.resize(smallFrame_, blurredLayer_, current.size(), image::Interpolation::linear);
            if (matteRefined_ || weights != &matte_) {
                // The blurred colours come from the small frame's matte; where they are laid over
                // the frame follows the refined or the region's one, at the frame's size.
                updateFrameMatte(current);
                cpu::invertedMatteCurveBlendSourceOver(current, blurredLayer_, *frameMatteIn_, composite);
            } else {
                cpu::curveAlphaBlendSourceOver(current, blurredLayer_, composite);
            }
            break;
        }
        default:
            // The CPU has no denoise: its plans never ask for it.
            throw std::logic_error("A composite the CPU engine does not have");
    }
}

void CPUPipeline::requestMatte(const image::Image& current, bool blur) {
    // The shrink both engines share, of the region the network sees next (the whole frame or the
    // part round the person). The blur below works on the network's picture of the whole frame:
    // the model input itself, or its own shrink when the network sees a region.
    MatteRequest& request = matteRequest();
    const PixelRect region = request.modelRegion(current.size());
    request.shrinkForModel(current, region, matteInput_);
    image::Image* small = &matteInput_;
    if (blur && region != PixelRect::whole(current.size())) {
        request.shrinkForModel(current, PixelRect::whole(current.size()), blurInput_);
        small = &blurInput_;
    }
    if (!small->empty())
        smallFrame_ = image::Image::view(small->data(), small->stride(), small->size(), image::ImageFormat::bgra8);
    // Bilinear: at 2:1 (720p) it is the 2 x 2 average and a fifth of the area path's time.
    const image::USize guideSize = request.guideSize(current.size());
    if (guideSize.nonEmpty())
        resizers_.matteGuide.resize(current, matteGuide_, guideSize, image::Interpolation::linear);
    // "No producer" when there is none; refined only with refinement on.
    matteRefined_ = request.request(matteInput_, current.size(), matte_, matteGuide_, refinedMatte_);
    frameMatteValid_ = false;
}

void CPUPipeline::updateFrameMatte(const image::Image& current) {
    if (frameMatteValid_ && frameMatteIn_->size() == current.size()) return;
    const image::Image& source = matteRefined_ ? refinedMatte_ : matte_;
    if (source.size() == current.size()) {
        // The matte of a region comes at the frame's size already.
        frameMatteIn_ = &source;
    } else {
        resizers_.frameMatte.resize(source, frameMatte_, current.size(), image::Interpolation::linear);
        frameMatteIn_ = &frameMatte_;
    }
    frameMatteValid_ = true;
}

image::Image& CPUPipeline::destinationFor(const image::Image& current, image::Image& out) {
    return current.size() == out.size() ? out : stageOutput_;
}

void CPUPipeline::finishInto(const image::Image& written, image::Image& out) {
    // The same object means the last stage wrote straight into out and nothing is left to do.
    if (&written == &out) return;
    if (written.size() == out.size()) {
        image::copyRows(written, out);
    } else {
        resizers_.finish.resize(written, out, image::Interpolation::linear);
    }
}

// On false the destination has not been touched, so callers must go on using `current`.
bool CPUPipeline::applyTables(const image::Image& current, image::Image& destination) {
    const image::Image* source = &current;
    bool applied = false;
    if (lowLightActive()) {
        image::applyColorLut(*source, destination, lowLightLut_, state().lowLightPower);
        // The second table then reads the low-light result and works in place on destination, so
        // the effects add up instead of the later one replacing the earlier.
        source = &destination;
        applied = true;
    }
    if (colorCorrectionActive()) {
        image::applyColorLut(*source, destination, colorCorrectionLut_, state().colorCorrectionPower);
        applied = true;
    }
    return applied;
}

}  // namespace zlk::cpu
