// Every effect's public level, declared once: its name, range, default, what becomes of a level
// outside the range or not finite, and how the level turns into the filter's parameters. The
// pipeline, the engines and the front ends (zlkfx, GStreamer, OBS, Python) take their ranges,
// defaults and help texts from here, so a new level or another default is one row changed.
#pragma once

#include <optional>
#include <string_view>

namespace zlk {

// Parameters of the bilateral smoothing behind beautification and denoising.
struct BilateralFilterParams {
    double spatialSigma = 0;
    double rangeSigma = 0;
    double skinTone = 0;

    bool operator==(const BilateralFilterParams&) const = default;
};

namespace effects {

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
    float min;
    float max;
    float defaultLevel;          // the pipeline's level before any is set
    OutOfRange outOfRange;
    NonFinite nonFinite;
    bool gpuOnly;                // the CPU engine refuses the effect
    std::string_view help;       // what the effect does, for help texts
};

// Beautification's level starts at 15/37 so that its mapping (0.37 * level + 0.37) gives 0.52.
inline constexpr LevelRow kLevels[] = {
    {Effect::blur, "blur", "power", 0, 1, 0.5F, OutOfRange::clamp, NonFinite::refuse, false,
     "blur the background"},
    {Effect::beautification, "beautify", "level", 0, 1, 15.0F / 37.0F, OutOfRange::keep, NonFinite::ignore, true,
     "smooth the skin"},
    {Effect::denoise, "denoise", "power", 0, 1, 0.5F, OutOfRange::keep, NonFinite::ignore, true,
     "denoise the background"},
    {Effect::smartZoom, "zoom", "level", 0, 1, 0.8F, OutOfRange::keep, NonFinite::ignore, false,
     "smart zoom: crop to keep the face framed (1 = tightest)"},
    {Effect::colorCorrection, "color", "power", 0, 1, 1.0F, OutOfRange::keep, NonFinite::ignore, false,
     "strength of the colour correction"},
    {Effect::lowLight, "low-light", "power", 0, 1, 0.6F, OutOfRange::keep, NonFinite::ignore, false,
     "brighten a dark picture"},
    {Effect::sharpening, "sharpen", "power", 0, 1, 0.3F, OutOfRange::clamp, NonFinite::ignore, false,
     "sharpen"},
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

constexpr float defaultLevel(Effect effect) { return levelRow(effect).defaultLevel; }

// The level a setter stores: nothing for a NaN or infinite level (the caller refuses the call or
// ignores it, as the row's nonFinite says), otherwise the level clamped into the range or kept.
constexpr std::optional<float> acceptLevel(Effect effect, float level) {
    const LevelRow& row = levelRow(effect);
    if (!(level - level == 0.0F)) return std::nullopt;  // NaN or infinite (constexpr std::isfinite)
    if (row.outOfRange == OutOfRange::keep) return level;
    return level < row.min ? row.min : (level > row.max ? row.max : level);
}

// Levels this close to 0 switch the smoothing effects' filters off.
inline constexpr double kOffLevel = 0.00001;

// The filters' parameters when they are made, before the pipeline maps the user's level in.
inline constexpr BilateralFilterParams kBeautificationFilterDefaults{0.035, 0.1, 0.48};
inline constexpr BilateralFilterParams kDenoiseFilterDefaults{0.0165, 0.046, 0};

// Beautification: skinTone = 1 - (0.37 * level + 0.37), or 0 (off) for a level near 0; the level is
// not clamped. The other two values stay as the filter has them.
constexpr BilateralFilterParams beautificationParams(BilateralFilterParams params, double level) {
    const double m = 0.37 * level + 0.37;
    params.skinTone = (level < 0 ? -level : level) < kOffLevel ? 0.0 : 1.0 - m;
    return params;
}

// Denoise: with c the power clamped to [0, 1], spatialSigma = 0.015 c + 0.009 and rangeSigma =
// 0.042 c + 0.025; both 0 (off) for a power near 0. No skin tone.
constexpr BilateralFilterParams denoiseParams(BilateralFilterParams params, double power) {
    params.skinTone = 0;
    if ((power < 0 ? -power : power) < kOffLevel) {
        params.spatialSigma = 0;
        params.rangeSigma = 0;
    } else {
        const double c = power < 0 ? 0.0 : (power > 1 ? 1.0 : power);
        params.spatialSigma = 0.015 * c + 0.009;
        params.rangeSigma = 0.042 * c + 0.025;
    }
    return params;
}

// Sharpening: the sharpness both engines hand their RCAS pass; the factor is the float just below
// 0.3 (bits 0x3E999998).
constexpr float rcasSharpness(float power) { return 1.0F + 0.29999995F * power; }

constexpr bool everyEffectHasOneRow() {
    for (int e = 0; e <= static_cast<int>(Effect::sharpening); ++e) {
        int rows = 0;
        for (const LevelRow& row : kLevels) rows += row.effect == static_cast<Effect>(e);
        if (rows != 1) return false;
    }
    return true;
}
static_assert(everyEffectHasOneRow());

}  // namespace effects

// Engines and tests name the sharpness mapping without the namespace.
using effects::rcasSharpness;

}  // namespace zlk
