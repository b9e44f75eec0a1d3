#version 450
// NV12 to colour, full range; alpha 1 (nv12_kernels.cpp). t0 luma, t1 chroma, t2 colour.
#include "common.glsl"
#define NV12_DECODE
#include "nv12.glsl"

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    decodeBlock(pos.xy, false);
}
