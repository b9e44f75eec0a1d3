#version 450
// Texture 0 to texture 1 through texture 0's unsigned-integer view: its bytes, in RGBA order
// whatever the texture's.
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Grid {
    uvec4 size;
    uint bgraTextures;
} grid;
layout(binding = 0) uniform usampler2D src;
layout(binding = 1) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (any(greaterThanEqual(pos, grid.size.xyz))) return;
    const vec4 c = vec4(texelFetch(src, ivec2(pos.xy), 0)) / 255.0;
    imageStore(dst, ivec2(pos.xy), (grid.bgraTextures & 2u) != 0u ? c.bgra : c);
}
