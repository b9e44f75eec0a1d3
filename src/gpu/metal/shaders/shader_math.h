// Arithmetic shared by several kernels of the shader library. Constants are the half-precision
// values a GPU build of these kernels uses (0.39990234 is the half nearest to 0.4), so float code
// here draws the same lines.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::Color;

inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

inline float mix(float a, float b, float s) { return a + (b - a) * s; }

// Three-fold smoothstep of a matte value: the same curve as the CPU engine's matte edge, applied
// to a continuous value, so a soft matte edge becomes a steep but smooth one.
inline float smooth3(float m) {
    float m1 = clamp01(m);
    m1 = m1 * m1 * (3.0f - 2.0f * m1);
    m1 = clamp01(m1);
    m1 = m1 * m1 * (3.0f - 2.0f * m1);
    m1 = clamp01(m1);
    return m1 * m1 * (3.0f - 2.0f * m1);
}

inline Color mix(const Color& a, const Color& b, float s) {
    return {mix(a.r, b.r, s), mix(a.g, b.g, s), mix(a.b, b.b, s), mix(a.a, b.a, s)};
}

struct Lab {
    float l, a, b;
};

// The sRGB transfer function undone: linear light of a channel in 0..1.
inline float srgbToLinear(float c) {
    return c > 0.040436f ? std::pow((c + 0.054993f) * 0.948242f, 2.400391f) : c * 0.077393f;
}

struct Xyz {
    float x, y, z;
};

// CIE XYZ of linear-light sRGB (IEC 61966-2-1), X and Z divided by the D65 white point.
inline Xyz linearRgb2xyz(float lr, float lg, float lb) {
    return {(0.4124f * lr + 0.3576f * lg + 0.1805f * lb) * 1.0517578f, 0.2126f * lr + 0.7152f * lg + 0.0722f * lb,
            (0.0193f * lr + 0.1192f * lg + 0.9505f * lb) * 0.91845703f};
}

// The L*a*b* companding function, increasing: linear near 0, the cube root above.
inline float labCompand(float t) { return t > 0.008858f ? std::pow(t, 0.333252f) : 7.785156f * t + 0.137939f; }

// CIE L*a*b* of XYZ (as linearRgb2xyz gives it), scaled so that L, a and b lie roughly in 0..1 with
// neutral colours at a = b = 0.5.
inline Lab xyz2lab(const Xyz& c) {
    const float fx = labCompand(c.x), fy = labCompand(c.y), fz = labCompand(c.z);
    return {1.160156f * fy - 0.160034f, 1.96875f * (fx - fy) + 0.5f, 0.787109f * (fy - fz) + 0.5f};
}

inline Lab linearRgb2lab(float lr, float lg, float lb) { return xyz2lab(linearRgb2xyz(lr, lg, lb)); }

// srgbToLinear of the 256 texel values (byte / 255).
inline const float* srgbToLinearTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> values{};
        for (int i = 0; i < 256; ++i) values[size_t(i)] = srgbToLinear(float(i) * (1.0f / 255.0f));
        return values;
    }();
    return table.data();
}

// srgbToLinear of a texel's channel as read (a byte times 1 / 255), by table: bit for bit the same.
inline float srgbToLinearOfTexel(float c) { return srgbToLinearTable()[static_cast<uint8_t>(c * 255.0f + 0.5f)]; }

// Skin by an L*a*b* position: a and b at least the skin tone plus a margin, not too light, not too
// saturated.
inline bool labIsSkin(const Lab& lab, float skinTone) {
    return lab.a >= skinTone + 0.049988f && lab.b >= skinTone + 0.040009f && lab.l <= 0.97998f &&
           std::sqrt(lab.a * lab.a + lab.b * lab.b) <= 0.899902f;
}

// Skin by the L*a*b* position of a texel as read (channels byte / 255).
inline bool isSkinByLab(const Color& c, float skinTone) {
    return labIsSkin(linearRgb2lab(srgbToLinearOfTexel(c.r), srgbToLinearOfTexel(c.g), srgbToLinearOfTexel(c.b)),
                     skinTone);
}

// Whether the skin tone is high enough for isSkin's shortcut.
inline bool skinNeedsOrderedXyz(float skinTone) { return skinTone + 0.040009f > 0.5001f; }

// The same decision, with the cube roots taken only for colours that can pass. a = 1.96875 (f(X) -
// f(Y)) + 0.5 and b = 0.787109 (f(Y) - f(Z)) + 0.5 with f increasing, so a is 0.5 at most (give or
// take a rounding of f) unless X > Y, and b unless Y > Z. Once the skin tone asks for both above
// 0.5001, colours with X <= Y or Y <= Z are not skin.
inline bool isSkin(const Color& c, float skinTone) {
    const Xyz xyz = linearRgb2xyz(srgbToLinearOfTexel(c.r), srgbToLinearOfTexel(c.g), srgbToLinearOfTexel(c.b));
    if (skinNeedsOrderedXyz(skinTone) && (xyz.x <= xyz.y || xyz.y <= xyz.z)) return false;
    return labIsSkin(xyz2lab(xyz), skinTone);
}

}  // namespace zlk::gpu::metal::shaders
