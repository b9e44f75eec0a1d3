// Decoding of image files and encoded image bytes into 8-bit BGRA pictures of their natural size,
// without colour management and without applying orientation metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"

namespace zlk::sys::coreimage {

// An empty image when the file is missing or not a picture this build can read.
image::Image decodeImageFile(const std::string& path);

// An empty image when the bytes are not a picture this build can read.
image::Image decodeImageData(const uint8_t* data, size_t size);

}  // namespace zlk::sys::coreimage
