#version 450
// Texture 0 to texture 1, position for position (tests/sys/metal/test_kernels.h). Written without a
// format, so any format's texture can be the target; BGRA ones hold their bytes in an RGBA image.
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Grid {
    uvec4 size;
    uint bgraTextures;
} grid;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (any(greaterThanEqual(pos, grid.size.xyz))) return;
    const vec4 c = texelFetch(src, ivec2(pos.xy), 0);
    imageStore(dst, ivec2(pos.xy), (grid.bgraTextures & 2u) != 0u ? c.bgra : c);
}
