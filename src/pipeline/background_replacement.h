// Background replacement state shared by the pipeline and the controllers it hands out. The picture
// is sent to the engine only when its version changed.
#pragma once

#include <cstdint>
#include <memory>

#include "media/api_frame_adapter.h"
#include "pipeline/pipeline.h"

namespace zlk {

class Pipeline::BackgroundReplacement {
public:
    explicit BackgroundReplacement(std::shared_ptr<IPipelineEngine> engine) : engine_(std::move(engine)) {}

    // Frames that own their pixels are held strongly; frames over caller memory only weakly, so the
    // picture goes away as soon as the caller releases such a frame (its memory may go with it).
    void setBackground(const InternalFrame& picture);
    void clearBackground();

    // Per frame, before the engine runs: sends a changed picture, or clears a vanished one.
    void update();

    // Points the state at another engine (null detaches it); the picture is sent again.
    void attach(std::shared_ptr<IPipelineEngine> engine);

private:
    std::shared_ptr<media::Frame> ownedBackground_;
    std::weak_ptr<media::Frame> background_;
    uint64_t uploadedVersion_ = 0;  // 0: send again
    std::shared_ptr<IPipelineEngine> engine_;
};

class Pipeline::ReplacementController final : public IReplacementController {
public:
    explicit ReplacementController(std::shared_ptr<BackgroundReplacement> state) : state_(std::move(state)) {}

    void release() override { delete this; }
    void setBackground(IFrame* frame) override;
    void clearBackground() override;

private:
    ~ReplacementController() override = default;

    std::shared_ptr<BackgroundReplacement> state_;
};

}  // namespace zlk
