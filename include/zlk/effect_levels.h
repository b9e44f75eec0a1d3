// Every effect's public level, declared once: its name, range, default, what becomes of a level
// outside the range or not finite, and a line saying what the effect does. The pipeline and the
// integrations (zlkfx, GStreamer, OBS, Python) take their ranges, defaults and help texts from
// here, so a new level or another default is one row changed.
#pragma once

#include <optional>
#include <string_view>

namespace zlk::effects {

enum class Effect { blur, beautification, denoise, smartZoom, colorCorrection, lowLight, sharpening };

// A finite level outside [min, max] is clamped into it, or kept as given (the mapping or the
// filter then takes care of it).
enum class OutOfRange { clamp, keep };
// A NaN or infinite level is refused (invalidArgument) or the call is ignored.
enum class NonFinite { refuse, ignore };

struct LevelRow {
    Effect effect;
    std::string_view name;       // the front ends' option and property name
    std::string_view levelName;  // "power" or "level"
    double min;
    double max;
    double defaultLevel;  // the pipeline's level before any is set
    OutOfRange outOfRange;
    NonFinite nonFinite;
    bool gpuOnly;           // the CPU engine refuses the effect
    std::string_view help;  // what the effect does, for help texts
};

// Beautification's level starts at 15/37 so that its mapping (0.37 * level + 0.37) gives 0.52.
// The pipeline keeps levels as floats: a default is the float nearest to the value here.
inline constexpr LevelRow kLevels[] = {
    {Effect::blur, "blur", "power", 0, 1, 0.5, OutOfRange::clamp, NonFinite::refuse, false, "blur the background"},
    {Effect::beautification, "beautify", "level", 0, 1, 15.0 / 37.0, OutOfRange::keep, NonFinite::ignore, true,
     "smooth the skin"},
    {Effect::denoise, "denoise", "power", 0, 1, 0.5, OutOfRange::keep, NonFinite::ignore, true,
     "denoise the background"},
    {Effect::smartZoom, "zoom", "level", 0, 1, 0.8, OutOfRange::keep, NonFinite::ignore, false,
     "smart zoom: crop to keep the face framed (1 = tightest)"},
    {Effect::colorCorrection, "color", "power", 0, 1, 1.0, OutOfRange::keep, NonFinite::ignore, false,
     "strength of the colour correction"},
    {Effect::lowLight, "low-light", "power", 0, 1, 0.6, OutOfRange::keep, NonFinite::ignore, false,
     "brighten a dark picture"},
    {Effect::sharpening, "sharpen", "power", 0, 1, 0.3, OutOfRange::clamp, NonFinite::ignore, false, "sharpen"},
};

constexpr const LevelRow& levelRow(Effect effect) {
    for (const LevelRow& row : kLevels)
        if (row.effect == effect) return row;
    return kLevels[0];  // every Effect has a row; a compile-time check below keeps it so
}

// The row of a front-end name ("blur", "beautify", ...), or null.
constexpr const LevelRow* findLevel(std::string_view name) {
    for (const LevelRow& row : kLevels)
        if (row.name == name) return &row;
    return nullptr;
}

constexpr double defaultLevel(Effect effect) { return levelRow(effect).defaultLevel; }

// The level a setter stores: nothing for a NaN or infinite level (the caller refuses the call or
// ignores it, as the row's nonFinite says), otherwise the level clamped into the range or kept.
constexpr std::optional<float> acceptLevel(Effect effect, float level) {
    const LevelRow& row = levelRow(effect);
    if (!(level - level == 0.0F)) return std::nullopt;  // NaN or infinite (constexpr std::isfinite)
    if (row.outOfRange == OutOfRange::keep) return level;
    const auto min = static_cast<float>(row.min);
    const auto max = static_cast<float>(row.max);
    return level < min ? min : (level > max ? max : level);
}

constexpr bool everyEffectHasOneRow() {
    for (int e = 0; e <= static_cast<int>(Effect::sharpening); ++e) {
        int rows = 0;
        for (const LevelRow& row : kLevels) rows += row.effect == static_cast<Effect>(e);
        if (rows != 1) return false;
    }
    return true;
}
static_assert(everyEffectHasOneRow());

}  // namespace zlk::effects
