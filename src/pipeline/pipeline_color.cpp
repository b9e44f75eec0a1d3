// Colour correction and low-light adjustment: the user operations, and the background tasks that
// produce the colour tables, collected at the start of later frames.
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "utils/guard.h"
#include "image/image_ops.h"
#include "logs/log_line.h"
#include "lut/lut_ops.h"
#include "media/api_frame_adapter.h"
#include "media/locked_frame.h"
#include "pipeline/pipeline.h"
#include "utils/files.h"

namespace zlk {

namespace {

// Returns a new table and leaves the source as it was, so callers can hold a table both as
// produced and in the engine's form. It is called inside background tasks and touches no pipeline
// state.
image::ColorLUT reshaped(const image::ColorLUT& lut, const ColorTableForm& form) {
    image::ColorLUT out;
    image::resampleColorLut(lut, out, form.size, form.format);
    return out;
}

}  // namespace

// Asked again at each use, because the engine can be replaced between the start of a task and its
// collection; a form read earlier may no longer be the one wanted.
std::optional<ColorTableForm> Pipeline::engineTableForm() const {
    if (!engine_) return std::nullopt;
    return engine_->colorTableForm();
}

// User operations ------------------------------------------------------------------------------

ResultCode Pipeline::enableColorCorrection() {
    return utils::guardCode([&] {
        if (const ResultCode code = ensureEngine(); code != ResultCode::ok) return code;
        // Created on first use and kept for later calls. Without a predictor the call ends here,
        // before the engine stage or the mode is changed.
        if (!colorLutProducer_) {
            if (modelFactory_) colorLutProducer_ = modelFactory_->createColorLUTPredictor();
            if (!colorLutProducer_) return ResultCode::failed;
        }
        // No table is made here. With the mode set to automatic, collectLutTasks finds the colour
        // table missing on a later frame and starts the task. A table left from a reference or
        // file is not empty, so it stays in use until an automatic result replaces it.
        if (const ResultCode code = engine_->enableColorCorrection(); code != ResultCode::ok) return code;
        engine_->setColorCorrectionPower(colorCorrectionPower_);
        // The wait after a failed try is lifted only when the mode really changes; enabling again
        // while already automatic does not bring the next try forward.
        if (colorCorrectionMode_ != ColorCorrectionMode::automatic) lutRetryWaitsForRefresh_ = false;
        colorCorrectionMode_ = ColorCorrectionMode::automatic;
        return ResultCode::ok;
    });
}

ResultCode Pipeline::enableColorCorrectionWithReferance(IFrame* reference) {
    if (reference == nullptr) return ResultCode::invalidArgument;
    InternalFrame picture;
    // Any exception while converting the caller's frame counts as a bad argument. It is caught
    // before ensureEngine, so such a call changes nothing in the pipeline.
    try {
        picture = internalFrame(reference);
    } catch (...) {
        return ResultCode::invalidArgument;
    }
    // A reference the grading cannot use (fewer than two pixels) is refused with invalidArgument.
    return utils::guardCode(
        [&] {
            if (const ResultCode code = ensureEngine(); code != ResultCode::ok) return code;
            std::shared_ptr<LutTask> task;
            {
                // The read lock covers only the building of the table source and ends with this
                // block. The task runs later without it, so the source must not rely on the locked
                // view once it has been built.
                const media::LockedImage locked(*picture.frame, LockAccess::read);
                task = makeColorLUTAsyncTask(dependencies_.lutSources.reference(locked.image()));
            }
            taskRunner_->enqueue(task);
            const ResultCode code = engine_->enableColorCorrection();
            engine_->setColorCorrectionPower(colorCorrectionPower_);
            if (code != ResultCode::ok) return code;  // the queued task runs, its result unused
            // Stored only after the engine has accepted, so a refusal leaves the earlier task and
            // mode in place. Overwriting the handle also means that the result of an earlier
            // reference or file task is never collected.
            colorLutTask_ = std::move(task);
            colorCorrectionMode_ = ColorCorrectionMode::reference;
            finishPendingLowLightSwitchOff();
            return ResultCode::ok;
        },
        utils::InvalidArgument::isInvalidArgument);
}

ResultCode Pipeline::enableColorCorrectionWithLutFile(const char* path) {
    if (path == nullptr) return ResultCode::invalidArgument;
    return utils::guardCode(
        [&] {
            if (const ResultCode code = ensureEngine(); code != ResultCode::ok) return code;
            std::string text = utils::readFile(path);
            if (text.empty()) {
                logs::LogLine(dependencies_.logger.get(), logs::kLevelError)
                    << "enableColorCorrectionWithLutFile: " << path << " is missing, unreadable or empty";
                return ResultCode::invalidArgument;
            }
            std::shared_ptr<image::IColorLUTSource> producer;
            try {
                // The source is built here and not in the task, so a file the reader refuses is
                // reported by this call's result code instead of surfacing later as a failed task.
                producer = dependencies_.lutSources.lutFile(std::move(text));
            } catch (const std::invalid_argument& error) {
                // The code says only "invalid argument"; the reader's reason goes to the log.
                logs::LogLine(dependencies_.logger.get(), logs::kLevelError)
                    << "enableColorCorrectionWithLutFile: " << path << ": " << error.what();
                throw;
            }
            std::shared_ptr<LutTask> task = makeColorLUTAsyncTask(std::move(producer));
            taskRunner_->enqueue(task);
            if (const ResultCode code = engine_->enableColorCorrection(); code != ResultCode::ok) return code;
            engine_->setColorCorrectionPower(colorCorrectionPower_);
            colorLutTask_ = std::move(task);
            colorCorrectionMode_ = ColorCorrectionMode::lutFile;
            finishPendingLowLightSwitchOff();
            return ResultCode::ok;
        },
        utils::InvalidArgument::isInvalidArgument);
}

void Pipeline::disableColorCorrection() {
    // With the handles gone, a result still being computed is never collected and cannot reach the
    // engine after the switch-off. The first task may also have been making a low-light table; if
    // that one is still missing, collectLutTasks can start another.
    colorLutsTask_.reset();
    colorLutTask_.reset();
    reshapedLutTask_.reset();
    utils::guardVoid([&] {
        // An empty table is what marks it as missing: when automatic mode is enabled again, the
        // next collection starts a task at once instead of waiting for the refresh period.
        colorCorrectionLut_ = image::ColorLUT();
        if (engine_) engine_->disableColorCorrection();
    });
    finishPendingLowLightSwitchOff();
    colorCorrectionMode_ = ColorCorrectionMode::none;
}

void Pipeline::finishPendingLowLightSwitchOff() {
    // A switch-off waits only for the next automatic result; outside automatic mode none comes.
    if (!lowLightDisablePending_) return;
    lowLightDisablePending_ = false;
    utils::guardVoid([&] {
        lowLightLut_ = image::ColorLUT();
        if (engine_) engine_->disableLowLightAdjustment();
    });
}

ResultCode Pipeline::enableLowLightAdjustment() {
    return utils::guardCode([&] {
        if (const ResultCode code = ensureEngine(); code != ResultCode::ok) return code;
        if (!lowLightCurveProducer_) {
            if (modelFactory_) lowLightCurveProducer_ = modelFactory_->createLowLightCurveProducer();
            if (!lowLightCurveProducer_) return ResultCode::failed;
        }
        const ResultCode code = engine_->enableLowLightAdjustment();
        // Going from off to on allows an immediate try even if an earlier task had failed; a
        // repeated enable keeps the wait.
        if (!lowLightEnabled_) lutRetryWaitsForRefresh_ = false;
        lowLightEnabled_ = code == ResultCode::ok;
        // Cancels a switch-off still waiting for an automatic result; otherwise collecting that
        // result would turn off the stage just enabled.
        lowLightDisablePending_ = false;
        if (code != ResultCode::ok) return code;
        engine_->setLowLightAdjustmentPower(lowLightAdjustmentPower_);
        return ResultCode::ok;
    });
}

void Pipeline::disableLowLightAdjustment() {
    lowLightEnabled_ = false;
    // A running task holds its own reference to the producer, so letting go of it here does not
    // pull it from under the worker.
    lowLightCurveProducer_.reset();
    // The task in flight may have computed its colour table from low-light-corrected pixels.
    // Collecting it would complete a waiting switch-off with a table that does not match, so it is
    // dropped and a new one is made without low light.
    colorLutsTask_.reset();
    if (colorCorrectionMode_ == ColorCorrectionMode::automatic && !lowLightLut_.empty() &&
        !colorCorrectionLut_.empty()) {
        // The colour table in use was made from low-light-corrected pixels: keep the low-light stage
        // until the next automatic result, which is computed without it.
        lowLightDisablePending_ = true;
        return;
    }
    lowLightDisablePending_ = false;
    utils::guardVoid([&] {
        lowLightLut_ = image::ColorLUT();
        if (engine_) engine_->disableLowLightAdjustment();
    });
}

void Pipeline::setLowLightAdjustmentPower(float power) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::lowLight, power);
    // An unchanged level returns early, so it does not force a new colour table. An accepted level
    // is kept even without an engine, and enableLowLightAdjustment applies it later.
    if (!accepted || *accepted == lowLightAdjustmentPower_) return;
    lowLightAdjustmentPower_ = *accepted;
    utils::guardVoid([&] {
        if (engine_) engine_->setLowLightAdjustmentPower(lowLightAdjustmentPower_);
    });
    // The automatic colour table is computed from low-light-corrected pixels: refresh it.
    if (colorCorrectionMode_ == ColorCorrectionMode::automatic) lutRefreshTimer_.force();
}

bool Pipeline::areColorTablesInstalled() {
    // A table from a file or a reference reaches the engine when its task is collected, or after
    // it was resampled into the engine's form; automatic and low-light tables as they are collected.
    const bool fromProducer =
        colorCorrectionMode_ == ColorCorrectionMode::reference || colorCorrectionMode_ == ColorCorrectionMode::lutFile;
    // colorCorrectionLut_ is filled before its resampled copy is ready, so a non-empty table is
    // not enough: both tasks must be gone too.
    if (fromProducer && (colorLutTask_ || reshapedLutTask_ || colorCorrectionLut_.empty())) return false;
    if (colorCorrectionMode_ == ColorCorrectionMode::automatic && colorCorrectionLut_.empty()) return false;
    // With colour correction and low light both off there is nothing to wait for, and the answer
    // is true.
    return !lowLightEnabled_ || !lowLightLut_.empty();
}

// Background production ------------------------------------------------------------------------

void Pipeline::collectLutTasks(const std::shared_ptr<media::Frame>& frame) {
    const bool automatic = colorCorrectionMode_ == ColorCorrectionMode::automatic;
    if (colorLutsTask_ && colorLutsTask_->isFinished()) {
        // Moving the handle out empties the member even if get() throws, so a new task can start
        // further down in this same call.
        const std::shared_ptr<LutsTask> task = std::move(colorLutsTask_);
        try {
            // The new colour table goes in before a waiting low-light switch-off is carried out.
            // Both happen within one call, so no frame is processed between the two changes.
            applyColorLutsResult(task->get());
            if (lowLightDisablePending_) {
                if (engine_) engine_->disableLowLightAdjustment();
                lowLightLut_ = image::ColorLUT();
            }
            lowLightDisablePending_ = false;
        } catch (...) {
        }
        // A task that failed, or left a table it was meant to make empty (a black frame gives no
        // low-light table), is not repeated back to back: the next try waits for the refresh period.
        lutRetryWaitsForRefresh_ = (lutsTaskMakesLowLight_ && lowLightEnabled_ && lowLightLut_.empty()) ||
                                   (lutsTaskMakesColor_ && automatic && colorCorrectionLut_.empty());
    }

    if (lowLightEnabled_ || automatic) {
        // For example, a black frame leaves the low-light table empty and sets the retry flag;
        // missing is then false, and the next try comes when the timer elapses, 2000 ms after the
        // last start. Before any try the flag is false and the first frame starts a task at once.
        const bool missing = !lutRetryWaitsForRefresh_ &&
                             ((lowLightEnabled_ && lowLightLut_.empty()) || (automatic && colorCorrectionLut_.empty()));
        const bool due = lutRefreshTimer_.elapsed() || missing || lowLightDisablePending_;
        // One task at a time. A refresh that falls due while one is running is not lost, because
        // the timer is restarted only when a task starts: a task collected after 2500 ms is
        // followed by the next in the same call.
        if (due && !colorLutsTask_) {
            produceColorLutsAsync(frame);
            lutRefreshTimer_.restart(lutRefreshPeriodMs_);
        }
    }

    const bool fromProducer =
        colorCorrectionMode_ == ColorCorrectionMode::reference || colorCorrectionMode_ == ColorCorrectionMode::lutFile;
    if (colorLutTask_ && colorLutTask_->isFinished()) {
        const std::shared_ptr<LutTask> task = std::move(colorLutTask_);
        utils::guardVoid([&] {
            // The mode may have become automatic while the task ran, since enableColorCorrection
            // leaves colorLutTask_ alone; its table is then discarded.
            if (!fromProducer) return;
            // Kept as produced whatever the engine wants. An engine with a form of its own
            // receives the table only after the resampling task is collected below; otherwise it
            // is installed right away.
            colorCorrectionLut_ = task->get();
            if (const std::optional<ColorTableForm> form = engineTableForm()) {
                reshapeColorCorrectionAsync(*form);
            } else if (engine_) {
                engine_->setColorCorrectionLut(std::as_const(colorCorrectionLut_));
            }
        });
    }

    if (reshapedLutTask_ && reshapedLutTask_->isFinished()) {
        const std::shared_ptr<LutTask> task = std::move(reshapedLutTask_);
        utils::guardVoid([&] {
            if ((fromProducer || engineTableForm()) && engine_) engine_->setColorCorrectionLut(std::move(task->get()));
        });
    }
}

void Pipeline::applyColorLutsResult(ColorLutsGeneratedResult& result) {
    // A result begun before a backend switch may lack the engine's form: its tables go in as produced.
    const bool reshapedFits = engineTableForm().has_value();
    // Settings may have changed since the task began, so each table is checked against the current
    // ones. An empty table leaves the previous one in use.
    if (lowLightEnabled_ && !result.lowLight.empty()) {
        lowLightLut_ = std::move(result.lowLight);
        if (engine_) {
            if (!reshapedFits || result.lowLightInEngineForm.empty()) {
                engine_->setLowLightLut(std::as_const(lowLightLut_));
            } else {
                engine_->setLowLightLut(std::move(result.lowLightInEngineForm));
            }
        }
    }
    if (colorCorrectionMode_ != ColorCorrectionMode::automatic || result.colorCorrection.empty()) return;
    // The pipeline keeps the table as produced even when the engine is given the resampled one,
    // because the checks for a missing table look at this member.
    colorCorrectionLut_ = std::move(result.colorCorrection);
    if (engine_) {
        if (!reshapedFits || result.colorCorrectionInEngineForm.empty()) {
            engine_->setColorCorrectionLut(std::as_const(colorCorrectionLut_));
        } else {
            engine_->setColorCorrectionLut(std::move(result.colorCorrectionInEngineForm));
        }
    }
}

void Pipeline::produceColorLutsAsync(const std::shared_ptr<media::Frame>& frame) {
    // Everything the task needs is copied into locals and captured by value. The worker therefore
    // never reads pipeline fields, which the driving thread may change meanwhile.
    const float power = lowLightAdjustmentPower_;
    std::shared_ptr<ml::ILowLightCurveProducer> lowLightProducer = lowLightEnabled_ ? lowLightCurveProducer_ : nullptr;
    // The automatic table is used only in automatic mode; outside it the network is not run.
    std::shared_ptr<ml::IColorLUTPredictor> colorProducer =
        colorCorrectionMode_ == ColorCorrectionMode::automatic ? colorLutProducer_ : nullptr;
    const std::optional<ColorTableForm> form = engineTableForm();
    // Recorded for the collection step, which blames the task only for tables it was asked to
    // make. If automatic mode is enabled while a low-light-only task runs, the absent colour table
    // does not delay the next try.
    lutsTaskMakesLowLight_ = lowLightProducer != nullptr;
    lutsTaskMakesColor_ = colorProducer != nullptr;
    auto fitLowLight = dependencies_.lutSources.lowLight;
    // The task owns a copy of the pixels, so the caller may reuse its frame at once.
    std::shared_ptr<const image::Image> pixels;
    {
        media::LockedImage locked(*frame, LockAccess::read);
        pixels = std::make_shared<const image::Image>(locked.takeImage());
    }

    auto task = std::make_shared<LutsTask>([=]() {
        ColorLutsGeneratedResult result;
        if (lowLightProducer) {
            result.lowLight = fitLowLight(*lowLightProducer, *pixels);
            if (form && !result.lowLight.empty()) result.lowLightInEngineForm = reshaped(result.lowLight, *form);
        }
        if (colorProducer) {
            image::Image scaled;
            image::resizeImage(*pixels, scaled, colorProducer->inputSize(), image::Interpolation::linear);
            image::Image input;
            image::convertImageFormat(scaled, input, image::ImageFormat::bgra8);
            // The colour network must see pixels as they look after the low-light stage, so that
            // table is applied first at the captured power. The engine's form is preferred, then
            // the table as produced; with neither, the pixels go in uncorrected.
            const image::ColorLUT* lowLight = !result.lowLightInEngineForm.empty() ? &result.lowLightInEngineForm
                                              : !result.lowLight.empty()           ? &result.lowLight
                                                                                   : nullptr;
            if (lowLight != nullptr) image::applyColorLut(input, input, *lowLight, power);
            // The table must have its full size before the call below, which writes through a raw
            // pointer.
            result.colorCorrection = image::ColorLUT(colorProducer->outputShape(), image::ImageFormat::rgba8);
            colorProducer->produce(input.data(), static_cast<size_t>(input.stride()), result.colorCorrection.data());
            if (form) result.colorCorrectionInEngineForm = reshaped(result.colorCorrection, *form);
        }
        return result;
    });
    taskRunner_->enqueue(task);
    colorLutsTask_ = std::move(task);
}

std::shared_ptr<Pipeline::LutTask> Pipeline::makeColorLUTAsyncTask(std::shared_ptr<image::IColorLUTSource> producer) {
    // Thrown before a task exists, so the enabling call fails at once and keeps its earlier mode
    // and task.
    if (!producer) throw std::runtime_error("No colour table producer");
    return std::make_shared<LutTask>([producer = std::move(producer)]() {
        image::ColorLUT lut(producer->lutSize(), image::ImageFormat::rgba8);
        producer->produce(lut.data());
        return lut;
    });
}

void Pipeline::reshapeColorCorrectionAsync(ColorTableForm form) {
    // The worker reads a copy, because colorCorrectionLut_ can be replaced or emptied on the
    // driving thread before the task has run.
    auto lut = std::make_shared<const image::ColorLUT>(colorCorrectionLut_);
    auto task = std::make_shared<LutTask>([lut, form]() { return reshaped(*lut, form); });
    taskRunner_->enqueue(task);
    // Replaces the handle of any earlier resampling, whose result is then never installed over
    // this newer table.
    reshapedLutTask_ = std::move(task);
}

}  // namespace zlk
