#version 450
// The Kawase mean that keeps the person out of the background (compositing_kernels.cpp): person
// pixels (matte above 0.39990234) are copied as sampled, and a tap that lands on the person counts
// as the centre instead. t0 src, t1 mask, t2 dst.
#include "common.glsl"
#include "kawase.glsl"
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2, rgba8) writeonly uniform image2D dst;

const float kPersonThreshold = 0.39990234;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const Taps t = tapsAt(pos.xy);
    const uvec4 centre = sampleSum(t.columnCentre, t.rowCentre);
    if (sampleBilinear(mask, t.uv).r > kPersonThreshold) {
        imageStore(dst, ivec2(pos.xy), stored(2u, meanOfOne(centre)));
        return;
    }
    const vec2 o = params.sampleOffset;
    const bool onPerson[4] = bool[4](sampleBilinear(mask, t.uv + vec2(-o.x, -o.y)).r >= kPersonThreshold,
                                     sampleBilinear(mask, t.uv + vec2(o.x, -o.y)).r >= kPersonThreshold,
                                     sampleBilinear(mask, t.uv + vec2(-o.x, o.y)).r >= kPersonThreshold,
                                     sampleBilinear(mask, t.uv + vec2(o.x, o.y)).r >= kPersonThreshold);
    uvec4 sum = onPerson[0] ? centre : sampleSum(t.columnMinus, t.rowMinus);
    sum += onPerson[1] ? centre : sampleSum(t.columnPlus, t.rowMinus);
    sum += onPerson[2] ? centre : sampleSum(t.columnMinus, t.rowPlus);
    sum += onPerson[3] ? centre : sampleSum(t.columnPlus, t.rowPlus);
    imageStore(dst, ivec2(pos.xy), stored(2u, meanOfFour(sum)));
}
