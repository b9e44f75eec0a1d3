// The CPU pixel container: an owned compact image or a view of someone else's rows.
#pragma once

#include <cstdint>

#include "image/buffer.h"
#include "image/geometry.h"

namespace zlk::image {

enum class ImageFormat : int32_t {
    none = 0,
    gray8 = 1,   // one byte
    bgra8 = 2,   // B, G, R, A
    rgba8 = 3,   // R, G, B, A
    rgb8 = 4,    // R, G, B
    bgr8 = 5,    // B, G, R
    rgb32f = 6,  // three 32-bit floats
};

// Bytes of one pixel; 0 for an unknown format.
uint32_t bytesPerPixel(ImageFormat format);

class Image {
public:
    // 0 x 0, format none, empty.
    Image() = default;
    // Compact and zero-filled; stays empty (no memory) when the size has no pixels.
    Image(uint32_t width, uint32_t height, ImageFormat format);
    Image(USize size, ImageFormat format);

    // Non-owning view of rows `stride` bytes apart; the memory must outlive the view.
    static Image view(uint8_t* data, int64_t stride, USize size, ImageFormat format);

    // Deep copy into a compact image.
    Image(const Image& other);
    // Copies other's pixels; reuses the current block when it has exactly the needed byte count
    // (so copying into a compact view writes through), otherwise allocates a new compact one.
    Image& operator=(const Image& other);
    void copyFrom(const Image& other) { *this = other; }
    // Takes over other's fields and memory; other becomes a default image.
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    // View of `rect`, which must lie inside the image (inclusive bounds); throws
    // std::invalid_argument("rect is out of image") otherwise. Coordinates are truncated.
    Image subImage(const Rect& rect) const;

    // Sets every pixel byte to zero.
    void clear();
    // Replaces the image by a new zero-filled one unless it already has this size and format.
    void ensure(USize size, ImageFormat format);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    int64_t stride() const { return stride_; }
    ImageFormat format() const { return format_; }
    USize size() const { return {width_, height_}; }
    bool empty() const { return empty_; }
    // True when the image owns its memory (false for views and empty images).
    bool owning() const { return pixels_.owning(); }
    const uint8_t* data() const { return pixels_.data(); }
    uint8_t* data() { return pixels_.data(); }
    const uint8_t* row(uint32_t y) const { return pixels_.data() + stride_ * y; }
    uint8_t* row(uint32_t y) { return pixels_.data() + stride_ * y; }
    // Bytes of pixel data in one row (excluding padding).
    uint64_t rowBytes() const { return uint64_t{width_} * bytesPerPixel(format_); }
    // True when rows follow each other without padding.
    bool compact() const { return stride_ >= 0 && static_cast<uint64_t>(stride_) == rowBytes(); }

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int64_t stride_ = 0;
    ImageFormat format_ = ImageFormat::none;
    bool empty_ = true;
    Buffer pixels_;
};

// Copies height rows of rowBytes bytes, each side advancing by its own stride.
void copyPlane(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, uint64_t rowBytes,
               uint32_t height);

}  // namespace zlk::image
