// Colour tables on the CPU: applying a table to an image, converting a table to another size or
// entry format, and writing the identity table.
//
// Tables of 256 entries along every axis are looked up directly; all others are interpolated
// trilinearly in single precision with a truncation after every step (see lut_rows.h), which is
// why tables meant for the CPU engine are expanded to 256^3 rgb8 once, off the frame path.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "lut/color_lut.h"

namespace zlk::image {

// Writes src with its colours mapped through `lut` into dst, which is recreated with src's size and
// format when they differ (dst may be src itself). Each colour channel is
// (src * J + table * K) >> 8 with J = int((1 - power) * 256) and K = int(power * 256); power is
// limited to 0..1, so 1 gives the table colour and 0 the source colour exactly. Alpha is copied
// from src. An empty table (no table) leaves the colours unchanged.
// Throws std::invalid_argument("Unsupported format") unless src is bgra8 or rgba8, and
// std::invalid_argument("Unsupported LUT format") unless the table's entries are bgra8, rgba8, rgb8
// or bgr8; dst may already have been recreated by then.
void applyColorLut(const Image& src, Image& dst, const ColorLUT& lut, float power);

// Converts src into dst, sampling src trilinearly at every target entry's position. The target size
// is `size`, or src's size when `size` is all zeros; the target format is `format`, or dst's format
// when `format` is none and dst is not empty, or else src's. dst is recreated when its size or
// format differs (a matching view is written in place). Channels are matched by meaning; alpha is
// interpolated when both formats have it and 255 when only the target has it.
// Does nothing when src is empty, or when no size is given and dst is empty.
// Throws std::invalid_argument("Unsupported src format") when either format is not a table format.
void resampleColorLut(const ColorLUT& src, ColorLUT& dst, LutSize size = {}, ImageFormat format = ImageFormat::none);

// Writes the identity table of `size` into `bytes` (size.entryCount() entries of `format`): the
// entry (r, g, b) holds r * 255 / (dim0 - 1), g * 255 / (dim1 - 1), b * 255 / (dim2 - 1) (integer
// division; a dimension of 1 gives 0) and alpha 255. Does nothing for a null pointer or a zero
// dimension. Throws std::invalid_argument("Unsupported pixel Format") for a non-table format.
void fillIdentityLut(uint8_t* bytes, LutSize size, ImageFormat format);

}  // namespace zlk::image
