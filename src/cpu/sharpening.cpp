#include "cpu/sharpening.h"

#include <stdexcept>

#include "image/image_ops.h"
#include "cpu/sharpening_rows.h"
#include "utils/cpu_features.h"

namespace zlk::image {

namespace {

rcas_rows::RowFunction rowFunction() {
    return utils::useAvx2() ? rcas_rows::rcasRow_AVX2 : rcas_rows::rcasRow_C;
}

void sharpen(const Image& src, const Image* mask, Image& dst, float sharpness) {
    if (src.width() < 2 || src.height() < 2) {
        copyRows(src, dst);
        return;
    }
    dst.ensure(src.size(), src.format());
    rcas_rows::rcasImage(src, mask, dst, sharpness, rowFunction());
}

}  // namespace

void rcasSharpen(const Image& src, Image& dst, float sharpness) {
    if (src.format() != ImageFormat::bgra8) throw std::invalid_argument("Unsupported src format");
    sharpen(src, nullptr, dst, sharpness);
}

void rcasSharpenMasked(const Image& src, const Image& mask, Image& dst, float sharpness) {
    if (src.format() != ImageFormat::bgra8) throw std::invalid_argument("Unsupported src format");
    if (mask.format() != ImageFormat::gray8) throw std::invalid_argument("Unexpected mask format");
    if (mask.size() != src.size()) throw std::invalid_argument("mask and src must be same size");
    sharpen(src, &mask, dst, sharpness);
}

}  // namespace zlk::image
