// The colour-table kernels (lut_kernels.cpp): t0 src, t1 dst, t2 + i table i, bytes i its block.

struct LUTParams {
    vec4 translate;
    vec4 scale;
    vec4 pos;
    float intensity;
};

layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba8) writeonly uniform image2D dst;

// The source colour at pos * pos.zw + pos.xy of the first block.
vec4 sourceColour(LUTParams first, uvec2 position) {
    return sampleBilinear(src, vec2(position) * first.pos.zw + first.pos.xy);
}

// c.rgb := mix(c.rgb, lut(scale * c.rgb + translate), intensity); alpha kept. Red along the table's
// width, green its height, blue its depth.
vec4 applyTable(sampler3D lut, LUTParams params, vec4 c) {
    const vec4 l = sampleBilinear(lut, params.scale.xyz * c.rgb + params.translate.xyz);
    return vec4(c.rgb + (l.rgb - c.rgb) * params.intensity, c.a);
}
