#include "lut/color_lut.h"

#include <cstring>
#include <utility>

namespace zlk::image {

bool isLutFormat(ImageFormat format) {
    return format == ImageFormat::bgra8 || format == ImageFormat::rgba8 || format == ImageFormat::rgb8 ||
           format == ImageFormat::bgr8;
}

ColorLUT::ColorLUT(LutSize size, ImageFormat format)
    : entries_(Buffer::allocateBlock(size.entryCount() * bytesPerPixel(format))), size_(size), format_(format) {}

ColorLUT ColorLUT::view(uint8_t* data, LutSize size, ImageFormat format) {
    ColorLUT lut;
    lut.entries_ = Buffer::wrapBlock(data, data != nullptr ? size.entryCount() * bytesPerPixel(format) : 0);
    lut.size_ = size;
    lut.format_ = format;
    return lut;
}

ColorLUT::ColorLUT(const ColorLUT& other) : ColorLUT(other.size_, other.format_) {
    if (!other.entries_.empty()) std::memcpy(entries_.data(), other.entries_.data(), other.entries_.size());
}

ColorLUT& ColorLUT::operator=(const ColorLUT& other) {
    if (this != &other) *this = ColorLUT(other);
    return *this;
}

ColorLUT::ColorLUT(ColorLUT&& other) noexcept
    : entries_(std::move(other.entries_)),
      size_(std::exchange(other.size_, LutSize{})),
      format_(std::exchange(other.format_, ImageFormat::none)) {}

ColorLUT& ColorLUT::operator=(ColorLUT&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, LutSize{});
        format_ = std::exchange(other.format_, ImageFormat::none);
    }
    return *this;
}

void ColorLUT::ensure(LutSize size, ImageFormat format) {
    if (size != size_ || format != format_) *this = ColorLUT(size, format);
}

}  // namespace zlk::image
