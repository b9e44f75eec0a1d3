// Colour tables: none, one, or two applied one after the other.
#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::kMaxSpanWidth;
using Texture = sys::metal::CpuTexture;

namespace {

// The source colours of the span, at pos * pos.zw + pos.xy of the first block.
void sampleSource(const KernelArguments& arguments, const ThreadSpan& span, Color* out) {
    const Float4 pos = arguments.bytes<LUTParams>(0).pos;
    sys::metal::sampleRow(arguments.texture(0), float(span.x) * pos.z + pos.x, float(span.y) * pos.w + pos.y, pos.z,
                          span.count, out);
}

// c.rgb := mix(c.rgb, lut(scale * c.rgb + translate), intensity); alpha kept. The table's width
// axis is red (red varies fastest in a ColorLUT), height green, depth blue.
void applyTable(const Texture& lut, const LUTParams& params, uint32_t count, Color* colours) {
    const Float4 s = params.scale, t = params.translate;
    // Zeroed: the compiler cannot see that the lookups read only the count written.
    float u[kMaxSpanWidth] = {}, v[kMaxSpanWidth] = {}, w[kMaxSpanWidth] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const Color& c = colours[i];
        u[i] = s.x * c.r + t.x;
        v[i] = s.y * c.g + t.y;
        w[i] = s.z * c.b + t.z;
    }
    Color looked[kMaxSpanWidth];
    sys::metal::sampleVolumeRow(lut, u, v, w, count, looked);
    for (uint32_t i = 0; i < count; ++i) {
        Color& c = colours[i];
        const Color& l = looked[i];
        c = {mix(c.r, l.r, params.intensity), mix(c.g, l.g, params.intensity), mix(c.b, l.b, params.intensity), c.a};
    }
}

}  // namespace

void applyNoColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span) {
    Color colours[kMaxSpanWidth];
    sampleSource(arguments, span, colours);
    sys::metal::writeRow(arguments.texture(1), span.x, span.y, span.count, colours);
}

void apply1XColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span) {
    Color colours[kMaxSpanWidth];
    sampleSource(arguments, span, colours);
    applyTable(arguments.texture(2), arguments.bytes<LUTParams>(0), span.count, colours);
    sys::metal::writeRow(arguments.texture(1), span.x, span.y, span.count, colours);
}

void apply2xColor3DLUT(const KernelArguments& arguments, const ThreadSpan& span) {
    Color colours[kMaxSpanWidth];
    sampleSource(arguments, span, colours);
    applyTable(arguments.texture(2), arguments.bytes<LUTParams>(0), span.count, colours);
    applyTable(arguments.texture(3), arguments.bytes<LUTParams>(1), span.count, colours);
    sys::metal::writeRow(arguments.texture(1), span.x, span.y, span.count, colours);
}

}  // namespace zlk::gpu::metal::shaders
