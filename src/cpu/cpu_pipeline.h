// The software engine: every effect the CPU can do, on bgra8 images, with work images kept as
// members so that steady-state frames allocate nothing but the output frame.
//
// Effects: background blur, replacement and removal, smart zoom, colour and low-light tables and
// sharpening. Beautification and background denoise need the GPU engine: enabling them answers
// `failed`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/background_compositor.h"
#include "image/image.h"
#include "engine/matte_request.h"
#include "image/resizer.h"
#include "cpu/tent_blur.h"
#include "lut/color_lut.h"
#include "engine/face_detection_input.h"
#include "engine/pipeline_engine.h"
#include "utils/interval_timer.h"

namespace zlk {

class CPUPipeline final : public IPipelineEngine {
public:
    // Face detection is throttled by `clock`, which must outlive the engine.
    explicit CPUPipeline(const utils::IClock& clock = utils::steadyClock()) : detectionTimer_(clock) {}

    void setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) override;
    void setMatteRefinement(bool on) override { matteRequest_.setRefinement(on); }

    ResultCode enableBlurBackground(float power) override;
    void disableBlurBackground() override { blurEnabled_ = false; }
    bool isBlurBackgroundEnabled(float* power) override;

    ResultCode enableReplaceBackground() override;
    void disableReplaceBackground() override { replaceEnabled_ = false; }
    bool isReplaceBackgroundEnabled() override { return replaceEnabled_; }

    ResultCode enableBeautification() override { return ResultCode::failed; }
    void disableBeautification() override {}
    bool isBeautificationEnabled() override { return false; }
    void setBeautificationParams(const BilateralFilterParams& params) override { beautificationParams_ = params; }
    BilateralFilterParams beautificationParams() override { return beautificationParams_; }

    ResultCode enableDenoiseBackground() override { return ResultCode::failed; }
    void disableDenoiseBackground() override {}
    bool isDenoiseBackgroundEnabled() override { return false; }
    void setDenoiseParams(const BilateralFilterParams&) override {}
    BilateralFilterParams denoiseParams() override { return {}; }
    void setDenoiseWithFace(bool) override {}
    bool denoiseWithFace() override { return false; }

    ResultCode setBackgroundImage(const image::Image& image) override;
    ResultCode setBackgroundImage(image::Image&& image) override;
    void clearBackgroundImage() override;

    void setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) override;
    ResultCode enableSmartZoom() override;
    void disableSmartZoom() override;
    bool isSmartZoomEnabled() override { return smartZoomEnabled_; }
    void setSmartZoomController(std::shared_ptr<SmartZoomController> controller) override;

    ResultCode enableColorCorrection() override;
    void disableColorCorrection() override;
    bool isColorCorrectionEnabled() override { return colorCorrectionEnabled_; }
    bool setColorCorrectionLut(const image::ColorLUT& lut) override;
    bool setColorCorrectionLut(image::ColorLUT&& lut) override;
    void setColorCorrectionPower(float power) override { colorCorrectionPower_ = power; }

    ResultCode enableLowLightAdjustment() override;
    void disableLowLightAdjustment() override;
    bool isLowLightAdjustmentEnabled() override { return lowLightEnabled_; }
    bool setLowLightLut(const image::ColorLUT& lut) override;
    bool setLowLightLut(image::ColorLUT&& lut) override;
    void setLowLightAdjustmentPower(float power) override { lowLightPower_ = power; }

    ResultCode enableSharpening() override;
    void disableSharpening() override;
    bool isSharpeningEnabled() override { return sharpeningEnabled_; }
    float sharpeningPower() override { return sharpeningPower_; }
    void setSharpeningPower(float power) override { sharpeningPower_ = power; }

    // bgra frames are read and written in place; rgba and nv12 frames go through bgra8 work images
    // (nv12 with BT.601 limited-range coefficients whatever its range). Image-operation errors
    // propagate as exceptions.
    ProcessResult process(const std::shared_ptr<media::Frame>& frame) override;


private:
    int32_t enabledEffectCount() const;
    // Runs the enabled effects on `in` (bgra8) and writes the result, of in's size, into `out`.
    ResultCode core(const image::Image& in, image::Image& out);
    void requestMatte(const image::Image& current);
    void updateFrameMatte(const image::Image& current);
    // Where a stage that finishes into `out` writes: `out` itself, or a stage buffer when a zoom crop
    // made the current image smaller (finishInto then scales the buffer up into `out`).
    image::Image& destinationFor(const image::Image& current, image::Image& out);
    void finishInto(const image::Image& written, image::Image& out);
    // Applies the active tables (low light first) from `current` into `destination`; false if none is active.
    bool applyTables(const image::Image& current, image::Image& destination);
    bool lowLightActive() const { return lowLightEnabled_ && !lowLightLut_.empty(); }
    bool colorCorrectionActive() const { return colorCorrectionEnabled_ && !colorCorrectionLut_.empty(); }

    MatteRequest matteRequest_;
    image::Image engineInput_;
    image::Image engineOutput_;
    bool blurEnabled_ = false;
    float blurPower_ = effects::defaultLevel(effects::Effect::blur);
    bool replaceEnabled_ = false;
    image::BackgroundCompositor background_;
    BilateralFilterParams beautificationParams_ = effects::kBeautificationFilterDefaults;
    image::Image colorCorrectionBuffer_;
    bool lowLightEnabled_ = false;
    image::ColorLUT lowLightLut_;
    float lowLightPower_ = 1.0F;
    bool colorCorrectionEnabled_ = false;
    image::ColorLUT colorCorrectionLut_;
    float colorCorrectionPower_ = 1.0F;
    bool sharpeningEnabled_ = false;
    float sharpeningPower_ = 0.0F;
    image::Image sharpenInput_;
    image::Image sharpenMask_;
    bool smartZoomEnabled_ = false;
    std::shared_ptr<SmartZoomController> smartZoomController_;
    utils::IntervalTimer detectionTimer_;
    FaceDetectionInput faceDetectionInput_;
    image::Image zoomScaled_;
    image::Image zoomResult_;
    image::Image matteInput_;
    image::Image smallFrame_;
    image::Image matte_;
    // With refinement on: the frame scaled to the refinement's guide size, and the refined matte at
    // that size, which then stands for matte_ wherever the matte is laid over the frame.
    image::Image matteGuide_;
    image::Image refinedMatte_;
    bool matteRefined_ = false;
    image::Image frameMatte_;
    bool frameMatteValid_ = false;
    image::Image foreground_;
    image::Image blurredLayer_;
    image::Image sharpenSource_;
    image::Image stageOutput_;
    image::TentBlurScratch blurScratch_;
    // One resizer per scaling step, each keeping the tables for its own sizes from frame to frame,
    // and the chroma planes of the NV12 encoding: steady frames allocate nothing but the output.
    struct Resizers {
        image::Resizer detection;
        image::Resizer zoom;
        image::Resizer finish;
        image::Resizer matteInput;
        image::Resizer matteGuide;
        image::Resizer frameMatte;
        image::Resizer blurredLayer;
        image::Resizer sharpenInput;
        image::Resizer sharpenMask;
    } resizers_;
    std::vector<uint8_t> chromaScratch_;
};

}  // namespace zlk
