// Decoding of image files and encoded image bytes into 8-bit BGRA pictures of their natural size,
// without colour management, turned upright as a viewer shows them (EXIF orientation) unless the
// caller asks for the picture as stored. Each format has its own decoder (libjpeg-turbo, libpng,
// libwebp, and this folder's BMP and PNM readers), and only the one the header names sees the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image/image.h"

namespace zlk::sys::coreimage {

// The largest picture decoded, in pixels (width x height): a large camera photo, a fifth of what
// OpenCV would allow. A 100-megapixel picture takes 400 MB as BGRA.
inline constexpr uint64_t kMaxDecodedPixels = 100'000'000;

// The formats decoded, told apart by their first bytes whatever the file is called.
enum class PictureFormat : int32_t { jpeg = 1, png, bmp, webp, pnm };
inline constexpr const char* kDecodedFormats = "JPEG, PNG, BMP, WebP and PNM";

struct PictureHeader {
    PictureFormat format = PictureFormat::jpeg;
    image::USize size;  // as the header declares it
};

// The format and declared size, read from the header only. nullopt for bytes that are not the
// start of a picture in one of the decoded formats (or whose header is cut short). Throws
// std::invalid_argument("<format> pictures are not decoded (JPEG, PNG, BMP, WebP and PNM are)")
// for pictures of formats that are recognised but deliberately not decoded (JPEG 2000, OpenEXR,
// TIFF, PFM, PAM, Sun raster, Radiance HDR, GIF).
std::optional<PictureHeader> readPictureHeader(const uint8_t* data, size_t size);

// What to do with a picture's EXIF orientation (JPEG, PNG and WebP carry one): turn the picture
// upright as viewers show it (a portrait photo taken with the camera on its side comes out as a
// portrait), or keep the rows as stored.
enum class Orientation : int32_t { upright, asStored };

// An empty image when the file is missing or not a picture this build can read; otherwise as
// decodeImageData.
image::Image decodeImageFile(const std::string& path, Orientation orientation = Orientation::upright);

// An empty image when the bytes are not a picture in one of the decoded formats. Throws
// std::invalid_argument for a refused format (readPictureHeader) and with "Picture of WxH pixels
// is over the decoding budget of 100 megapixels" when the header declares more than
// kMaxDecodedPixels; both are decided from the header, before any pixel is decoded. A JPEG whose
// data stops before its end-of-image marker fails with "JPEG data ends before the picture does"
// (the decoder would fill what is missing with grey); so does one whose entropy-coded data runs
// out before the last row.
image::Image decodeImageData(const uint8_t* data, size_t size, Orientation orientation = Orientation::upright);

// The EXIF orientation of encoded picture bytes, 1 to 8 as EXIF numbers them (1: rows as stored
// are upright, 6: turn a quarter clockwise, ...); 1 when there is none or it is unreadable.
int pictureOrientation(const uint8_t* data, size_t size);

// The picture turned as EXIF orientation `orientation` (1..8) says it is displayed; other values
// leave it as it is.
image::Image turnUpright(const image::Image& stored, int orientation);

}  // namespace zlk::sys::coreimage
