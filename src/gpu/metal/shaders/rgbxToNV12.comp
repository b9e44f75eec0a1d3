#version 450
// Colour to NV12, full range, premultiplied first (nv12_kernels.cpp). t0 colour, t1 luma, t2 chroma.
#include "common.glsl"
#include "nv12.glsl"
layout(binding = 0) uniform sampler2D src;
layout(binding = 1) writeonly uniform image2D luma;
layout(binding = 2) writeonly uniform image2D chroma;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    encodeBlock(src, luma, chroma, pos.xy, false);
}
