#version 450
// Mean of the four taps at uv -+ offset (compositing_kernels.cpp). t0 src, t1 dst.
#include "common.glsl"
#include "kawase.glsl"
layout(binding = 1, rgba8) writeonly uniform image2D dst;

void main() {
    const uvec3 pos = gl_GlobalInvocationID;
    if (outsideGrid(pos)) return;
    const Taps t = tapsAt(pos.xy);
    const uvec4 sum = sampleSum(t.columnMinus, t.rowMinus) + sampleSum(t.columnPlus, t.rowMinus) +
                      sampleSum(t.columnMinus, t.rowPlus) + sampleSum(t.columnPlus, t.rowPlus);
    imageStore(dst, ivec2(pos.xy), stored(1u, meanOfFour(sum)));
}
