/*
 * Holds the effect settings, the two matte networks and one engine, and sends each frame through
 * that engine. The engine is made on demand by ensureEngine() when an effect is enabled; before
 * that, level setters only store their values and process() reports nothingToProcess. Because the
 * settings are kept here as well as in the engine, setConfiguration() can build a second engine,
 * replay the active effects onto it and swap it in only once that has succeeded. Exceptions are
 * caught at the public calls and turned into result codes or ignored, so disabling an effect or
 * setting a level reports no failure.
 */
#include "pipeline/pipeline.h"

#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "logs/log_line.h"
#include "utils/guard.h"
#include "media/api_frame_adapter.h"
#include "pipeline/background_replacement.h"
#include "pipeline/engine_factory.h"
#include "resources/model_data.h"
#include "engine/matte_request.h"
#include "engine/smart_zoom_controller.h"

namespace zlk {

// Returns early from the enclosing function with any code other than ok.
#define ZLK_RETURN_IF_FAILED(expression)                                      \
    do {                                                                      \
        if (const ResultCode code_ = (expression); code_ != ResultCode::ok) { \
            return code_;                                                     \
        }                                                                     \
    } while (false)

namespace {

constexpr bool isOk(ResultCode code) { return code == ResultCode::ok; }

}  // namespace

bool refinesMatteEdges(int32_t preset) {
    // Per preset 0..3: whether the matte is pulled onto the frame's edges. Wherever it was measured it
    // lowers the edge error and raises the boundary F-score a little, makes the background flicker a
    // little more, and costs about 1.2 ms a 720p frame: worth it on the quality tier, whose network
    // takes several times that; not on the default and the fast tiers, where it would be a large
    // share of the frame for a small gain (tools/models/README.md has the figures).
    constexpr bool kRefined[4] = {true, false, false, false};
    // The range test also protects the table index; a preset outside 0..3 gets no refinement.
    return preset >= 0 && preset < 4 && kRefined[preset];
}

image::USize squareNetworkLimit(int32_t preset) {
    // Per preset 0..3: frames narrower than this aspect go to the square network
    // (docs/matte_shapes.md). At 4:3 and 1:1 the square networks of presets 0 to 2 outline the
    // person much better than the landscape ones (boundary F +0.08 to +0.18) at the same or a
    // higher IoU; preset 3's 128x160 network loses an off-centre speaker over a patterned
    // background there (worst frame 0.36 against 0.85), so it keeps the landscape network for
    // every frame at least as wide as high.
    constexpr image::USize kLimits[4] = {{17, 10}, {17, 10}, {17, 10}, {1, 1}};
    // The pairs are width to height. A 960 x 720 frame (1.33) is below 17:10 and goes to the
    // square network with presets 0 to 2, but it is above 1:1 and stays on the landscape network
    // with preset 3. A 1280 x 720 frame (1.78) uses the landscape network with all four.
    return preset >= 0 && preset < 4 ? kLimits[preset] : MatteRequest::kDefaultSquareLimit;
}

// Sets only the engine function and the table sources. The constructor has its own fallbacks for
// an empty clock and an empty task runner.
PipelineDependencies defaultPipelineDependencies() {
    PipelineDependencies dependencies;
    dependencies.createEngine = [](int32_t backend, logs::ILogger* logger) { return createEngine(backend, logger); };
    dependencies.lutSources = defaultLutSources();
    return dependencies;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// dependencies_ has to be declared before clock_ and taskRunner_, which are moved out of it, and
// clock_ before lutRefreshTimer_, which is built from *clock_.
Pipeline::Pipeline(std::shared_ptr<ml::IFactory> modelFactory, PipelineDependencies dependencies)
    : modelFactory_(std::move(modelFactory)),
      dependencies_(std::move(dependencies)),
      // The steady clock lives for the whole program: a non-owning pointer.
      clock_(dependencies_.clock
                 ? std::move(dependencies_.clock)
                 : std::shared_ptr<const utils::IClock>(std::shared_ptr<void>(), &utils::steadyClock())),
      lutRefreshTimer_(*clock_),
      taskRunner_(dependencies_.taskRunner ? std::move(dependencies_.taskRunner)
                                           : std::make_shared<utils::AsyncTaskRunner>()) {}

// The body runs before any member is destroyed, so resetting the runner here makes the wait happen
// while the other members still exist.
Pipeline::~Pipeline() {
    // Controllers may outlive the pipeline: leave them without an engine.
    if (backgroundReplacement_) backgroundReplacement_->attach(nullptr);
    // Waits for queued tasks; they hold their own copies and producers, never the pipeline.
    taskRunner_.reset();
}

// The pipeline must have been created with new, and the caller's pointer is dead after this call.
void Pipeline::release() { delete this; }

void Pipeline::waitForBackgroundTasks() { taskRunner_->waitUntilIdle(); }

// Configuration ------------------------------------------------------------------------------

IPipelineConfiguration* Pipeline::copyConfiguration() {
    // The result is a separate object: changing it has no effect on the pipeline until it is
    // passed to setConfiguration().
    return utils::guardCreate([&]() -> IPipelineConfiguration* { return new PipelineConfig(configuration_); });
}

IPipelineConfiguration* Pipeline::copyDefaultConfiguration() {
    return utils::guardCreate([&]() -> IPipelineConfiguration* { return new PipelineConfig(); });
}

// Takes the configuration as a parameter instead of reading configuration_, so that
// setConfiguration() can load the networks of a wanted configuration before it commits to it.
std::shared_ptr<ml::IMatteProducer> Pipeline::createMatteProducer(const PipelineConfig& configuration, int32_t family) {
    // Without a factory there are no matte networks, and as ensureEngine() insists on both of
    // them, no effect can be enabled. This case is not logged.
    if (!modelFactory_) return nullptr;
    auto producer =
        modelFactory_->createMatteProducer(configuration.segmentationPreset(), family, configuration.useNeuralEngine());
    if (!producer) {
        // The result code says only "failed"; the reason goes to the log. The usual one on a
        // broken installation is libcrypto missing, which the library opens only now.
        logs::LogLine line(dependencies_.logger.get(), logs::kLevelError);
        line << "the segmentation network (preset " << configuration.segmentationPreset() << ") could not be loaded";
        if (const std::string reason = resources::modelDecryptionError(); !reason.empty()) line << ": " << reason;
    }
    return producer;
}

// Makes the engine on first use and gives it everything that depends on the preset. engine_ is
// assigned last, so after a failure the pipeline still counts as having no engine and the next
// enable call tries again from the start.
ResultCode Pipeline::ensureEngine() {
    if (engine_) return ResultCode::ok;
    try {
        std::shared_ptr<IPipelineEngine> engine =
            dependencies_.createEngine(configuration_.backend(), dependencies_.logger.get());
        if (!engine) return ResultCode::failed;
        // The cast turns a negative preset into a huge number (-1 becomes 4294967295), so one
        // comparison covers both ends of the range.
        if (static_cast<uint32_t>(configuration_.segmentationPreset()) > 3) return ResultCode::failed;
        // A network that was loaded by an earlier failed attempt is kept: if only the portrait one
        // failed then, only that one is loaded now.
        if (!landscapeMatteProducer_) {
            landscapeMatteProducer_ = createMatteProducer(configuration_, 0);
            if (!landscapeMatteProducer_) return ResultCode::failed;
        }
        engine->setMatteProducer(landscapeMatteProducer_, 0);
        if (!portraitMatteProducer_) {
            portraitMatteProducer_ = createMatteProducer(configuration_, 1);
            if (!portraitMatteProducer_) return ResultCode::failed;
        }
        engine->setMatteProducer(portraitMatteProducer_, 1);
        engine->setMatteRefinement(refinesMatteEdges(configuration_.segmentationPreset()));
        engine->setMatteSquareLimit(squareNetworkLimit(configuration_.segmentationPreset()));
        engine_ = std::move(engine);
        return ResultCode::ok;
    } catch (...) {
        // Any exception becomes the plain failed code here, while setConfiguration() derives its
        // code from the exception.
        return ResultCode::failed;
    }
}

// Without an engine this only stores the new values. With one, the replacement is built beside the
// running engine, and no field of the pipeline changes until every step that can return an error
// is done, so a failure leaves the old engine, networks and configuration in place.
ResultCode Pipeline::setConfiguration(IPipelineConfiguration* configuration) {
    if (configuration == nullptr) return ResultCode::invalidArgument;
    try {
        // The values are read from the caller's object once, so what is checked below is exactly
        // what is used, and the object is not needed after the call.
        const PipelineConfig wanted(configuration->backend(), configuration->segmentationPreset(),
                                    configuration->segmentationFlags());
        if (wanted.backend() != static_cast<int32_t>(Backend::cpu) &&
            wanted.backend() != static_cast<int32_t>(Backend::gpu))
            return ResultCode::invalidArgument;
        if (static_cast<uint32_t>(wanted.segmentationPreset()) > 3) return ResultCode::invalidArgument;
        if (!engine_) {
            // A failed first enable may have left producers of the old preset or flags behind.
            if (wanted.segmentationPreset() != configuration_.segmentationPreset() ||
                wanted.segmentationFlags() != configuration_.segmentationFlags()) {
                landscapeMatteProducer_.reset();
                portraitMatteProducer_.reset();
            }
            // The engine for this configuration is made by the next ensureEngine().
            configuration_ = wanted;
            return ResultCode::ok;
        }

        // There is no shortcut for an unchanged configuration: each successful call with an engine
        // present replaces it.
        std::shared_ptr<IPipelineEngine> engine =
            dependencies_.createEngine(wanted.backend(), dependencies_.logger.get());
        if (!engine) return ResultCode::failed;
        // These copies are kept when only the backend changes, so a switch between cpu and gpu
        // does not load the networks again.
        std::shared_ptr<ml::IMatteProducer> landscape = landscapeMatteProducer_;
        std::shared_ptr<ml::IMatteProducer> portrait = portraitMatteProducer_;
        if (wanted.segmentationPreset() != configuration_.segmentationPreset() ||
            wanted.segmentationFlags() != configuration_.segmentationFlags()) {
            landscape = createMatteProducer(wanted, 0);
            // The second network is not tried when the first one failed, which also avoids logging
            // the same reason twice.
            portrait = landscape ? createMatteProducer(wanted, 1) : nullptr;
            if (!landscape || !portrait) return ResultCode::failed;
        }
        engine->setMatteProducer(landscape, 0);
        engine->setMatteProducer(portrait, 1);
        engine->setMatteRefinement(refinesMatteEdges(wanted.segmentationPreset()));
        engine->setMatteSquareLimit(squareNetworkLimit(wanted.segmentationPreset()));
        // This must come before the swap: it reads from the old engine which effects are on. On an
        // error the new engine is simply dropped.
        ZLK_RETURN_IF_FAILED(reapplyEffects(*engine_, *engine));

        // The commit starts here. The background state must follow the engine at once, as it would
        // otherwise go on sending its picture to the old one; attach() also makes it send the
        // picture again.
        engine_ = std::move(engine);
        if (backgroundReplacement_) backgroundReplacement_->attach(engine_);
        landscapeMatteProducer_ = std::move(landscape);
        portraitMatteProducer_ = std::move(portrait);
        configuration_ = wanted;
        const std::optional<ColorTableForm> form = engineTableForm();
        if ((colorCorrectionMode_ == ColorCorrectionMode::reference ||
             colorCorrectionMode_ == ColorCorrectionMode::lutFile) &&
            form) {
            // The new engine is in place: a failure to start the table conversion must not undo it.
            utils::guardVoid([&] { reshapeColorCorrectionAsync(*form); });
        }
        return ResultCode::ok;
    } catch (...) {
        return utils::currentExceptionCode();
    }
}

// Which effects are on is asked of the old engine, while their levels, tables and helpers come
// from the pipeline's fields. Blur power is the exception: it is not stored here, so it is read
// from the old engine. The first error returns with the new engine only partly set up, so the
// caller must not use it then.
ResultCode Pipeline::reapplyEffects(IPipelineEngine& from, IPipelineEngine& to) {
    float blurPower = 0;
    if (from.isBlurBackgroundEnabled(&blurPower)) ZLK_RETURN_IF_FAILED(to.enableBlurBackground(blurPower));
    if (from.isReplaceBackgroundEnabled()) ZLK_RETURN_IF_FAILED(to.enableReplaceBackground());
    if (from.isBeautificationEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableBeautification());
        applyBeautificationMapping(to);
    }
    if (from.isColorCorrectionEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableColorCorrection());
        // A refused table is an error only if there is one: with colour correction on but no table
        // yet, the refusal of an empty table is ignored. std::as_const passes the table as const,
        // so the pipeline keeps its own for the next change of engine.
        if (!to.setColorCorrectionLut(std::as_const(colorCorrectionLut_)) && !colorCorrectionLut_.empty())
            return ResultCode::outOfMemory;
        to.setColorCorrectionPower(colorCorrectionPower_);
    }
    if (from.isSmartZoomEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableSmartZoom());
        to.setFaceDetector(faceDetector_);
        to.setSmartZoomController(smartZoomController_);
    }
    if (from.isFaceDetectorEffectEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableFaceDetectorEffect());
        // Smart zoom and the face detector effect share one detector, and either may be on alone,
        // so both branches hand it over; with both on, the engine is simply given the same one
        // twice.
        to.setFaceDetector(faceDetector_);
    }
    if (from.isDenoiseBackgroundEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableDenoiseBackground());
        applyDenoiseMapping(to);
        to.setDenoiseWithFace(denoiseWithFace_);
    }
    if (from.isLowLightAdjustmentEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableLowLightAdjustment());
        to.setLowLightLut(std::as_const(lowLightLut_));
        to.setLowLightAdjustmentPower(lowLightAdjustmentPower_);
    }
    if (from.isSharpeningEnabled()) {
        ZLK_RETURN_IF_FAILED(to.enableSharpening());
        to.setSharpeningPower(sharpeningPower_);
    }
    return ResultCode::ok;
}

// Parameter mappings ---------------------------------------------------------------------------

void Pipeline::applyBeautificationMapping(IPipelineEngine& engine) {
    // The parameters and the level are guarded separately: if computing or setting the parameters
    // throws, the level is still passed on.
    try {
        engine.setBeautificationParams(
            effects::beautificationParams(engine.beautificationParams(), beautificationLevel_));
    } catch (...) {
    }
    utils::guardVoid([&] { engine.setBeautificationLevel(beautificationLevel_); });
}

void Pipeline::applyDenoiseMapping(IPipelineEngine& engine) {
    // Unlike the beautification mapping, this has one guard for both steps: if the parameters
    // fail, the power is not sent either.
    utils::guardVoid([&] {
        engine.setDenoiseParams(effects::denoiseParams(engine.denoiseParams(), denoisePower_));
        engine.setDenoisePower(denoisePower_);
    });
}

// Effects --------------------------------------------------------------------------------------

ResultCode Pipeline::enableBlurBackground(float power) {
    // Checked before ensureEngine(), so a rejected power does not cost the loading of an engine
    // and its networks. The level setters below ignore a rejected value silently instead, as they
    // return no code.
    if (!effects::acceptLevel(effects::Effect::blur, power)) return ResultCode::invalidArgument;
    return utils::guardCode([&] {
        ZLK_RETURN_IF_FAILED(ensureEngine());
        return engine_->enableBlurBackground(power);
    });
}

void Pipeline::disableBlurBackground() {
    utils::guardVoid([&] {
        if (engine_) engine_->disableBlurBackground();
    });
}

bool Pipeline::isBlurBackgroundEnabled(float* power) {
    try {
        // Without an engine the result is false and *power is left unwritten.
        return engine_ && engine_->isBlurBackgroundEnabled(power);
    } catch (...) {
        return false;
    }
}

ResultCode Pipeline::enableBeautification() {
    return utils::guardCode([&] {
        ZLK_RETURN_IF_FAILED(ensureEngine());
        ZLK_RETURN_IF_FAILED(engine_->enableBeautification());
        // A level set before the effect was enabled, or before there was an engine, takes effect
        // here.
        applyBeautificationMapping(*engine_);
        return ResultCode::ok;
    });
}

void Pipeline::disableBeautification() {
    utils::guardVoid([&] {
        if (engine_) engine_->disableBeautification();
    });
}

void Pipeline::setBeautificationLevel(float level) {
    // A non-finite level would reach the filter's sigmas as NaN.
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::beautification, level);
    // A rejected level leaves the previous one in force.
    if (!accepted) return;
    beautificationLevel_ = *accepted;
    if (engine_) applyBeautificationMapping(*engine_);
}

ResultCode Pipeline::enableDenoiseBackground() {
    return utils::guardCode([&] {
        ZLK_RETURN_IF_FAILED(ensureEngine());
        ZLK_RETURN_IF_FAILED(engine_->enableDenoiseBackground());
        applyDenoiseMapping(*engine_);
        return ResultCode::ok;
    });
}

void Pipeline::disableDenoiseBackground() {
    utils::guardVoid([&] {
        if (engine_) engine_->disableDenoiseBackground();
    });
}

void Pipeline::setDenoisePower(float power) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::denoise, power);
    if (!accepted) return;
    denoisePower_ = *accepted;
    if (engine_) applyDenoiseMapping(*engine_);
}

void Pipeline::setDenoiseWithFace(bool withFace) {
    denoiseWithFace_ = withFace;
    utils::guardVoid([&] {
        if (engine_) engine_->setDenoiseWithFace(withFace);
    });
}

bool Pipeline::isDenoiseBackgroundEnabled() {
    try {
        return engine_ && engine_->isDenoiseBackgroundEnabled();
    } catch (...) {
        return false;
    }
}

// Needs a face detector and a controller. Everything that can fail comes before the pipeline's own
// fields are changed, so an error leaves faceDetector_ and smartZoomController_ as they were.
ResultCode Pipeline::enableSmartZoom() {
    return utils::guardCode([&] {
        ZLK_RETURN_IF_FAILED(ensureEngine());
        std::shared_ptr<ml::IObjectDetector> created;
        // The detector may already be there, for instance because the face detector effect uses
        // it; it is then shared rather than created a second time.
        if (!faceDetector_) {
            if (modelFactory_) created = modelFactory_->createObjectDetector(faceDetectorModel_);
            if (!created) return ResultCode::failed;
        }
        // Each call makes a new controller, even if smart zoom is already on, so no state of the
        // previous one carries over. It gets the stored level before the engine sees it.
        auto controller = std::make_shared<SmartZoomController>();
        controller->setLevel(smartZoomLevel_);
        ZLK_RETURN_IF_FAILED(engine_->enableSmartZoom());
        if (created) {
            engine_->setFaceDetector(created);
            faceDetector_ = std::move(created);
        }
        engine_->setSmartZoomController(controller);
        smartZoomController_ = std::move(controller);
        return ResultCode::ok;
    });
}

void Pipeline::disableSmartZoom() {
    utils::guardVoid([&] {
        if (!engine_) return;
        engine_->disableSmartZoom();
        // The face detector effect may still need the shared detector, so it is dropped only when
        // that effect is off too. The controller belongs to smart zoom alone and always goes.
        if (!engine_->isFaceDetectorEffectEnabled()) {
            engine_->setFaceDetector(nullptr);
            faceDetector_.reset();
        }
        engine_->setSmartZoomController(nullptr);
        smartZoomController_.reset();
    });
}

void Pipeline::setSmartZoomLevel(float level) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::smartZoom, level);
    if (!accepted) return;
    smartZoomLevel_ = *accepted;
    // With smart zoom off there is no controller; the stored level then waits for the next
    // enableSmartZoom().
    if (smartZoomController_) smartZoomController_->setLevel(smartZoomLevel_);
}

void Pipeline::setColorCorrectionPower(float power) {
    // NaN or infinity would reach the engines' integer blend.
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::colorCorrection, power);
    if (!accepted) return;
    utils::guardVoid([&] {
        if (engine_) engine_->setColorCorrectionPower(*accepted);
    });
    // Stored whether or not there is an engine; reapplyEffects() passes it on to a later one.
    colorCorrectionPower_ = *accepted;
}

ResultCode Pipeline::enableSharpening() {
    return utils::guardCode([&] {
        ZLK_RETURN_IF_FAILED(ensureEngine());
        ZLK_RETURN_IF_FAILED(engine_->enableSharpening());
        engine_->setSharpeningPower(sharpeningPower_);
        return ResultCode::ok;
    });
}

void Pipeline::disableSharpening() {
    utils::guardVoid([&] {
        if (engine_) engine_->disableSharpening();
    });
}

void Pipeline::setSharpeningPower(float power) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::sharpening, power);
    if (!accepted) return;
    sharpeningPower_ = *accepted;
    utils::guardVoid([&] {
        // Sent only while sharpening is on. Otherwise the stored value is enough, since
        // enableSharpening() sends it after switching the effect on.
        if (engine_ && engine_->isSharpeningEnabled()) engine_->setSharpeningPower(sharpeningPower_);
    });
}

// Frames ---------------------------------------------------------------------------------------

IFrame* Pipeline::process(IFrame* frame, ResultCode* code) {
    // Cleared first, so that after any early return or exception below copyLastMatte() answers
    // nothingToProcess instead of giving the matte of an earlier frame.
    lastProcessReturnedFrame_ = false;
    try {
        if (frame == nullptr) {
            utils::writeCode(code, ResultCode::invalidArgument);
            return nullptr;
        }
        if (!engine_) {
            utils::writeCode(code, ResultCode::nothingToProcess);
            return nullptr;
        }
        InternalFrame input;
        // The inner try tells an unusable frame apart from other failures; without it the outer
        // handler would report this as outOfMemory.
        try {
            input = internalFrame(frame);
        } catch (const std::invalid_argument&) {
            utils::writeCode(code, ResultCode::invalidArgument);
            return nullptr;
        }
        // Has to run before the engine does, so that a changed or vanished picture already counts
        // for this frame.
        if (backgroundReplacement_) backgroundReplacement_->update();
        collectLutTasks(input.frame);
        ProcessResult result = engine_->process(input.frame);
        if (!isOk(result.code)) {
            // The engine's code is passed on unchanged, and the caller gets no frame with it.
            utils::writeCode(code, result.code);
            return nullptr;
        }
        if (!result.frame) throw std::logic_error("The engine returned no frame");
        IFrame* output = new APIFrameAdapter(std::move(result.frame), true);
        // Set only after the output object exists, so a failed allocation above leaves the flag
        // false.
        lastProcessReturnedFrame_ = true;
        utils::writeCode(code, ResultCode::ok);
        return output;
    } catch (...) {
        // Whatever was thrown, including the logic_error for a missing engine frame, reaches the
        // caller as outOfMemory.
        utils::writeCode(code, ResultCode::outOfMemory);
        return nullptr;
    }
}

ResultCode Pipeline::copyLastMatte(uint8_t* matte, int32_t bytesPerLine, int32_t width, int32_t height) {
    return utils::guardCode([&] {
        // The destination has one byte per pixel, so a row needs at least width bytes: 640 for a
        // matte 640 wide. Negative strides are refused by the same test.
        if (matte == nullptr || width < 1 || height < 1 || bytesPerLine < width) return ResultCode::invalidArgument;
        // setConfiguration() does not reset the flag when it changes the engine, so the null and
        // empty checks below are still needed even when the flag is true.
        const image::Image* last = lastProcessReturnedFrame_ && engine_ ? engine_->lastMatte() : nullptr;
        if (last == nullptr || last->empty()) return ResultCode::nothingToProcess;
        const image::USize size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        // A view, not a copy: the scaler writes straight into the caller's memory, which must hold
        // height rows of bytesPerLine bytes. The requested size is free and need not match the
        // frame or the network, as the matte is stretched to fill it.
        image::Image destination = image::Image::view(matte, bytesPerLine, size, image::ImageFormat::gray8);
        // Bilinear, as the engines lay the matte over the frame.
        matteScaler_.resize(*last, destination, size, image::Interpolation::linear);
        return ResultCode::ok;
    });
}

}  // namespace zlk
