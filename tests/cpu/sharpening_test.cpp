#include "cpu/sharpening.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cpu/sharpening_rows.h"
#include "support/image_fixtures.h"
#include "support/row_check.h"

namespace zlk::cpu {
namespace {

using image::testing::filled;
using image::testing::pixel;
using image::testing::pixelBytes;
using image::testing::randomImage;
using image::testing::samePixels;

void setGrey(image::Image& image, uint32_t x, uint32_t y, uint8_t value) {
    uint8_t* p = pixel(image, x, y);
    p[0] = p[1] = p[2] = value;
}

TEST(RcasSharpen, HandComputedPixels) {
    // Neighbours 100, centre 150 or 80: every channel's lobe is -0.25, limited to -0.1875; the centre
    // deviates from the neighbours' mean luma by the whole range, so noise damping halves it:
    // lobe -0.09375, out = (c - 0.09375 * 400) / 0.625.
    struct Case {
        uint8_t centre, expected;
    };
    for (const Case c : {Case{150, 180}, Case{80, 68}, Case{200, 255}}) {
        image::Image image = filled(3, 3, 100, 100, 100, 9);
        setGrey(image, 1, 1, c.centre);
        image::Image out;
        rcasSharpen(image, out, 1.0f);
        EXPECT_EQ(pixelBytes(out, 1, 1), (std::vector<uint8_t>{c.expected, c.expected, c.expected, 9}))
            << "centre " << int(c.centre);
    }
}

TEST(RcasSharpen, ImageBorders) {
    // Left column, middle row: the missing left neighbour is the centre itself (150), n = s = e = 100.
    // lobe = -(100/255) / (4 * 150/255) = -1/6; mean luma 225 vs 300 over a range of 100: nz = 0.625;
    // out = (150 - 450 / 9.6) / (1 - 1/2.4) = 176.8 -> 176.
    image::Image image = filled(3, 3, 100, 100, 100, 255);
    setGrey(image, 0, 1, 150);
    setGrey(image, 2, 0, 30);  // the last column is copied, whatever it holds
    image::Image out;
    rcasSharpen(image, out, 1.0f);
    EXPECT_EQ(pixel(out, 0, 1)[0], 176);
    for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(pixelBytes(out, 2, y), pixelBytes(image, 2, y)) << "row " << y;

    // Top row: the missing neighbour above is the centre, so the same numbers come out.
    image::Image top = filled(3, 3, 100, 100, 100, 255);
    setGrey(top, 1, 0, 150);
    rcasSharpen(top, out, 1.0f);
    EXPECT_EQ(pixel(out, 1, 0)[1], 176);
}

TEST(RcasSharpen, FlatImagesStayFlat) {
    // All neighbours 0 or all 255 make one of the lobe quotients 0/0; the other one decides.
    for (const int value : {0, 1, 128, 254, 255}) {
        const auto v = static_cast<uint8_t>(value);
        const image::Image image = filled(9, 4, v, v, v, 200);
        image::Image out;
        rcasSharpen(image, out, 1.0f);
        EXPECT_TRUE(samePixels(out, image)) << "value " << value;
    }
}

TEST(RcasSharpen, ThinImagesAreCopied) {
    for (const image::USize size : {image::USize{1, 5}, image::USize{6, 1}, image::USize{1, 1}}) {
        const image::Image image = randomImage(size.width, size.height, image::ImageFormat::bgra8, 5);
        image::Image out(3, 3, image::ImageFormat::gray8);
        rcasSharpen(image, out, 1.3f);
        EXPECT_TRUE(samePixels(out, image)) << size.width << "x" << size.height;
    }
}

TEST(RcasSharpenMasked, MaskScalesTheStrength) {
    const image::Image image = randomImage(40, 12, image::ImageFormat::bgra8, 6);
    const float k = 1.25f;
    image::Image mask(40, 12, image::ImageFormat::gray8), out, expected;

    // Below 15: untouched.
    for (uint8_t m = 0; m < 15; ++m) {
        std::fill_n(mask.data(), 40 * 12, m);
        rcasSharpenMasked(image, mask, out, k);
        EXPECT_TRUE(samePixels(out, image)) << "mask " << int(m);
    }
    // 255: the plain sharpening; m in between: the plain sharpening at k * m / 255.
    for (const int m : {15, 128, 255}) {
        std::fill_n(mask.data(), 40 * 12, static_cast<uint8_t>(m));
        rcasSharpenMasked(image, mask, out, k);
        rcasSharpen(image, expected, k * (static_cast<float>(m) * 0.003921569f));
        EXPECT_TRUE(samePixels(out, expected)) << "mask " << m;
    }
    rcasSharpen(image, expected, k);
    EXPECT_TRUE(samePixels(out, expected));
    EXPECT_FALSE(samePixels(out, image));
}

TEST(RcasSharpenMasked, RejectsBadInputsBeforeWriting) {
    const image::Image bgra(8, 8, image::ImageFormat::bgra8);
    const image::Image rgba(8, 8, image::ImageFormat::rgba8);
    const image::Image mask(8, 8, image::ImageFormat::gray8);
    const image::Image smallMask(7, 8, image::ImageFormat::gray8);
    struct Case {
        const image::Image& src;
        const image::Image& mask;
        std::string message;
    };
    const Case cases[] = {
        {rgba, bgra, "Unsupported src format"},
        {bgra, bgra, "Unexpected mask format"},
        {bgra, smallMask, "mask and src must be same size"},
    };
    for (const Case& c : cases) {
        image::Image dst(2, 2, image::ImageFormat::gray8);
        try {
            rcasSharpenMasked(c.src, c.mask, dst, 1.0f);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(dst.size(), (image::USize{2, 2}));
        EXPECT_EQ(dst.format(), image::ImageFormat::gray8);
    }
    image::Image dst;
    EXPECT_THROW(rcasSharpen(rgba, dst, 1.0f), std::invalid_argument);
    EXPECT_NO_THROW(rcasSharpenMasked(bgra, mask, dst, 1.0f));
}

// The vector rows against the plain rows: every width up to a few vector steps, random and
// saturated content, random masks, the sharpness range of the engine, and the top and bottom rows
// (whose missing neighbour is the row itself).
TEST(RcasRows, VectorRowsEqualPlainRows) {
    const testing_support::RowVariants<rcas_rows::RowFunction> variants = {
        {"C", rcas_rows::rcasRow_C}, {"AVX2", rcas_rows::rcasRow_AVX2, testing_support::kAvx2}};
    testing_support::forEachWidth(2, 40, {50, 51}, [&](uint32_t width, std::mt19937& random) {
        for (const bool saturated : {false, true}) {
            const image::Image rows = randomImage(width, 3, image::ImageFormat::bgra8, random(), saturated);
            const image::Image mask = randomImage(width, 1, image::ImageFormat::gray8, random());
            for (const float k : {1.0f, 1.17f, 1.3f})
                for (const bool masked : {false, true})
                    for (const int edge : {-1, 0, 1}) {
                        const std::string what = "width " + std::to_string(width) + (saturated ? " saturated" : "") +
                                                 " k " + std::to_string(k) + (masked ? " masked" : "") + " edge " +
                                                 std::to_string(edge);
                        testing_support::expectRowsMatch(
                            variants,
                            [&](rcas_rows::RowFunction row, testing_support::RowOutputs& out) {
                                row({edge < 0 ? rows.row(1) : rows.row(0), rows.row(1),
                                     edge > 0 ? rows.row(1) : rows.row(2), masked ? mask.row(0) : nullptr,
                                     out.take<uint8_t>(4 * size_t{width}), width, k});
                            },
                            what);
                    }
        }
    });
}

}  // namespace
}  // namespace zlk::cpu
