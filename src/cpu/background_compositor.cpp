#include "cpu/background_compositor.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cpu/compositing.h"
#include "image/image_ops.h"

namespace zlk::cpu {

void BackgroundCompositor::setImage(image::Image image) {
    background_ = std::move(image);
    scaled_ = image::Image();
    blurred_ = image::Image();
    fitted_ = image::Image();
}

void BackgroundCompositor::setBlur(int32_t x, int32_t y) {
    if (x == blurX_ && y == blurY_) return;
    blurX_ = x;
    blurY_ = y;
    blurred_ = image::Image();
    fitted_ = image::Image();
    if (x == 0 && y == 0) scaled_ = image::Image();
}

void BackgroundCompositor::composite(const image::Image& foreground, image::Image& out) {
    blendSourceOver(backgroundFor(foreground.width(), foreground.height()), foreground, out);
}

namespace {

// The centred part of a picture of size `source` that has the aspect ratio of `target`: what is
// left of the picture once it is scaled to cover the target and cropped to it, in the picture's
// own pixels. At least one pixel each way; 64-bit products, so no size can wrap.
image::Rect coverRegion(image::USize source, image::USize target) {
    uint64_t width = source.width;
    uint64_t height = source.height;
    if (uint64_t{source.width} * target.height >= uint64_t{source.height} * target.width) {
        width = std::max<uint64_t>(1, uint64_t{source.height} * target.width / target.height);
    } else {
        height = std::max<uint64_t>(1, uint64_t{source.width} * target.height / target.width);
    }
    return {static_cast<double>((source.width - width) / 2), static_cast<double>((source.height - height) / 2),
            static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace

const image::Image& BackgroundCompositor::backgroundFor(uint32_t width, uint32_t height) {
    const image::USize size{width, height};
    if (fitted_.size() == size) return fitted_;
    fitted_ = image::Image();
    const image::Image& source = (blurX_ != 0 || blurY_ != 0) ? blurred() : background_;
    if (source.size() == size || source.empty() || !size.nonEmpty()) return source;
    // Crop first, then scale only the part that shows: scaling the whole picture to its cover
    // size would make a temporary that grows with the picture's aspect ratio (a 1 x 3000 strip
    // behind a 1280 x 720 frame covers 1280 x 3840000), not with the frame.
    resizeImage(source.subImage(coverRegion(source.size(), size)), fitted_, size, image::Interpolation::linear);
    return fitted_;
}

const image::Image& BackgroundCompositor::blurred() {
    if (!blurred_.empty()) return blurred_;
    if (background_.empty()) {
        scaled_ = image::Image();
        blurred_ = image::Image();
        return blurred_;
    }
    // The blur runs where the background covers kBlurSize. A picture far wider or taller than
    // that would cover it with a strip of millions of pixels; such a picture keeps only its
    // centre, at most kMaxBlurCover times kBlurSize along its long side, which is more than any
    // frame of a sensible aspect ratio shows of it.
    const image::USize source = background_.size();
    const uint64_t coverWidth = uint64_t{kBlurSize.height} * source.width / source.height;
    const uint64_t coverHeight = uint64_t{source.height} * kBlurSize.width / source.width;
    image::Image region =
        background_.subImage({0, 0, static_cast<double>(source.width), static_cast<double>(source.height)});
    image::USize target{};
    if (coverWidth >= kBlurSize.width) {
        target = {static_cast<uint32_t>(std::min<uint64_t>(coverWidth, kBlurSize.width * kMaxBlurCover)),
                  kBlurSize.height};
    } else {
        target = {kBlurSize.width,
                  static_cast<uint32_t>(std::min<uint64_t>(coverHeight, kBlurSize.height * kMaxBlurCover))};
    }
    if (target != coverSize(source, kBlurSize)) region = background_.subImage(coverRegion(source, target));
    if (scaled_.size() != target) resizeImage(region, scaled_, target, image::Interpolation::linear);
    tentBlur(scaled_, blurred_, blurX_, blurY_, blurScratch_);
    return blurred_;
}

}  // namespace zlk::cpu
