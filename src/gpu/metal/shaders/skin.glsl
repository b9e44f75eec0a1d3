// Skin by its L*a*b* position (shader_math.h): the constants are the half-precision values the C++
// kernels use.

float srgbToLinear(float c) {
    return c > 0.040436 ? pow((c + 0.054993) * 0.948242, 2.400391) : c * 0.077393;
}

// The L*a*b* companding function: linear near 0, the cube root above.
float labCompand(float t) {
    return t > 0.008858 ? pow(t, 0.333252) : 7.785156 * t + 0.137939;
}

bool isSkin(vec4 c, float skinTone) {
    // The texel's channels as the bytes they were read from, as the C++ kernels' table has them.
    const vec3 bytes = floor(c.rgb * 255.0 + 0.5) * (1.0 / 255.0);
    const vec3 linear = vec3(srgbToLinear(bytes.r), srgbToLinear(bytes.g), srgbToLinear(bytes.b));
    const float x = (0.4124 * linear.r + 0.3576 * linear.g + 0.1805 * linear.b) * 1.0517578;
    const float y = 0.2126 * linear.r + 0.7152 * linear.g + 0.0722 * linear.b;
    const float z = (0.0193 * linear.r + 0.1192 * linear.g + 0.9505 * linear.b) * 0.91845703;
    const float fx = labCompand(x), fy = labCompand(y), fz = labCompand(z);
    const float l = 1.160156 * fy - 0.160034, a = 1.96875 * (fx - fy) + 0.5, b = 0.787109 * (fy - fz) + 0.5;
    return a >= skinTone + 0.049988 && b >= skinTone + 0.040009 && l <= 0.97998 && sqrt(a * a + b * b) <= 0.899902;
}
