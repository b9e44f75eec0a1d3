#version 450
// The row pass: one thread per row (grid 1 x H), right to left then back, averaging both sweeps
// into the row data (bilateral_kernels.cpp). t0 src, buffer 0 row data, buffer 1 parameters.
#include "common.glsl"
layout(local_size_x = 1, local_size_y = 64) in;
layout(binding = 0) uniform sampler2D src;
#define BILATERAL_ROW_PASS
#include "bilateral_data.glsl"
layout(std430, binding = 9) readonly buffer Params {
    float invAlpha;
    uint width;
    uint height;
    float skinTone;
    float alphaTable[256];
} params;
#include "bilateral.glsl"

vec4 sourceAt(uint x, uint y) {
    return texelFetch(src, ivec2(x, y), 0) * 255.0;
}

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const uint width = params.width, y = pos.y;
    if (width == 0 || y >= params.height) return;
    const uint row = y * width;
    Recursion r = start(sourceAt(width - 1, y));
    for (uint x = width; x-- > 0;) setRowData(row + x, forwardStep(r, sourceAt(x, y)));
    r.weight = 0.0;
    for (uint x = 0; x < width; ++x) setRowData(row + x, backwardStep(r, sourceAt(x, y), rowData(row + x)));
}
