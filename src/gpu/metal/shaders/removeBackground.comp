#version 450
// (c.rgb, c.a * smooth3(m)) at uv = (pos + 0.5) / dst size (compositing_kernels.cpp).
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2, rgba8) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const vec2 uv = (vec2(pos.xy) + 0.5) / vec2(imageSize(dst));
    vec4 c = sampleBilinear(src, uv);
    c.a *= smooth3(sampleBilinear(mask, uv).r);
    imageStore(dst, ivec2(pos.xy), stored(2u, c));
}
