#version 450
// Writes the 8-bit colour of the parameter block over texture 0 (tests/sys/metal/test_kernels.h).
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Grid {
    uvec4 size;
} grid;
layout(binding = 0) writeonly uniform image2D dst;
layout(binding = 16, std140) uniform Params {
    uint colour;
} params;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (any(greaterThanEqual(pos, grid.size.xyz))) return;
    imageStore(dst, ivec2(pos.xy), unpackUnorm4x8(params.colour));
}
