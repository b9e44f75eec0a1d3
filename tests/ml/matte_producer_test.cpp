/*
 * Checks how camera-style BGRA pixels become model input and how model output becomes an 8-bit
 * matte. The first group calls fillTensorFromImage directly and pins down layout, channel order,
 * scaling and refused shapes. The second builds MatteProducerAdapter on a FakeInferer, first for
 * its constructor checks and then for runs in sequence. Those runs share state: the matte of one
 * run is the fourth input plane of the next, so the number and order of produce() calls decide
 * what is expected.
 */
#include "ml/matte_producer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "ml/fake_inferer.h"

namespace zlk::ml {
namespace {

using test::FakeInferer;

// Scales and biases are indexed by tensor channel, red first, not by the byte order of the image.
constexpr std::array<float, 4> kUnitScales{1, 1, 1, 1};
constexpr std::array<int32_t, 4> kNoBiases{0, 0, 0, 0};

// A BGRA image whose pixel (x, y) has bytes (x + 10y, 100 + x, 200 - y, 7), rows `stride` apart.
std::vector<uint8_t> testImage(int width, int height, size_t stride) {
    // Row padding keeps 0xEE, a value that the small test images do not produce, so reading past a
    // row's pixels changes the result.
    std::vector<uint8_t> pixels(stride * static_cast<size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
            p[0] = static_cast<uint8_t>(x + 10 * y);
            p[1] = static_cast<uint8_t>(100 + x);
            p[2] = static_cast<uint8_t>(200 - y);
            p[3] = 7;
        }
    }
    return pixels;
}

TEST(FillTensorFromImage, ChannelsFirstTakesRedGreenBlueIntoPlanes) {
    std::vector<uint8_t> pixels(8 * 8 * 4, 0);
    const size_t at = (3 * 8 + 5) * 4;  // pixel (5, 3)
    pixels[at] = 10, pixels[at + 1] = 20, pixels[at + 2] = 30, pixels[at + 3] = 40;
    // Starting from -1 makes the final check on tensor[0] meaningful: a zero there was written,
    // not left over.
    std::vector<float> tensor(3 * 64, -1);
    fillTensorFromImage(pixels.data(), 32, tensor.data(), {1, 3, 8, 8}, kUnitScales, kNoBiases);
    // Pixel (5, 3) is element 3 * 8 + 5 = 29 of each 64-element plane. Red is byte 2 of a BGRA
    // pixel, so plane 0 gets 30; the alpha value 40 goes nowhere.
    EXPECT_EQ(tensor[0 * 64 + 29], 30);
    EXPECT_EQ(tensor[1 * 64 + 29], 20);
    EXPECT_EQ(tensor[2 * 64 + 29], 10);
    EXPECT_EQ(tensor[0], 0);
}

TEST(FillTensorFromImage, SmallLastDimMeansChannelsLast) {
    // [1, 3, 2, 2]: height 3, width 2, two channels per pixel (R, G).
    const auto pixels = testImage(2, 3, 12);
    std::vector<float> tensor(12, -1);
    // The shape could also be read as three 2 x 2 planes, which is 12 values too; the last
    // dimension of 2 decides. The stride of 12 leaves 4 padding bytes after the 8 bytes of each
    // row.
    fillTensorFromImage(pixels.data(), 12, tensor.data(), {1, 3, 2, 2}, kUnitScales, kNoBiases);
    const std::vector<float> expected = {200, 100, 200, 101, 199, 100, 199, 101, 198, 100, 198, 101};
    EXPECT_EQ(tensor, expected);
}

TEST(FillTensorFromImage, InterleavesWithScalesAndBiases) {
    const auto pixels = testImage(8, 8, 40);
    std::vector<float> tensor(8 * 8 * 3, -1);
    fillTensorFromImage(pixels.data(), 40, tensor.data(), {1, 8, 8, 3}, {0.5f, 1, 2, 1}, {-10, 0, 1, 0});
    const size_t pixel = 2 * 8 + 3;  // (3, 2)
    // The bias is added before scaling. Pixel (3, 2) has red 200 - 2 = 198, which gives 188 * 0.5
    // = 94, and blue 3 + 20 = 23, which gives 24 * 2 = 48.
    EXPECT_EQ(tensor[pixel * 3 + 0], (198 - 10) * 0.5f);
    EXPECT_EQ(tensor[pixel * 3 + 1], 103);
    EXPECT_EQ(tensor[pixel * 3 + 2], (23 + 1) * 2.0f);
}

TEST(FillTensorFromImage, RejectsShapesItCannotFill) {
    const std::vector<uint8_t> pixels(8 * 8 * 4);
    // Holds 384 floats, as many as the largest shape below, {1, 8, 8, 6}, asks for.
    std::vector<float> tensor(8 * 8 * 6);
    const std::pair<std::vector<int32_t>, const char*> cases[] = {
        {{8, 8}, "Invalid output tensor shape"},
        {{1, 8, 8, 6}, "Invalid channel count"},
        {{1, 5, 8, 8}, "Invalid channel count"},
        {{1, 3, 0, 8}, "Invalid size"},
        {{1, 0, 3}, "Invalid size"},
    };
    for (const auto& [shape, message] : cases) {
        try {
            fillTensorFromImage(pixels.data(), 32, tensor.data(), shape, kUnitScales, kNoBiases);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

TEST(MatteProducerAdapter, ConstructionChecksTheTensors) {
    using Dims = FakeInferer::Dims;
    struct Case {
        std::vector<Dims> inputs;
        std::vector<Dims> outputs;
        const char* message;
    };
    // Each row breaks one rule. An input needs four channels, three for colour and one for the
    // previous matte, which is why {1, 3, 4, 6} is refused. In the last row the widths agree and
    // only the heights, 256 and 144, differ.
    const Case cases[] = {
        {{}, {{1, 1, 4, 6}}, "Invalid input count"},
        {{{1, 4, 4, 6}, {1, 4, 4, 6}}, {{1, 1, 4, 6}}, "Invalid input count"},
        {{{1, 4, 4, 6}}, {}, "Invalid output count"},
        {{{1, 4, 4, 6}}, {{1, 1, 4, 6}, {1, 1, 4, 6}}, "Invalid output count"},
        {{{4, 6}}, {{1, 1, 4, 6}}, "Invalid input shape"},
        {{{1, 3, 4, 6}}, {{1, 1, 4, 6}}, "Invalid input shape"},
        {{{1, 4, 4, 6}}, {{6}}, "Invalid output shape"},
        {{{1, 4, 256, 256}}, {{1, 1, 144, 256}}, "Input and output sizes are not equal"},
    };
    for (const Case& c : cases) {
        try {
            MatteProducerAdapter adapter(std::make_shared<FakeInferer>(c.inputs, c.outputs));
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    try {
        MatteProducerAdapter adapter(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Null argument");
    }
}

TEST(MatteProducerAdapter, SizesComeFromTheLastTwoDims) {
    // Neither shape has a batch dimension, and the output has no channel dimension either. Height
    // comes before width in the dims, while USize takes the width first.
    auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{4, 3, 5}},
                                                 std::vector<FakeInferer::Dims>{{3, 5}});
    MatteProducerAdapter adapter(inferer);
    EXPECT_EQ(adapter.inputSize(), (image::USize{5, 3}));
    EXPECT_EQ(adapter.outputSize(), (image::USize{5, 3}));
}

class MatteProducerRuns : public ::testing::Test {
protected:
    // Width and height differ so that swapping them shows up in the results. A plane has 24
    // elements.
    static constexpr int kWidth = 6;
    static constexpr int kHeight = 4;
    static constexpr size_t kPlane = kWidth * kHeight;

    void SetUp() override {
        inferer_ = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{1, 4, kHeight, kWidth}},
                                                 std::vector<FakeInferer::Dims>{{1, 1, kHeight, kWidth}});
        // Leftovers in the feedback plane must not reach the first run.
        std::fill(inferer_->inputs[0].begin(), inferer_->inputs[0].end(), 0.5f);
        // Stands in for the model. It records the input before it may throw, so a failed run also
        // adds an entry to fedBack_ and colours_ and counts towards the next output value.
        inferer_->onRun = [this](FakeInferer& inferer) {
            const auto& input = inferer.inputs[0];
            // The input has four planes of 24: the first 72 floats are colour, the last 24 the
            // fed-back matte.
            fedBack_.emplace_back(input.begin() + 3 * kPlane, input.end());
            colours_.emplace_back(input.begin(), input.begin() + 3 * kPlane);
            if (failNext_) {
                failNext_ = false;
                throw std::runtime_error("run failed");
            }
            // Output: a value that differs per run.
            std::fill(inferer.outputs[0].begin(), inferer.outputs[0].end(), 0.1f * static_cast<float>(fedBack_.size()));
        };
        adapter_ = std::make_unique<MatteProducerAdapter>(inferer_);
    }

    // Both strides exceed the row length: 32 bytes for 24 bytes of pixels, and 9 for 6 matte
    // values.
    void produce() {
        const auto pixels = testImage(kWidth, kHeight, kWidth * 4 + 8);
        adapter_->produce(pixels.data(), kWidth * 4 + 8, matte_.data(), kWidth + 3);
    }

    std::shared_ptr<FakeInferer> inferer_;
    std::unique_ptr<MatteProducerAdapter> adapter_;
    std::vector<std::vector<float>> fedBack_;
    std::vector<std::vector<float>> colours_;
    std::vector<uint8_t> matte_ = std::vector<uint8_t>((kWidth + 3) * kHeight, 0xAB);
    // Works once: the callback clears it before throwing, so the following run succeeds.
    bool failNext_ = false;
};

TEST_F(MatteProducerRuns, FeedsBackThePreviousMatte) {
    produce();
    produce();
    ASSERT_EQ(fedBack_.size(), 2u);
    EXPECT_EQ(fedBack_[0], std::vector<float>(kPlane, 0.0f));
    // The float output itself is fed back. Going through the 8-bit matte would turn 0.1 into 25 /
    // 255, about 0.098, and fail this exact comparison.
    EXPECT_EQ(fedBack_[1], std::vector<float>(kPlane, 0.1f));
}

// A matte handed over (rows a stride apart) replaces the fed-back plane for the next run only.
TEST_F(MatteProducerRuns, AHandedOverMatteIsFedBackNext) {
    produce();
    std::vector<uint8_t> given((kWidth + 2) * kHeight, 0xEE);  // the padding must not be read
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) given[y * (kWidth + 2) + x] = static_cast<uint8_t>(51 * ((x + y) % 6));
    adapter_->setPreviousMatte(given.data(), kWidth + 2);
    produce();
    produce();
    ASSERT_EQ(fedBack_.size(), 3u);
    for (size_t i = 0; i < kPlane; ++i)
        EXPECT_FLOAT_EQ(fedBack_[1][i], static_cast<float>(51 * ((i % kWidth + i / kWidth) % 6)) / 255.0f) << i;
    // The third run is back to normal and gets the output of the second, 0.1 * 2.
    EXPECT_EQ(fedBack_[2], std::vector<float>(kPlane, 0.2f));
}

TEST_F(MatteProducerRuns, FillsTheColourPlanesWithRawBytes) {
    produce();
    const auto& planes = colours_[0];
    // Element 17 of a plane. By the formula of testImage its bytes are red 200 - 2, green 100 + 5
    // and blue 5 + 20, stored without scaling.
    const size_t at = 2 * kWidth + 5;        // pixel (5, 2)
    EXPECT_EQ(planes[at], 198);              // R
    EXPECT_EQ(planes[kPlane + at], 105);     // G
    EXPECT_EQ(planes[2 * kPlane + at], 25);  // B
}

TEST_F(MatteProducerRuns, AfterAFailedRunTheLastGoodMatteIsFedBack) {
    produce();  // output 0.1
    failNext_ = true;
    const auto before = matte_;
    EXPECT_THROW(produce(), std::runtime_error);
    EXPECT_EQ(matte_, before);
    produce();
    ASSERT_EQ(fedBack_.size(), 3u);
    // Entry 1 belongs to the failed run, so entry 2 is the third call; it gets 0.1 from the first.
    EXPECT_EQ(fedBack_[2], std::vector<float>(kPlane, 0.1f));
    // The exception must not leave a tensor locked.
    EXPECT_EQ(inferer_->locks, inferer_->unlocks);
}

TEST_F(MatteProducerRuns, ScalesTruncatesAndClampsIntoRowsOfTheStride) {
    const float values[] = {1.2f, -0.1f, 0.999f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 1e30f, 0.0f, 1.0f};
    // Values are multiplied by 255, clamped and cut off, not rounded: 0.999 gives 254.745 and thus
    // 254, 0.5 gives 127.5 and thus 127. NaN must become 0.
    const uint8_t expected[] = {255, 0, 254, 127, 0, 255, 0, 255};
    inferer_->onRun = [&](FakeInferer& inferer) {
        for (size_t i = 0; i < kPlane; ++i) inferer.outputs[0][i] = values[i % 8];
    };
    produce();
    for (size_t i = 0; i < kPlane; ++i) {
        // Maps a plane index to a row of 9 bytes: i = 7 is row 1, column 1, so byte 10.
        EXPECT_EQ(matte_[(i / kWidth) * (kWidth + 3) + i % kWidth], expected[i % 8]) << i;
    }
    EXPECT_EQ(matte_[kWidth], 0xAB);  // row padding untouched
}

}  // namespace
}  // namespace zlk::ml
