/*
 * Images either own their pixels or view pixels held elsewhere, and the deleter in Buffer is what
 * tells the two apart. Sized constructors and copies make tightly packed blocks, view() and
 * subImage() share memory with the stride it already has, and moves pass the block on and leave an
 * empty 0 x 0 image behind. empty_ is kept apart from the size, so an image can have dimensions
 * but no pixels.
 */
#include "image/image.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zlk::image {

uint32_t bytesPerPixel(ImageFormat format) {
    switch (format) {
        case ImageFormat::gray8: return 1;
        case ImageFormat::bgra8:
        case ImageFormat::rgba8: return 4;
        case ImageFormat::rgb8:
        case ImageFormat::bgr8: return 3;
        case ImageFormat::rgb32f: return 12;
        // With 0 bytes per pixel the Image constructor allocates no block.
        default: return 0;
    }
}

void copyPlane(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, uint64_t rowBytes,
               uint32_t height) {
    if (rowBytes == 0 || height == 0) return;
    // Without padding the plane is one run of bytes. Otherwise rows go one by one, which leaves
    // the padding in dst untouched and also works with negative strides.
    if (srcStride == dstStride && static_cast<uint64_t>(srcStride) == rowBytes) {
        std::memmove(dst, src, rowBytes * height);
        return;
    }
    for (uint32_t y = 0; y < height; ++y) std::memmove(dst + dstStride * y, src + srcStride * y, rowBytes);
}

Image::Image(uint32_t width, uint32_t height, ImageFormat format)
    : width_(width),
      height_(height),
      stride_(static_cast<int64_t>(uint64_t{width} * bytesPerPixel(format))),
      format_(format) {
    const uint64_t bytes = static_cast<uint64_t>(stride_) * height;
    if (bytes != 0) {
        pixels_ = Buffer::allocateBlock(bytes);
        // allocateBlock() leaves the bytes uninitialised.
        std::memset(pixels_.data(), 0, bytes);
        empty_ = false;
    }
}

Image::Image(USize size, ImageFormat format) : Image(size.width, size.height, format) {}

Image Image::view(uint8_t* data, int64_t stride, USize size, ImageFormat format) {
    Image image;
    image.width_ = size.width;
    image.height_ = size.height;
    image.stride_ = stride;
    image.format_ = format;
    image.empty_ = data == nullptr || !size.nonEmpty();
    // With a negative stride the later rows lie below data, so no extent is recorded. No deleter
    // is passed either: the caller keeps ownership and must keep the memory alive as long as the
    // view is used.
    const uint64_t extent = stride > 0 ? static_cast<uint64_t>(stride) * size.height : 0;
    image.pixels_ = Buffer::wrapBlock(data, extent);
    return image;
}

Image::Image(const Image& other)
    : width_(other.width_),
      height_(other.height_),
      stride_(static_cast<int64_t>(other.rowBytes())),
      format_(other.format_) {
    // The copy owns its pixels even when other is a view, and its rows are packed, without the
    // source's padding.
    if (!other.empty_) {
        pixels_ = Buffer::allocateBlock(other.rowBytes() * other.height_);
        copyPlane(other.data(), other.stride_, pixels_.data(), stride_, other.rowBytes(), other.height_);
        empty_ = false;
    }
}

Image& Image::operator=(const Image& other) {
    if (this == &other) return *this;
    const uint64_t bytes = other.rowBytes() * other.height_;
    const int64_t stride = static_cast<int64_t>(other.rowBytes());
    // Bytes are compared, not dimensions: 4 x 2 and 2 x 4 of one format need the same block, which
    // is then reused. A view whose extent matches is therefore written through to the memory it
    // views.
    if (bytes != pixels_.size()) {
        // Fill the new block before dropping the old one: `other` may view this image's memory.
        Buffer fresh = bytes != 0 ? Buffer::allocateBlock(bytes) : Buffer();
        if (!other.empty_)
            copyPlane(other.data(), other.stride_, fresh.data(), stride, other.rowBytes(), other.height_);
        pixels_ = std::move(fresh);
    } else if (!other.empty_) {
        copyPlane(other.data(), other.stride_, pixels_.data(), stride, other.rowBytes(), other.height_);
    }
    width_ = other.width_;
    height_ = other.height_;
    format_ = other.format_;
    empty_ = other.empty_;
    stride_ = stride;
    return *this;
}

Image::Image(Image&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      stride_(std::exchange(other.stride_, 0)),
      format_(std::exchange(other.format_, ImageFormat::none)),
      empty_(std::exchange(other.empty_, true)),
      pixels_(std::move(other.pixels_)) {}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        stride_ = std::exchange(other.stride_, 0);
        format_ = std::exchange(other.format_, ImageFormat::none);
        empty_ = std::exchange(other.empty_, true);
        pixels_ = std::move(other.pixels_);
    }
    return *this;
}

Image Image::subImage(const Rect& rect) const {
    const Rect bounds{0, 0, static_cast<double>(width_), static_cast<double>(height_)};
    if (!bounds.contains(rect)) throw std::invalid_argument("rect is out of image");
    // Fractions are dropped from position and size separately: x = 1.5 with width 2.5 gives column
    // 1 and width 2.
    const auto x = static_cast<uint32_t>(std::trunc(rect.x));
    const auto y = static_cast<uint32_t>(std::trunc(rect.y));
    const USize size{static_cast<uint32_t>(std::trunc(rect.width)), static_cast<uint32_t>(std::trunc(rect.height))};
    // The view shares this image's pixels and can write to them even though the method is const,
    // so it must not outlive them.
    uint8_t* start = empty_ ? nullptr : const_cast<uint8_t*>(row(y)) + uint64_t{x} * bytesPerPixel(format_);
    return view(start, stride_, size, format_);
}

void Image::clear() {
    if (empty_) return;
    if (compact()) {
        std::memset(data(), 0, rowBytes() * height_);
        return;
    }
    // Row by row, the bytes between rows survive; for a subImage() they are the parent's
    // neighbouring pixels.
    for (uint32_t y = 0; y < height_; ++y) std::memset(row(y), 0, rowBytes());
}

void Image::ensure(USize size, ImageFormat format) {
    // On a match the image is left alone, old pixels included, so callers must overwrite them.
    // Otherwise it gets a new zeroed block.
    if (size != this->size() || format != format_) *this = Image(size, format);
}

}  // namespace zlk::image
