#version 450
// The column pass of background denoise: the result mixed in by 1 - matte
// (bilateral_kernels.cpp). One thread per column (grid W x 1): bottom to top over the row data, then
// top to bottom, giving the smoothed picture S; the high-pass
// layer of S overlaid on the source is mixed into it. t0 src, t1 mask, t2 dst, buffer 0 row data,
// buffer 1 column data, buffer 2 parameters.
#include "common.glsl"
layout(local_size_x = 64, local_size_y = 1) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2, rgba8) writeonly uniform image2D dst;
#include "bilateral_data.glsl"
layout(std430, binding = 10) readonly buffer Params {
    float invAlpha;
    uint width;
    uint height;
    float skinTone;
    float alphaTable[256];
} params;
#include "bilateral.glsl"
#include "skin.glsl"

const bool kBeautification = false;
// The person from this matte value (the half nearest to 0.55).
const float kBeautificationMatte = 0.5498047;

float overlay(float b, float h) {
    return b <= 0.5 ? 2.0 * b * h : 1.0 - 2.0 * (1.0 - b) * (1.0 - h);
}

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const uint width = params.width, height = params.height, x = pos.x;
    if (width == 0 || height == 0 || x >= width) return;
    Recursion r = start(rowData((height - 1) * width + x));
    for (uint y = height; y-- > 0;) setColumnData(y * width + x, forwardStep(r, rowData(y * width + x)));
    r.weight = 0.0;
    const float du = 1.0 / float(width);
    for (uint y = 0; y < height; ++y) {
        const uint at = y * width + x;
        // The smoothed colour is used at once: nothing reads it back, so it is not stored.
        const vec4 s = backwardStep(r, rowData(at), columnData(at));
        const vec4 b = texelFetch(src, ivec2(x, y), 0);
        const float m = sampleBilinear(mask, vec2((float(x) + 0.5) * du, (float(y) + 0.5) / float(height))).r;
        const float weight = kBeautification ? (m >= kBeautificationMatte && isSkin(b, params.skinTone) ? 1.0 : 0.0)
                                             : 1.0 - m;
        // High-pass layer: 0.5 where the smoothed picture equals the source.
        precise vec4 h = vec4(s.rgb / 255.0 + 0.5 - b.rgb, 1.0);
        precise vec4 o = vec4(overlay(b.r, h.r), overlay(b.g, h.g), overlay(b.b, h.b), overlay(b.a, h.a));
        precise vec4 result = b + (o - b) * weight;
        imageStore(dst, ivec2(x, y), stored(2u, result));
    }
}
