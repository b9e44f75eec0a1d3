#include "gpu/metal/kernel_params.h"

#include <algorithm>
#include <cmath>

namespace zlk::gpu::metal {

namespace {

uint32_t atMost(uint32_t value, uint32_t limit) { return std::min(value, limit); }

// A crop rectangle in source pixels, normalised; the whole source without a usable crop.
struct Normalised {
    double x, y, width, height;
};

Normalised normalisedCrop(image::USize source, const image::Rect* crop) {
    if (!crop || crop->width <= 0 || crop->height <= 0) return {0, 0, 1, 1};
    const double sw = source.width, sh = source.height;
    return {crop->x / sw, crop->y / sh, crop->width / sw, crop->height / sh};
}

}  // namespace

DispatchSize perPixel(image::USize size) { return {{size.width, size.height, 1}, {16, 16, 1}}; }

DispatchSize perPixelClamped(image::USize size) {
    return {{size.width, size.height, 1}, {atMost(size.width, 16), atMost(size.height, 16), 1}};
}

DispatchSize bilateralRows(image::USize size) { return {{1, size.height, 1}, {1, atMost(size.height, 64), 1}}; }

DispatchSize bilateralColumns(image::USize size) { return {{size.width, 1, 1}, {atMost(size.width, 64), 1, 1}}; }

DispatchSize nv12Blocks(image::USize lumaSize) {
    const uint32_t w = lumaSize.width / 2 + lumaSize.width % 2, h = lumaSize.height / 2 + lumaSize.height % 2;
    return {{w, h, 1}, {atMost(w, 16), atMost(h, 16), 1}};
}

float kawaseBaseRadius(image::USize size, float power) {
    const uint32_t pixels = size.width * size.height;
    return std::roundf(static_cast<float>(std::cbrt(static_cast<double>(pixels)) * 15.0 / 67.0) * power);
}

float kawasePassRadius(float baseRadius, int32_t passes, int32_t pass) {
    const float step = baseRadius / static_cast<float>(passes);
    float radius = baseRadius;
    for (int32_t k = 0; k < pass; ++k) radius -= step;
    return radius;
}

KawaseParams kawaseParams(image::USize size, float radius) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    return {{1.0f / w, 1.0f / h}, {(radius + 0.5f) / w, (radius + 0.5f) / h}};
}

RecursiveBilateralParams bilateralParams(const BilateralFilterParams& params, image::USize size, uint32_t extent) {
    RecursiveBilateralParams block{0.0f, size.width, size.height, static_cast<float>(params.skinTone), {}};
    const double d = extent;
    const double s = params.spatialSigma * d / 1000.0;
    if (std::fabs(s) <= 1e-5) return block;  // no extent: invAlpha 0 and an all-zero table
    const double r = params.rangeSigma + 0.6 * (params.rangeSigma * d / 1000.0 - params.rangeSigma);
    const double alpha = std::exp(-std::sqrt(2.0) / (255.0 * s));
    block.invAlpha = static_cast<float>(alpha);
    for (size_t i = 0; i < kBilateralTableSize; ++i) {
        // A range of 0 or less keeps only equal colours (the limit of exp(-i / (255 r)) as r falls
        // to 0), where the formula itself would give 0 / 0 at i = 0.
        const double falloff = i == 0 ? 1.0 : r > 0 ? std::exp(-static_cast<double>(i) / (255.0 * r)) : 0.0;
        block.alphaTable[i] = static_cast<float>(alpha * falloff);
    }
    return block;
}

image::USize coverSize(image::USize destination, image::USize background) {
    if (!background.nonEmpty()) return destination;
    const uint64_t w = destination.width, h = destination.height, bw = background.width, bh = background.height;
    const uint64_t d = h * bw / bh;
    if (d >= w) return {static_cast<uint32_t>(d), destination.height};
    return {destination.width, static_cast<uint32_t>(bh * w / bw)};
}

ReplaceBackgroundParams replaceBackgroundParams(image::USize destination, image::USize background) {
    const image::USize fill = coverSize(destination, background);
    const float w = static_cast<float>(destination.width), h = static_cast<float>(destination.height);
    const Float2 scale{w / static_cast<float>(fill.width), h / static_cast<float>(fill.height)};
    return {{1.0f / w, 1.0f / h}, scale, {(1.0f - scale.x) / 2.0f, (1.0f - scale.y) / 2.0f}};
}

// A crop's first destination pixel centre sits half a destination pixel, in the crop's scale,
// inside the crop: (x + 0.5 * w / W) / SW. Adding 0.5 / W instead would shift the picture by up to
// half a source pixel whenever the crop is smaller than the source.
LinearScaleParams linearScaleParams(image::USize destination, image::USize source, const image::Rect* crop) {
    const Normalised n = normalisedCrop(source, crop);
    const double w = destination.width, h = destination.height;
    return {{static_cast<float>(n.x + 0.5 * n.width / w), static_cast<float>(n.y + 0.5 * n.height / h),
             static_cast<float>(n.width / w), static_cast<float>(n.height / h)}};
}

// The centre tap of destination pixel p is the centre of the source pixel it stands for:
// n.xy + (p + 0.5) * n.wh / (W, H). A step of n.w / (W - 1) would drift from the pixel centres by
// up to half a pixel across the frame and blur what it should sharpen.
SharpeningParams sharpeningParams(image::USize destination, image::USize source, const image::Rect* crop,
                                  float sharpness) {
    const Normalised n = normalisedCrop(source, crop);
    const double sx = n.width / destination.width, sy = n.height / destination.height;
    return {{static_cast<float>(sx), static_cast<float>(sy)},
            {static_cast<float>(n.x + 0.5 * sx), static_cast<float>(n.y + 0.5 * sy)},
            sharpness,
            0};
}

RotateParams rotateParams(image::USize source) { return {{source.width - 1, source.height - 1}}; }

void fillLUTParams(LUTParams& params, image::USize destination, image::LutSize lut, float intensity) {
    const float w = static_cast<float>(lut.dim0), h = static_cast<float>(lut.dim1), d = static_cast<float>(lut.dim2);
    params.translate.x = 0.5f / w;
    params.translate.y = 0.5f / h;
    params.translate.z = 0.5f / d;
    params.scale.x = (w - 1.0f) / w;
    params.scale.y = (h - 1.0f) / h;
    params.scale.z = (d - 1.0f) / d;
    const float dw = static_cast<float>(destination.width), dh = static_cast<float>(destination.height);
    params.pos = {0.5f / dw, 0.5f / dh, 1.0f / dw, 1.0f / dh};
    params.intensity = intensity;
}

}  // namespace zlk::gpu::metal
