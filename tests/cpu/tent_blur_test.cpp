/*
 * Checks the plain and the alpha-weighted tent blur in three ways: small grey rows with results
 * worked by hand, properties that hold for random pictures, and exact agreement with the direct
 * versions in the reference namespace. The hand-worked rows go through both the library and the
 * reference functions, so the reference that the random cases lean on is itself checked. The last
 * test goes a level lower and runs the plain and the AVX2 line kernels on equal copies of one
 * line.
 */
#include "cpu/tent_blur.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cpu/tent_blur_rows.h"
#include "support/cpu_paths.h"
#include "support/image_fixtures.h"

namespace zlk::cpu {
namespace {

using image::testing::pixel;
using image::testing::randomImage;
using image::testing::randomPadded;
using image::testing::samePixels;

// A one-row image of grey pixels (B = G = R = value) with the given alphas.
image::Image greyRow(const std::vector<uint8_t>& values, const std::vector<uint8_t>& alphas) {
    image::Image image(static_cast<uint32_t>(values.size()), 1, image::ImageFormat::bgra8);
    for (uint32_t x = 0; x < image.width(); ++x) {
        uint8_t* p = pixel(image, x, 0);
        p[0] = p[1] = p[2] = values[x];
        p[3] = alphas[x];
    }
    return image;
}

// Values come out row by row, so a row and its transposed column give the same list and can share
// one expected result.
std::vector<uint8_t> channel(const image::Image& image, int c) {
    std::vector<uint8_t> values;
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) values.push_back(pixel(image, x, y)[c]);
    return values;
}

image::Image transposed(const image::Image& image) {
    image::Image result(image.height(), image.width(), image.format());
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) std::copy_n(pixel(image, x, y), 4, pixel(result, y, x));
    return result;
}

// Turns the picture by 180 degrees: both axes are flipped, so doing it twice gives the original
// back.
image::Image mirrored(const image::Image& image) {
    image::Image result(image.width(), image.height(), image.format());
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            std::copy_n(pixel(image, x, y), 4, pixel(result, image.width() - 1 - x, image.height() - 1 - y));
    return result;
}

using BlurFunction = void (*)(const image::Image&, image::Image&, int32_t, int32_t);
// Entry 0 is the library's function and entry 1 the direct one; tests below index by that order.
// The cast picks the overload without a scratch argument.
const BlurFunction kPlain[] = {static_cast<BlurFunction>(tentBlur), reference::tentBlur};
const BlurFunction kWeighted[] = {static_cast<BlurFunction>(alphaWeightedTentBlur), reference::alphaWeightedTentBlur};

TEST(TentBlur, OnePixelEdgeWithTheEndPixelRepeated) {
    const image::Image row = greyRow({0, 0, 0, 255, 255}, {255, 255, 255, 255, 255});
    for (BlurFunction blur : kPlain) {
        image::Image out;
        // The picture is one row high, so the vertical radius averages three equal rows and
        // changes nothing. Along the row, x = 2 gives (0 + 0 + 255) / 4 = 63.75 and x = 3 gives (0
        // + 510 + 255) / 4 = 191.25.
        blur(row, out, 1, 1);
        // Weights 1, 2, 1 over 4, truncated; beyond the right end 255 repeats.
        EXPECT_EQ(channel(out, 1), (std::vector<uint8_t>{0, 0, 63, 191, 255}));
        // The same along a column.
        image::Image column;
        blur(transposed(row), column, 1, 1);
        EXPECT_EQ(channel(column, 1), (std::vector<uint8_t>{0, 0, 63, 191, 255}));
    }
}

TEST(TentBlur, AlphaIsKeptAndNotBlurred) {
    // Pixels 1 and 2 have alpha 10 and 0 yet count in full in the colour sum below: the plain blur
    // must ignore alpha.
    const image::Image row = greyRow({0, 90, 90, 255, 255}, {255, 10, 0, 255, 7});
    for (BlurFunction blur : kPlain) {
        image::Image out;
        blur(row, out, 2, 0);
        EXPECT_EQ(channel(out, 3), (std::vector<uint8_t>{255, 10, 0, 255, 7}));
        // x = 2: weights 1, 2, 3, 2, 1 over 9: (0 + 180 + 270 + 510 + 255) / 9 = 135.
        EXPECT_EQ(channel(out, 0)[2], 135);
    }
}

TEST(AlphaWeightedTentBlur, TransparentSamplesContributeNothing) {
    // Only the first pixel has weight: its colour fills its neighbourhood; where the whole window is
    // transparent the colour is 0. Alphas stay.
    const image::Image row = greyRow({200, 90, 90, 90, 90, 90, 90}, {255, 0, 0, 0, 0, 0, 0});
    for (BlurFunction blur : kWeighted) {
        image::Image out;
        blur(row, out, 1, 0);
        // At x = 1 the sum is 200 * 255 over a weight of 255, so 200 comes out undimmed. At x = 2
        // the window covers pixels 1 to 3, whose weights add up to 0.
        EXPECT_EQ(channel(out, 0), (std::vector<uint8_t>{200, 200, 0, 0, 0, 0, 0}));
        EXPECT_EQ(channel(out, 3), (std::vector<uint8_t>{255, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(AlphaWeightedTentBlur, WeightsByAlpha) {
    // Centre: weights 255, 2 * 85, 255; colour (170 * 255) / 680 = 63.75 -> 63.
    const image::Image row = greyRow({0, 255, 0}, {255, 85, 255});
    for (BlurFunction blur : kWeighted) {
        image::Image out;
        blur(row, out, 1, 0);
        EXPECT_EQ(channel(out, 2)[1], 63);
        // Blurred like a colour, this alpha would be (255 + 170 + 255) / 4 = 170.
        EXPECT_EQ(channel(out, 3)[1], 85);
    }
}

TEST(TentBlurs, RadiusZeroCopies) {
    const image::Image source = randomImage(9, 5, image::ImageFormat::bgra8, 3, true);
    for (BlurFunction blur : {kPlain[0], kPlain[1], kWeighted[0], kWeighted[1]}) {
        // Starts with another size and format, so the blur has to reshape the output as well as
        // fill it.
        image::Image out(2, 2, image::ImageFormat::gray8);
        blur(source, out, 0, 0);
        EXPECT_TRUE(samePixels(out, source));
    }
}

TEST(TentBlurs, LastRowAndColumnAreBlurredLikeTheFirst) {
    const image::Image source = randomImage(23, 11, image::ImageFormat::bgra8, 4);
    for (BlurFunction blur : {kPlain[0], kWeighted[0]}) {
        image::Image out, outOfMirror;
        blur(source, out, 4, 3);
        // The weights are symmetric, so blurring the turned picture and turning it back must
        // change nothing. A running sum that starts and ends its line differently shows up here.
        blur(mirrored(source), outOfMirror, 4, 3);
        EXPECT_TRUE(samePixels(mirrored(outOfMirror), out));
    }
}

// The running-sum implementation against the direct one: odd sizes, radii up to 50 (longer than
// the lines), padded source rows, in place, many transparent and saturated pixels.
TEST(TentBlurs, RunningSumsEqualDirectEvaluation) {
    const image::USize sizes[] = {{1, 1}, {1, 9}, {13, 1}, {31, 17}, {101, 57}};
    const std::pair<int32_t, int32_t> radii[] = {{1, 1}, {2, 0}, {0, 3}, {5, 7}, {30, 17}, {50, 50}};
    // One scratch serves all cases, going from radius 50 back to 1 at each new size, so results
    // must not depend on what an earlier call left in it.
    TentBlurScratch scratch;
    uint32_t seed = 100;
    for (const image::USize size : sizes)
        for (const auto& [rx, ry] : radii)
            for (int weighted = 0; weighted < 2; ++weighted) {
                auto source = randomPadded(size.width, size.height, image::ImageFormat::bgra8, 8, ++seed);
                const image::Image saturated =
                    randomImage(size.width, size.height, image::ImageFormat::bgra8, seed, true);
                // Overwrites the pixel bytes of each row and leaves the padding as it was. The
                // copy for the in-place run has to be taken after this, or it would hold other
                // pixels.
                image::copyPlane(saturated.data(), saturated.stride(), source.image.data(), source.image.stride(),
                                 saturated.rowBytes(), size.height);
                image::Image expected, out, inPlace = source.image;
                if (weighted) {
                    reference::alphaWeightedTentBlur(source.image, expected, rx, ry);
                    alphaWeightedTentBlur(source.image, out, rx, ry, scratch);
                    alphaWeightedTentBlur(inPlace, inPlace, rx, ry, scratch);
                } else {
                    reference::tentBlur(source.image, expected, rx, ry);
                    tentBlur(source.image, out, rx, ry, scratch);
                    tentBlur(inPlace, inPlace, rx, ry, scratch);
                }
                const std::string where = std::to_string(size.width) + "x" + std::to_string(size.height) + " r " +
                                          std::to_string(rx) + "," + std::to_string(ry) + (weighted ? " weighted" : "");
                EXPECT_TRUE(samePixels(out, expected)) << where;
                EXPECT_TRUE(samePixels(inPlace, expected)) << where;
            }
}

// The vector line kernel against the plain one by name (the tests above go through whichever the
// library picks): lines along a row and along a padded column, every length up to 40, short and long
// radii, random bytes with many transparent and opaque pixels.
TEST(TentBlurRows, VectorLineEqualsPlainLine) {
    if (!testing_support::processorHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    using namespace tent_blur_rows;
    std::mt19937 random(11);
    std::vector<uint32_t> samples, boxes;
    std::vector<uint8_t> alphas;
    // Bytes from one pixel to the next: 4 along a row, 4 * 7 + 3 = 31 down a column of rows seven
    // pixels wide with 3 bytes of padding.
    for (const int64_t step : {int64_t{4}, int64_t{4 * 7 + 3}})
        for (uint32_t count = 1; count <= 40; ++count)
            for (const uint32_t r : {1u, 2u, 5u, 17u, 50u})
                for (const bool weighted : {false, true}) {
                    std::vector<uint8_t> line(static_cast<size_t>(step) * count);
                    for (uint8_t& value : line) {
                        const uint32_t draw = random() % 8;
                        value = draw == 0 ? 0 : draw == 1 ? 255 : static_cast<uint8_t>(random());
                    }
                    std::vector<uint8_t> plain = line, vector = line;
                    // For 40 pixels at radius 50 this makes 4 * 140 = 560 samples and 4 * 90 = 360
                    // boxes. The buffers are cleared once per case, so the second kernel gets them
                    // as the first left them.
                    samples.assign(4 * (count + 2 * r), 0);
                    boxes.assign(4 * (count + r), 0);
                    alphas.assign(count, 0);
                    tentLine_C(plain.data(), step, count, r, weighted, samples.data(), boxes.data(), alphas.data());
                    tentLine_AVX2(vector.data(), step, count, r, weighted, samples.data(), boxes.data(), alphas.data());
                    // The whole buffer is compared, so at step 31 the bytes between the pixels
                    // count too.
                    ASSERT_EQ(vector, plain)
                        << "step " << step << ", " << count << " pixels, r " << r << (weighted ? ", weighted" : "");
                }
}

}  // namespace
}  // namespace zlk::cpu
