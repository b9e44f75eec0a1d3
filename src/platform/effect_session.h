// What an integration (the GStreamer element, the OBS filter) asks of the library, and the object
// that makes a pipeline match it. Nothing here knows the host: the integration copies its settings
// into EffectSettings under its own lock and hands them to EffectSession on the thread that
// processes frames, the only thread that touches the pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "public_handles.h"
#include "zlk/zlk.h"

namespace zlk::platform {

// A level below zero leaves its effect off.
constexpr double kOff = -1.0;

struct EffectSettings {
    double blur = kOff;     // background blur power 0..1
    std::string replace;    // image file shown behind the person; empty: no replacement
    bool remove = false;    // background made transparent (alpha = matte)
    double denoise = kOff;  // background denoise power 0..1
    bool denoiseWithFace = false;
    double beautify = kOff;  // skin smoothing level 0..1
    std::string color;       // "auto", a .cube file or a reference image; empty: off
    double colorPower = effects::defaultLevel(effects::Effect::colorCorrection);  // 0..1
    double zoom = kOff;                                                           // smart zoom level 0..1
    double lowLight = kOff;                                                       // low-light power 0..1
    double sharpen = kOff;                                                        // sharpening power 0..1
    int32_t backend = static_cast<int32_t>(Backend::cpu);
    int32_t preset = 1;

    bool operator==(const EffectSettings&) const = default;
};

// Plane pointers and row strides of one frame: BGRA and RGBA use plane 0, NV12 planes 0 and 1.
struct Planes {
    uint8_t* data[2] = {nullptr, nullptr};
    int32_t stride[2] = {0, 0};
};

// One pipeline kept in step with the settings it was last given.
class EffectSession {
public:
    EffectSession();
    ~EffectSession();
    EffectSession(const EffectSession&) = delete;
    EffectSession& operator=(const EffectSession&) = delete;

    // Brings the pipeline to `wanted`, changing only what differs from the settings in effect:
    // effects turned off first (so a change of engine does not carry them over), then the engine,
    // then the effects turned on or changed. Every change is tried, and one the library refuses
    // leaves its setting as it was, so a refused denoise does not keep sharpening off, nor a
    // background that cannot be decoded replace the one shown. Returns what was refused, one
    // entry per setting, e.g. "denoise=0.4: the cpu engine refused it (it runs on the gpu engine
    // only: backend=gpu): failed (3)", each followed by the reason the library logged when it gave
    // one; empty when everything was applied. applied() then says what is in effect.
    std::vector<std::string> apply(const EffectSettings& wanted);

    // The settings in effect: what apply() was given, but for what the library refused.
    const EffectSettings& applied() const { return applied_; }

    // What stops frames of `format` from being processed as the settings in effect ask: background
    // removal on NV12, which has no alpha to make the background transparent with (the library
    // hands such a frame back with its background). "" when nothing does.
    std::string refusalFor(MediaFormat format) const;

    // The reason the library logged on this thread for the last failure, once; "" when none.
    std::string reason() { return log_.take(); }

    // Runs one frame through the pipeline over the caller's planes (no copy; RGBA, and NV12 of
    // limited range, through a pixel buffer); `result` is the library's output frame, in the input's
    // format and NV12 range, with ok. `fullRange`: NV12 samples span 0..255 rather than 16..235.
    ResultCode run(MediaFormat format, bool fullRange, uint32_t width, uint32_t height, const Planes& in,
                   Owned<IFrame>& result);

    // Copies a result of run() into `out` (same size and format).
    static ResultCode copyOut(IFrame& result, const Planes& out);

    // False until the SDK could make its factory and pipeline; the reason is in startError().
    bool started() const { return pipeline_ != nullptr; }
    const std::string& startError() const { return startError_; }

private:
    void applyChanges(const EffectSettings& wanted);
    void applyReplacement(const EffectSettings& wanted);
    void applyColor(const EffectSettings& wanted);
    // Notes a refusal, with the reason the library logged for it.
    void refuse(std::string problem);
    // "denoise=0.4: the cpu engine refused it ...", naming the engine in effect.
    void refuseEffect(const std::string& what, ResultCode code, bool gpuOnly = false);

    platform::LastMessage log_;  // outlives the factory and what it made, as the library asks
    Owned<ISDKFactory> sdk_;
    Owned<IFrameFactory> frames_;
    Owned<IPipeline> pipeline_;
    Owned<IReplacementController> replacement_;
    Owned<IFrame> background_;
    Owned<IFrame> reference_;
    EffectSettings applied_;
    std::vector<std::string> refusals_;  // of the apply() under way
    std::string startError_;
};

}  // namespace zlk::platform
