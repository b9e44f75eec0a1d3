/*
 * Checks the alpha operations and source-over blends in three layers. Small tables of hand-worked
 * bytes pin the curve, the alpha operations and the blend; the reference:: formulas then serve as
 * the expected result on exhaustive and random images, and the row kernels are called by name, so
 * that a kernel is tested even where the public functions would pick another. Results must match
 * byte for byte. Operations that may write into one of their inputs are run a second time that
 * way, from a fresh copy where the previous run has changed the image.
 */
#include "cpu/compositing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/blend_rows.h"
#include "cpu/compositing_rows.h"
#include "support/image_fixtures.h"
#include "support/row_check.h"

namespace zlk::cpu {
namespace {

using image::testing::filled;
using image::testing::pixel;
using image::testing::pixelBytes;
using image::testing::randomPadded;
using image::testing::samePixels;
using testing_support::expectRowsMatch;
using testing_support::RowOutputs;
using testing_support::RowVariants;

// The plain kernel is listed first, as the one the others are measured against. The kAvx2 tag goes
// with the entry that needs those instructions.
const RowVariants<compositing_rows::CurveRowFunction> kCurveRows = {
    {"C", compositing_rows::curveRow_C}, {"AVX2", compositing_rows::curveRow_AVX2, testing_support::kAvx2}};
const RowVariants<compositing_rows::CurveRowFunction> kInvertedCurveRows = {
    {"C", compositing_rows::invertedCurveRow_C},
    {"AVX2", compositing_rows::invertedCurveRow_AVX2, testing_support::kAvx2}};
// The three must agree for translucent bottoms too, not just opaque ones:
// MatchesTheFormulaOnRandomImages passes this list rows that mix both, so the Opaque kernel cannot
// assume a bottom alpha of 255.
const RowVariants<decltype(&blend_rows::blendRow_C)> kBlendRows = {
    {"C", blend_rows::blendRow_C},
    {"Opaque", blend_rows::blendRow_Opaque},
    {"AVX2", blend_rows::blendRow_AVX2, testing_support::kAvx2}};

// Spot values fix the shape: 0 up to entry 48, a steep middle, 255 from entry 207 on. Several of
// them (96 -> 37, 100 -> 45, 127 -> 126, 128 -> 129) are what the AlphaOps tables below rely on,
// so a change to the curve means reworking those tables as well.
TEST(MatteEdgeCurve, PushesSoftValuesTowardsTheEnds) {
    const MatteCurve& curve = matteEdgeCurve();
    const std::pair<int, int> entries[] = {{0, 0},     {48, 0},    {49, 1},    {96, 37},   {100, 45},  {127, 126},
                                           {128, 129}, {160, 220}, {192, 252}, {206, 254}, {207, 255}, {255, 255}};
    for (const auto& [index, value] : entries) EXPECT_EQ(curve[index], value) << "entry " << index;
    // Rising order extends the spot values to the entries between them: with curve[48] = 0
    // everything below is 0, and with curve[207] = 255 everything above is 255.
    for (int i = 1; i < 256; ++i) EXPECT_LE(curve[i - 1], curve[i]) << "entry " << i;
}

// Source pixels (B, G, R, A) over a 3 x 2 image with padded rows, and a larger padded matte.
struct AlphaFixture {
    // The matte is one column and one row larger than the source, so an operation that took its
    // extent from the matte, or walked both images with one stride, would give wrong pixels.
    image::testing::PaddedImage src = randomPadded(3, 2, image::ImageFormat::bgra8, 5, 1);
    image::testing::PaddedImage matte = randomPadded(4, 3, image::ImageFormat::gray8, 3, 2);

    // Sets just the two bytes a case is about. The colours stay random, which gives the
    // untouched-colour check distinct values to compare.
    void set(uint32_t x, uint32_t y, uint8_t alpha, uint8_t matteValue) {
        pixel(src.image, x, y)[3] = alpha;
        pixel(matte.image, x, y)[0] = matteValue;
    }
};

// One pixel's input alpha and matte value with the alpha that must come out. A table needs at most
// six of these, since case i lands at column i % 3, row i / 3 of a 3 x 2 image.
struct AlphaCase {
    uint8_t alpha, matte, expected;
};

// Runs op on the fixture filled with the cases (row-major) and checks alpha and untouched colours.
template <typename Op>
void checkAlphaOp(const std::vector<AlphaCase>& cases, Op op) {
    AlphaFixture fixture;
    for (size_t i = 0; i < cases.size(); ++i)
        fixture.set(static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i / 3), cases[i].alpha, cases[i].matte);
    image::Image dst(1, 1, image::ImageFormat::gray8);  // wrong size and format: must be replaced
    op(fixture.src.image, fixture.matte.image, dst);
    // Format and size are asserted, not just expected, because the loop below indexes dst as 3 x 2
    // pixels of four bytes.
    ASSERT_EQ(dst.format(), image::ImageFormat::bgra8);
    ASSERT_EQ(dst.size(), (image::USize{3, 2}));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto x = static_cast<uint32_t>(i % 3), y = static_cast<uint32_t>(i / 3);
        const uint8_t* in = pixel(fixture.src.image, x, y);
        const uint8_t* out = pixel(dst, x, y);
        EXPECT_EQ(out[3], cases[i].expected) << "alpha " << int(cases[i].alpha) << " matte " << int(cases[i].matte);
        // Compared as vectors so that a failure prints all three colour bytes of both pixels.
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(in, in + 3));
    }
    // In place: same result, colours kept.
    image::Image& inPlace = fixture.src.image;
    // Has to come last: it overwrites the source that the loop above reads its colours from. By
    // now dst has been checked case by case and can serve as the expected image.
    op(inPlace, fixture.matte.image, inPlace);
    EXPECT_TRUE(samePixels(inPlace, dst));
}

TEST(AlphaOps, ApplyMatteAlphaShapesTheProduct) {
    // The product alpha * matte / 255 is truncated first and then looked up in the curve: 255 and
    // 100 give 100 -> 45, and 128 and 255 give 128 -> 129.
    checkAlphaOp({{255, 255, 255},
                  {255, 100, 45},
                  {255, 0, 0},
                  {253, 129, 126},  // 253 * 129 / 255 = 127.99 truncates to 127 -> 126
                  {0, 255, 0},
                  {128, 255, 129}},
                 [](const image::Image& s, const image::Image& m, image::Image& d) { applyMatteAlpha(s, m, d); });
}

// The result is alpha * (255 - matte) / 255, truncated and not curved: 200 and 100 give 200 * 155
// / 255 = 121.57 -> 121, and 128 and 127 give 128 * 128 / 255 = 64.25 -> 64. With 10 and 254 the
// product falls below 1 and becomes 0.
TEST(AlphaOps, InvertMatteIntoAlphaKeepsTheBackgroundWeight) {
    checkAlphaOp({{255, 0, 255}, {255, 255, 0}, {200, 100, 121}, {0, 0, 0}, {10, 254, 0}, {128, 127, 64}},
                 [](const image::Image& s, const image::Image& m, image::Image& d) { invertMatteIntoAlpha(s, m, d); });
}

// The operation takes no matte, so the lambda drops it and the matte column of the table is just
// filler.
TEST(AlphaOps, CurveAlphaLooksUpTheAlpha) {
    checkAlphaOp({{96, 0, 37}, {48, 0, 0}, {192, 0, 252}, {255, 0, 255}, {127, 0, 126}, {49, 0, 1}},
                 [](const image::Image& s, const image::Image&, image::Image& d) { curveAlpha(s, d); });
}

// The first case shows the difference from a product: source alpha 0 still comes out as 37.
TEST(AlphaOps, InvertedMatteCurveAlphaIgnoresTheSourceAlpha) {
    // curve[255 - matte], the source's alpha whatever it was: curve[96] = 37, curve[192] = 252,
    // curve[127] = 126, curve[49] = 1 (see CurveAlphaLooksUpTheAlpha).
    checkAlphaOp(
        {{0, 159, 37}, {255, 63, 252}, {17, 128, 126}, {200, 206, 1}, {3, 0, 255}, {255, 255, 0}},
        [](const image::Image& s, const image::Image& m, image::Image& d) { invertedMatteCurveAlpha(s, m, d); });
}

// The curve as the row kernels take it: each entry sits in the top byte of a 32-bit word, which on
// a little-endian machine is byte 3 of a pixel, the alpha. Entry 96 (37) becomes 0x25000000.
std::vector<uint32_t> curveWords() {
    std::vector<uint32_t> words(256);
    for (size_t i = 0; i < 256; ++i) words[i] = uint32_t{matteEdgeCurve()[i]} << 24;
    return words;
}

// The fast curve kernels against the plain formula: every (alpha, matte) pair once (a 256-wide
// image whose row is the matte value, column the alpha), then random padded images of odd widths,
// into a new image and in place.
TEST(AlphaOps, FastCurveKernelsEqualTheFormula) {
    image::Image pairs(256, 256, image::ImageFormat::bgra8), pairMatte(256, 256, image::ImageFormat::gray8);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            uint8_t* p = pixel(pairs, x, y);
            // Colours differ from pixel to pixel, so a kernel that mixed up neighbouring pixels or
            // channels would be caught even where the alphas agree.
            p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = static_cast<uint8_t>(x);
            pixel(pairMatte, x, y)[0] = static_cast<uint8_t>(y);
        }
    image::Image expected, out;
    reference::applyMatteAlpha(pairs, pairMatte, expected);
    applyMatteAlpha(pairs, pairMatte, out);
    EXPECT_TRUE(samePixels(out, expected)) << "all pairs";

    // An AVX2 register holds 8 four-byte pixels. Widths 1 and 7 do not fill one, 9 and 257 leave a
    // single pixel over, and 31 leaves seven, so both full vectors and row tails are exercised.
    const image::USize sizes[] = {{1, 1}, {7, 3}, {9, 2}, {31, 5}, {257, 4}};
    uint32_t seed = 40;
    for (const image::USize size : sizes) {
        const auto src = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 12, ++seed);
        const auto matte = randomPadded(size.width + 3, size.height + 1, image::ImageFormat::gray8, 5, ++seed);
        const auto label = std::to_string(size.width) + "x" + std::to_string(size.height);

        reference::applyMatteAlpha(src.image, matte.image, expected);
        applyMatteAlpha(src.image, matte.image, out);
        EXPECT_TRUE(samePixels(out, expected)) << label << " matte";
        // The row kernels directly, whichever one the machine picks for the functions above: the
        // plain one against the reference, every other against the plain one.
        image::Image rows(size, image::ImageFormat::bgra8);
        // Compares with whatever expected holds at the time of the call, since it is captured by
        // reference. Call it after the matching reference function and before expected is
        // overwritten for the next operation.
        const auto checkRowKernels = [&](auto plainRow, const auto& rowKernels, const std::string& what) {
            for (uint32_t y = 0; y < size.height; ++y)
                plainRow(src.image.row(y), matte.image.row(y), rows.row(y), size.width, curveWords().data());
            EXPECT_TRUE(samePixels(rows, expected)) << label << " " << what << " kernel";
            for (uint32_t y = 0; y < size.height; ++y)
                expectRowsMatch(
                    rowKernels,
                    [&](auto row, RowOutputs& outputs) {
                        // The table is a temporary, but it lives until the end of this full
                        // expression and so outlasts the kernel call that reads it. The output
                        // takes four bytes per pixel.
                        row(src.image.row(y), matte.image.row(y), outputs.take<uint8_t>(4 * size_t{size.width}),
                            size.width, curveWords().data());
                    },
                    label + " " + what + " " + std::to_string(y));
        };
        checkRowKernels(compositing_rows::curveRow_C, kCurveRows, "row");
        image::Image inPlace = src.image;
        applyMatteAlpha(inPlace, matte.image, inPlace);
        EXPECT_TRUE(samePixels(inPlace, expected)) << label << " matte, in place";

        reference::curveAlpha(src.image, expected);
        curveAlpha(src.image, out);
        EXPECT_TRUE(samePixels(out, expected)) << label << " curve";
        // Start again from the source, because the previous in-place run already changed the
        // alpha. Curving twice is not the same as once: 96 -> 37 -> 0.
        inPlace = src.image;
        curveAlpha(inPlace, inPlace);
        EXPECT_TRUE(samePixels(inPlace, expected)) << label << " curve, in place";

        reference::invertedMatteCurveAlpha(src.image, matte.image, expected);
        invertedMatteCurveAlpha(src.image, matte.image, out);
        EXPECT_TRUE(samePixels(out, expected)) << label << " inverted matte";
        // By now expected holds the inverted reference result, which the captured lambda compares
        // against.
        checkRowKernels(compositing_rows::invertedCurveRow_C, kInvertedCurveRows, "inverted row");
        inPlace = src.image;
        invertedMatteCurveAlpha(inPlace, matte.image, inPlace);
        EXPECT_TRUE(samePixels(inPlace, expected)) << label << " inverted matte, in place";
    }
    // Every matte value through the inverted kernels (the pair image's rows hold them).
    reference::invertedMatteCurveAlpha(pairs, pairMatte, expected);
    invertedMatteCurveAlpha(pairs, pairMatte, out);
    EXPECT_TRUE(samePixels(out, expected)) << "all matte values, inverted";
}

TEST(BlendSourceOver, PixelCases) {
    struct Case {
        std::vector<uint8_t> bottom, top, expected;
    };
    // In the case with both translucent, the top weighs 128 and the bottom 128 * 127 / 255 =
    // 63.75, together 191.75, stored as alpha 191. Blue is 255 * 128 / 191.75 = 170.2 and green
    // 255 * 63.75 / 191.75 = 84.8, stored as 170 and 85.
    const Case cases[] = {
        {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},      // clear top: bottom unchanged
        {{10, 20, 30, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque top replaces
        {{0, 0, 0, 255}, {200, 100, 50, 128}, {100, 50, 25, 255}},      // (Ct At + Cb (255 - At)) / 255
        {{255, 255, 255, 255}, {0, 0, 0, 1}, {254, 254, 254, 255}},
        {{0, 255, 0, 128}, {255, 0, 0, 128}, {170, 85, 0, 191}},  // both translucent
        {{40, 50, 60, 100}, {1, 2, 3, 0}, {40, 50, 60, 100}},
        {{40, 50, 60, 0}, {10, 20, 30, 0}, {0, 0, 0, 0}},  // nothing covers: transparent black
        {{40, 50, 60, 0}, {10, 20, 30, 77}, {10, 20, 30, 77}},
    };
    for (const Case& c : cases) {
        const image::Image bottom = filled(1, 1, c.bottom[0], c.bottom[1], c.bottom[2], c.bottom[3]);
        const image::Image top = filled(1, 1, c.top[0], c.top[1], c.top[2], c.top[3]);
        image::Image out, outReference;
        blendSourceOver(bottom, top, out);
        // The reference goes through the same hand-worked cases, which backs its use as the
        // expected result in the tests that follow.
        reference::blendSourceOver(bottom, top, outReference);
        EXPECT_EQ(pixelBytes(out, 0, 0), c.expected) << "top alpha " << int(c.top[3]);
        EXPECT_EQ(pixelBytes(outReference, 0, 0), c.expected) << "top alpha " << int(c.top[3]);
    }
}

// The opaque-bottom shortcut against the formula for every top colour and alpha over every bottom colour.
TEST(BlendSourceOver, OpaqueBottomShortcutIsExactForAllValues) {
    // Column is the top colour and row the top alpha. With the bottom colour stepped by the outer
    // loop, the blue channel alone meets all 256 x 256 x 256 combinations; green runs through them
    // in the opposite direction.
    image::Image top(256, 256, image::ImageFormat::bgra8);
    for (uint32_t alpha = 0; alpha < 256; ++alpha)
        for (uint32_t colour = 0; colour < 256; ++colour) {
            uint8_t* p = pixel(top, colour, alpha);
            p[0] = static_cast<uint8_t>(colour), p[1] = static_cast<uint8_t>(255 - colour), p[2] = 0;
            p[3] = static_cast<uint8_t>(alpha);
        }
    image::Image out, expected;
    for (uint32_t b = 0; b < 256; ++b) {
        const auto v = static_cast<uint8_t>(b);
        const image::Image bottom =
            filled(256, 256, v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2), 255);
        reference::blendSourceOver(bottom, top, expected);
        blendSourceOver(bottom, top, out);
        ASSERT_TRUE(samePixels(out, expected)) << "bottom colour " << b;
        // Each row kernel by name: the formula against the reference, and the plain shortcut (which
        // the vector one leaves only the row tails to) and the vector one against the formula.
        for (uint32_t y = 0; y < 256; ++y) blend_rows::blendRow_C(bottom.row(y), top.row(y), out.row(y), 256);
        // The row kernel has just overwritten out, so this compares its bytes and not those of
        // blendSourceOver above.
        ASSERT_TRUE(samePixels(out, expected)) << "bottom colour " << b;
        for (uint32_t y = 0; y < 256; ++y)
            expectRowsMatch(
                kBlendRows,
                [&](auto row, RowOutputs& outputs) {
                    row(bottom.row(y), top.row(y), outputs.take<uint8_t>(4 * 256), 256);
                },
                "bottom colour " + std::to_string(b) + ", alpha " + std::to_string(y));
    }
}

TEST(BlendSourceOver, MatchesTheFormulaOnRandomImages) {
    const image::USize sizes[] = {{1, 1}, {7, 3}, {33, 17}, {64, 9}};
    uint32_t seed = 10;
    for (const image::USize size : sizes) {
        // Bottom is two columns wider and top one row taller than size, so neither input has the
        // result's dimensions: the blend covers the area they share.
        auto bottom = randomPadded(size.width + 2, size.height, image::ImageFormat::bgra8, 12, ++seed);
        const auto top = randomPadded(size.width, size.height + 1, image::ImageFormat::bgra8, 4, ++seed);
        // Every other row opaque, and the left part of the others, so opaque and translucent runs
        // of every length occur.
        for (uint32_t y = 0; y < bottom.image.height(); ++y) {
            // Odd rows are opaque throughout; even row y has y + 9 opaque pixels, capped at the
            // width, and random alpha after that. In the 35-wide bottom the opaque run is 9 pixels
            // in row 0 and 25 in row 16.
            const uint32_t opaqueWidth = y % 2 ? bottom.image.width() : std::min(y + 9, bottom.image.width());
            for (uint32_t x = 0; x < opaqueWidth; ++x) pixel(bottom.image, x, y)[3] = 255;
        }
        image::Image out, expected;
        reference::blendSourceOver(bottom.image, top.image, expected);
        ASSERT_EQ(expected.size(), size);
        blendSourceOver(bottom.image, top.image, out);
        EXPECT_TRUE(samePixels(out, expected)) << size.width << "x" << size.height;
        // A new image, so the correct pixels left by blendSourceOver cannot hide a row the kernel
        // failed to write.
        out = image::Image(size, image::ImageFormat::bgra8);
        for (uint32_t y = 0; y < size.height; ++y)
            blend_rows::blendRow_C(bottom.image.row(y), top.image.row(y), out.row(y), size.width);
        EXPECT_TRUE(samePixels(out, expected)) << size.width << "x" << size.height << " row kernel";
        for (uint32_t y = 0; y < size.height; ++y)
            expectRowsMatch(
                kBlendRows,
                [&](auto row, RowOutputs& outputs) {
                    row(bottom.image.row(y), top.image.row(y), outputs.take<uint8_t>(4 * size_t{size.width}),
                        size.width);
                },
                std::to_string(size.width) + "x" + std::to_string(size.height) + " row " + std::to_string(y));

        // Into the top (same size: written in place) and into the larger bottom (replaced).
        image::Image topCopy = top.image;
        blendSourceOver(bottom.image, topCopy, topCopy);
        EXPECT_TRUE(samePixels(topCopy, expected));
        image::Image bottomCopy = bottom.image;
        blendSourceOver(bottomCopy, top.image, bottomCopy);
        EXPECT_TRUE(samePixels(bottomCopy, expected));
    }
}

// The fused curve and blend against the two steps through the reference formulas: the same top
// (curved in place) and the same result, into a separate image and into the bottom itself.
TEST(BlendSourceOver, CurveAndBlendFusedEqualTheTwoSteps) {
    uint32_t seed = 40;
    for (const image::USize size : {image::USize{1, 1}, image::USize{9, 4}, image::USize{37, 11}}) {
        auto bottom = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 8, ++seed);
        const auto top = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 4, ++seed);
        // Opaque and random alphas alternate along the first row, so the blend has to cope with a
        // change at each pixel and not just between long runs.
        for (uint32_t x = 0; x < size.width; x += 2) pixel(bottom.image, x, 0)[3] = 255;
        image::Image expectedTop, expected;
        reference::curveAlpha(top.image, expectedTop);
        reference::blendSourceOver(bottom.image, expectedTop, expected);

        image::Image curvedTop = top.image;
        image::Image out(size, image::ImageFormat::bgra8);
        curveAlphaBlendSourceOver(bottom.image, curvedTop, out);
        EXPECT_TRUE(samePixels(curvedTop, expectedTop)) << size.width << "x" << size.height;
        EXPECT_TRUE(samePixels(out, expected)) << size.width << "x" << size.height;

        image::Image intoBottom = bottom.image;
        // The first call curved this copy in place. Without a fresh one the second call would
        // curve the alpha twice and the result would no longer match.
        curvedTop = top.image;
        curveAlphaBlendSourceOver(intoBottom, curvedTop, intoBottom);
        EXPECT_TRUE(samePixels(intoBottom, expected)) << size.width << "x" << size.height << " into the bottom";
    }
}

// The same for the blend that takes its coverage from a separate frame-size matte (wider than the
// frame, as a padded matte is): the top's alpha is curve[255 - matte], then source-over.
TEST(BlendSourceOver, InvertedMatteCurveAndBlendFusedEqualTheTwoSteps) {
    uint32_t seed = 70;
    for (const image::USize size : {image::USize{1, 1}, image::USize{9, 4}, image::USize{37, 11}}) {
        const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
        auto bottom = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 8, ++seed);
        const auto top = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 4, ++seed);
        // The extra five columns and two rows must be ignored: just the part under the frame
        // supplies coverage.
        const auto matte = randomPadded(size.width + 5, size.height + 2, image::ImageFormat::gray8, 3, ++seed);
        for (uint32_t x = 0; x < size.width; x += 2) pixel(bottom.image, x, 0)[3] = 255;
        image::Image expectedTop, expected;
        reference::invertedMatteCurveAlpha(top.image, matte.image, expectedTop);
        reference::blendSourceOver(bottom.image, expectedTop, expected);

        image::Image curvedTop = top.image;
        image::Image out(size, image::ImageFormat::bgra8);
        invertedMatteCurveBlendSourceOver(bottom.image, curvedTop, matte.image, out);
        EXPECT_TRUE(samePixels(curvedTop, expectedTop)) << label;
        EXPECT_TRUE(samePixels(out, expected)) << label;

        image::Image intoBottom = bottom.image;
        // Restores the random alpha, so this run too has to replace it from the matte and does not
        // start from values that are already right.
        curvedTop = top.image;
        invertedMatteCurveBlendSourceOver(intoBottom, curvedTop, matte.image, intoBottom);
        EXPECT_TRUE(samePixels(intoBottom, expected)) << label << " into the bottom";
    }
}

}  // namespace
}  // namespace zlk::cpu
