#version 450
// The source resampled, no table (lut_kernels.cpp).
#include "common.glsl"
#include "lut.glsl"
layout(binding = 16, std140) uniform First {
    LUTParams params;
} first;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    imageStore(dst, ivec2(pos.xy), stored(1u, sourceColour(first.params, pos.xy)));
}
