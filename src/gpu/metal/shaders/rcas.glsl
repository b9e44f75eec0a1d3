// RCAS sharpening (rcas_kernels.cpp): the centre tap p = step * pos + offset and its ring of four
// sampled a step away, sharpened with strength k. t0 src, bytes 0 the parameters.

layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 16, std140) uniform Params {
    vec2 step;
    vec2 offset;
    float sharpness;
} params;

// A flat ring has luma range 0: held at this, so the flat pixel comes out as it went in.
const float kTinyRange = 1e-6;

float luma(vec4 c) {
    return 0.5 * (c.b + c.r) + c.g;
}

vec2 centreOf(uvec2 pos) {
    return params.step * vec2(pos) + params.offset;
}

vec4 rcas(vec2 p, float k) {
    const vec2 d = params.step;
    const vec4 n = sampleBilinear(src, p - vec2(0.0, d.y));
    const vec4 w = sampleBilinear(src, p - vec2(d.x, 0.0));
    const vec4 e = sampleBilinear(src, p);
    const vec4 x = sampleBilinear(src, p + vec2(d.x, 0.0));
    const vec4 s = sampleBilinear(src, p + vec2(0.0, d.y));
    // Noise factor: a centre far from its neighbours' mean, for the local luma range, is damped.
    const float ln = luma(n), lw = luma(w), le = luma(e), lx = luma(x), ls = luma(s);
    const float range = max(max(max(max(ln, lw), le), lx), ls) - min(min(min(min(ln, lw), le), lx), ls);
    const float q = abs(0.25 * (ln + lw + lx + ls) - le) / max(range, kTinyRange);
    const float nz = 1.0 - 0.5 * clamp(q, 0.0, 1.0);
    // The strongest negative lobe no channel of the ring would clip with.
    const vec3 mn = min(min(min(n.rgb, w.rgb), x.rgb), s.rgb);
    const vec3 mx = max(max(max(n.rgb, w.rgb), x.rgb), s.rgb);
    float lobe = -1.0 / 0.0;
    for (int c = 0; c < 3; ++c) {
        const float hitMin = mx[c] > 0.0 ? mn[c] / (4.0 * mx[c]) : 0.25;
        const float hitMax = mn[c] < 1.0 ? (1.0 - mx[c]) / (4.0 * mn[c] - 4.0) : -0.25;
        lobe = max(lobe, max(-hitMin, hitMax));
    }
    lobe = max(-0.1875, min(lobe, 0.0)) * nz * k;
    const float inverse = 1.0 / (4.0 * lobe + 1.0);
    return vec4((lobe * (n.rgb + w.rgb + x.rgb + s.rgb) + e.rgb) * inverse, e.a);
}
