// Repeated scaling between fixed sizes without allocating, byte for byte as resizeImage scales.
#pragma once

#include <cstdint>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"
#include "image/image_ops.h"
#include "image/resizer_rows.h"

namespace zlk::image {

// Scales images exactly as resizeImage (OpenCV's cv::resize) does, to the last byte, for images of
// one, three or four 8-bit channels: bilinear in both directions, and area averaging where both
// axes shrink. The coordinate tables and row buffers are kept from one call to the next, so
// scaling between the same sizes again allocates nothing; that is what per-frame scaling needs.
// Everything else (float images, nearest neighbour, area enlargement, empty images) is handed to
// resizeImage, which also keeps its errors.
class Resizer {
public:
    // Like resizeImage: destination is recreated with `size` and the source's format unless it
    // already has them, then the source is scaled into it.
    void resize(const Image& source, Image& destination, USize size, Interpolation interpolation);
    // Scales source to destination's current size.
    void resize(const Image& source, Image& destination, Interpolation interpolation);

    using AreaTap = resizer_rows::AreaTap;

private:
    enum class Method { none, copy, linear, areaHalf, areaBlock, areaWeighted, library };

    void plan(USize from, USize to, uint32_t channels, Interpolation interpolation);
    void planLinear(double scaleX, double scaleY);

    void scaleLinear(const Image& source, Image& destination);
    const int32_t* linearRow(const Image& source, uint32_t y, const int32_t* keep);
    void scaleAreaHalf(const Image& source, Image& destination) const;
    void scaleAreaBlock(const Image& source, Image& destination);
    void scaleAreaWeighted(const Image& source, Image& destination);

    // The sizes, channel count and interpolation the tables below were made for.
    USize from_{};
    USize to_{};
    uint32_t channels_ = 0;
    Interpolation interpolation_ = Interpolation::nearest;
    Method method_ = Method::none;

    // Bilinear. Per target column: the byte offset of its left source pixel and the two weights in
    // 1/2048; from column linearEnd_ on the left pixel is taken alone. Per target row: the upper
    // source row (may be -1) and its two weights.
    std::vector<uint32_t> columnOffset_;
    std::vector<int16_t> columnWeight_;
    uint32_t linearEnd_ = 0;
    std::vector<int32_t> rowSource_;
    std::vector<int16_t> rowWeight_;
    // Two source rows scaled horizontally (weights still applied, 2048 = 1), and which rows they are.
    std::vector<int32_t> rows_;
    int64_t rowOf_[2] = {-1, -1};

    // Area over whole blocks of blockX_ x blockY_ source pixels: column sums of one block row (16-bit
    // for the vector row).
    uint32_t blockX_ = 0;
    uint32_t blockY_ = 0;
    std::vector<uint32_t> columnSums_;
    std::vector<uint16_t> columnSums16_;

    // Area with fractional cells: the taps along each axis, in target order (the horizontal ones also
    // as a grid for the vector row), and two float rows.
    std::vector<AreaTap> xTaps_;
    std::vector<AreaTap> yTaps_;
    resizer_rows::AreaGrid xGrid_;
    std::vector<float> sourceRow_;
    std::vector<float> targetRow_;
};

}  // namespace zlk::image
