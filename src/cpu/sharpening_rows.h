// Row kernels of the RCAS sharpening. rcasRow_C is the definition of the result; rcasRow_AVX2
// computes the same single-precision operations in the same order, eight pixels at a time.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace zlk::cpu::rcas_rows {

struct RowArgs {
    const uint8_t* above;  // row y - 1, or the row itself on the top row
    const uint8_t* row;
    const uint8_t* below;  // row y + 1, or the row itself on the bottom row
    const uint8_t* mask;   // null for uniform sharpening
    uint8_t* out;
    uint32_t width;  // at least 2
    float sharpness;
};

using RowFunction = void (*)(const RowArgs&);

// Pixels [begin, end) of a row (0 <= begin, end <= width - 1); the last column is not touched.
void rcasPixels_C(const RowArgs& args, uint32_t begin, uint32_t end);

// A whole row: every pixel but the last sharpened, the last copied.
void rcasRow_C(const RowArgs& args);
void rcasRow_AVX2(const RowArgs& args);

// Sharpens src into dst (both bgra8, same size, at least 2 x 2) row by row with `row`; mask is a
// gray8 image of src's size or null.
void rcasImage(const image::Image& src, const image::Image* mask, image::Image& dst, float sharpness, RowFunction row);

}  // namespace zlk::cpu::rcas_rows
