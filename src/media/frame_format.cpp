/*
 * Holds the plane arithmetic that allocation, wrapping and copying rely on, so that sizes and
 * checks agree. Formats outside the switch count as having no planes.
 */
#include "media/frame_format.h"

#include <stdexcept>

namespace zlk::media {

FrameFormat::FrameFormat(MediaFormat f, RangeType r) : format(f), range(r) {
    if (r != RangeType::full && f != MediaFormat::nv12)
        throw std::invalid_argument("Only the NV12 format can have a range other than full.");
}

uint32_t planeCount(MediaFormat format) {
    switch (format) {
        case MediaFormat::bgra:
        case MediaFormat::rgba: return 1;
        case MediaFormat::nv12: return 2;
        default: return 0;
    }
}

uint64_t bytesPerLine(MediaFormat format, uint32_t width, uint32_t plane) {
    if (plane >= planeCount(format)) return 0;
    switch (format) {
        case MediaFormat::bgra:
        case MediaFormat::rgba: return uint64_t{width} * 4;
        // Chroma width is rounded up to whole pairs: 5 pixels give (5 + 1) / 2 * 2 = 6 bytes.
        // Widening to 64 bits first keeps the + 1 from wrapping at the largest width.
        case MediaFormat::nv12: return plane == 0 ? uint64_t{width} : (uint64_t{width} + 1) / 2 * 2;
        default: return 0;
    }
}

uint32_t planeRows(MediaFormat format, uint32_t height, uint32_t plane) {
    if (plane >= planeCount(format)) return 0;
    // A height of 5 gives 3 chroma rows.
    if (format == MediaFormat::nv12 && plane == 1) return static_cast<uint32_t>((uint64_t{height} + 1) / 2);
    return height;
}

}  // namespace zlk::media
