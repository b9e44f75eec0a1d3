/*
 * Checks the formats and sizes, then sharpens a bgra8 image row by row with the AVX2 or the C
 * kernel, chosen at each call. Both entry points meet in one helper, where a null mask means
 * uniform strength. Validation comes first, so a rejected call leaves dst as it was.
 */
#include "cpu/sharpening.h"

#include <stdexcept>

#include "image/image_ops.h"
#include "cpu/sharpening_rows.h"
#include "utils/cpu_features.h"

namespace zlk::cpu {

namespace {

rcas_rows::RowFunction rowFunction() { return utils::useAvx2() ? rcas_rows::rcasRow_AVX2 : rcas_rows::rcasRow_C; }

void sharpen(const image::Image& src, const image::Image* mask, image::Image& dst, float sharpness) {
    // The row kernels compute width - 1 and need at least two columns; such small images are
    // copied and their mask is ignored.
    if (src.width() < 2 || src.height() < 2) {
        copyRows(src, dst);
        return;
    }
    dst.ensure(src.size(), src.format());
    rcas_rows::rcasImage(src, mask, dst, sharpness, rowFunction());
}

}  // namespace

void rcasSharpen(const image::Image& src, image::Image& dst, float sharpness) {
    if (src.format() != image::ImageFormat::bgra8) throw std::invalid_argument("Unsupported src format");
    sharpen(src, nullptr, dst, sharpness);
}

void rcasSharpenMasked(const image::Image& src, const image::Image& mask, image::Image& dst, float sharpness) {
    if (src.format() != image::ImageFormat::bgra8) throw std::invalid_argument("Unsupported src format");
    if (mask.format() != image::ImageFormat::gray8) throw std::invalid_argument("Unexpected mask format");
    // The kernels index the mask with src's x and y and do no bounds checks of their own.
    if (mask.size() != src.size()) throw std::invalid_argument("mask and src must be same size");
    sharpen(src, &mask, dst, sharpness);
}

}  // namespace zlk::cpu
