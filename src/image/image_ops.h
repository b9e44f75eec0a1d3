// Generic helpers over Image: OpenCV views, resizing, copying, cropping, format and NV12 conversion.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image/image.h"
#include "image/yuv_range.h"

namespace zlk::image {

// OpenCV matrix type of a format: 8-bit with the format's channel count, 32-bit float for rgb32f,
// one 8-bit channel for unknown formats.
int matType(ImageFormat format);

// A cv::Mat header over the image's rows (no copy). The image must outlive the matrix.
cv::Mat asMat(const Image& image);

enum class Interpolation : int32_t { linear = 0, area = 1, nearest = 2 };

// Scales source into destination, which is recreated with (width, height) and the source's format
// unless it already has them. Throws (cv::Exception) for an empty source.
void resizeImage(const Image& source, Image& destination, uint32_t width, uint32_t height, Interpolation interpolation);
void resizeImage(const Image& source, Image& destination, USize size, Interpolation interpolation);
Image resizeImage(const Image& source, USize size, Interpolation interpolation);
// Scales source to destination's current size.
void resizeImage(const Image& source, Image& destination, Interpolation interpolation);

// Copies source's rows into destination, recreating it with source's size and format if they differ.
void copyRows(const Image& source, Image& destination);

// A compact copy of the region, clipped to the source.
Image cropCopy(const Image& source, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// source's aspect ratio scaled to cover / fit inside target, in integer arithmetic; (0, 0) for a
// source without pixels.
// Throws std::length_error("Scaled size is too large") when a side would not fit 32 bits.
USize coverSize(USize source, USize target);
USize fitSize(USize source, USize target);

// bgra8 <-> rgba8 (swapping bytes 0 and 2) or a plain copy between equal formats; destination is
// recreated when its size or format differs. Throws std::runtime_error("Unsupported formats")
// for any other pair, leaving destination untouched.
void convertImageFormat(const Image& source, Image& destination, ImageFormat target);

// BT.601 NV12 of the given range to bgra8 (alpha 255); destination is recreated as a width x height
// bgra8 image unless it already is one.
void nv12ToBgra(const uint8_t* luma, int32_t lumaStride, const uint8_t* chroma, int32_t chromaStride, uint32_t width,
                uint32_t height, YuvRange range, Image& destination);

// BT.601 encoding of a bgra8 or rgba8 image into NV12 planes of its size and the given range; alpha
// is ignored. Throws std::runtime_error("Unsupported formats") for other formats.
void bgraToNv12(const Image& source, uint8_t* luma, int32_t lumaStride, uint8_t* chroma, int32_t chromaStride,
                YuvRange range);
// The same, with the intermediate chroma planes in `scratch`, which is grown when too small and
// kept by the caller: encoding frames of one size again allocates nothing.
void bgraToNv12(const Image& source, uint8_t* luma, int32_t lumaStride, uint8_t* chroma, int32_t chromaStride,
                YuvRange range, std::vector<uint8_t>& scratch);

}  // namespace zlk::image
