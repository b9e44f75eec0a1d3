/*
 * Turns a set of effect settings into calls on a library pipeline and runs single pictures through
 * it. The constructor builds the factories and a configured pipeline; if a step fails, pipeline_
 * stays empty, startError_ keeps the reason, and later calls report failure. apply compares the
 * wanted settings with applied_, makes the calls the differences need, and returns an empty string
 * or a message. run wraps the caller's planes as a frame and processes it, and copyOut then writes
 * the result's pixels into the caller's planes.
 */
#include "effect_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zlk::platform {
namespace {

// A negative level means the effect is off. Zero counts as on, at level zero.
bool isOn(double level) { return level >= 0; }

// Three significant digits are kept, so a blur of 0.12345 reads "blur=0.123". snprintf cuts off
// text that would not fit the buffer.
std::string levelText(const char* name, double level) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=%.3g", name, level);
    return text;
}

std::string engineName(const EffectSettings& settings) {
    return settings.backend == static_cast<int32_t>(Backend::gpu) ? "gpu" : "cpu";
}

// Takes the path by value because it lower-cases it: "Look.CUBE" matches. The length test comes
// first, since size() - 5 would wrap round for a shorter path. The unsigned char parameter matters
// because tolower is undefined for negative values.
bool endsWithCube(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".cube") == 0;
}

}  // namespace

namespace {

// Builds one message from the setting, the engine in use, a hint where gpuOnlyHint gives one, and
// the code's description. For example, it begins "beautify=0.5: the cpu engine refused it".
std::string refusal(const EffectSettings& settings, const std::string& what, ResultCode code, bool gpuOnly = false) {
    return what + ": the " + engineName(settings) + " engine refused it" +
           platform::gpuOnlyHint(gpuOnly, settings.backend != static_cast<int32_t>(Backend::gpu), code, "backend=gpu") +
           ": " + describe(code);
}

}  // namespace

EffectSession::EffectSession() : sdk_(createSDKFactory(&log_)) {
    if (!sdk_) {
        startError_ = "the library could not start (createSDKFactory returned nothing)";
        return;
    }
    frames_.reset(sdk_->newFrameFactory());
    Owned<IPipeline> pipeline(sdk_->newPipeline());
    if (!frames_ || !pipeline) {
        startError_ = "the library could not make a pipeline";
        return;
    }
    // The library's default configuration asks for the GPU engine; the element's default is the
    // CPU one, which keeps live 720p video in real time where the GPU engine runs on the library's
    // CPU-side compute device at a few frames a second. So the configuration is always set once
    // before anything is enabled.
    Owned<IPipelineConfiguration> configuration(pipeline->copyDefaultConfiguration());
    if (!configuration) {
        startError_ = "the library could not make a configuration";
        return;
    }
    // Backend and preset come from applied_, so the first comparison in apply starts from what the
    // pipeline was really given.
    configuration->setBackend(applied_.backend);
    configuration->setSegmentationPreset(applied_.preset);
    if (const ResultCode code = pipeline->setConfiguration(configuration.get()); code != ResultCode::ok) {
        startError_ = "the library refused its default configuration: " + describe(code);
        return;
    }
    // Moved in last: a pipeline_ that is set has also accepted its configuration.
    pipeline_ = std::move(pipeline);
}

EffectSession::~EffectSession() {
    // The controller and the pictures it shows go before the pipeline that uses them.
    replacement_.reset();
    background_.reset();
    reference_.reset();
    pipeline_.reset();
    frames_.reset();
    sdk_.reset();
}

std::string EffectSession::apply(const EffectSettings& wanted) {
    if (!pipeline_) return startError_;
    if (wanted == applied_) return "";
    log_.take();  // a reason left from earlier is not this change's
    std::string problem = applyChanges(wanted);
    // The log is read only when something went wrong, and adds the library's own reason to the
    // message.
    if (!problem.empty())
        if (const std::string why = log_.take(); !why.empty()) problem += ": " + why;
    return problem;
}

// Only removal without a picture needs alpha. With remove and replace both set, the picture fills
// the background, so NV12 is accepted.
std::string EffectSession::refusalFor(MediaFormat format) const {
    if (format != MediaFormat::nv12 || !applied_.remove || !applied_.replace.empty()) return "";
    return "remove=true makes the background transparent, and NV12 has no alpha: give zlkeffects BGRA or RGBA "
           "(videoconvert ! video/x-raw,format=BGRA before it)";
}

std::string EffectSession::applyChanges(const EffectSettings& wanted) {
    // The previous settings are kept aside because applied_ is overwritten before any step runs.
    // An early return therefore leaves applied_ at the wanted settings, and the next call compares
    // against those.
    const EffectSettings was = applied_;
    applied_ = wanted;
    const bool onCpu = wanted.backend != static_cast<int32_t>(Backend::gpu);

    // The levelled effects: a setter beside each switch; beautification and denoise are on the GPU
    // engine only.
    struct Levelled {
        const char* name;
        double now;
        double before;
        void (IPipeline::*set)(float);
        ResultCode (IPipeline::*enable)();
        void (IPipeline::*disable)();
        bool gpuOnly;
    };
    // Each row ties one setting to its three pipeline methods, so the two loops below treat these
    // effects alike. Blur is left out because its power is an argument of its enable call.
    const Levelled levelled[] = {
        {"denoise", wanted.denoise, was.denoise, &IPipeline::setDenoisePower, &IPipeline::enableDenoiseBackground,
         &IPipeline::disableDenoiseBackground, true},
        {"beautify", wanted.beautify, was.beautify, &IPipeline::setBeautificationLevel,
         &IPipeline::enableBeautification, &IPipeline::disableBeautification, true},
        {"low-light", wanted.lowLight, was.lowLight, &IPipeline::setLowLightAdjustmentPower,
         &IPipeline::enableLowLightAdjustment, &IPipeline::disableLowLightAdjustment, false},
        {"sharpen", wanted.sharpen, was.sharpen, &IPipeline::setSharpeningPower, &IPipeline::enableSharpening,
         &IPipeline::disableSharpening, false},
        {"zoom", wanted.zoom, was.zoom, &IPipeline::setSmartZoomLevel, &IPipeline::enableSmartZoom,
         &IPipeline::disableSmartZoom, false},
    };
    // Switching off comes before the configuration change. Going from gpu to cpu while denoise
    // goes from 0.5 to -1 works only in this order, since an engine without denoise refuses to
    // take it over.
    if (!isOn(wanted.blur) && isOn(was.blur)) pipeline_->disableBlurBackground();
    for (const Levelled& effect : levelled)
        if (!isOn(effect.now) && isOn(effect.before)) (pipeline_.get()->*effect.disable)();

    // Comes before anything is switched on, so an effect that needs the gpu engine can be enabled
    // in the same change that selects it.
    if (wanted.backend != was.backend || wanted.preset != was.preset) {
        Owned<IPipelineConfiguration> configuration(pipeline_->copyConfiguration());
        if (!configuration) return "the library could not copy its configuration";
        configuration->setBackend(wanted.backend);
        configuration->setSegmentationPreset(wanted.preset);
        // The engine takes over the effects that are on; one it lacks refuses the change.
        if (const ResultCode code = pipeline_->setConfiguration(configuration.get()); code != ResultCode::ok) {
            // Looks for effects on both before and after the change. One that was just switched
            // off is already gone, and one newly wanted has not been enabled yet, so neither can
            // be the cause.
            const bool gpuOnlyKept =
                (isOn(was.denoise) && isOn(wanted.denoise)) || (isOn(was.beautify) && isOn(wanted.beautify));
            return "backend=" + engineName(wanted) + " preset=" + std::to_string(wanted.preset) +
                   ": the library refused the configuration" +
                   (onCpu && gpuOnlyKept && code == ResultCode::failed
                        ? " (denoise or beautify is still on; they run on the gpu engine only)"
                        : "") +
                   ": " + describe(code);
        }
    }

    // Blur takes its power when enabled; enabling again changes it.
    if (isOn(wanted.blur) && wanted.blur != was.blur)
        if (const ResultCode code = pipeline_->enableBlurBackground(static_cast<float>(wanted.blur));
            code != ResultCode::ok)
            return refusal(wanted, levelText("blur", wanted.blur), code);

    if (std::string problem = applyReplacement(wanted, was); !problem.empty()) return problem;

    pipeline_->setDenoiseWithFace(wanted.denoiseWithFace);
    for (const Levelled& effect : levelled) {
        if (!isOn(effect.now)) continue;
        // The level is set before the effect is enabled, so it starts at the wanted strength.
        // Sharpen from -1 to 0.6 is set and then enabled; from 0.3 to 0.6 it is only set.
        if (effect.now != effect.before) (pipeline_.get()->*effect.set)(static_cast<float>(effect.now));
        if (!isOn(effect.before))
            if (const ResultCode code = (pipeline_.get()->*effect.enable)(); code != ResultCode::ok)
                return refusal(wanted, levelText(effect.name, effect.now), code, effect.gpuOnly);
    }
    return applyColor(wanted, was);
}

// Handles three states: off, removal with no picture, and a picture as background. The controller
// exists in the last two, and background_ is set only while a picture is shown.
std::string EffectSession::applyReplacement(const EffectSettings& wanted, const EffectSettings& was) {
    const bool on = !wanted.replace.empty() || wanted.remove;
    if (!on) {
        if (replacement_) {
            pipeline_->disableReplaceBackground();
            replacement_.reset();
            background_.reset();
        }
        return "";
    }
    if (!replacement_) {
        IReplacementController* controller = nullptr;
        if (const ResultCode code = pipeline_->enableReplaceBackground(&controller); code != ResultCode::ok) {
            return refusal(wanted, wanted.replace.empty() ? "remove" : "replace=" + wanted.replace, code);
        }
        replacement_.reset(controller);
        // A new controller shows no picture yet. Clearing background_ makes the test below load
        // one even if the path is unchanged.
        background_.reset();
    }
    if (wanted.replace.empty()) {
        // Removal: no picture behind the person, so the background becomes transparent.
        if (background_) {
            // The controller lets go of the picture before the session releases it.
            replacement_->clearBackground();
            background_.reset();
        }
        return "";
    }
    // An unchanged path isn't decoded again, so changes to other settings don't reread the file.
    if (!background_ || wanted.replace != was.replace) {
        Owned<IFrame> picture(frames_->imageWithContentOfFile(wanted.replace.c_str()));
        // Returning here leaves the controller with the picture it had.
        if (!picture) return "replace=" + wanted.replace + ": the library cannot decode it as an image";
        // The new picture is set first; the assignment below then releases the old one, which is
        // no longer shown.
        replacement_->setBackground(picture.get());
        background_ = std::move(picture);
    }
    return "";
}

std::string EffectSession::applyColor(const EffectSettings& wanted, const EffectSettings& was) {
    // With the same colour source only the power can differ, and sending it alone avoids computing
    // the table again. While colour is off a new power isn't sent; it goes out when colour is next
    // enabled.
    if (wanted.color == was.color) {
        if (!wanted.color.empty() && wanted.colorPower != was.colorPower)
            pipeline_->setColorCorrectionPower(static_cast<float>(wanted.colorPower));
        return "";
    }
    if (wanted.color.empty()) {
        pipeline_->disableColorCorrection();
        reference_.reset();
        return "";
    }
    ResultCode code = ResultCode::ok;
    // The value is tried as the exact word "auto", then by its .cube ending, and otherwise as a
    // picture. A picture file named "auto" therefore needs a path such as "./auto".
    if (wanted.color == "auto") {
        code = pipeline_->enableColorCorrection();
    } else if (endsWithCube(wanted.color)) {
        // The library reads the table at once and refuses a file it cannot read.
        code = pipeline_->enableColorCorrectionWithLutFile(wanted.color.c_str());
    } else {
        Owned<IFrame> picture(frames_->imageWithContentOfFile(wanted.color.c_str()));
        if (!picture)
            return "color=" + wanted.color + ": neither 'auto', a .cube file nor an image the library can decode";
        code = pipeline_->enableColorCorrectionWithReferance(picture.get());
        // The session keeps the reference picture until another one replaces it or colour is
        // switched off.
        reference_ = std::move(picture);
    }
    if (code != ResultCode::ok) return refusal(wanted, "color=" + wanted.color, code);
    pipeline_->setColorCorrectionPower(static_cast<float>(wanted.colorPower));
    return "";
}

ResultCode EffectSession::run(MediaFormat format, bool fullRange, uint32_t width, uint32_t height, const Planes& in,
                              Owned<IFrame>& result) {
    if (!pipeline_) return ResultCode::failed;
    Owned<IFrame> input;
    switch (format) {
        case MediaFormat::bgra:
            input.reset(frames_->newBGRAFrame(in.data[0], static_cast<uint32_t>(in.stride[0]), width, height, false));
            break;
        case MediaFormat::rgba:
            input = platform::rgbaFrameOver(*frames_, in.data[0], static_cast<size_t>(in.stride[0]), width, height);
            break;
        case MediaFormat::nv12:
            input = platform::nv12FrameOver(*frames_, in.data[0], static_cast<size_t>(in.stride[0]), in.data[1],
                                            static_cast<size_t>(in.stride[1]), width, height, fullRange);
            break;
    }
    // An input frame that could not be made is reported as a bad argument, and result is left
    // untouched.
    if (!input) return ResultCode::invalidArgument;
    ResultCode code = ResultCode::ok;
    result.reset(pipeline_->process(input.get(), &code));
    // Success without a frame is turned into a failure, so a caller that gets ok can use result
    // without a null check.
    if (code == ResultCode::ok && !result) return ResultCode::failed;
    return code;
}

// Size and format are read from the result itself, so the caller's planes must have room for that
// format and size.
ResultCode EffectSession::copyOut(IFrame& result, const Planes& out) {
    Owned<ILockedFrameData> locked(result.lock(LockAccess::read));
    if (!locked) return ResultCode::failed;
    const auto w = static_cast<int>(result.width());
    const auto h = static_cast<int>(result.height());
    const MediaFormat format = result.format();
    const int planes = format == MediaFormat::nv12 ? 2 : 1;
    for (int plane = 0; plane < planes; ++plane) {
        // NV12 chroma: half the rows and U, V pairs for half the columns, rounded up.
        const int rows = plane == 0 ? h : (h + 1) / 2;
        // For a 5 by 3 NV12 picture, luma is 3 rows of 5 bytes and chroma 2 rows of 6, because (5
        // + 1) & ~1 is 6. The other formats take 4 bytes a pixel, here 20 a row.
        const size_t rowBytes = format != MediaFormat::nv12 ? static_cast<size_t>(w) * 4
                                : plane == 0                ? static_cast<size_t>(w)
                                                            : static_cast<size_t>((w + 1) & ~1);
        const uint8_t* source = locked->dataPointerOfPlanar(plane);
        const int32_t sourceStride = locked->bytesPerLineOfPlanar(plane);
        // Copied row by row because the two strides may differ. Only the picture's own bytes are
        // written, so padding at the end of the caller's rows keeps its contents.
        for (int y = 0; y < rows; ++y)
            std::memcpy(out.data[plane] + static_cast<ptrdiff_t>(y) * out.stride[plane],
                        source + static_cast<ptrdiff_t>(y) * sourceStride, rowBytes);
    }
    return ResultCode::ok;
}

}  // namespace zlk::platform
