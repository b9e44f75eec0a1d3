/*
 * Runs the colour table producer against a FakeInferer, so tensor shapes and values are chosen by
 * the test and no model is needed. The constructor is checked for the sizes it derives and the
 * shapes it refuses; produce() is checked from BGRA bytes through the input planes and the planar
 * output to the RGBA table. Lock and unlock counts are compared after success and after failure.
 */
#include "ml/color_lut_producer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ml/fake_inferer.h"

namespace zlk::ml {
namespace {

using test::FakeInferer;

TEST(ColorLUTProducer, SizesComeFromTheTensors) {
    // The input dims end in rows, then columns, so {1, 3, 4, 5} becomes a width of 5 and a height
    // of 4. Unequal sides make a swap visible.
    auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{1, 3, 4, 5}},
                                                 std::vector<FakeInferer::Dims>{{1, 3, 2, 2, 2}});
    ColorLUTPredictorAdapter producer(inferer);
    EXPECT_EQ(producer.inputSize(), (image::USize{5, 4}));
    EXPECT_EQ(producer.outputShape(), (image::LutSize{2, 2, 2}));
    EXPECT_EQ(producer.outputFlags(), 0);
}

TEST(ColorLUTProducer, RefusesTensorsItCannotRead) {
    using Dims = FakeInferer::Dims;
    const std::vector<std::pair<Dims, Dims>> cases = {
        {{3, 4}, {1, 3, 2, 2, 2}},        // input without planes
        {{1, 2, 4, 4}, {1, 3, 2, 2, 2}},  // two planes only
        {{1, 3, 4, 4}, {3, 2, 2}},        // output without planes
        {{1, 3, 4, 4}, {1, 3, 2, 3, 2}},  // not a cube
        {{1, 3, 4, 4}, {1, 4, 2, 2, 2}},  // four planes
    };
    for (const auto& [in, out] : cases) {
        auto inferer = std::make_shared<FakeInferer>(std::vector<Dims>{in}, std::vector<Dims>{out});
        EXPECT_THROW(ColorLUTPredictorAdapter{inferer}, std::invalid_argument);
    }
    EXPECT_THROW(ColorLUTPredictorAdapter{nullptr}, std::invalid_argument);
}

TEST(ColorLUTProducer, FeedsBgrPlanesAndReadsTruncatedClampedEntries) {
    auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{1, 3, 1, 2}},
                                                 std::vector<FakeInferer::Dims>{{1, 3, 2, 2, 2}});
    std::vector<float> seen;
    inferer->onRun = [&](FakeInferer& f) {
        seen = f.inputs[0];
        const float values[3] = {-0.2F, 0.5F, 1.3F};
        // The output is planar: entry e of plane c lies at c * 8 + e, for the 2 * 2 * 2 = 8
        // entries. The three base values fall below, inside and above the range 0 to 1.
        for (int c = 0; c < 3; ++c)
            for (int e = 0; e < 8; ++e) f.outputs[0][static_cast<size_t>(c * 8 + e)] = values[c] + 0.001F * e;
        // Overwrites plane 0 of the last entry, which is why the loop of checks below stops before
        // entry 7.
        f.outputs[0][7] = std::numeric_limits<float>::quiet_NaN();
    };
    ColorLUTPredictorAdapter producer(inferer);
    // Two pixels in a row with padding after them.
    const uint8_t pixels[12] = {255, 0, 128, 7, 1, 2, 3, 4, 99, 99, 99, 99};
    // Eight entries of 4 bytes. The fill of 1 equals none of the expected values, so a byte that
    // is never written is noticed.
    std::vector<uint8_t> lut(32, 1);
    producer.produce(pixels, sizeof pixels, lut.data());

    ASSERT_EQ(seen.size(), 6U);
    // Each plane holds both pixels side by side, so the planes start at 0, 2 and 4. The third byte
    // of the first pixel, 128, arrives in seen[4] as 128 / 255 = 0.50196.
    EXPECT_FLOAT_EQ(seen[0], 1.0F);  // plane 0: first bytes (blue of BGRA)
    EXPECT_FLOAT_EQ(seen[2], 0.0F);
    EXPECT_NEAR(seen[4], 0.50196F, 1e-5);
    EXPECT_NEAR(seen[1], 1 / 255.0F, 1e-6);
    for (int e = 0; e < 7; ++e) {
        EXPECT_EQ(lut[4 * e], 0) << e;
        // Truncated, not rounded: for e = 0, 0.5 * 255 = 127.5 gives 127.
        EXPECT_EQ(lut[4 * e + 1], static_cast<uint8_t>((0.5F + 0.001F * e) * 255.0F)) << e;
        EXPECT_EQ(lut[4 * e + 2], 255) << e;
        EXPECT_EQ(lut[4 * e + 3], 255) << e;
    }
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast;
    // the expected result is 0.
    EXPECT_EQ(lut[4 * 7], 0) << "NaN";
    EXPECT_EQ(inferer->locks, inferer->unlocks);
}

TEST(ColorLUTProducer, ARuntimeFailureLeavesTheTableAlone) {
    auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{1, 3, 1, 1}},
                                                 std::vector<FakeInferer::Dims>{{1, 3, 2, 2, 2}});
    inferer->onRun = [](FakeInferer&) { throw std::runtime_error("The model could not be run"); };
    ColorLUTPredictorAdapter producer(inferer);
    const uint8_t pixel[4] = {1, 2, 3, 4};
    std::vector<uint8_t> lut(32, 9);
    EXPECT_THROW(producer.produce(pixel, 4, lut.data()), std::runtime_error);
    // The fill of 9 must survive whole, so nothing may be written to the table before the run has
    // succeeded.
    EXPECT_EQ(lut, std::vector<uint8_t>(32, 9));
    // The exception leaves produce() midway, and the input lock has to be given back all the same.
    EXPECT_EQ(inferer->locks, inferer->unlocks);
}

}  // namespace
}  // namespace zlk::ml
