#version 450
// sample(src, area.xy + pos * area.zw) (geometry_kernels.cpp).
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba8) writeonly uniform image2D dst;
layout(binding = 16, std140) uniform Params {
    vec4 area;
} params;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const vec2 uv = params.area.xy + vec2(pos.xy) * params.area.zw;
    imageStore(dst, ivec2(pos.xy), stored(1u, sampleBilinear(src, uv)));
}
