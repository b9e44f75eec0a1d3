/*
 * Tests the pictures and tables that colour grading and low-light correction start from. The
 * embedded palette is compared with one drawn at run time, the statistics picture is checked for
 * size and channel order, and the last test fits a table from a frame and a fixed curve, so its
 * result doesn't hang on a trained model.
 */
#include "pipeline/lut_sources.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/grading_palette.h"

namespace zlk {
namespace {

TEST(LutSources, TheEmbeddedPaletteIsTheOneGradingIsDefinedOn) {
    const image::Image embedded = loadGradingPalette();
    const image::Image drawn = image::testing::drawnGradingPalette();
    ASSERT_EQ(embedded.format(), image::ImageFormat::bgra8);
    ASSERT_EQ(embedded.size(), drawn.size());
    // Rows are compared one at a time, since two images of equal size may still pad their rows
    // differently.
    for (uint32_t y = 0; y < drawn.height(); ++y) {
        ASSERT_EQ(std::memcmp(embedded.row(y), drawn.row(y), drawn.rowBytes()), 0) << "row " << y;
    }
}

TEST(LutSources, LowLightStatisticsUseASmallBgraPicture) {
    struct Case {
        image::USize frame;
        image::ImageFormat format;
        image::USize picture;
    };
    for (const Case& c : {Case{{1280, 720}, image::ImageFormat::bgra8, {320, 180}},
                          Case{{480, 640}, image::ImageFormat::rgba8, {240, 320}},
                          Case{{200, 100}, image::ImageFormat::rgba8, {200, 100}}}) {
        image::Image frame(c.frame, c.format);
        frame.data()[0] = 200;  // red of an RGBA frame is blue's place in BGRA
        const image::Image picture = lowLightStatisticsPicture(frame);
        EXPECT_EQ(picture.size(), c.picture);
        EXPECT_EQ(picture.format(), image::ImageFormat::bgra8);
        // Scaling may blend the marked pixel with its neighbours, so the move from byte 0 to byte
        // 2 is checked on the unscaled case.
        if (c.frame == c.picture) {
            EXPECT_EQ(picture.data()[2], 200);
        }
    }
}

// Alpha 0.3 everywhere, whatever the picture.
struct ConstantCurve final : ml::ILowLightCurveProducer {
    image::USize inputSize() override { return {16, 9}; }
    image::USize outputSize() override { return {16, 9}; }
    void produce(const uint8_t*, size_t, float* curve, size_t stride) override {
        for (uint32_t y = 0; y < 9; ++y) {
            // The stride counts bytes, so the row address is worked out on a byte pointer.
            auto* row = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(curve) + y * stride);
            for (uint32_t i = 0; i < 16 * 3; ++i) row[i] = 0.3F;
        }
    }
};

TEST(LutSources, TheLowLightTableBrightensDarkColours) {
    image::Image frame(64, 36, image::ImageFormat::bgra8);
    for (uint32_t i = 0; i < 64 * 36 * 4; ++i) frame.data()[i] = static_cast<uint8_t>((i * 7) % 90);
    ConstantCurve curve;
    const image::ColorLUT table = fitLowLightTable(curve, frame);
    ASSERT_EQ(table.size(), (image::LutSize{33, 33, 33}));
    // With 33 entries over 0 to 255, entry 4 stands for 4 * 255 / 32 = 31.9. The offset takes 4
    // steps on each axis: 1, 33 and 33 * 33 = 1089 entries, at 4 bytes an entry.
    const uint8_t* darkGrey = table.data() + 4 * (4 + 33 * 4 + 1089 * 4);  // input 31, 31, 31
    EXPECT_GT(darkGrey[1], 45);

    image::Image flat(64, 36, image::ImageFormat::bgra8);  // black: nothing to fit
    EXPECT_TRUE(fitLowLightTable(curve, flat).empty());
}

}  // namespace
}  // namespace zlk
