/*
 * Checks which network each preset, family or model number leads to, and that the producers made
 * from them have the expected sizes. Requests go through Factory, while makeMatteProducer and
 * makeFaceDetector are called directly where the test needs to supply damaged or swapped model
 * bytes. Unknown numbers and unusable bytes are expected to give null, not an exception.
 */
#include "ml/factory.h"

#include <gtest/gtest.h>

#include <optional>

#include "resources/model_data.h"

namespace zlk::ml {
namespace {

// Copies the first `size` bytes, so a smaller size yields a cut-off model. The size must not
// exceed that of the source, as nothing here checks it.
image::Buffer copyOf(const image::Buffer& source, size_t size) {
    image::Buffer copy = image::Buffer::allocateBlock(size);
    std::copy(source.data(), source.data() + size, copy.data());
    return copy;
}

TEST(SegmentationCatalogue, MapsPresetAndFamilyToAModel) {
    struct Case {
        int32_t preset;
        int32_t family;
        std::optional<int32_t> index;
    };
    // Family 1 adds 4 to the preset, so {2, 1} gives 6. Other families, such as 7 and -1, count as
    // family 0, so {2, 7} gives 2. A preset outside 0 to 3 has no index, whatever the family.
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2},  {3, 0, 3},  {0, 1, 4},  {1, 1, 5},   {2, 1, 6},
                          {3, 1, 7}, {2, 7, 2}, {2, -1, 2}, {4, 0, {}}, {4, 1, {}}, {-1, 0, {}}, {-1, 1, {}}};
    for (const Case& c : cases) {
        EXPECT_EQ(segmentationModelIndex(c.preset, c.family), c.index) << c.preset << ", " << c.family;
    }
}

TEST(Factory, MatteProducersHaveTheirModelsSize) {
    struct Case {
        int32_t preset;
        int32_t family;
        image::USize size;
    };
    // The networks' input sizes (tools/models/README.md).
    const Case cases[] = {{0, 0, {256, 144}}, {1, 0, {256, 144}}, {2, 0, {192, 112}},
                          {3, 0, {160, 96}},  {0, 1, {256, 320}}, {1, 1, {256, 256}},
                          {2, 1, {176, 224}}, {3, 1, {128, 160}}, {2, 7, {192, 112}}};
    Factory factory;
    for (const Case& c : cases) {
        // The last argument is true for the even presets and false for the odd ones, so both
        // values are exercised; the expected size does not depend on it.
        const auto producer = factory.createMatteProducer(c.preset, c.family, c.preset % 2 == 0);
        ASSERT_NE(producer, nullptr) << c.preset << ", " << c.family;
        EXPECT_EQ(producer->inputSize(), c.size) << c.preset << ", " << c.family;
        EXPECT_EQ(producer->outputSize(), c.size) << c.preset << ", " << c.family;
    }
}

TEST(Factory, UnknownPresetsAndModelNumbersGiveNothing) {
    Factory factory;
    // Both families are tried, because a missing check for preset 4 in family 0 would run on into
    // the indices of family 1.
    for (const int32_t family : {0, 1}) {
        EXPECT_EQ(factory.createMatteProducer(4, family, false), nullptr);
        EXPECT_EQ(factory.createMatteProducer(-1, family, true), nullptr);
    }
    EXPECT_EQ(factory.createObjectDetector(0), nullptr);
    EXPECT_EQ(factory.createObjectDetector(2), nullptr);
    const auto detector = factory.createObjectDetector(1);
    ASSERT_NE(detector, nullptr);
    EXPECT_EQ(detector->inputSize(), (image::USize{320, 240}));
}

TEST(Factory, ColourAndLowLightProducersComeFromTheShippedNetworks) {
    Factory factory;
    const auto colour = factory.createColorLUTPredictor();
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->inputSize(), (image::USize{256, 256}));
    EXPECT_EQ(colour->outputShape(), (image::LutSize{33, 33, 33}));
    const auto lowLight = factory.createLowLightCurveProducer();
    ASSERT_NE(lowLight, nullptr);
    EXPECT_EQ(lowLight->inputSize(), (image::USize{128, 72}));
    EXPECT_EQ(lowLight->outputSize(), lowLight->inputSize());
    // The first producer is still alive here, so the second cannot happen to get the same address,
    // and the comparison is meaningful.
    EXPECT_NE(factory.createLowLightCurveProducer(), lowLight) << "each call makes its own";
}

TEST(Factory, EachMatteProducerKeepsItsOwnPreviousMatte) {
    Factory factory;
    const auto first = factory.createMatteProducer(3, 0, false);
    const auto second = factory.createMatteProducer(3, 0, false);
    ASSERT_TRUE(first && second);
    ASSERT_NE(first, second);
    const image::USize size = first->inputSize();
    // Four bytes per pixel go in and one byte per pixel comes out, which is also why the row
    // strides below are width * 4 and width.
    std::vector<uint8_t> frame(size.width * size.height * 4);
    // A fixed, varied pattern: the input is the same on each run, so a difference between mattes
    // can only come from what a producer remembers.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7919) >> 3);
    std::vector<uint8_t> firstMatte(size.width * size.height);
    std::vector<uint8_t> secondMatte(size.width * size.height);
    first->produce(frame.data(), size.width * 4, firstMatte.data(), size.width);
    // Saved before the second call overwrites firstMatte, since only the very first run starts
    // without a previous matte.
    const auto firstRun = firstMatte;
    first->produce(frame.data(), size.width * 4, firstMatte.data(), size.width);
    second->produce(frame.data(), size.width * 4, secondMatte.data(), size.width);
    // The second producer's first run has to match the first producer's first run. If the previous
    // matte were shared, it would start from what the two earlier runs left behind.
    EXPECT_EQ(secondMatte, firstRun);
}

TEST(Factory, DamagedOrMismatchedModelsGiveNothing) {
    const image::Buffer segmentation = resources::loadSegmentationModel(1);
    const image::Buffer detector = resources::loadFaceDetectorModel();
    ASSERT_FALSE(segmentation.empty());
    ASSERT_FALSE(detector.empty());

    // Control cases: untouched copies work, so the failures below come from the bytes and not from
    // the copying.
    EXPECT_NE(makeMatteProducer(copyOf(segmentation, segmentation.size()), false), nullptr);
    EXPECT_NE(makeFaceDetector(copyOf(detector, detector.size())), nullptr);

    EXPECT_EQ(makeMatteProducer(image::Buffer(), false), nullptr);
    EXPECT_EQ(makeMatteProducer(copyOf(segmentation, segmentation.size() / 2), false), nullptr);
    EXPECT_EQ(makeMatteProducer(copyOf(detector, detector.size()), false), nullptr);  // [1, 3, 240, 320] input
    // An intact model of the wrong kind: the bytes load, so the refusal has to come from comparing
    // the tensors with what a face detector needs.
    EXPECT_EQ(makeFaceDetector(copyOf(segmentation, segmentation.size())), nullptr);
    // Losing only the last 100 bytes is enough to make the model unusable, and this too must end
    // in null.
    EXPECT_EQ(makeFaceDetector(copyOf(detector, detector.size() - 100)), nullptr);
}

}  // namespace
}  // namespace zlk::ml
