// Scaling and rotation.
#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/params.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::Color;
using sys::metal::Color8;
using sys::metal::kMaxSpanWidth;
using sys::metal::readRow;
using Texture = sys::metal::CpuTexture;
using sys::metal::writeRow;

void linearScale(const KernelArguments& arguments, const ThreadSpan& span) {
    const Float4 area = arguments.bytes<LinearScaleParams>(0).area;
    Color out[kMaxSpanWidth];
    // No half-texel shift here: the host folds it into area.xy.
    sys::metal::sampleRow(arguments.texture(0), area.x + float(span.x) * area.z, area.y + float(span.y) * area.w,
                          area.z, span.count, out);
    writeRow(arguments.texture(1), span.x, span.y, span.count, out);
}

namespace {

// Reads the span's source texels and writes each to to(x, y) of the destination. Bytes move
// unchanged, so rotation never alters a colour.
template <class Target>
void scatter(const KernelArguments& arguments, const ThreadSpan& span, Target to) {
    Color8 texels[kMaxSpanWidth];
    readRow(arguments.texture(0), span.x, span.y, span.count, texels);
    Texture& dst = arguments.texture(1);
    const UInt2 size = arguments.bytes<RotateParams>(0).srcSize;
    for (uint32_t i = 0; i < span.count; ++i) {
        const UInt2 p = to(size, span.x + i, span.y);
        writeRow(dst, p.x, p.y, 1, &texels[i]);
    }
}

}  // namespace

void rotate90(const KernelArguments& arguments, const ThreadSpan& span) {
    scatter(arguments, span, [](UInt2 size, uint32_t x, uint32_t y) { return UInt2{size.y - y, x}; });
}

void rotate180(const KernelArguments& arguments, const ThreadSpan& span) {
    scatter(arguments, span, [](UInt2 size, uint32_t x, uint32_t y) { return UInt2{size.x - x, size.y - y}; });
}

void rotate270(const KernelArguments& arguments, const ThreadSpan& span) {
    scatter(arguments, span, [](UInt2 size, uint32_t x, uint32_t y) { return UInt2{y, size.x - x}; });
}

}  // namespace zlk::gpu::metal::shaders
