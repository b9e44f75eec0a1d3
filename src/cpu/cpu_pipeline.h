// The software engine: every effect the CPU can do, on bgra8 images, with work images kept as
// members so that steady-state frames allocate nothing but the output frame's records (its pixels
// come from a pool of released output frames).
//
// Effects: background blur, replacement and removal, smart zoom, colour and low-light tables and
// sharpening. Beautification and background denoise need the GPU engine: enabling them answers
// `failed`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cpu/background_compositor.h"
#include "image/image.h"
#include "image/resizer.h"
#include "cpu/tent_blur.h"
#include "lut/color_lut.h"
#include "media/frame_pool.h"
#include "engine/effect_engine.h"

namespace zlk::cpu {

class CPUPipeline final : public EffectEngine {
public:
    // Face detection is throttled by `clock`, which must outlive the engine.
    explicit CPUPipeline(const utils::IClock& clock = utils::steadyClock()) : EffectEngine(clock, false) {}

    // Tables expanded to direct-lookup size (one entry per 8-bit colour), so that a pixel costs one
    // read instead of a trilinear interpolation.
    static constexpr ColorTableForm kColorTableForm{{256, 256, 256}, image::ImageFormat::rgb8};
    std::optional<ColorTableForm> colorTableForm() const override { return kColorTableForm; }

    // Stored and returned only: the CPU has no beautification.
    void setBeautificationParams(const BilateralFilterParams& params) override { beautificationParams_ = params; }
    BilateralFilterParams beautificationParams() override { return beautificationParams_; }
    void setDenoiseParams(const BilateralFilterParams&) override {}
    BilateralFilterParams denoiseParams() override { return {}; }

    ResultCode setBackgroundImage(const image::Image& image) override;
    ResultCode setBackgroundImage(image::Image&& image) override;
    void clearBackgroundImage() override;

    bool setColorCorrectionLut(const image::ColorLUT& lut) override;
    bool setColorCorrectionLut(image::ColorLUT&& lut) override;
    bool setLowLightLut(const image::ColorLUT& lut) override;
    bool setLowLightLut(image::ColorLUT&& lut) override;

private:
    void stopEffect(effects::Effect effect) override;
    bool hasBackgroundImage() const override { return background_.hasImage(); }
    // bgra frames are read and written in place; rgba and nv12 frames go through bgra8 work images
    // (nv12 in the range it is labelled with). Image-operation errors propagate as exceptions.
    ProcessResult runStages(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) override;

    // Runs the plan on `in` (bgra8) and writes the result, of in's size, into `out`.
    void core(const image::Image& in, image::Image& out, const StagePlan& plan);
    // The zoom crop of `in` into zoomResult_.
    void zoom(const image::Image& in);
    // The matte of `current` into matte_; with `blur`, smallFrame_ is the network's picture of the
    // whole frame for the background blur.
    void requestMatte(const image::Image& current, bool blur);
    void updateFrameMatte(const image::Image& current);
    // The plan's background effect from `current` into `composite`.
    void compositeBackground(const image::Image& current, Composite kind, image::Image& composite);
    // Where a stage that finishes into `out` writes: `out` itself, or a stage buffer when a zoom crop
    // made the current image smaller (finishInto then scales the buffer up into `out`).
    image::Image& destinationFor(const image::Image& current, image::Image& out);
    void finishInto(const image::Image& written, image::Image& out);
    // Applies the active tables (low light first) from `current` into `destination`; false if none is active.
    bool applyTables(const image::Image& current, image::Image& destination);
    bool lowLightActive() const { return state().lowLight && !lowLightLut_.empty(); }
    bool colorCorrectionActive() const { return state().colorCorrection && !colorCorrectionLut_.empty(); }

    // Output frames reuse the pixel memory of those the caller has released.
    media::FramePool outputFrames_;
    image::Image engineInput_;
    image::Image engineOutput_;
    cpu::BackgroundCompositor background_;
    BilateralFilterParams beautificationParams_ = effects::kBeautificationFilterDefaults;
    image::Image colorCorrectionBuffer_;
    image::ColorLUT lowLightLut_;
    image::ColorLUT colorCorrectionLut_;
    image::Image sharpenInput_;
    image::Image sharpenMask_;
    image::Image zoomScaled_;
    image::Image zoomResult_;
    image::Image matteInput_;
    // The blur's whole-frame picture and its matte when the network sees a region of the frame.
    image::Image blurInput_;
    image::Image blurMatte_;
    image::Image smallFrame_;
    image::Image matte_;
    // With refinement on: the frame scaled to the refinement's guide size, and the refined matte at
    // that size, which then stands for matte_ wherever the matte is laid over the frame.
    image::Image matteGuide_;
    image::Image refinedMatte_;
    bool matteRefined_ = false;
    // The matte at the frame's size: frameMatte_ scaled from matte_ (or the refined matte), or that
    // matte itself when it has the frame's size.
    image::Image frameMatte_;
    const image::Image* frameMatteIn_ = &frameMatte_;
    bool frameMatteValid_ = false;
    image::Image foreground_;
    image::Image blurredLayer_;
    image::Image sharpenSource_;
    image::Image stageOutput_;
    cpu::TentBlurScratch blurScratch_;
    // One resizer per scaling step, each keeping the tables for its own sizes from frame to frame,
    // and the chroma planes of the NV12 encoding: steady frames allocate nothing but the output.
    struct Resizers {
        image::Resizer detection;
        image::Resizer zoom;
        image::Resizer finish;
        image::Resizer matteGuide;
        image::Resizer frameMatte;
        image::Resizer blurredLayer;
        image::Resizer blurMatte;
        image::Resizer sharpenInput;
        image::Resizer sharpenMask;
    } resizers_;
    std::vector<uint8_t> chromaScratch_;
};

}  // namespace zlk::cpu
