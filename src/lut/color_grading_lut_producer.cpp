/*
 * Builds a 33 x 33 x 33 colour table by moving the colours of a palette picture towards the
 * statistics of a reference picture. The constructor stores the reference as bgra8 and holds on to
 * the loader. produce() then loads the palette, measures both pictures with colourDistribution()
 * and derives one 3 x 3 matrix from the two covariances. Each table entry is the average of a
 * small palette patch after that matrix and the shift of means. Statistics, matrix and patch sums
 * all use B, G, R order; red and blue swap places only when an entry is written.
 */
#include "lut/color_grading_lut_producer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"

namespace zlk::image {
namespace {

// Not a whole number, so cell positions are computed in double and truncated once per cell; a
// rounded pitch would drift by many pixels over 190 cells.
constexpr double kCellPitch = 2048.0 / 190.0;  // 10.778947368421052
constexpr double kHalfPitch = kCellPitch / 2;  // 5.389473684210526
constexpr int kPatch = 6;

// Byte offsets of B, G and R within a pixel of `format`, and its pixel size.
struct ChannelOrder {
    int b, g, r;
    uint32_t step;
};

// Also serves as the format check: a format without three 8-bit colour channels throws here.
ChannelOrder channelOrder(ImageFormat format) {
    switch (format) {
        case ImageFormat::bgra8: return {0, 1, 2, 4};
        case ImageFormat::rgba8: return {2, 1, 0, 4};
        case ImageFormat::bgr8: return {0, 1, 2, 3};
        case ImageFormat::rgb8: return {2, 1, 0, 3};
        default: throw std::invalid_argument("Unsupported pixel format");
    }
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) out[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return out;
}

Matrix3 transpose(const Matrix3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

Matrix3 diagonal(const std::array<double, 3>& d) { return {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}; }

// Eigenvalues (negatives as 0) and the eigenvectors as the columns of the returned matrix.
std::pair<std::array<double, 3>, Matrix3> symmetricEigen(const Matrix3& m) {
    cv::Mat values;
    cv::Mat vectors;  // one eigenvector per row
    // The Mat only wraps the caller's nine doubles, and its constructor wants a non-const pointer;
    // cv::eigen reads them and writes to its own outputs.
    cv::eigen(cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())), values, vectors);
    std::array<double, 3> lambda{};
    Matrix3 columns{};
    for (int i = 0; i < 3; ++i) {
        // Rounding can turn a zero eigenvalue slightly negative, and the square root the caller
        // takes would then be NaN.
        lambda[i] = std::max(0.0, values.at<double>(i));
        for (int j = 0; j < 3; ++j) columns[j * 3 + i] = vectors.at<double>(i, j);
    }
    return {lambda, columns};
}

}  // namespace

ColourDistribution colourDistribution(const Image& picture) {
    const ChannelOrder order = channelOrder(picture.format());
    const uint64_t count = uint64_t{picture.width()} * picture.height();
    // The covariance divides by n - 1, so one pixel would divide by zero.
    if (count < 2) throw std::invalid_argument("Too few pixels");
    // Byte sums and products are exact in 64-bit integers.
    uint64_t sum[3] = {0, 0, 0};
    // The matrix is symmetric, so six sums stand for nine entries.
    uint64_t products[6] = {0, 0, 0, 0, 0, 0};  // bb, bg, br, gg, gr, rr
    for (uint32_t y = 0; y < picture.height(); ++y) {
        const uint8_t* p = picture.row(y);
        for (uint32_t x = 0; x < picture.width(); ++x, p += order.step) {
            const uint64_t b = p[order.b], g = p[order.g], r = p[order.r];
            sum[0] += b;
            sum[1] += g;
            sum[2] += r;
            products[0] += b * b;
            products[1] += b * g;
            products[2] += b * r;
            products[3] += g * g;
            products[4] += g * r;
            products[5] += r * r;
        }
    }
    ColourDistribution out;
    const double n = static_cast<double>(count);
    for (int c = 0; c < 3; ++c) out.mean[c] = static_cast<double>(sum[c]) / n / 255.0;
    // Maps (row, column) to the packed sums: (2, 1) and (1, 2) both give 4, the g * r sum.
    constexpr int kIndex[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Sum of xy minus sum(x) * sum(y) / n, which needs no second pass for the means. Two
            // pixels with blue 0 and 255 give 65025 - 65025 / 2 = 32512.5, hence a variance of 0.5
            // after scaling.
            const double centred = static_cast<double>(products[kIndex[i][j]]) -
                                   static_cast<double>(sum[i]) * static_cast<double>(sum[j]) / n;
            out.covariance[i * 3 + j] = centred / (255.0 * 255.0) / (n - 1);
        }
    }
    return out;
}

// In one dimension, source variance 4 and target 9 give da = 2, c = 36, dc = 6 and T = 0.5 * 6 *
// 0.5 = 1.5, and 1.5^2 * 4 = 9 as wanted.
Matrix3 mongeKantorovichTransform(const Matrix3& source, const Matrix3& target) {
    const auto [lambdaA, ua] = symmetricEigen(source);
    std::array<double, 3> da{};
    std::array<double, 3> daInverse{};
    for (int i = 0; i < 3; ++i) {
        da[i] = std::sqrt(lambdaA[i]);
        // A direction in which the source does not vary gets 0 rather than infinity, so it drops
        // out of T.
        daInverse[i] = da[i] > 0 ? 1.0 / da[i] : 0.0;
    }
    const Matrix3 c = multiply(multiply(multiply(multiply(diagonal(da), transpose(ua)), target), ua), diagonal(da));
    const auto [lambdaC, uc] = symmetricEigen(c);
    std::array<double, 3> dc{};
    for (int i = 0; i < 3; ++i) dc[i] = std::sqrt(lambdaC[i]);
    const Matrix3 left = multiply(multiply(ua, diagonal(daInverse)), uc);
    // The transpose of left, which keeps T symmetric.
    const Matrix3 right = multiply(multiply(transpose(uc), diagonal(daInverse)), transpose(ua));
    return multiply(multiply(left, diagonal(dc)), right);
}

ColorGradingLutProducer::ColorGradingLutProducer(const Image& reference, PaletteLoader palette)
    : palette_(std::move(palette)) {
    if (uint64_t{reference.width()} * reference.height() < 2) {
        throw std::invalid_argument("Reference has too few pixels");
    }
    const ImageFormat format = reference.format();
    channelOrder(format);  // only colour formats
    if (format == ImageFormat::bgra8 || format == ImageFormat::rgba8) {
        convertImageFormat(reference, reference_, ImageFormat::bgra8);
    } else {
        // Sized first so that cvtColor finds a destination of the right size and type; a
        // reallocated target would leave reference_ unfilled.
        reference_.ensure(reference.size(), ImageFormat::bgra8);
        cv::Mat target = asMat(reference_);
        cv::cvtColor(asMat(reference), target, format == ImageFormat::bgr8 ? cv::COLOR_BGR2BGRA : cv::COLOR_RGB2BGRA);
    }
}

LutSize ColorGradingLutProducer::lutSize() { return {kGradingLutDim, kGradingLutDim, kGradingLutDim}; }

void ColorGradingLutProducer::produce(uint8_t* bytes) {
    Image palette = palette_ ? palette_() : Image();
    // Checked before anything is written, and the patch reads below rely on these dimensions.
    if (palette.empty() || palette.width() != kGradingPaletteSize || palette.height() != kGradingPaletteSize) {
        throw std::runtime_error("Can not load the colour-grading palette");
    }
    const ChannelOrder order = channelOrder(palette.format());
    const ColourDistribution reference = colourDistribution(reference_);
    // Taken over the whole palette, including the black cells that no entry reads.
    const ColourDistribution source = colourDistribution(palette);
    const Matrix3 t = mongeKantorovichTransform(source.covariance, reference.covariance);

    // Only the patches read back are transformed; every other palette pixel would be discarded.
    constexpr uint32_t kEntries = kGradingLutDim * kGradingLutDim * kGradingLutDim;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint32_t column = i % kGradingPaletteCells;
        const uint32_t row = i / kGradingPaletteCells;
        // Entry 200 is column 10, row 1: the centre truncates to (113, 16), so the patch starts at
        // (110, 13). The last column, 189, covers pixels 2039 to 2044, still inside the picture.
        const int x0 = static_cast<int>(column * kCellPitch + kHalfPitch) - kPatch / 2;
        const int y0 = static_cast<int>(row * kCellPitch + kHalfPitch) - kPatch / 2;
        double total[3] = {0, 0, 0};  // B, G, R
        for (int y = y0; y < y0 + kPatch; ++y) {
            const uint8_t* p = palette.row(static_cast<uint32_t>(y)) + static_cast<size_t>(x0) * order.step;
            for (int x = 0; x < kPatch; ++x, p += order.step) {
                const double d[3] = {p[order.b] / 255.0 - source.mean[0], p[order.g] / 255.0 - source.mean[1],
                                     p[order.r] / 255.0 - source.mean[2]};
                for (int c = 0; c < 3; ++c) {
                    const double v =
                        (t[c * 3] * d[0] + t[c * 3 + 1] * d[1] + t[c * 3 + 2] * d[2] + reference.mean[c]) * 255.0;
                    // Clamped before the cast, since the matrix can push colours outside 0..255.
                    total[c] += static_cast<int>(std::clamp(v, 0.0, 255.0));  // truncated to a byte
                }
            }
        }
        uint8_t* entry = bytes + 4 * static_cast<size_t>(i);
        constexpr double kPixels = kPatch * kPatch;
        // The sums are in B, G, R order, so red comes from total[2]. A sum of 3599 over 36 pixels
        // gives 99, not 100.
        entry[0] = static_cast<uint8_t>(total[2] / kPixels);
        entry[1] = static_cast<uint8_t>(total[1] / kPixels);
        entry[2] = static_cast<uint8_t>(total[0] / kPixels);
        entry[3] = 255;
    }
}

}  // namespace zlk::image
