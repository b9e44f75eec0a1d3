#version 450
// RCAS with the parameters' strength (rcas_kernels.cpp). t0 src, t1 dst.
#include "common.glsl"
#include "rcas.glsl"
layout(binding = 1, rgba8) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    imageStore(dst, ivec2(pos.xy), stored(1u, rcas(centreOf(pos.xy), params.sharpness)));
}
