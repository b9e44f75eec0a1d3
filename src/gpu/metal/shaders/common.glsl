// Shared by the compute shaders of the kernel library (the Vulkan device's form of the kernels in
// this folder; bindings as in src/sys/vulkan/pipeline.h). Colours are (r, g, b, a) in 0..1 whatever
// the texture's memory order; stores to 8-bit textures round to nearest. Samples are taken with
// sampleBilinear, not the texture unit: its weights keep 16 fractional bits as the CPU device's
// sampler does (kernel_rows.cpp), where texture units keep as few as 8, which a steep curve such
// as smooth3 turns into several levels of difference.

// The dispatch's grid: threads outside it do nothing. `bgraTextures` has bit i set when texture i
// holds BGRA bytes: such a texture is an RGBA8 image (the one 4-channel format every device can
// write) whose reads come swizzled through its view and whose stores are swizzled by stored().
// `sliceShift` is log2 of the vec4s in one slice of a storage buffer bound in slices (bilateral.glsl).
layout(push_constant) uniform Grid {
    uvec4 size;
    uint bgraTextures;
    uint sliceShift;
} grid;

// A colour as texture `index` keeps it in memory.
vec4 stored(uint index, vec4 c) {
    return (grid.bgraTextures & (1u << index)) != 0u ? c.bgra : c;
}

bool outsideGrid(uvec3 position) {
    return any(greaterThanEqual(position, grid.size.xyz));
}

// Three-fold smoothstep of a matte value (shader_math.h).
float smooth3(float m) {
    float m1 = clamp(m, 0.0, 1.0);
    m1 = m1 * m1 * (3.0 - 2.0 * m1);
    m1 = clamp(m1, 0.0, 1.0);
    m1 = m1 * m1 * (3.0 - 2.0 * m1);
    m1 = clamp(m1, 0.0, 1.0);
    return m1 * m1 * (3.0 - 2.0 * m1);
}

// One axis of a bilinear sample: the texel coordinate u * n - 0.5 clamped to the edge texels, its
// texel i0, the neighbour i1 (i0 itself at the last texel) and the neighbour's weight in steps of
// 1 / 65536.
struct Axis {
    int i0;
    int i1;
    float weight;
};

Axis axisAt(float u, int n) {
    const float t = clamp(u * float(n) - 0.5, 0.0, float(n - 1));
    float i = floor(t);
    float weight = floor((t - i) * 65536.0 + 0.5) * (1.0 / 65536.0);
    if (weight >= 1.0) {
        i += 1.0;
        weight = 0.0;
    }
    const int i0 = int(i);
    return Axis(i0, min(i0 + 1, n - 1), weight);
}

vec4 lerp(vec4 a, vec4 b, float w) {
    return a + (b - a) * w;
}

// Bilinear at normalised coordinates, clamp to edge; rows mixed before columns.
vec4 sampleBilinear(sampler2D s, vec2 uv) {
    const ivec2 size = textureSize(s, 0);
    const Axis ax = axisAt(uv.x, size.x);
    const Axis ay = axisAt(uv.y, size.y);
    const vec4 left = lerp(texelFetch(s, ivec2(ax.i0, ay.i0), 0), texelFetch(s, ivec2(ax.i0, ay.i1), 0), ay.weight);
    const vec4 right = lerp(texelFetch(s, ivec2(ax.i1, ay.i0), 0), texelFetch(s, ivec2(ax.i1, ay.i1), 0), ay.weight);
    return lerp(left, right, ax.weight);
}

// Trilinear in a 3D table, planes mixed last.
vec4 sampleBilinear(sampler3D s, vec3 uvw) {
    const ivec3 size = textureSize(s, 0);
    const Axis ax = axisAt(uvw.x, size.x);
    const Axis ay = axisAt(uvw.y, size.y);
    const Axis az = axisAt(uvw.z, size.z);
    vec4 planes[2];
    for (int k = 0; k < 2; ++k) {
        const int z = k == 0 ? az.i0 : az.i1;
        const vec4 left = lerp(texelFetch(s, ivec3(ax.i0, ay.i0, z), 0), texelFetch(s, ivec3(ax.i0, ay.i1, z), 0), ay.weight);
        const vec4 right = lerp(texelFetch(s, ivec3(ax.i1, ay.i0, z), 0), texelFetch(s, ivec3(ax.i1, ay.i1, z), 0), ay.weight);
        planes[k] = lerp(left, right, ax.weight);
    }
    return lerp(planes[0], planes[1], az.weight);
}
