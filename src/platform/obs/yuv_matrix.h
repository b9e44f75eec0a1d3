// A YUV frame in its own matrix. OBS draws an NV12 or I420 frame with the frame's color_matrix:
// each byte is scaled to 0..1 and clamped to color_range_min..max, and rows R, G, B of the matrix
// apply to (Y, U, V, 1). The library reads and writes NV12 in BT.601 only, so a frame in another
// matrix (BT.709, BT.2020...) is drawn here as OBS draws it into BGRA for the library, and the
// library's BGRA is written back into the frame's planes with the inverse matrix, in which OBS
// then draws it.
#pragma once

#include <obs.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zlk::platform::obs {

// One frame's matrix and its inverse as tables: every output byte is the sum of three lookups,
// one per input byte, in 1/65536 of a level, the rounding included.
class YuvMatrix {
public:
    // Takes `frame`'s matrix and range. False, with the tables unchanged, when the library reads
    // the frame itself: its matrix is libobs's BT.601 one for the range the frame is labelled with,
    // or it has none the filter could use (all zero, as in a frame made without one, or one without
    // an inverse), and it is read as BT.601 in that range.
    bool take(const obs_source_frame& frame);

    // The frame's NV12 or I420 planes drawn into BGRA rows (alpha 255), each chroma sample covering
    // its 2x2 pixels as the library's own NV12 reading does.
    void toBgra(const obs_source_frame& frame, uint8_t* bgra, size_t stride) const;

    // BGRA rows (alpha ignored) written into the frame's NV12 or I420 planes: luma per pixel,
    // chroma from the mean of the pixels each sample covers (fewer at an odd right or bottom edge).
    void fromBgra(const uint8_t* bgra, size_t stride, obs_source_frame& frame) const;

private:
    using Table = std::array<int64_t, 256>;
    std::array<std::array<Table, 3>, 3> toRgb_{};  // [R, G, B][Y, U, V]
    std::array<std::array<Table, 3>, 3> toYuv_{};  // [Y, U, V][B, G, R]
    std::array<int32_t, 3> low_{}, high_{};        // each YUV byte's range
};

}  // namespace zlk::platform::obs
