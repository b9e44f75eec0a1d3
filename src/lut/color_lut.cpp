#include "lut/color_lut.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zlk::image {

namespace {

// Tables are read at random positions, one per pixel. A 256^3 table spans 48 MiB, far more pages
// than the TLB covers, so large tables are placed on 2 MiB-aligned memory and offered to the kernel
// for transparent huge pages (a hint; without it the table works the same, only slower).
constexpr uint64_t kHugePage = uint64_t{2} << 20;

Buffer allocateEntries(uint64_t bytes) {
    if (bytes < 2 * kHugePage) return Buffer::allocateBlock(bytes);
    const uint64_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    madvise(memory, rounded, MADV_HUGEPAGE);
    return Buffer::wrapBlock(static_cast<uint8_t*>(memory), bytes, [](uint8_t* p) { std::free(p); });
}

}  // namespace

bool isLutFormat(ImageFormat format) {
    return format == ImageFormat::bgra8 || format == ImageFormat::rgba8 || format == ImageFormat::rgb8 ||
           format == ImageFormat::bgr8;
}

ColorLUT::ColorLUT(LutSize size, ImageFormat format)
    : entries_(allocateEntries(size.entryCount() * bytesPerPixel(format))), size_(size), format_(format) {}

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
