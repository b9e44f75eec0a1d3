#version 450
// The area shrink of the source rectangle at params.origin into dst, per channel
// (area_shrink_kernels.cpp). Sums that must round as the CPU's are `precise`: no fused multiply-add.
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba8) writeonly uniform image2D dst;
layout(std430, binding = 8) readonly buffer Taps {
    uint words[];
} taps;
layout(binding = 16, std140) uniform Params {
    uvec2 origin;
    uint method;
    uint rowsAt;
    uvec2 block;
    float blockScale;
} params;

// The texel's bytes; texels are 8-bit, so the float read gives each byte back exactly.
uvec4 texel(uint x, uint y) {
    return uvec4(round(texelFetch(src, ivec2(params.origin + uvec2(x, y)), 0) * 255.0));
}

float weightOf(uint tap) {
    return uintBitsToFloat(taps.words[tap + 1u]);
}

uvec4 blockMean(uvec2 pos) {
    uvec4 sum = uvec4(0u);
    for (uint row = 0u; row < params.block.y; ++row)
        for (uint column = 0u; column < params.block.x; ++column)
            sum += texel(pos.x * params.block.x + column, pos.y * params.block.y + row);
    if (params.method == 1u) return (sum + 2u) >> 2u;
    return uvec4(roundEven(vec4(sum) * params.blockScale));
}

uvec4 weightedMean(uvec2 pos) {
    const uint rowFirst = taps.words[params.rowsAt + 2u * pos.y], rows = taps.words[params.rowsAt + 2u * pos.y + 1u];
    const uint columnFirst = taps.words[2u * pos.x], columns = taps.words[2u * pos.x + 1u];
    precise vec4 total = vec4(0.0);
    for (uint j = 0u; j < rows; ++j) {
        const uint rowTap = rowFirst + 2u * j;
        const uint sy = taps.words[rowTap];
        precise vec4 line = vec4(0.0);
        for (uint i = 0u; i < columns; ++i) {
            const uint tap = columnFirst + 2u * i;
            precise vec4 product = vec4(texel(taps.words[tap], sy)) * weightOf(tap);
            line = i == 0u ? product : line + product;
        }
        precise vec4 share = weightOf(rowTap) * line;
        total = j == 0u ? share : total + share;
    }
    return uvec4(clamp(roundEven(total), 0.0, 255.0));
}

uvec4 enlargedMean(uvec2 pos) {
    const uint rowFirst = taps.words[params.rowsAt + 2u * pos.y];
    const uint columnFirst = taps.words[2u * pos.x], columns = taps.words[2u * pos.x + 1u];
    ivec4 value = ivec4(2);
    for (uint j = 0u; j < 2u; ++j) {
        const uint rowTap = rowFirst + 2u * j;
        const uint sy = taps.words[rowTap];
        ivec4 sum = ivec4(0);
        for (uint i = 0u; i < columns; ++i) {
            const uint tap = columnFirst + 2u * i;
            sum += ivec4(texel(taps.words[tap], sy)) * int(weightOf(tap));
        }
        value += (int(weightOf(rowTap)) * (sum >> 4)) >> 16;
    }
    return uvec4(value >> 2);
}

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    uvec4 bytes;
    if (params.method <= 1u)
        bytes = blockMean(pos.xy);
    else if (params.method == 2u)
        bytes = weightedMean(pos.xy);
    else
        bytes = enlargedMean(pos.xy);
    imageStore(dst, ivec2(pos.xy), stored(1u, vec4(bytes) * (1.0 / 255.0)));
}
