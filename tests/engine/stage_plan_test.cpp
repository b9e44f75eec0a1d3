/*
 * Checks how planStages turns an effect state and its inputs into an ordered stage list, a
 * composite kind and a matte flag. The first test runs a table of cases through one loop,
 * comparing the whole plan each time, so an extra, missing or misplaced stage fails. The second
 * asks the plan's order queries about a single state that it changes step by step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stage_plan.h"

namespace zlk {
namespace {

// Takes just the first count entries, so whatever the rest of the plan's storage holds cannot
// affect a comparison. As a vector, the result is compared by length, order and value at once.
std::vector<Stage> stagesOf(const StagePlan& plan) { return {plan.stages.begin(), plan.stages.begin() + plan.count}; }

// Smoothing filters that do something: a skin tone and a spatial sigma above the off level.
constexpr BilateralFilterParams kSmoothing{0.02, 0.05, 0.5};
// Paired with an effect whose flag is on, to show that the flag alone does not produce a stage.
constexpr BilateralFilterParams kOffFilter{0, 0, 0};

// Filled by position in the table below, so reordering the fields means reordering the
// initialisers of each case.
struct PlanCase {
    const char* name;
    EffectState state;
    // In order: whether a replacement picture exists, the beautification filter, the denoise
    // filter.
    PlanInputs inputs;
    std::vector<Stage> stages;
    Composite composite;
    // True in exactly those cases whose composite is not none.
    bool matte;
};

// Starts from a default EffectState, so a case names just the flags it turns on. The plain
// function pointer accepts lambdas without captures only.
EffectState with(void (*set)(EffectState&)) {
    EffectState state;
    set(state);
    return state;
}

TEST(StagePlan, OrdersTheStagesAndChoosesTheComposite) {
    const PlanCase cases[] = {
        {"nothing", {}, {}, {}, Composite::none, false},
        // With blur alone the tables follow the composite, so the blurred background is corrected.
        {"blur_and_tables",
         with([](EffectState& s) { s.blur = s.colorCorrection = true; }),
         {},
         {Stage::composite, Stage::lateTables},
         Composite::blur,
         true},
        {"replacement_and_tables",
         with([](EffectState& s) { s.blur = s.replacement = s.lowLight = true; }),
         {true, {}, {}},
         {Stage::tables, Stage::composite},
         Composite::blurredReplacement,
         true},
        // A denoise filter that is on but does nothing keeps the tables first and is no stage.
        {"blur_tables_idle_denoise",
         with([](EffectState& s) { s.blur = s.colorCorrection = s.denoise = true; }),
         {false, {}, kOffFilter},
         {Stage::tables, Stage::composite},
         Composite::blur,
         true},
        {"removal_without_a_picture",
         with([](EffectState& s) { s.replacement = s.sharpening = true; }),
         {},
         {Stage::composite, Stage::sharpening},
         Composite::removal,
         true},
        {"denoised_replacement",
         with([](EffectState& s) { s.replacement = s.denoise = true; }),
         {true, {}, kSmoothing},
         {Stage::composite},
         Composite::denoisedReplacement,
         true},
        {"blur_wins_over_denoise",
         with([](EffectState& s) { s.blur = s.denoise = true; }),
         {false, {}, kSmoothing},
         {Stage::composite},
         Composite::blur,
         true},
        // Beautification with skin tone 0 does nothing: alone it leaves nothing to process.
        {"idle_beautification",
         with([](EffectState& s) { s.beautification = true; }),
         {false, kOffFilter, {}},
         {},
         Composite::none,
         false},
        {"everything",
         with(
             [](EffectState& s) { s.smartZoom = s.lowLight = s.beautification = s.replacement = s.sharpening = true; }),
         {true, kSmoothing, {}},
         {Stage::zoom, Stage::tables, Stage::beautification, Stage::composite, Stage::sharpening},
         Composite::replacement,
         true},
    };
    for (const PlanCase& c : cases) {
        // The expectations are shared by all cases, so the trace is what identifies the failing
        // one.
        SCOPED_TRACE(c.name);
        const StagePlan plan = planStages(c.state, c.inputs);
        EXPECT_EQ(stagesOf(plan), c.stages);
        EXPECT_EQ(plan.composite, c.composite);
        EXPECT_EQ(plan.matte, c.matte);
        EXPECT_EQ(plan.empty(), c.stages.empty());
    }
}

TEST(StagePlan, ZoomFollowedOnlyBySharpeningCanEndTheFrame) {
    EffectState state;
    state.smartZoom = state.sharpening = true;
    EXPECT_TRUE(planStages(state, {}).onlyFollowedBy(Stage::zoom, Stage::sharpening));
    state.colorCorrection = true;  // a table stage between them
    const StagePlan plan = planStages(state, {});
    EXPECT_FALSE(plan.onlyFollowedBy(Stage::zoom, Stage::sharpening));
    // Sharpening still ends this plan, so the false result above comes from the tables in between.
    EXPECT_TRUE(plan.isLast(Stage::sharpening));
    // Colour correction stays on from the step above, which leaves the tables as the final stage.
    state.sharpening = false;
    EXPECT_TRUE(planStages(state, {}).isLast(Stage::tables));
}

}  // namespace
}  // namespace zlk
