/*
 * Scales, copies, crops and converts Image pixels, leaving the arithmetic on samples to OpenCV and
 * libyuv. Functions that fill a caller's Image call ensure first, which keeps a matching block and
 * otherwise replaces it, and only then read its data pointer and stride; reading them earlier
 * could leave a pointer to a released block. No state stays here between calls: the one reusable
 * buffer, the chroma scratch, belongs to the caller.
 */
#include "image/image_ops.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <opencv2/imgproc.hpp>

namespace zlk::image {

namespace {

int toInt(uint32_t value) {
    // Both libraries take signed int sizes, so 2147483648 would arrive as a negative number; it is
    // refused here instead.
    if (value > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("Image dimension is too large");
    return static_cast<int>(value);
}

int cvInterpolation(Interpolation interpolation) {
    switch (interpolation) {
        case Interpolation::linear: return cv::INTER_LINEAR;
        case Interpolation::area: return cv::INTER_AREA;
        // Catches nearest and also any value outside the enum.
        default: return cv::INTER_NEAREST;
    }
}

}  // namespace

// The type carries depth and channel count but not channel order, so bgra8 and rgba8 share one.
// That is enough for scaling, which treats channels alike.
int matType(ImageFormat format) {
    switch (format) {
        case ImageFormat::bgra8:
        case ImageFormat::rgba8: return CV_8UC4;
        case ImageFormat::rgb8:
        case ImageFormat::bgr8: return CV_8UC3;
        case ImageFormat::rgb32f: return CV_32FC3;
        default: return CV_8UC1;
    }
}

cv::Mat asMat(const Image& image) {
    // With no pixels to wrap, the matrix gets the image's size and type but is not tied to its
    // memory.
    if (image.empty()) return cv::Mat(toInt(image.height()), toInt(image.width()), matType(image.format()));
    // The const_cast is needed because cv::Mat has no read-only form: a matrix made from a const
    // image must only be read. The stride goes in as an unsigned step, so it must not be negative.
    return cv::Mat(toInt(image.height()), toInt(image.width()), matType(image.format()),
                   const_cast<uint8_t*>(image.data()), static_cast<size_t>(image.stride()));
}

void resizeImage(const Image& source, Image& destination, uint32_t width, uint32_t height,
                 Interpolation interpolation) {
    // Runs before cv::resize checks the source, so an empty source throws with destination already
    // recreated. The two images must be distinct when the size changes, or the pixels would be
    // replaced before they are read.
    destination.ensure({width, height}, source.format());
    cv::Mat out = asMat(destination);
    // cv::resize keeps an output matrix that already has the requested size and type, so the
    // pixels land directly in destination. Were the two to differ, it would allocate a block of
    // its own and destination would stay unwritten.
    cv::resize(asMat(source), out, out.size(), 0, 0, cvInterpolation(interpolation));
}

void resizeImage(const Image& source, Image& destination, USize size, Interpolation interpolation) {
    resizeImage(source, destination, size.width, size.height, interpolation);
}

Image resizeImage(const Image& source, USize size, Interpolation interpolation) {
    Image result;
    resizeImage(source, result, size, interpolation);
    return result;
}

void resizeImage(const Image& source, Image& destination, Interpolation interpolation) {
    resizeImage(source, destination, destination.size(), interpolation);
}

void copyRows(const Image& source, Image& destination) {
    destination.ensure(source.size(), source.format());
    if (source.empty()) return;
    copyPlane(source.data(), source.stride(), destination.data(), destination.stride(), source.rowBytes(),
              source.height());
}

Image cropCopy(const Image& source, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // The origin is clamped before the extent so that the unsigned subtractions below cannot wrap.
    // For a source 100 wide, x = 90 with width = 20 gives 10 columns; x = 120 becomes 100 and
    // leaves 0, hence an empty result.
    x = std::min(x, source.width());
    y = std::min(y, source.height());
    width = std::min(width, source.width() - x);
    height = std::min(height, source.height() - y);
    Image result(width, height, source.format());
    if (!result.empty() && !source.empty()) {
        const uint8_t* start = source.row(y) + uint64_t{x} * bytesPerPixel(source.format());
        copyPlane(start, source.stride(), result.data(), result.stride(), result.rowBytes(), height);
    }
    return result;
}

namespace {

// A computed side that no image can have is an error, not a size cut to its low 32 bits.
uint32_t toDimension(uint64_t side) {
    if (side > std::numeric_limits<uint32_t>::max()) throw std::length_error("Scaled size is too large");
    return static_cast<uint32_t>(side);
}

// d = target.height * source.width / source.height; 64-bit so that large sizes don't wrap.
uint64_t scaledWidth(USize source, USize target) { return uint64_t{target.height} * source.width / source.height; }

// Counterpart of scaledWidth for when the target's width is the side kept; the quotient is rounded
// down.
uint32_t scaledHeight(USize source, USize target) {
    return toDimension(uint64_t{source.height} * target.width / source.width);
}

}  // namespace

// Keeps the target's height if the width scaled to it reaches the target's, otherwise keeps the
// width. For 1920 x 1080 and target 1000 x 1000, d = 1000 * 1920 / 1080 = 1777, giving 1777 x
// 1000.
USize coverSize(USize source, USize target) {
    if (!source.nonEmpty()) return {};
    const uint64_t d = scaledWidth(source, target);
    if (d >= target.width) return {toDimension(d), target.height};
    return {target.width, scaledHeight(source, target)};
}

USize fitSize(USize source, USize target) {
    if (!source.nonEmpty()) return {};
    const uint64_t d = scaledWidth(source, target);
    // d is at most target.width here, so the cast loses nothing. With 1920 x 1080 into 1000 x
    // 1000, d = 1777 is too wide, and the line below gives 1000 x 562. Rounding down can bring a
    // very thin source to a side of 0.
    if (target.width >= d) return {static_cast<uint32_t>(d), target.height};
    return {target.width, scaledHeight(source, target)};
}

void convertImageFormat(const Image& source, Image& destination, ImageFormat target) {
    const bool swap = (source.format() == ImageFormat::bgra8 && target == ImageFormat::rgba8) ||
                      (source.format() == ImageFormat::rgba8 && target == ImageFormat::bgra8);
    // Checked before ensure, so a refused pair leaves destination as it was.
    if (!swap && source.format() != target) throw std::runtime_error("Unsupported formats");
    if (!swap) {
        copyRows(source, destination);
        return;
    }
    destination.ensure(source.size(), target);
    if (source.empty()) return;
    // libyuv's ARGB<->ABGR shuffle swaps bytes 0 and 2 and keeps 1 and 3, in either direction.
    libyuv::ARGBToABGR(source.data(), static_cast<int>(source.stride()), destination.data(),
                       static_cast<int>(destination.stride()), toInt(source.width()), toInt(source.height()));
}

void nv12ToBgra(const uint8_t* luma, int32_t lumaStride, const uint8_t* chroma, int32_t chromaStride, uint32_t width,
                uint32_t height, YuvRange range, Image& destination) {
    destination.ensure({width, height}, ImageFormat::bgra8);
    if (destination.empty()) return;
    // libyuv's "ARGB" is B, G, R, A in memory; its JPEG constants are BT.601 full range.
    const libyuv::YuvConstants* constants =
        range == YuvRange::full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    // The planes come without lengths: the caller must supply height luma rows and (height + 1) /
    // 2 rows of interleaved chroma.
    libyuv::NV12ToARGBMatrix(luma, lumaStride, chroma, chromaStride, destination.data(),
                             static_cast<int>(destination.stride()), constants, toInt(width), toInt(height));
}

void bgraToNv12(const Image& source, uint8_t* luma, int32_t lumaStride, uint8_t* chroma, int32_t chromaStride,
                YuvRange range) {
    std::vector<uint8_t> scratch;
    bgraToNv12(source, luma, lumaStride, chroma, chromaStride, range, scratch);
}

void bgraToNv12(const Image& source, uint8_t* luma, int32_t lumaStride, uint8_t* chroma, int32_t chromaStride,
                YuvRange range, std::vector<uint8_t>& scratch) {
    if (source.empty()) return;
    const bool bgra = source.format() == ImageFormat::bgra8;
    if (!bgra && source.format() != ImageFormat::rgba8) throw std::runtime_error("Unsupported formats");
    const int width = toInt(source.width());
    const int height = toInt(source.height());
    const int stride = static_cast<int>(source.stride());
    // libyuv's direct NV12 encoders allocate a chroma row on every call; encoding to planar U and V
    // in the caller's scratch and interleaving them computes the same bytes without allocating.
    const int halfWidth = (width + 1) / 2;
    // Rounded up so that an odd last column or row still gets a chroma sample. A 5 x 3 image has 3
    // x 2 samples per plane, so scratch needs 12 bytes and a chroma row takes 6, one more than the
    // image's width.
    const int halfHeight = (height + 1) / 2;
    const size_t planeBytes = static_cast<size_t>(halfWidth) * static_cast<size_t>(halfHeight);
    // Grows only, so a buffer left from a larger frame is reused. The plane pointers are taken
    // afterwards because resize may move the storage.
    if (scratch.size() < 2 * planeBytes) scratch.resize(2 * planeBytes);
    uint8_t* u = scratch.data();
    uint8_t* v = u + planeBytes;
    // libyuv's "ARGB" is B, G, R, A in memory and its "ABGR" is R, G, B, A; "J420" is full range.
    const bool full = range == YuvRange::full;
    // The four encoders share one signature, so a single pointer covers both byte orders and both
    // ranges.
    const auto encode =
        bgra ? (full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420) : (full ? libyuv::ABGRToJ420 : libyuv::ABGRToI420);
    encode(source.data(), stride, luma, lumaStride, u, halfWidth, v, halfWidth, width, height);
    libyuv::MergeUVPlane(u, halfWidth, v, halfWidth, chroma, chromaStride, halfWidth, halfHeight);
}

}  // namespace zlk::image
