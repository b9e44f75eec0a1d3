#version 450
// The source through two tables, the second on the first's result (lut_kernels.cpp).
#include "common.glsl"
#include "lut.glsl"
layout(binding = 2) uniform sampler3D table0;
layout(binding = 3) uniform sampler3D table1;
layout(binding = 16, std140) uniform First {
    LUTParams params;
} first;
layout(binding = 17, std140) uniform Second {
    LUTParams params;
} second;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    vec4 c = sourceColour(first.params, pos.xy);
    c = applyTable(table0, first.params, c);
    imageStore(dst, ivec2(pos.xy), stored(1u, applyTable(table1, second.params, c)));
}
