#version 450
// The source through one table (lut_kernels.cpp).
#include "common.glsl"
#include "lut.glsl"
layout(binding = 2) uniform sampler3D table;
layout(binding = 16, std140) uniform First {
    LUTParams params;
} first;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const vec4 c = sourceColour(first.params, pos.xy);
    imageStore(dst, ivec2(pos.xy), stored(1u, applyTable(table, first.params, c)));
}
