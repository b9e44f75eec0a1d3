// The Kawase blur's taps (kawase_rows.h): each tap's texel coordinate u * size - 0.5 is rounded to
// 1/256 texel and clamped to the edge texels, the two texels along each axis are weighted (256 - f)
// and f, and everything is summed exactly in integers on the 0..255 scale. The source is fetched
// through its unsigned-integer view: its bytes as they are, with no conversion per texel.

layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform usampler2D src;
layout(binding = 16, std140) uniform Params {
    vec2 texelSize;
    vec2 sampleOffset;
} params;

struct Tap {
    int i0;
    int i1;
    uint f;
};

Tap axisTap(float u, int size) {
    const int t = clamp(int(floor((u * float(size) - 0.5) * 256.0 + 0.5)), 0, (size - 1) * 256);
    const int i0 = t >> 8;
    return Tap(i0, min(i0 + 1, size - 1), uint(t & 255));
}

uvec4 texelBytes(ivec2 at) {
    return texelFetch(src, at, 0);
}

// One bilinear sample in units of 1 / 65536 of a byte step.
uvec4 sampleSum(Tap column, Tap row) {
    const uint wx0 = 256u - column.f, wx1 = column.f, wy0 = 256u - row.f, wy1 = row.f;
    return wy0 * (wx0 * texelBytes(ivec2(column.i0, row.i0)) + wx1 * texelBytes(ivec2(column.i1, row.i0))) +
           wy1 * (wx0 * texelBytes(ivec2(column.i0, row.i1)) + wx1 * texelBytes(ivec2(column.i1, row.i1)));
}

vec4 meanOfFour(uvec4 sum) {
    return vec4((sum + (1u << 17)) >> 18) / 255.0;
}

vec4 meanOfOne(uvec4 sum) {
    return vec4((sum + (1u << 15)) >> 16) / 255.0;
}

// Where position pos samples: the centre (uv) and the taps at uv -+ the offset.
struct Taps {
    vec2 uv;
    Tap columnMinus, columnPlus, columnCentre;
    Tap rowMinus, rowPlus, rowCentre;
};

Taps tapsAt(uvec2 pos) {
    const ivec2 size = textureSize(src, 0);
    const vec2 uv = (vec2(pos) + 0.5) * params.texelSize;
    const vec2 o = params.sampleOffset;
    return Taps(uv, axisTap(uv.x - o.x, size.x), axisTap(uv.x + o.x, size.x), axisTap(uv.x, size.x),
                axisTap(uv.y - o.y, size.y), axisTap(uv.y + o.y, size.y), axisTap(uv.y, size.y));
}
