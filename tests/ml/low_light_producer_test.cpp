/*
 * Checks the low-light adapter with tiny ONNX models built in memory, so no trained model is
 * needed. The test model copies the leading bytes of a BGRA pixel into separate float planes, and
 * the adapter must weave those planes back into three floats per pixel, so a wrong channel, row or
 * stride shows up as a wrong number. The tests go from construction, through produce() on buffers
 * the caller owns, to runLowLightModel(), which also resizes the picture and reorders its
 * channels.
 */
#include "ml/low_light_producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/inferer.h"
#include "sys/coreml/onnx_test_models.h"

namespace zlk::ml {
namespace {

namespace coreml = sys::coreml;
using zlk::test::buildOnnxModel;

std::shared_ptr<coreml::Model> modelOf(const std::string& bytes) {
    std::string error;
    auto model = coreml::Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}, error);
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function with a result does not
    // allow. After a failed load the null model is still handed on.
    EXPECT_NE(model, nullptr) << error;
    return model;
}

// "img" uint8 [1,H,W,4] -> alpha planes [1,planes,H,W] holding the first `planes` bytes of each pixel
// (B, G, R as floats), so the output shows where every value came from.
std::string planesModel(int64_t height, int64_t width, int64_t planes = 3, const std::string& input = "img",
                        int32_t inputType = onnx::TensorProto::UINT8) {
    // Weights of a 1x1 convolution, four input channels per output plane. With three planes,
    // entries 0, 5 and 10 become 1, so plane k is a plain copy of byte k and the alpha byte is
    // dropped.
    std::vector<float> pick(static_cast<size_t>(planes * 4), 0.0F);
    for (int64_t k = 0; k < planes; ++k) pick[static_cast<size_t>(k * 4 + k)] = 1.0F;
    return buildOnnxModel({{input, inputType, {1, height, width, 4}}},
                          {{"alpha", onnx::TensorProto::FLOAT, {1, planes, height, width}}},
                          {{"Cast", {input}, {"values"}, onnx::TensorProto::FLOAT},
                           {"Transpose", {"values"}, {"planes"}, 0, {{"perm", {0, 3, 1, 2}}}},
                           {"Conv", {"planes", "pick"}, {"alpha"}, 0, {{"kernel_shape", {1, 1}}}}},
                          {{"pick", {planes, 4, 1, 1}, pick}});
}

std::string message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(LowLightProducer, NeedsAFixedImageInputNamedImg) {
    EXPECT_EQ(message([] { CoreMLLowLightAdapter{nullptr}; }), "Null pointer");
    const std::string floatInput =
        buildOnnxModel({{"img", onnx::TensorProto::FLOAT, {1, 3, 2, 2}}},
                       {{"out", onnx::TensorProto::FLOAT, {1, 3, 2, 2}}}, {{"Relu", {"img"}, {"out"}}});
    EXPECT_EQ(message([&] { CoreMLLowLightAdapter{modelOf(floatInput)}; }), "Unsupported inputs");
    // Type and shape are right here; the name alone makes the model unusable.
    EXPECT_EQ(message([&] { CoreMLLowLightAdapter{modelOf(planesModel(2, 2, 3, "image"))}; }), "Unsupported inputs");
}

TEST(LowLightProducer, InterleavesTheThreePlanesPerPixel) {
    CoreMLLowLightAdapter producer(modelOf(planesModel(1, 2)));
    EXPECT_EQ(producer.inputSize(), (image::USize{2, 1}));
    EXPECT_EQ(producer.outputSize(), (image::USize{2, 1}));
    // Two BGRA pixels whose first three bytes become planes {1, 2}, {3, 4}, {5, 6}; rows padded.
    const uint8_t pixels[12] = {1, 3, 5, 200, 2, 4, 6, 200, 77, 77, 77, 77};
    std::vector<float> curve(8, -9.0F);  // one row of 2 x 3 floats and 2 floats of padding
    // Both strides are in bytes: 12 for the pixels (8 used, 4 padding) and 32 for the curve, where
    // the last two floats must keep their -9.
    producer.produce(pixels, sizeof pixels, curve.data(), curve.size() * sizeof(float));
    EXPECT_EQ(curve, (std::vector<float>{1, 3, 5, 2, 4, 6, -9, -9}));
}

TEST(LowLightProducer, AnOutputWithTooFewPlanesLeavesTheCurveAlone) {
    CoreMLLowLightAdapter producer(modelOf(planesModel(2, 2, 2)));
    const std::vector<uint8_t> pixels(16, 50);
    std::vector<float> curve(12, 0.25F);
    // Two planes cannot fill three floats per pixel. The call returns without throwing, and the
    // prefilled 0.25 shows that nothing was written.
    producer.produce(pixels.data(), 8, curve.data(), 6 * sizeof(float));
    EXPECT_EQ(curve, std::vector<float>(12, 0.25F));
}

TEST(LowLightProducer, RunLowLightModelScalesAndConvertsThePicture) {
    CoreMLLowLightAdapter producer(modelOf(planesModel(2, 3)));
    // An RGBA picture of another size: the producer sees it as BGRA at 3 x 2.
    image::Image picture(6, 4, image::ImageFormat::rgba8);
    // One flat colour, so that shrinking 6 x 4 to 3 x 2 leaves the values as they are and the
    // channel order alone decides the result.
    for (uint32_t i = 0; i < 24; ++i) {
        uint8_t* p = picture.data() + 4 * i;
        p[0] = 30, p[1] = 60, p[2] = 90, p[3] = 255;
    }
    const image::Image curve = runLowLightModel(picture, producer);
    ASSERT_EQ(curve.format(), image::ImageFormat::rgb32f);
    ASSERT_EQ(curve.size(), (image::USize{3, 2}));
    const auto* values = reinterpret_cast<const float*>(curve.row(1));
    EXPECT_EQ(values[3], 90);  // plane 0 holds the first byte of BGRA: blue
    EXPECT_EQ(values[4], 60);
    EXPECT_EQ(values[5], 30);
}

}  // namespace
}  // namespace zlk::ml
