// Colour tables from the text of a .cube file (the format written by grading tools: an optional
// TITLE, LUT_3D_SIZE N, optional DOMAIN_MIN / DOMAIN_MAX or LUT_3D_INPUT_RANGE, then N^3 lines of
// "r g b" with red varying fastest).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lut/color_lut.h"
#include "utils/c_locale.h"

namespace zlk::image {

class ColorFilterLutProducer final : public IColorLUTSource {
public:
    // Reads the whole of `text` at once, so that a file the table cannot be made from is refused
    // when the effect is enabled. Numbers are parsed in the C locale whatever the process locale. A
    // leading byte-order mark is skipped and a carriage return ends a line like a line feed. Blank
    // lines and '#' comments may stand anywhere; keywords count only as a line's first word; the
    // values are one block of "r g b" lines (red fastest) that header lines may precede or follow.
    // A value is any finite number strtod reads in the C locale, hexadecimal ones ("0x1p-1") too.
    // Throws std::invalid_argument with one of
    //   "Invalid LUT file: Can not find size of LUT"      (no LUT_3D_SIZE line)
    //   "Invalid LUT file: More than one size of LUT"
    //   "Invalid LUT file: Can not parse size of LUT"     (no digits after it on its line)
    //   "Invalid LUT file: LUT size can not be greater 256"
    //   "Invalid LUT file: LUT size can not be less than 2"
    //   "Invalid LUT file: 1D tables are not supported"   (LUT_1D_SIZE: a 1D or shaper table)
    //   "Invalid LUT file: Invalid LUT domain"             (unreadable, empty or reversed domain,
    //                                                       or a 1D input range with no 1D table)
    //   "Can not find LUT data"                            (no value line)
    //   "Invalid LUT file: Can not parse a LUT value on line L"
    //                                                      (a value line without three numbers, with a
    //                                                       value that is not finite (nan, inf, 1e309),
    //                                                       or a line among the values; L counts from 1)
    //   "Invalid LUT file: Can not parse a LUT value"      (fewer than N^3 values)
    //   "Invalid LUT file: More LUT values than its size"
    // and std::runtime_error("Can not create locale").
    explicit ColorFilterLutProducer(std::string text);

    // (N, N, N) with N the file's LUT_3D_SIZE.
    LutSize lutSize() override;
    int32_t generation() override { return 0; }
    void invalidate() override {}
    // Writes the table as N^3 rgba8 entries (alpha 255). Each value v became trunc(v * 255) limited
    // to 0..255. A domain other than 0..1 is honoured: entry k of an axis holds the file's table
    // sampled at the input k / (N - 1), placed within the domain and held at its ends.
    void produce(uint8_t* bytes) override;

private:
    utils::CLocale locale_;
    uint32_t size_ = 0;
    std::array<double, 3> domainMin_{0.0, 0.0, 0.0};
    std::array<double, 3> domainMax_{1.0, 1.0, 1.0};
    ColorLUT table_;  // rgb8, the file's values in file order
};

}  // namespace zlk::image
