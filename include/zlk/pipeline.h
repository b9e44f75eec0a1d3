// The pipeline: effects, their parameters, configuration and per-frame processing.
#pragma once

#include <cstdint>

#include "zlk/frame.h"
#include "zlk/types.h"

namespace zlk {

// Engine and segmentation settings of a pipeline. Setters store values unchecked; the pipeline
// checks them when the configuration is applied.
class IPipelineConfiguration : public IRelease {
public:
    virtual void setBackend(int32_t backend) = 0;  // Backend: 1 cpu, 2 gpu (default)
    virtual int32_t backend() = 0;
    virtual void setSegmentationPreset(int32_t preset) = 0;  // 0..3, default 1
    virtual int32_t segmentationPreset() = 0;
    virtual void setSegmentationFlags(int32_t flags) = 0;  // kSegmentationFlagNeuralEngine; default 5
    virtual int32_t segmentationFlags() = 0;
};

// Handle to the background picture of background replacement. Stays valid after replacement is
// disabled or the pipeline released (it then has no effect).
class IReplacementController : public IRelease {
public:
    // The frame shown behind the person. Frames that reference caller memory are held weakly:
    // the picture disappears when the caller releases that frame.
    virtual void setBackground(IFrame* frame) = 0;  // null clears
    virtual void clearBackground() = 0;
};

// Applies the enabled effects to frames. Used from one thread at a time.
class IPipeline : public IRelease {
public:
    virtual ResultCode setConfiguration(IPipelineConfiguration* configuration) = 0;
    virtual IPipelineConfiguration* copyConfiguration() = 0;
    virtual IPipelineConfiguration* copyDefaultConfiguration() = 0;

    virtual ResultCode enableBlurBackground(float power) = 0;
    virtual void disableBlurBackground() = 0;
    virtual bool isBlurBackgroundEnabled(float* power) = 0;

    virtual ResultCode enableReplaceBackground(IReplacementController** controller) = 0;
    virtual void disableReplaceBackground() = 0;
    virtual bool isReplaceBackgroundEnabled() = 0;

    virtual ResultCode enableBeautification() = 0;
    virtual void disableBeautification() = 0;
    virtual void setBeautificationLevel(float level) = 0;
    virtual float beautificationLevel() = 0;

    virtual ResultCode enableDenoiseBackground() = 0;
    virtual void disableDenoiseBackground() = 0;
    virtual void setDenoisePower(float power) = 0;
    virtual float denoisePower() = 0;
    virtual void setDenoiseWithFace(bool withFace) = 0;
    virtual bool denoiseWithFace() = 0;
    virtual bool isDenoiseBackgroundEnabled() = 0;

    virtual ResultCode enableSmartZoom() = 0;
    virtual void disableSmartZoom() = 0;
    virtual void setSmartZoomLevel(float level) = 0;
    virtual float smartZoomLevel() = 0;

    virtual ResultCode enableColorCorrection() = 0;
    virtual ResultCode enableColorCorrectionWithReferance(IFrame* reference) = 0;
    virtual ResultCode enableColorCorrectionWithLutFile(const char* path) = 0;
    virtual void disableColorCorrection() = 0;
    virtual void setColorCorrectionPower(float power) = 0;

    virtual ResultCode enableLowLightAdjustment() = 0;
    virtual void disableLowLightAdjustment() = 0;
    virtual void setLowLightAdjustmentPower(float power) = 0;
    virtual float lowLightAdjustmentPower() = 0;

    virtual ResultCode enableSharpening() = 0;
    virtual void disableSharpening() = 0;
    virtual float sharpeningPower() = 0;
    virtual void setSharpeningPower(float power) = 0;

    // Returns a new frame the caller releases, or null; the code is written when code is non-null.
    virtual IFrame* process(IFrame* frame, ResultCode* code) = 0;

    // Colour tables are built in the background, and frames pass unchanged until they are in.
    // True once every table the enabled colour effects use (colour correction from a .cube file, a
    // reference or automatic, and low light) is installed in the engine, so the frame the last
    // process() returned had them; true when none is enabled. A table that changes nothing (an
    // identity .cube) counts like any other.
    virtual bool areColorTablesInstalled() = 0;

    // The person's segmentation matte of the frame the last process() returned: one byte a pixel,
    // 255 where the person is, 0 where the background is, scaled (bilinear) to width x height and
    // written in rows bytesPerLine apart; the frame's own size lays it over that frame (over the
    // picture as the effects saw it: after smart zoom's crop, and upright on the GPU engine for a
    // frame with a rotation). nothingToProcess, writing nothing, when that frame had no matte (no
    // effect that uses one was on), before the first frame and after a process() that returned
    // none; invalidArgument for a null matte, a side below 1 or rows shorter than width.
    virtual ResultCode copyLastMatte(uint8_t* matte, int32_t bytesPerLine, int32_t width, int32_t height) = 0;
};

}  // namespace zlk
