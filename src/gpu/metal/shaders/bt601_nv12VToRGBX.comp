#version 450
// NV12 to colour, BT.601 video range; alpha 1 (nv12_kernels.cpp). t0 luma, t1 chroma, t2 colour.
#include "common.glsl"
#include "nv12.glsl"
layout(binding = 0) uniform sampler2D luma;
layout(binding = 1) uniform sampler2D chroma;
layout(binding = 2) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    decodeBlock(luma, chroma, dst, pos.xy, true);
}
