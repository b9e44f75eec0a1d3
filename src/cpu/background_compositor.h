// The replacement background: keeps the caller's image, its small blurred version and the version
// fitted to the frame, recomputing each only when the image, the blur radii or the frame size change.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "cpu/tent_blur.h"

namespace zlk::cpu {

class BackgroundCompositor {
public:
    // The size the background is scaled to (cover) before blurring: blurring there instead of at
    // frame size keeps the cost independent of the frame and widens the blur when scaled up.
    static constexpr image::USize kBlurSize{256, 144};
    // The blurred background is at most this many times kBlurSize along its long side.
    static constexpr uint32_t kMaxBlurCover = 8;

    // Takes the image (bgra8; empty for none) and drops every cached version.
    void setImage(image::Image image);
    // Horizontal and vertical tent radii (0 = no blur). New radii drop the blurred and fitted
    // versions, and the scaled one too when blurring is switched off.
    void setBlur(int32_t x, int32_t y);
    bool hasImage() const { return !background_.empty(); }
    int32_t blurX() const { return blurX_; }
    int32_t blurY() const { return blurY_; }

    // blendSourceOver(backgroundFor(foreground size), foreground, out).
    void composite(const image::Image& foreground, image::Image& out);

    // The background (blurred when a radius is set) centre-cropped to the aspect ratio of
    // width x height and scaled to that size; the memory used grows with the frame, not with the
    // picture's shape. The background itself when it already has that size and no blur is set.
    const image::Image& backgroundFor(uint32_t width, uint32_t height);
    // The background scaled to cover kBlurSize (its centre only, for pictures more than
    // kMaxBlurCover times wider or taller than that) and tent-blurred; empty without a background.
    const image::Image& blurred();

private:
    int32_t blurX_ = 0;
    int32_t blurY_ = 0;
    image::Image background_;
    image::Image scaled_;
    image::Image blurred_;
    image::Image fitted_;
    TentBlurScratch blurScratch_;
};

}  // namespace zlk::cpu
