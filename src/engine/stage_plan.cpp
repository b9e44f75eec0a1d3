#include "engine/stage_plan.h"

#include <cmath>

namespace zlk {

bool StagePlan::has(Stage stage) const {
    for (size_t i = 0; i < count; ++i)
        if (stages[i] == stage) return true;
    return false;
}

bool StagePlan::onlyFollowedBy(Stage stage, Stage next) const {
    for (size_t i = 0; i + 1 < count; ++i)
        if (stages[i] == stage) return i + 2 == count && stages[i + 1] == next;
    return false;
}

StagePlan planStages(const EffectState& state, const PlanInputs& inputs) {
    StagePlan plan;
    plan.beautificationActive = state.beautification && std::abs(inputs.beautification.skinTone) >= effects::kOffLevel;
    plan.denoiseActive = state.denoise && std::abs(inputs.denoise.spatialSigma) >= effects::kOffLevel;
    const bool background = state.blur || state.replacement || plan.denoiseActive;
    plan.matte = background || plan.beautificationActive;
    const bool tables = state.colorCorrection || state.lowLight;
    // With blur alone the tables follow the composite, so that the blurred background is corrected
    // too. A denoise filter that is on keeps them first even while it does nothing.
    const bool lateTables = tables && state.blur && !state.replacement && !state.denoise;

    // Which stages run; they are then listed in kStageOrder's order.
    std::array<bool, kStageCount> runs{};
    const auto run = [&runs](Stage stage, bool on) { runs[static_cast<size_t>(stage)] = on; };
    run(Stage::zoom, state.smartZoom);
    run(Stage::tables, tables && !lateTables);
    run(Stage::beautification, plan.beautificationActive);
    if (background) {
        if (state.replacement) {
            plan.composite = !inputs.hasBackground ? Composite::removal
                             : state.blur          ? Composite::blurredReplacement
                             : plan.denoiseActive  ? Composite::denoisedReplacement
                                                   : Composite::replacement;
        } else {
            // Blur wins over denoise: the blurred background has no noise left to smooth.
            plan.composite = state.blur ? Composite::blur : Composite::denoise;
        }
    }
    run(Stage::composite, background);
    run(Stage::lateTables, lateTables);
    run(Stage::sharpening, state.sharpening);
    for (const Stage stage : kStageOrder)
        if (runs[static_cast<size_t>(stage)]) plan.stages[plan.count++] = stage;
    return plan;
}

}  // namespace zlk
