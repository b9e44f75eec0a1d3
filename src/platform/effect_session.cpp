/*
 * Turns wanted effect settings into calls on one library pipeline and runs frames through it. The
 * constructor builds the pipeline or leaves a start error. apply() compares the wanted settings
 * with applied_, the record of what the pipeline accepted, and sends the differences; refusals
 * gather in refusals_, joined with messages taken from log_. run() processes a frame made over the
 * caller's planes, and copyOut() writes a result into other planes. Settings go in through apply()
 * before the run() that should show them.
 */
#include "effect_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zlk::platform {
namespace {

// Zero counts as on: an effect at level 0 is enabled, and only a negative level such as kOff means
// off.
bool isOn(double level) { return level >= 0; }

std::string levelText(const char* name, double level) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=%.3g", name, level);
    return text;
}

std::string engineName(const EffectSettings& settings) {
    return settings.backend == static_cast<int32_t>(Backend::gpu) ? "gpu" : "cpu";
}

bool endsWithCube(std::string path) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char of a non-ASCII path can hold.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".cube") == 0;
}

}  // namespace

// A failing step sets startError_ and returns with pipeline_ still null, which started(), apply()
// and run() test. The pipeline stays in a local until it is configured, so the member never holds
// one on the wrong engine.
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
    // applied_ still holds the EffectSettings defaults (cpu, preset 1); sending them makes the
    // record true of the pipeline, so apply() can compare against it.
    configuration->setBackend(applied_.backend);
    configuration->setSegmentationPreset(applied_.preset);
    if (const ResultCode code = pipeline->setConfiguration(configuration.get()); code != ResultCode::ok) {
        startError_ = "the library refused its default configuration: " + describe(code);
        return;
    }
    pipeline_ = std::move(pipeline);
}

// The explicit resets matter: members are destroyed in reverse order of declaration, which would
// release background_ before the replacement_ that shows it.
EffectSession::~EffectSession() {
    // The controller and the pictures it shows go before the pipeline that uses them.
    replacement_.reset();
    background_.reset();
    reference_.reset();
    pipeline_.reset();
    frames_.reset();
    sdk_.reset();
}

std::vector<std::string> EffectSession::apply(const EffectSettings& wanted) {
    if (!pipeline_) return {startError_};
    // A refused setting keeps wanted different from applied_, so passing the same settings again
    // tries it again.
    if (wanted == applied_) return {};
    log_.take();  // a reason left from earlier is not this change's
    refusals_.clear();
    applyChanges(wanted);
    return std::move(refusals_);
}

void EffectSession::refuse(std::string problem) {
    if (const std::string why = log_.take(); !why.empty()) problem += ": " + why;
    refusals_.push_back(std::move(problem));
}

// Names the engine in applied_, not the wanted one: when a switch to gpu was refused, a denoise
// wanted with it is still tried on the cpu engine.
void EffectSession::refuseEffect(const std::string& what, ResultCode code, bool gpuOnly) {
    refuse(what + ": the " + engineName(applied_) + " engine refused it" +
           platform::gpuOnlyHint(gpuOnly, applied_.backend != static_cast<int32_t>(Backend::gpu), code, "backend=gpu") +
           ": " + describe(code));
}

// A replacement picture fills the background, so remove needs no alpha while replace is set.
std::string EffectSession::refusalFor(MediaFormat format) const {
    if (format != MediaFormat::nv12 || !applied_.remove || !applied_.replace.empty()) return "";
    return "remove=true makes the background transparent, and NV12 has no alpha: give zlkeffects BGRA or RGBA "
           "(videoconvert ! video/x-raw,format=BGRA before it)";
}

// applied_ follows the pipeline: each setting takes its wanted value once the library took it.
void EffectSession::applyChanges(const EffectSettings& wanted) {
    // applied_ changes as the steps below succeed, so the old values are kept to tell which
    // effects were on.
    const EffectSettings was = applied_;

    // The levelled effects: a setter beside each switch; beautification and denoise are on the GPU
    // engine only.
    struct Levelled {
        const char* name;
        // Pointers to members let the same loops serve each effect in the table. Blur is not in it
        // because its enable call takes the power itself.
        double EffectSettings::*level;
        void (IPipeline::*set)(float);
        ResultCode (IPipeline::*enable)();
        void (IPipeline::*disable)();
        bool gpuOnly;
    };
    static constexpr Levelled kLevelled[] = {
        {"denoise", &EffectSettings::denoise, &IPipeline::setDenoisePower, &IPipeline::enableDenoiseBackground,
         &IPipeline::disableDenoiseBackground, true},
        {"beautify", &EffectSettings::beautify, &IPipeline::setBeautificationLevel, &IPipeline::enableBeautification,
         &IPipeline::disableBeautification, true},
        {"low-light", &EffectSettings::lowLight, &IPipeline::setLowLightAdjustmentPower,
         &IPipeline::enableLowLightAdjustment, &IPipeline::disableLowLightAdjustment, false},
        {"sharpen", &EffectSettings::sharpen, &IPipeline::setSharpeningPower, &IPipeline::enableSharpening,
         &IPipeline::disableSharpening, false},
        {"zoom", &EffectSettings::zoom, &IPipeline::setSmartZoomLevel, &IPipeline::enableSmartZoom,
         &IPipeline::disableSmartZoom, false},
    };
    // Switching off comes before the engine change: going from gpu with denoise 0.4 to cpu with
    // denoise -1, denoise is gone when the CPU engine is asked to take over.
    if (!isOn(wanted.blur) && isOn(was.blur)) {
        pipeline_->disableBlurBackground();
        applied_.blur = wanted.blur;
    }
    for (const Levelled& effect : kLevelled)
        if (!isOn(wanted.*effect.level) && isOn(was.*effect.level)) {
            (pipeline_.get()->*effect.disable)();
            applied_.*effect.level = wanted.*effect.level;
        }

    if (wanted.backend != was.backend || wanted.preset != was.preset) {
        // Working on a copy of the current configuration keeps its segmentation flags, which
        // EffectSettings does not carry. Engine and preset are accepted or refused together.
        Owned<IPipelineConfiguration> configuration(pipeline_->copyConfiguration());
        if (!configuration) {
            refuse("the library could not copy its configuration");
        } else {
            configuration->setBackend(wanted.backend);
            configuration->setSegmentationPreset(wanted.preset);
            // The engine takes over the effects that are on; one it lacks refuses the change, and
            // the pipeline keeps the engine it had.
            if (const ResultCode code = pipeline_->setConfiguration(configuration.get()); code != ResultCode::ok) {
                const bool onCpu = wanted.backend != static_cast<int32_t>(Backend::gpu);
                const bool gpuOnlyKept = isOn(applied_.denoise) || isOn(applied_.beautify);
                refuse("backend=" + engineName(wanted) + " preset=" + std::to_string(wanted.preset) +
                       ": the library refused the configuration" +
                       (onCpu && gpuOnlyKept && code == ResultCode::failed
                            ? " (denoise or beautify is still on; they run on the gpu engine only)"
                            : "") +
                       ": " + describe(code));
            } else {
                applied_.backend = wanted.backend;
                applied_.preset = wanted.preset;
            }
        }
    }

    // Blur takes its power when enabled; enabling again changes it.
    if (isOn(wanted.blur) && wanted.blur != was.blur) {
        if (const ResultCode code = pipeline_->enableBlurBackground(static_cast<float>(wanted.blur));
            code != ResultCode::ok)
            refuseEffect(levelText("blur", wanted.blur), code);
        else
            applied_.blur = wanted.blur;
    }

    applyReplacement(wanted);

    // Set before the loop, so a denoise enabled there starts with the right choice about the face.
    if (wanted.denoiseWithFace != was.denoiseWithFace) pipeline_->setDenoiseWithFace(wanted.denoiseWithFace);
    applied_.denoiseWithFace = wanted.denoiseWithFace;
    for (const Levelled& effect : kLevelled) {
        const double now = wanted.*effect.level;
        const double before = was.*effect.level;
        // Effects to be off were handled above. Sharpen going from 0.2 to 0.6 only needs its
        // setter; from -1 to 0.6 it is set first and then enabled, so it starts at the new level.
        if (!isOn(now) || now == before) continue;
        (pipeline_.get()->*effect.set)(static_cast<float>(now));
        if (!isOn(before))
            if (const ResultCode code = (pipeline_.get()->*effect.enable)(); code != ResultCode::ok) {
                refuseEffect(levelText(effect.name, now), code, effect.gpuOnly);
                continue;
            }
        applied_.*effect.level = now;
    }
    applyColor(wanted);
}

// Replacement and removal share one controller: with a picture it shows the picture, without one
// the background becomes transparent. replacement_ is non-null while replacement is on, and a
// refusal returns before applied_ changes.
void EffectSession::applyReplacement(const EffectSettings& wanted) {
    const bool on = !wanted.replace.empty() || wanted.remove;
    if (!on) {
        if (replacement_) {
            pipeline_->disableReplaceBackground();
            replacement_.reset();
            background_.reset();
        }
        applied_.replace.clear();
        applied_.remove = false;
        return;
    }
    if (wanted.replace == applied_.replace && wanted.remove == applied_.remove) return;
    // The picture is decoded before replacement is switched on: one that cannot be decoded must not
    // leave the pipeline removing the background instead, nor take the place of the one shown.
    Owned<IFrame> picture;
    // When only remove changed beside an unchanged picture, nothing is decoded and just the flag
    // is recorded.
    if (!wanted.replace.empty() && (!background_ || wanted.replace != applied_.replace)) {
        picture.reset(frames_->imageWithContentOfFile(wanted.replace.c_str()));
        if (!picture) {
            refuse("replace=" + wanted.replace + ": the library cannot decode it as an image");
            return;
        }
    }
    if (!replacement_) {
        IReplacementController* controller = nullptr;
        if (const ResultCode code = pipeline_->enableReplaceBackground(&controller); code != ResultCode::ok) {
            refuseEffect(wanted.replace.empty() ? "remove" : "replace=" + wanted.replace, code);
            return;
        }
        replacement_.reset(controller);
        background_.reset();
    }
    if (wanted.replace.empty()) {
        // Removal: no picture behind the person, so the background becomes transparent.
        if (background_) {
            replacement_->clearBackground();
            background_.reset();
        }
    } else if (picture) {
        // The controller gets the new picture before the assignment releases the old one, which it
        // was showing until then.
        replacement_->setBackground(picture.get());
        background_ = std::move(picture);
    }
    applied_.replace = wanted.replace;
    applied_.remove = wanted.remove;
}

// The string's form picks the source: empty is off, "auto" is automatic, a .cube ending is a table
// and anything else is tried as an image. A refusal returns early, leaving source, reference and
// power as recorded.
void EffectSession::applyColor(const EffectSettings& wanted) {
    if (wanted.color != applied_.color) {
        ResultCode code = ResultCode::ok;
        Owned<IFrame> picture;
        if (wanted.color.empty()) {
            pipeline_->disableColorCorrection();
        } else if (wanted.color == "auto") {
            code = pipeline_->enableColorCorrection();
        } else if (endsWithCube(wanted.color)) {
            // The library reads the table at once and refuses a file it cannot read, keeping the
            // table it had.
            code = pipeline_->enableColorCorrectionWithLutFile(wanted.color.c_str());
        } else {
            picture.reset(frames_->imageWithContentOfFile(wanted.color.c_str()));
            if (!picture) {
                refuse("color=" + wanted.color + ": neither 'auto', a .cube file nor an image the library can decode");
                return;
            }
            code = pipeline_->enableColorCorrectionWithReferance(picture.get());
        }
        if (code != ResultCode::ok) {
            refuseEffect("color=" + wanted.color, code);
            return;
        }
        applied_.color = wanted.color;
        // picture is empty except for a reference image, so switching to auto, a table or off also
        // releases the old reference.
        reference_ = std::move(picture);
        // A table switched on takes the power set; the library keeps it while colour is off.
        if (!wanted.color.empty()) pipeline_->setColorCorrectionPower(static_cast<float>(wanted.colorPower));
    } else if (!wanted.color.empty() && wanted.colorPower != applied_.colorPower) {
        pipeline_->setColorCorrectionPower(static_cast<float>(wanted.colorPower));
    }
    // With colour off, a power change from 0.5 to 0.8 is only recorded; the 0.8 is sent when a
    // colour is next switched on.
    applied_.colorPower = wanted.colorPower;
}

// The planes must stay valid until this returns. Codes other than ok, such as nothingToProcess,
// are passed on for the caller to act on; when no input frame can be made the code is
// invalidArgument.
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
    if (!input) return ResultCode::invalidArgument;
    ResultCode code = ResultCode::ok;
    result.reset(pipeline_->process(input.get(), &code));
    if (code == ResultCode::ok && !result) return ResultCode::failed;
    return code;
}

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
        // At 1279x719, NV12 luma is 719 rows of 1279 bytes and chroma (719 + 1) / 2 = 360 rows of
        // (1279 + 1) & ~1 = 1280 bytes; the four-byte formats take 1279 * 4 = 5116 bytes a row.
        const size_t rowBytes = format != MediaFormat::nv12 ? static_cast<size_t>(w) * 4
                                : plane == 0                ? static_cast<size_t>(w)
                                                            : static_cast<size_t>((w + 1) & ~1);
        const uint8_t* source = locked->dataPointerOfPlanar(plane);
        const int32_t sourceStride = locked->bytesPerLineOfPlanar(plane);
        // Rows are copied one by one because the two strides can differ; widening y to ptrdiff_t
        // before multiplying keeps a large offset from overflowing int.
        for (int y = 0; y < rows; ++y)
            std::memcpy(out.data[plane] + static_cast<ptrdiff_t>(y) * out.stride[plane],
                        source + static_cast<ptrdiff_t>(y) * sourceStride, rowBytes);
    }
    return ResultCode::ok;
}

}  // namespace zlk::platform
