#version 450
// The source texel at pos moved to its place turned clockwise by 90 degrees; grid = the source,
// srcSize = its size - 1 (geometry_kernels.cpp).
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba8) writeonly uniform image2D dst;
layout(binding = 16, std140) uniform Params {
    uvec2 srcSize;
} params;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    imageStore(dst, ivec2(uvec2(params.srcSize.y - pos.y, pos.x)), stored(1u, texelFetch(src, ivec2(pos.xy), 0)));
}
