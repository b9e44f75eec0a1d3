/*
 * Keeps the replacement picture that callers choose and sends it to the engine. The pipeline and
 * its controllers share one state object: a controller call records the picture and zeroes the
 * uploaded version, and the next update(), which process() calls before the engine runs, does the
 * upload. Enabling creates that state once, and disabling detaches it from the engine.
 */
#include "pipeline/background_replacement.h"

#include <utility>

#include "utils/guard.h"
#include "media/locked_frame.h"

namespace zlk {

void Pipeline::BackgroundReplacement::setBackground(const InternalFrame& picture) {
    if (picture.ownsData) {
        if (ownedBackground_ == picture.frame) return;
        ownedBackground_ = picture.frame;
    } else {
        if (background_.lock() == picture.frame) return;
        ownedBackground_.reset();
    }
    background_ = picture.frame;
    uploadedVersion_ = 0;
}

void Pipeline::BackgroundReplacement::clearBackground() {
    // A picture held in ownedBackground_ keeps background_ from expiring, so an expired one means
    // there is no strong reference to drop either.
    if (background_.expired()) return;
    ownedBackground_.reset();
    background_.reset();
    uploadedVersion_ = 0;
}

void Pipeline::BackgroundReplacement::update() {
    if (!engine_) return;
    const std::shared_ptr<media::Frame> picture = background_.lock();
    if (!picture) {
        engine_->clearBackgroundImage();
        return;
    }
    // Setting another picture and attaching an engine both zero uploadedVersion_, so an unchanged
    // version means this engine already has this picture.
    if (picture->version() == uploadedVersion_) return;
    media::LockedImage locked(*picture, LockAccess::read);
    if (locked.isConverted()) {
        engine_->setBackgroundImage(std::move(locked.image()));
    } else {
        engine_->setBackgroundImage(std::as_const(locked.image()));  // copied while the lock is held
    }
    // Recorded only after the engine call returned: if that throws, the old value stays and the
    // next frame tries again.
    uploadedVersion_ = picture->version();
}

void Pipeline::BackgroundReplacement::attach(std::shared_ptr<IPipelineEngine> engine) {
    engine_ = std::move(engine);
    uploadedVersion_ = 0;
}

void Pipeline::ReplacementController::setBackground(IFrame* frame) {
    utils::guardVoid([&] {
        if (frame == nullptr) {
            state_->clearBackground();
            return;
        }
        state_->setBackground(internalFrame(frame));
    });
}

void Pipeline::ReplacementController::clearBackground() {
    utils::guardVoid([&] { state_->clearBackground(); });
}

ResultCode Pipeline::enableReplaceBackground(IReplacementController** controller) {
    try {
        if (backgroundReplacement_) {
            // Enabling twice is fine: the caller gets one more controller on the same state, and
            // the current picture stays.
            if (controller != nullptr) *controller = new ReplacementController(backgroundReplacement_);
            return ResultCode::ok;
        }
        if (const ResultCode code = ensureEngine(); code != ResultCode::ok) return code;
        auto state = std::make_shared<BackgroundReplacement>(engine_);
        if (const ResultCode code = engine_->enableReplaceBackground(); code != ResultCode::ok) return code;
        IReplacementController* handle = controller != nullptr ? new ReplacementController(state) : nullptr;
        backgroundReplacement_ = std::move(state);
        if (controller != nullptr) *controller = handle;
        return ResultCode::ok;
    } catch (...) {
        return ResultCode::outOfMemory;
    }
}

void Pipeline::disableReplaceBackground() {
    utils::guardVoid([&] {
        if (engine_) engine_->disableReplaceBackground();
    });
    // Controllers the caller still holds keep the state alive; detached, they no longer reach an engine.
    if (backgroundReplacement_) backgroundReplacement_->attach(nullptr);
    backgroundReplacement_.reset();
}

bool Pipeline::isReplaceBackgroundEnabled() { return backgroundReplacement_ != nullptr; }

}  // namespace zlk
