#include "cpu/background_compositor.h"

#include <utility>

#include "cpu/compositing.h"
#include "image/image_ops.h"

namespace zlk::image {

void BackgroundCompositor::setImage(Image image) {
    background_ = std::move(image);
    scaled_ = Image();
    blurred_ = Image();
    fitted_ = Image();
}

void BackgroundCompositor::setBlur(int32_t x, int32_t y) {
    if (x == blurX_ && y == blurY_) return;
    blurX_ = x;
    blurY_ = y;
    blurred_ = Image();
    fitted_ = Image();
    if (x == 0 && y == 0) scaled_ = Image();
}

void BackgroundCompositor::composite(const Image& foreground, Image& out) {
    blendSourceOver(backgroundFor(foreground.width(), foreground.height()), foreground, out);
}

const Image& BackgroundCompositor::backgroundFor(uint32_t width, uint32_t height) {
    const USize size{width, height};
    if (fitted_.size() == size) return fitted_;
    fitted_ = Image();
    const Image& source = (blurX_ != 0 || blurY_ != 0) ? blurred() : background_;
    if (source.size() == size) return source;
    const USize cover = coverSize(source.size(), size);
    const Image scaledUp = resizeImage(source, cover, Interpolation::linear);
    fitted_ = cropCopy(scaledUp, (cover.width - width) / 2, (cover.height - height) / 2, width, height);
    return fitted_;
}

const Image& BackgroundCompositor::blurred() {
    if (!blurred_.empty()) return blurred_;
    const USize target = background_.empty() ? USize{} : coverSize(background_.size(), kBlurSize);
    if (scaled_.size() != target) resizeImage(background_, scaled_, target, Interpolation::linear);
    tentBlur(scaled_, blurred_, blurX_, blurY_, blurScratch_);
    return blurred_;
}

}  // namespace zlk::image
