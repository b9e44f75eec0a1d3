/*
 * Checks how raw detector outputs become face boxes in pixels, and how the adapter around a parser
 * feeds the model. Parser tests build output arrays by hand, activate a few entries and compare
 * the boxes with values worked out from the matching prior or anchor. Adapter tests put a
 * FakeInferer on one side and a recording parser on the other, so the input tensor, the pointers
 * and shapes handed over, and the locks can be checked without a real model. The two parsers take
 * their tensors in opposite order: boxes then scores for the ultra-light one, scores then boxes
 * for the full-range one.
 */
#include "ml/object_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ml/fake_inferer.h"

namespace zlk::ml::object_detection {
namespace {

using test::FakeInferer;

// Raw outputs of the ultra-light detector with every face score 0 and every regression 0.
struct RawOutputs {
    std::vector<float> boxes = std::vector<float>(4420 * 4, 0.0f);
    std::vector<float> scores = std::vector<float>(4420 * 2, 0.0f);

    // Activates prior k. Scores come in pairs with the face score second, so prior k uses index 2k
    // + 1, and its four regression values start at 4k.
    void face(size_t k, float score, std::array<float, 4> regression = {0, 0, 0, 0}) {
        scores[2 * k + 1] = score;
        std::copy(regression.begin(), regression.end(), boxes.begin() + static_cast<std::ptrdiff_t>(4 * k));
    }
    std::vector<Detection> parse(UltraLightFastFaceDetectorOutputParser& parser, size_t* count = nullptr) const {
        std::vector<Detection> result;
        // The returned number is kept apart from the vector so that tests can check that the two
        // agree.
        const size_t n = parser.parse({boxes.data(), scores.data()}, {{1, 4420, 4}, {1, 4420, 2}}, result);
        if (count != nullptr) *count = n;
        return result;
    }
};

TEST(UltraLightPriors, FollowTheFourFeatureMaps) {
    const UltraLightFastFaceDetectorOutputParser parser;
    const auto& priors = parser.priors();
    ASSERT_EQ(priors.size(), 4420u);
    // Centres and sizes are fractions of a 320 x 240 input. Level 0 has 40 columns, so the first
    // centre is 0.5 / 40 = 0.0125, which is 4 pixels.
    EXPECT_NEAR(priors[0].cx, 0.0125f, 1e-6);
    EXPECT_NEAR(priors[0].cy, 0.5f / 30, 1e-6);
    EXPECT_NEAR(priors[0].w, 10.0f / 320, 1e-6);
    EXPECT_NEAR(priors[0].h, 10.0f / 240, 1e-6);
    EXPECT_NEAR(priors[2].w, 24.0f / 320, 1e-6);     // third size at the same centre
    EXPECT_NEAR(priors[3].cx, 1.5f / 40, 1e-6);      // next column
    // Level 0 ends after 40 * 30 cells with three sizes each, 3600 priors.
    EXPECT_NEAR(priors[3600].w, 32.0f / 320, 1e-6);  // first prior of level 1
    EXPECT_NEAR(priors.back().cx, 0.9f, 1e-6);
    // The divisor is the fractional 3.75, not a whole number of rows, so the last centre lies at
    // 0.933 and not at 3.5 / 4 = 0.875.
    EXPECT_NEAR(priors.back().cy, 3.5f / 3.75f, 1e-6);
    EXPECT_NEAR(priors.back().w, 0.8f, 1e-6);
    EXPECT_EQ(priors.back().h, 1.0f);  // 256 / 240, clamped
}

TEST(UltraLightParser, DecodesARegressionAgainstItsPrior) {
    UltraLightFastFaceDetectorOutputParser parser;
    RawOutputs raw;
    raw.face(0, 0.9f);                                 // the prior itself: centre (4, 4), 10 x 10
    raw.face(4000, 0.8f, {1.0f, -2.0f, 0.5f, -1.0f});  // a level-1 prior
    const auto detections = raw.parse(parser);
    ASSERT_EQ(detections.size(), 2u);
    // The centre at 4 minus half of 10 gives -1: a box that reaches over the picture's edge is not
    // cut to it.
    EXPECT_NEAR(detections[0].x, -1, 1e-4);
    EXPECT_NEAR(detections[0].y, -1, 1e-4);
    EXPECT_NEAR(detections[0].width, 10, 1e-4);
    EXPECT_NEAR(detections[0].height, 10, 1e-4);
    EXPECT_FLOAT_EQ(detections[0].score, 0.9f);

    const Prior& p = parser.priors()[4000];
    // Offsets are scaled by 0.1 and by the prior's own size before they are added to its centre.
    // Sizes go through exp() with a factor of 0.2, so a regression of 0.5 widens the prior by
    // exp(0.1), about 1.105, and no regression can give a negative size.
    const float cx = 1.0f * 0.1f * p.w + p.cx;
    const float cy = -2.0f * 0.1f * p.h + p.cy;
    const float w = std::exp(0.5f * 0.2f) * p.w;
    const float h = std::exp(-1.0f * 0.2f) * p.h;
    EXPECT_NEAR(detections[1].x, (cx - w / 2) * 320, 1e-3);
    EXPECT_NEAR(detections[1].y, (cy - h / 2) * 240, 1e-3);
    EXPECT_NEAR(detections[1].width, w * 320, 1e-3);
    EXPECT_NEAR(detections[1].height, h * 240, 1e-3);
}

TEST(UltraLightParser, KeepsFacesScoringAtLeastTheThreshold) {
    // The limit is inclusive: 0.7 is kept and 0.6999 is dropped.
    const std::pair<float, size_t> cases[] = {{0.7f, 1}, {0.6999f, 0}, {1.0f, 1}, {0.0f, 0}};
    for (const auto& [score, expected] : cases) {
        UltraLightFastFaceDetectorOutputParser parser;
        RawOutputs raw;
        raw.face(1000, score);
        // A start value that is no valid answer here, so the check fails if the count is never
        // set.
        size_t count = 99;
        EXPECT_EQ(raw.parse(parser, &count).size(), expected) << score;
        EXPECT_EQ(count, expected) << score;
    }
}

TEST(UltraLightParser, MergesOverlappingFacesBySoftmaxWeights) {
    UltraLightFastFaceDetectorOutputParser parser;
    std::vector<float> boxes(8, 0.0f);
    std::vector<float> scores = {0.1f, 0.9f, 0.2f, 0.8f};
    // Priors 0 and 1 share their centre; regress prior 1's size to prior 0's (16 -> 10 pixels).
    const float shrink = std::log(10.0f / 16.0f) / 0.2f;
    boxes[6] = shrink;
    boxes[7] = shrink;
    std::vector<Detection> result;
    // The buffers hold two priors, not 4420, so the parser has to take the number of entries from
    // the shapes or it would read past their ends.
    EXPECT_EQ(parser.parse({boxes.data(), scores.data()}, {{1, 2, 4}, {1, 2, 2}}, result), 1u);
    ASSERT_EQ(result.size(), 1u);
    const float e9 = std::exp(0.9f);
    const float e8 = std::exp(0.8f);
    // Each score is weighted by its own exponential: about 0.525 * 0.9 + 0.475 * 0.8 = 0.8525.
    // Keeping the best box would give 0.9 and a plain mean 0.85, both outside the tolerance.
    EXPECT_NEAR(result[0].score, (e9 * 0.9f + e8 * 0.8f) / (e9 + e8), 1e-6);
    EXPECT_NEAR(result[0].x, -1, 1e-4);
    EXPECT_NEAR(result[0].width, 10, 1e-4);
}

TEST(UltraLightParser, SeparateFacesStaySeparateAndNoFacesGiveNothing) {
    UltraLightFastFaceDetectorOutputParser parser;
    RawOutputs raw;
    size_t count = 99;
    EXPECT_TRUE(raw.parse(parser, &count).empty());
    EXPECT_EQ(count, 0u);
    // The same parser is used again after a result without faces, so nothing of the earlier call
    // may linger.
    raw.face(0, 0.95f);     // top left
    raw.face(3599, 0.75f);  // bottom right of level 0
    const auto detections = raw.parse(parser, &count);
    ASSERT_EQ(detections.size(), 2u);
    EXPECT_EQ(count, 2u);
    EXPECT_FLOAT_EQ(detections[0].score, 0.95f);  // highest first
    EXPECT_FLOAT_EQ(detections[1].score, 0.75f);
}

TEST(OutputParsers, NeedExactlyTwoTensors) {
    const std::vector<float> values(4420 * 4, 0.0f);
    // Kinds 0 and 1 have parsers, and both must check the number of tensors before they touch a
    // second one. Other kinds, negative ones included, give a null pointer and not an exception.
    for (const int32_t kind : {0, 1}) {
        const auto parser = createOutputParser(kind);
        ASSERT_NE(parser, nullptr);
        std::vector<Detection> result;
        try {
            parser->parse({values.data()}, {{1, 4420, 4}}, result);
            ADD_FAILURE() << kind;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Expected 2 tensors");
        }
    }
    EXPECT_EQ(createOutputParser(2), nullptr);
    EXPECT_EQ(createOutputParser(-1), nullptr);
}

TEST(FullRangeParser, PlacesBoxesAroundTheirAnchorsAboveTheLogitThreshold) {
    FullRangeFaceDetectorOutputParser parser;
    // The scores are logits, so they may be negative; -5 keeps the untouched anchors well below
    // the limit, which lies between 0.40 and 0.41.
    std::vector<float> scores(2304, -5.0f);
    std::vector<float> boxes(2304 * 16, 0.0f);
    // With 48 anchors to a row, 49 is 1 * 48 + 1. Cells are 4 pixels wide, which puts the centre
    // at 1.5 * 4 = 6.
    const size_t anchor = 49;  // row 1, column 1: centre (6, 6)
    scores[anchor] = 0.41f;
    scores[50] = 0.40f;  // just below
    boxes[anchor * 16 + 0] = 2;
    boxes[anchor * 16 + 1] = -1;
    boxes[anchor * 16 + 2] = 20;
    boxes[anchor * 16 + 3] = 10;
    std::vector<Detection> result;
    EXPECT_EQ(parser.parse({scores.data(), boxes.data()}, {{1, 2304, 1}, {1, 2304, 16}}, result), 1u);
    ASSERT_EQ(result.size(), 1u);
    // The first two values move the centre and the next two are the size in pixels: 6 + 2 = 8,
    // less half of 20, gives -2.
    EXPECT_FLOAT_EQ(result[0].x, 2 + 6 - 10);
    EXPECT_FLOAT_EQ(result[0].y, -1 + 6 - 5);
    EXPECT_FLOAT_EQ(result[0].width, 20);
    EXPECT_FLOAT_EQ(result[0].height, 10);
    // The logit is not passed on as a score; the detection carries -1 instead.
    EXPECT_FLOAT_EQ(result[0].score, -1);
}

TEST(ObjectDetectorAdapter, ReadsEitherInputLayout) {
    for (const FakeInferer::Dims& dims :
         {FakeInferer::Dims{1, 240, 320, 3}, FakeInferer::Dims{1, 3, 240, 320}, FakeInferer::Dims{1, 240, 320, 4}}) {
        // Height and width have to be found in both layouts, and a fourth channel at the end must
        // not be taken for a side. The empty output list is accepted at construction.
        ObjectDetectorAdapter adapter(
            std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{dims}, std::vector<FakeInferer::Dims>{}),
            createOutputParser(1));
        EXPECT_EQ(adapter.inputSize(), (image::USize{320, 240}));
    }
}

// Records what the adapter hands over.
class RecordingParser final : public IOutputParserDelegate {
public:
    size_t parse(const std::vector<const float*>& outputs, const std::vector<std::vector<int32_t>>& shapes,
                 std::vector<Detection>& result) override {
        // Keeps the pointers themselves and not the values, so a test can check that the parser
        // was given the inferer's own buffers.
        seenOutputs = outputs;
        seenShapes = shapes;
        if (fail) throw std::invalid_argument("Expected 2 tensors");
        result.push_back({1, 2, 3, 4, 0.5f});
        return 1;
    }
    std::vector<const float*> seenOutputs;
    std::vector<std::vector<int32_t>> seenShapes;
    bool fail = false;
};

TEST(ObjectDetectorAdapter, NormalisesPixelsIntoTheLayoutAndHandsOutputsToTheParser) {
    const std::vector<uint8_t> pixel = {0, 127, 255, 9};  // B, G, R, A
    for (const bool channelsLast : {true, false}) {
        // The channels-last model is 3 wide and 2 high with a spare fourth channel; the planar one
        // is 5 wide and 2 high with three planes.
        const FakeInferer::Dims dims = channelsLast ? FakeInferer::Dims{1, 2, 3, 4} : FakeInferer::Dims{1, 3, 2, 5};
        auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{dims},
                                                     std::vector<FakeInferer::Dims>{{1, 7, 4}, {1, 7, 2}}, false);
        auto parser = std::make_shared<RecordingParser>();
        ObjectDetectorAdapter adapter(inferer, parser);
        const image::USize size = adapter.inputSize();
        std::vector<uint8_t> image(size.width * size.height * 4 + 4, 0);
        std::copy(pixel.begin(), pixel.end(), image.begin());
        // In the planar layout this element is the last blue value and gets overwritten, so the
        // mark is checked for channels-last only.
        inferer->inputs[0].back() = 42;  // a fourth channel is left alone

        const auto detections = adapter.detect(image.data(), size.width * 4);
        ASSERT_EQ(detections.size(), 1u);
        EXPECT_EQ(detections[0].width, 3);

        const auto& tensor = inferer->inputs[0];
        const size_t plane = size.width * size.height;
        // The distance between two channels of one pixel: neighbours when interleaved, a whole
        // plane apart otherwise.
        const size_t stride = channelsLast ? 1 : plane;
        // Bytes map through (b - 127) / 128, so 255 becomes 1, 127 becomes 0 and 0 becomes about
        // -0.992. Red comes first in the tensor although it is the third byte of the pixel.
        EXPECT_FLOAT_EQ(tensor[0], (255 - 127) / 128.0f);
        EXPECT_FLOAT_EQ(tensor[stride], 0);
        EXPECT_FLOAT_EQ(tensor[2 * stride], -127 / 128.0f);
        EXPECT_FLOAT_EQ(tensor[channelsLast ? 4 : 1], -127 / 128.0f);  // next pixel, black
        if (channelsLast) {
            EXPECT_EQ(tensor.back(), 42);
        }

        ASSERT_EQ(parser->seenOutputs.size(), 2u);
        EXPECT_EQ(parser->seenOutputs[1], inferer->outputs[1].data());
        EXPECT_EQ(parser->seenShapes, (std::vector<std::vector<int32_t>>{{1, 7, 4}, {1, 7, 2}}));
        EXPECT_EQ(inferer->locks, inferer->unlocks);
    }
}

TEST(ObjectDetectorAdapter, ReleasesTheOutputsWhenTheParserThrows) {
    auto inferer = std::make_shared<FakeInferer>(std::vector<FakeInferer::Dims>{{1, 3, 240, 320}},
                                                 std::vector<FakeInferer::Dims>{{1, 4420, 4}});
    auto parser = std::make_shared<RecordingParser>();
    parser->fail = true;
    ObjectDetectorAdapter adapter(inferer, parser);
    const std::vector<uint8_t> image(320 * 240 * 4, 0);
    EXPECT_THROW(adapter.detect(image.data(), 320 * 4), std::invalid_argument);
    // Checking the exact number of locks as well keeps the test from passing when nothing was
    // locked at all.
    EXPECT_EQ(inferer->locks, 2);
    EXPECT_EQ(inferer->unlocks, 2);
}

}  // namespace
}  // namespace zlk::ml::object_detection
