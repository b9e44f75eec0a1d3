#version 450
// Colour to NV12, full range, premultiplied first (nv12_kernels.cpp). t0 colour, t1 luma, t2 chroma.
#include "common.glsl"
#define NV12_ENCODE
#include "nv12.glsl"

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    encodeBlock(pos.xy, false);
}
