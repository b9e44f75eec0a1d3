// Pixel formats of frames and the layout of their planes.
#pragma once

#include <cstdint>

#include "image/yuv_range.h"
#include "zlk/types.h"

namespace zlk::media {

using zlk::LockAccess;
using zlk::MediaFormat;

// Value range of NV12 data.
enum class RangeType : int32_t { video = 0, full = 1 };

// The conversions' name for a frame's range.
inline image::YuvRange yuvRange(RangeType range) {
    return range == RangeType::full ? image::YuvRange::full : image::YuvRange::video;
}

// Where a frame's pixels live.
enum class FrameStorage : int32_t { memory = 0, pixelBuffer = 1 };

// Keys of a frame's attribute set.
enum FrameAttribute : int32_t {
    // The frame's pixel buffer can be bound to a GPU texture without copying.
    metalCompatible = 0,
};

struct FrameFormat {
    MediaFormat format;
    RangeType range;

    // Range full.
    FrameFormat(MediaFormat f) : format(f), range(RangeType::full) {}  // NOLINT(google-explicit-constructor)
    // Throws std::invalid_argument unless the range is full or the format is nv12.
    FrameFormat(MediaFormat f, RangeType r);

    bool operator==(const FrameFormat&) const = default;
};

// Plane start pointers and strides (bytes per stored row) of a locked frame; entries beyond the
// format's plane count are null / 0.
struct LockedPlanes {
    uint8_t* data[2] = {nullptr, nullptr};
    int32_t stride[2] = {0, 0};
};

// Number of planes; 0 for an unknown format.
uint32_t planeCount(MediaFormat format);

// Bytes of pixel data in one row of a plane; 0 for an unknown format or plane. The NV12 chroma
// plane holds one U,V pair per two pixels, rounded up, so an odd width still has room for its
// last column's chroma.
uint64_t bytesPerLine(MediaFormat format, uint32_t width, uint32_t plane);

// Rows of a plane; the NV12 chroma plane has half the rows, rounded up for an odd height.
uint32_t planeRows(MediaFormat format, uint32_t height, uint32_t plane);

}  // namespace zlk::media
