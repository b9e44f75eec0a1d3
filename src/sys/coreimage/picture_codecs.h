// The decoders behind the picture gate (image_decoder.cpp), one per decoded format. Each is handed
// only bytes the gate admitted as its format, within the pixel budget, and returns the picture as
// stored (bgra8, no orientation applied), or an empty image when the bytes are damaged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace zlk::sys::coreimage {

// Throws std::invalid_argument("JPEG data ends before the picture does") when the entropy-coded
// data runs out before the last row (libjpeg would fill the rest with grey).
image::Image decodeJpeg(const uint8_t* data, size_t size);
image::Image decodePng(const uint8_t* data, size_t size);
image::Image decodeWebp(const uint8_t* data, size_t size);
image::Image decodeBmp(const uint8_t* data, size_t size);
image::Image decodePnm(const uint8_t* data, size_t size);

// The EXIF orientation (1..8, 1 when there is none or it is unreadable) of a picture in one of
// the formats that carry EXIF: JPEG (APP1), PNG (eXIf) and WebP (EXIF chunk).
int jpegOrientation(const uint8_t* data, size_t size);
int pngOrientation(const uint8_t* data, size_t size);
int webpOrientation(const uint8_t* data, size_t size);
// The orientation in a TIFF structure (EXIF's payload): tag 0x0112 of the first directory.
int tiffOrientation(const uint8_t* data, size_t size);

}  // namespace zlk::sys::coreimage
