// The NV12 conversions (nv12_kernels.cpp, arithmetic in nv12_rows.h): one position per chroma
// sample, the 2 x 2 block of luma at 2 * pos sharing it, blocks clipped to the textures.

layout(local_size_x = 8, local_size_y = 8) in;

vec4 yuvToColor(float y, float u, float v) {
    return vec4(clamp(y + 1.402344 * v, 0.0, 1.0), clamp(y - 0.343994 * u - 0.713867 * v, 0.0, 1.0),
                clamp(y + 1.772461 * u, 0.0, 1.0), 1.0);
}

// Video range: luma 16..235 and chroma 16..240 (0.062744 = 16 / 255) widened to full range.
vec4 decodeYuv(float y, vec2 chroma, bool videoRange) {
    if (videoRange)
        return yuvToColor((y - 0.062744) * 1.164062, (chroma.x - 0.062744) * 1.138672 - 0.5,
                          (chroma.y - 0.062744) * 1.138672 - 0.5);
    return yuvToColor(y, chroma.x - 0.5, chroma.y - 0.5);
}

// `c` premultiplied.
float encodeLuma(vec3 c, bool videoRange) {
    const float y = 0.299072 * c.r + 0.586914 * c.g + 0.114014 * c.b;
    return videoRange ? y * 0.858887 + 0.062744 : y;
}

// (Cb, Cr) of a block's mean colour.
vec2 encodeChroma(vec3 mean, bool videoRange) {
    float cb = -0.168701 * mean.r - 0.331299 * mean.g + 0.5 * mean.b + 0.5;
    float cr = 0.5 * mean.r - 0.418701 * mean.g - 0.081299 * mean.b + 0.5;
    if (videoRange) {
        cb = cb * 0.878418 + 0.062744;
        cr = cr * 0.878418 + 0.062744;
    }
    return vec2(cb, cr);
}

#ifdef NV12_DECODE
// t0 luma (R8), t1 chroma (RG8), t2 colour. The images are declared here, with their formats, and
// not passed: a function parameter of image type carries no format.
layout(binding = 0) uniform sampler2D luma;
layout(binding = 1) uniform sampler2D chroma;
layout(binding = 2, rgba8) writeonly uniform image2D dst;

void decodeBlock(uvec2 pos, bool videoRange) {
    const ivec2 size = min(textureSize(luma, 0), imageSize(dst));
    const vec2 pair = texelFetch(chroma, ivec2(pos), 0).rg;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const ivec2 at = 2 * ivec2(pos) + ivec2(dx, dy);
            if (all(lessThan(at, size))) imageStore(dst, at, stored(2u, decodeYuv(texelFetch(luma, at, 0).r, pair, videoRange)));
        }
}

#endif

#ifdef NV12_ENCODE
// t0 colour, t1 luma (R8), t2 chroma (RG8); colours premultiplied by their alpha first.
layout(binding = 0) uniform sampler2D src;
layout(binding = 1, r8) writeonly uniform image2D luma;
layout(binding = 2, rg8) writeonly uniform image2D chroma;

void encodeBlock(uvec2 pos, bool videoRange) {
    const ivec2 size = min(textureSize(src, 0), imageSize(luma));
    vec3 sum = vec3(0.0);
    int pixels = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const ivec2 at = 2 * ivec2(pos) + ivec2(dx, dy);
            if (any(greaterThanEqual(at, size))) continue;
            const vec4 c = texelFetch(src, at, 0);
            const vec3 premultiplied = c.rgb * c.a;
            imageStore(luma, at, vec4(encodeLuma(premultiplied, videoRange), 0.0, 0.0, 1.0));
            sum += premultiplied;
            ++pixels;
        }
    // A block clipped by an odd edge averages the pixels it has.
    if (pixels == 0 || any(greaterThanEqual(ivec2(pos), imageSize(chroma)))) return;
    const float scale = pixels == 4 ? 0.25 : 1.0 / float(pixels);
    imageStore(chroma, ivec2(pos), vec4(encodeChroma(sum * scale, videoRange), 0.0, 1.0));
}
#endif
