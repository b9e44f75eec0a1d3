/*
 * Checks the table that carries a reference picture's colours over to other pictures. A reference
 * and a palette loader go into the producer, produce() fills 33 x 33 x 33 RGBA entries, and some
 * tests then apply that table to a picture and compare colour distributions before and after.
 * Others compare the bytes directly, test the matrix behind the transfer by itself, or check which
 * inputs are refused and at which call.
 */
#include "lut/color_grading_lut_producer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "lut/lut_ops.h"
#include "support/grading_palette.h"

namespace zlk::image {
namespace {

// The palette is drawn once, on the first call, and shared by the loaders. Being static, it needs
// no capture and outlives any loader handed to a producer.
PaletteLoader drawnPalette() {
    static const Image palette = testing::drawnGradingPalette();
    return [] { return palette; };
}

std::vector<uint8_t> produceTable(const Image& reference, PaletteLoader palette = drawnPalette()) {
    ColorGradingLutProducer producer(reference, std::move(palette));
    // 4 * 33 * 33 * 33 = 143748 bytes, the size produce() is expected to fill; the caller has to
    // provide all of it.
    std::vector<uint8_t> table(4 * 33 * 33 * 33, 0);
    producer.produce(table.data());
    return table;
}

Image photo(const std::string& name) {
    const cv::Mat bgr = cv::imread(std::string(ZLK_TEST_DATA_DIR) + "/images/" + name, cv::IMREAD_COLOR);
    Image out(static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows), ImageFormat::bgra8);
    // target has to be a view of out's pixels. cvtColor writes into an existing matrix only if its
    // size and type already fit the result, which is why out is created as bgra8 with the
    // picture's size first; otherwise it would allocate new memory and leave out unchanged.
    cv::Mat target = asMat(out);
    cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
    return out;
}

TEST(ColorGradingLut, ThePaletteAsItsOwnReferenceGivesTheIdentity) {
    const std::vector<uint8_t> table = produceTable(testing::drawnGradingPalette());
    int worst = 0;
    for (uint32_t i = 0; i < 33 * 33 * 33; ++i) {
        // Entry i is red + 33 * green + 1089 * blue, and grid step k stands for level k * 255 /
        // 32, rounded down. Entry 1100 has red 11, green 0 and blue 1, so it expects 87, 0 and 7.
        const int expected[3] = {static_cast<int>(i % 33 * 255 / 32), static_cast<int>(i / 33 % 33 * 255 / 32),
                                 static_cast<int>(i / 1089 * 255 / 32)};
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(table[4 * i + c] - expected[c]));
        ASSERT_EQ(table[4 * i + 3], 255);
    }
    EXPECT_LE(worst, 1);  // truncation of values a rounding error below the level
}

TEST(ColorGradingLut, AOneColourReferenceMapsEveryColourToIt) {
    Image reference(3, 2, ImageFormat::bgra8);
    for (uint32_t i = 0; i < 6; ++i) {
        uint8_t* p = reference.data() + 4 * i;
        // Bytes are in BGRA order here, while the table is RGBA, so the checks below expect 220
        // first. Alpha is 0 in every pixel, and the colour must count all the same.
        p[0] = 30, p[1] = 140, p[2] = 220, p[3] = 0;
    }
    const std::vector<uint8_t> table = produceTable(reference);
    // 97 shares no factor with 33, so the samples move through all three axes instead of staying
    // on one line of the grid.
    for (uint32_t i = 0; i < 33 * 33 * 33; i += 97) {
        EXPECT_NEAR(table[4 * i], 220, 1) << i;
        EXPECT_NEAR(table[4 * i + 1], 140, 1) << i;
        EXPECT_NEAR(table[4 * i + 2], 30, 1) << i;
    }
}

TEST(ColorGradingLut, AnRgbaReferenceGradesLikeTheSamePictureInBgra) {
    std::mt19937 random(5);
    Image bgra(16, 9, ImageFormat::bgra8);
    // The fixed seed makes the picture the same on each run. Alpha is random too, so it must not
    // affect the result.
    for (uint64_t i = 0; i < bgra.rowBytes() * 9; ++i) bgra.data()[i] = static_cast<uint8_t>(random() % 200);
    Image rgba;
    convertImageFormat(bgra, rgba, ImageFormat::rgba8);
    EXPECT_EQ(produceTable(rgba), produceTable(bgra));
}

ColorLUT tableOf(const std::vector<uint8_t>& bytes) {
    // The copy does not check lengths: bytes must hold exactly the 33 x 33 x 33 RGBA entries laid
    // out by produceTable.
    ColorLUT table({33, 33, 33}, ImageFormat::rgba8);
    std::copy(bytes.begin(), bytes.end(), table.data());
    return table;
}

TEST(ColorGradingLut, ThePaletteGradedTakesOnTheReferencesDistribution) {
    // The transfer is defined on the palette: graded through the table, the palette's mean and
    // covariance become the reference's, less what is clipped at the ends of the byte range.
    const Image reference = photo("astronaut_eileen_collins_512.png");
    Image graded;
    applyColorLut(testing::drawnGradingPalette(), graded, tableOf(produceTable(reference)), 1.0F);
    const ColourDistribution target = colourDistribution(reference);
    const ColourDistribution result = colourDistribution(graded);
    const ColourDistribution palette = colourDistribution(testing::drawnGradingPalette());
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(result.mean[c], target.mean[c], 0.03) << c;
    for (int i = 0; i < 9; ++i) {
        // The tolerance is a fifth of the target plus 0.002; the fixed part keeps entries close to
        // zero from needing near-exact agreement.
        EXPECT_NEAR(result.covariance[i], target.covariance[i], 0.2 * std::abs(target.covariance[i]) + 0.002) << i;
        // The palette's channels are uncorrelated; the reference's are not, and neither is the result.
        if (i % 4 != 0) {
            EXPECT_GT(std::abs(result.covariance[i]), 10 * std::abs(palette.covariance[i]) + 0.02) << i;
        }
    }
}

TEST(ColorGradingLut, APhotoTakesOnTheReferencesCast) {
    // On a photo the means move by T (photo mean - palette mean), so a darker photo need not get
    // the reference's brightness; its colour balance moves towards the reference's.
    const Image source = photo("whitehouse_two_people_1126x661.jpg");
    const Image reference = photo("astronaut_eileen_collins_512.png");  // bluish: blue well above red
    Image graded;
    applyColorLut(source, graded, tableOf(produceTable(reference)), 1.0F);
    const auto balance = [](const Image& picture) {
        const ColourDistribution d = colourDistribution(picture);
        // Taking differences from red cancels any brightness shift common to the three channels,
        // leaving only the cast.
        return std::array<double, 2>{d.mean[0] - d.mean[2], d.mean[1] - d.mean[2]};  // blue - red, green - red
    };
    const auto target = balance(reference), before = balance(source), after = balance(graded);
    // Both differences must lose more than 40% of their distance to the reference: one that starts
    // 0.10 away has to end less than 0.06 away.
    for (int i = 0; i < 2; ++i) EXPECT_LT(std::abs(after[i] - target[i]), 0.6 * std::abs(before[i] - target[i])) << i;
}

TEST(ColorGradingLut, TheTransformCarriesOneCovarianceOntoTheOther) {
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0, 1);
    for (int trial = 0; trial < 5; ++trial) {
        Matrix3 a{}, b{};
        std::array<double, 9> m{}, n{};
        for (double& v : m) v = normal(random);
        for (double& v : n) v = normal(random);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) {
                    // A matrix times its own transpose is symmetric and has no negative
                    // eigenvalues, as a covariance must be, so random m and n always give valid
                    // inputs.
                    a[i * 3 + j] += m[i * 3 + k] * m[j * 3 + k] / 10;
                    b[i * 3 + j] += n[i * 3 + k] * n[j * 3 + k] / 10;
                }
        const Matrix3 t = mongeKantorovichTransform(a, b);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double tatt = 0;  // (T A T^T)[i][j]
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l) tatt += t[i * 3 + k] * a[k * 3 + l] * t[j * 3 + l];
                EXPECT_NEAR(tatt, b[i * 3 + j], 1e-9) << trial;
                // Many matrices carry A onto B, for instance one built from Cholesky factors,
                // which is triangular. Symmetry is what tells the Monge-Kantorovich solution from
                // those.
                EXPECT_NEAR(t[i * 3 + j], t[j * 3 + i], 1e-9) << "symmetric";
            }
        }
    }
}

TEST(ColorGradingLut, UnusableReferencesAndPalettesAreRefused) {
    // An empty picture, a single pixel and a grey picture are refused by the constructor, before
    // any table is asked for.
    EXPECT_THROW(ColorGradingLutProducer(Image(), drawnPalette()), std::invalid_argument);
    EXPECT_THROW(ColorGradingLutProducer(Image(1, 1, ImageFormat::bgra8), drawnPalette()), std::invalid_argument);
    EXPECT_THROW(ColorGradingLutProducer(Image(4, 4, ImageFormat::gray8), drawnPalette()), std::invalid_argument);

    const Image reference(4, 4, ImageFormat::bgra8);
    // A bad palette is found later than a bad reference: the constructor must accept it, and
    // produce() throws runtime_error, not invalid_argument. One loader gives an empty picture, the
    // other a 64 x 64 one.
    for (PaletteLoader palette :
         {PaletteLoader([] { return Image(); }), PaletteLoader([] { return Image(64, 64, ImageFormat::bgra8); })}) {
        ColorGradingLutProducer producer(reference, palette);
        // Filled with 7 so that even a partial write before the exception would be noticed.
        std::vector<uint8_t> table(4 * 33 * 33 * 33, 7);
        EXPECT_THROW(producer.produce(table.data()), std::runtime_error);
        EXPECT_EQ(table, std::vector<uint8_t>(table.size(), 7)) << "untouched";
    }
}

}  // namespace
}  // namespace zlk::image
