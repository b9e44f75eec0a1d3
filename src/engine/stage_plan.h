// What an engine holds for the pipeline (which effects are on and at what strength) and the order
// of the stages a frame goes through, computed once from it for both engines.
//
// The order: smart zoom's crop, then the colour tables, beautification, the background composite,
// the colour tables once more in their late place, and sharpening. The tables go before the
// composite, except with blur alone (no replacement, no denoise), where they follow it so that the
// blurred background is corrected too. The last stage of a frame writes the output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "engine/effect_table.h"

namespace zlk {

// The switches and strengths an engine keeps. The strengths the pipeline always pushes after an
// enable start at the engine's own neutral values, not at the public defaults.
struct EffectState {
    bool blur = false;
    float blurPower = effects::defaultLevel(effects::Effect::blur);
    bool replacement = false;
    bool beautification = false;
    bool denoise = false;
    bool denoiseWithFace = false;
    bool smartZoom = false;
    bool colorCorrection = false;
    float colorCorrectionPower = 1.0F;
    bool lowLight = false;
    float lowLightPower = 1.0F;
    bool sharpening = false;
    float sharpeningPower = 0.0F;
};

enum class Stage : uint8_t {
    zoom,            // crop to the smart-zoom window
    tables,          // the colour tables, low light first, before the composite
    beautification,  // skin smoothing inside the person
    composite,       // the background effect (see Composite)
    lateTables,      // the colour tables after a blur composite
    sharpening,
};

// Which background effect the composite stage runs.
enum class Composite : uint8_t {
    none,
    blur,                 // the background blurred under the person
    denoise,              // the background smoothed
    removal,              // replacement without a picture: the matte becomes the alpha
    replacement,          // the background picture under the person
    blurredReplacement,   // the background picture blurred
    denoisedReplacement,  // the background picture under the person, then smoothed
};

// Every stage once, in the order a frame goes through them. The plan's list is sized from it, so a
// new stage is an enumerator and its place here.
inline constexpr Stage kStageOrder[] = {Stage::zoom,      Stage::tables,     Stage::beautification,
                                        Stage::composite, Stage::lateTables, Stage::sharpening};
inline constexpr size_t kStageCount = std::size(kStageOrder);

constexpr bool everyStageOnce() {
    for (size_t i = 0; i < kStageCount; ++i) {
        if (static_cast<size_t>(kStageOrder[i]) >= kStageCount) return false;
        for (size_t j = 0; j < i; ++j)
            if (kStageOrder[j] == kStageOrder[i]) return false;
    }
    return true;
}
static_assert(everyStageOnce(), "kStageOrder names the stages 0..n-1, each once");

struct StagePlan {
    std::array<Stage, kStageCount> stages{};
    size_t count = 0;
    // A segmentation matte is needed: blur, replacement, active denoise or active beautification.
    bool matte = false;
    Composite composite = Composite::none;
    // Beautification and denoise count only with a filter that does something (skin tone, spatial
    // sigma at least effects::kOffLevel).
    bool beautificationActive = false;
    bool denoiseActive = false;

    // No stage: the frame has nothing to process.
    bool empty() const { return count == 0; }
    bool has(Stage stage) const;
    // The stage that writes the output (the plan is not empty).
    Stage last() const { return stages[count - 1]; }
    bool isLast(Stage stage) const { return count > 0 && last() == stage; }
    // Whether the frame ends with exactly these stages after `stage`, e.g. zoom then sharpening.
    bool onlyFollowedBy(Stage stage, Stage next) const;
};

// What the plan needs besides the switches: whether the engine holds a background picture, and
// the filters' current parameters (read only for effects that are on).
struct PlanInputs {
    bool hasBackground = false;
    BilateralFilterParams beautification;
    BilateralFilterParams denoise;
};

StagePlan planStages(const EffectState& state, const PlanInputs& inputs);

}  // namespace zlk
