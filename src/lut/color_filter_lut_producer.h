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

class ColorFilterLutProducer final : public IColorLUTProducer {
public:
    // Reads the header of `text` at once; the values are read by the first produce(). Numbers are
    // parsed in the C locale whatever the process locale. A leading byte-order mark is skipped and
    // a carriage return ends a line like a line feed.
    // Throws std::invalid_argument with one of
    //   "Invalid LUT file: Can not find size of LUT"      (no uncommented LUT_3D_SIZE)
    //   "Invalid LUT file: Can not parse size of LUT"     (no digits after it)
    //   "Invalid LUT file: LUT size can not be greater 256"
    //   "Invalid LUT file: LUT size can not be less than 2"
    //   "Invalid LUT file: 1D tables are not supported"   (LUT_1D_SIZE: a 1D or shaper table)
    //   "Invalid LUT file: Invalid LUT domain"             (unreadable, empty or reversed domain,
    //                                                       or a 1D input range with no 1D table)
    //   "Can not find LUT data"                            (no line starting with three numbers)
    // and std::runtime_error("Can not create locale").
    explicit ColorFilterLutProducer(std::string text);

    // (N, N, N) with N the file's LUT_3D_SIZE.
    LutSize lutSize() override;
    int32_t generation() override { return 0; }
    void invalidate() override {}
    // Writes the table as N^3 rgba8 entries (alpha 255). Each value v becomes trunc(v * 255) limited
    // to 0..255. A domain other than 0..1 is honoured: entry k of an axis holds the file's table
    // sampled at the input k / (N - 1), placed within the domain and held at its ends.
    // Throws std::runtime_error("Invalid LUT file: Can not parse a LUT value") when fewer than N^3
    // triples can be read (the text is kept, so a later call fails the same way).
    void produce(uint8_t* bytes) override;

private:
    utils::CLocale locale_;
    uint32_t size_ = 0;
    std::array<double, 3> domainMin_{0.0, 0.0, 0.0};
    std::array<double, 3> domainMax_{1.0, 1.0, 1.0};
    ColorLUT table_;  // rgb8, the file's values in file order
    std::string text_;  // released once the values are read
    bool parsed_ = false;
};

}  // namespace zlk::image
