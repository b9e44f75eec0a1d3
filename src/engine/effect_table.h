// What the engines make of the public levels (zlk/effect_levels.h): the filters' parameters for a
// level, and the parameters a filter starts with. Declared once, beside the level table, so that
// the pipeline and both engines map levels the same way.
#pragma once

#include "zlk/effect_levels.h"

namespace zlk {

// Parameters of the bilateral smoothing behind beautification and denoising.
struct BilateralFilterParams {
    double spatialSigma = 0;
    double rangeSigma = 0;
    double skinTone = 0;

    bool operator==(const BilateralFilterParams&) const = default;
};

namespace effects {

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

}  // namespace effects

// Engines and tests name the sharpness mapping without the namespace.
using effects::rcasSharpness;

}  // namespace zlk
