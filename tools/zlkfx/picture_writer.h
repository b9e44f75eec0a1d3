// Writes zlkfx's pictures: PNG (libpng; with alpha when the picture has it), JPEG (libjpeg-turbo,
// quality 95), BMP (24-bit) and binary PPM, chosen by the file's extension.
#pragma once

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>

namespace zlkfx {

// True for an extension (".png", lower case) zlkfx writes pictures in.
bool canWritePicture(const std::string& extension);
// True for one whose pictures keep an alpha channel (PNG).
bool writesAlpha(const std::string& extension);
// "png, jpg, jpeg, bmp, ppm, pnm": for messages.
std::string writablePictureFormats();

// Encodes `picture` (8-bit BGRA, BGR or grey; alpha dropped where the format has none; grey
// written as grey in PNG and JPEG, as BGR in the others) in the format of
// `extension` into `file`; returns "" or why it could not.
std::string encodePicture(const cv::Mat& picture, const std::string& extension, std::FILE* file);

}  // namespace zlkfx
