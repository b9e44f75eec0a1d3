#version 450
// RCAS with the strength scaled by the matte at the centre tap (rcas_kernels.cpp). t0 src, t1 mask,
// t2 dst.
#include "common.glsl"
#include "rcas.glsl"
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2, rgba8) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const vec2 p = centreOf(pos.xy);
    imageStore(dst, ivec2(pos.xy), stored(2u, rcas(p, params.sharpness * sampleBilinear(mask, p).r)));
}
