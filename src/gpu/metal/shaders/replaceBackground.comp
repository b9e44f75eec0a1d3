#version 450
// The source over the background (sampled at uv * bgUVScale + bgUVOffset) with the smoothed matte
// as the source's weight, un-premultiplied; uv = (pos + 0.5) * posScale (compositing_kernels.cpp).
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1) uniform sampler2D bg;
layout(binding = 2) uniform sampler2D mask;
layout(binding = 3, rgba8) writeonly uniform image2D dst;
layout(binding = 16, std140) uniform Params {
    vec2 posScale;
    vec2 bgUVScale;
    vec2 bgUVOffset;
} params;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const vec2 uv = (vec2(pos.xy) + 0.5) * params.posScale;
    const vec4 f = sampleBilinear(src, uv);
    const vec4 b = sampleBilinear(bg, uv * params.bgUVScale + params.bgUVOffset);
    const float fa = smooth3(sampleBilinear(mask, uv).r) * f.a;
    const float backWeight = b.a * (1.0 - fa);
    const float alpha = backWeight + fa;
    // A fully transparent result keeps its colour at 0.
    const float inverse = 1.0 / max(alpha, 1e-6);
    imageStore(dst, ivec2(pos.xy), stored(3u, vec4((f.rgb * fa + b.rgb * backWeight) * inverse, alpha)));
}
