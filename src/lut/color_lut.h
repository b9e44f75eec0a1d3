// The 3D colour table shared by the table producers, the background tasks and both engines, and the
// interface of producers that make tables without a model.
#pragma once

#include <cstdint>

#include "image/buffer.h"
#include "image/image.h"

namespace zlk::image {

// Table dimensions: dim0 is the red axis (fastest varying), dim1 green, dim2 blue (slowest).
struct LutSize {
    uint32_t dim0 = 0;
    uint32_t dim1 = 0;
    uint32_t dim2 = 0;

    bool operator==(const LutSize&) const = default;
    uint64_t entryCount() const { return uint64_t{dim0} * dim1 * dim2; }
};

// True for the entry formats a table may use: bgra8, rgba8, rgb8 and bgr8.
bool isLutFormat(ImageFormat format);

// dim0 x dim1 x dim2 packed entries; the entry for indices (r, g, b) is at r + dim0 * (g + dim1 * b),
// and index k of an axis of n entries stands for the input value k * 255 / (n - 1). A table whose
// buffer holds no bytes is empty and means "no table".
class ColorLUT {
public:
    // Empty: size 0 x 0 x 0, format none.
    ColorLUT() = default;
    // A new table with uninitialised entries. Throws std::bad_alloc.
    ColorLUT(LutSize size, ImageFormat format);
    // Non-owning view of caller memory of size.entryCount() * bytesPerPixel(format) bytes.
    static ColorLUT view(uint8_t* data, LutSize size, ImageFormat format);

    // Deep copy (a view is copied into an owned table).
    ColorLUT(const ColorLUT& other);
    ColorLUT& operator=(const ColorLUT& other);
    // Takes over buffer, size and format; other becomes empty.
    ColorLUT(ColorLUT&& other) noexcept;
    ColorLUT& operator=(ColorLUT&& other) noexcept;
    ~ColorLUT() = default;

    // Keeps the table when size and format both match, else replaces it with a new uninitialised one.
    void ensure(LutSize size, ImageFormat format);

    ImageFormat format() const { return format_; }
    uint32_t dim0() const { return size_.dim0; }
    uint32_t dim1() const { return size_.dim1; }
    uint32_t dim2() const { return size_.dim2; }
    LutSize size() const { return size_; }
    bool empty() const { return entries_.empty(); }
    // Bytes of all entries.
    uint64_t byteCount() const { return entries_.size(); }
    const uint8_t* data() const { return entries_.data(); }
    uint8_t* data() { return entries_.data(); }

private:
    Buffer entries_;
    LutSize size_;
    ImageFormat format_ = ImageFormat::none;
};

// A source of colour tables that needs no model (a .cube file, a reference image).
class IColorLUTSource {
public:
    virtual ~IColorLUTSource() = default;

    // Size of the table produce() writes.
    virtual LutSize lutSize() = 0;
    // Change counter for producers whose output depends on state that changes between calls;
    // the producers in this folder always make the same table and return 0.
    virtual int32_t generation() = 0;
    // Drops whatever a producer caches between calls; a no-op for the producers in this folder.
    virtual void invalidate() = 0;
    // Writes the table as rgba8 entries of lutSize() into `bytes`, which must hold
    // dim0 * dim1 * dim2 * 4 bytes.
    virtual void produce(uint8_t* bytes) = 0;
};

}  // namespace zlk::image
