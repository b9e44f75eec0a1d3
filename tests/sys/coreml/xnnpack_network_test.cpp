// The XNNPACK path of the model runtime, held against OpenCV DNN running the same bytes: every
// embedded network on real pictures, small graphs that reach the layout corners the networks do not,
// the fallback for an operator without a translation, and damaged graphs.
#include "sys/coreml/model.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "resources/model_data.h"
#include "sys/coreml/onnx_test_models.h"

namespace zlk::sys::coreml {
namespace {

using test::buildOnnxModel;

constexpr float kTolerance = 1e-3f;  // largest absolute difference allowed from OpenCV DNN

// The runtime given here is a request: a graph XNNPACK has no translation for can still load and
// then reports OpenCV DNN from runtime(). The configuration asks for one thread unless a test says
// otherwise.
std::shared_ptr<Model> load(const uint8_t* data, size_t size, Runtime runtime, int32_t threads = 1) {
    ModelConfiguration configuration;
    configuration.runtime = runtime;
    configuration.threads = threads;
    std::string error;
    auto model = Model::fromModelBytes(data, size, configuration, error);
    EXPECT_TRUE(model) << error;
    return model;
}

std::shared_ptr<Model> load(const std::string& bytes, Runtime runtime) {
    return load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), runtime);
}

// A failed prediction is recorded and becomes an empty map, so callers can go on and find the
// outputs missing instead of handling an empty optional.
FeatureProvider predict(Model& model, const FeatureProvider& inputs) {
    std::string error;
    auto outputs = model.predict(inputs, error);
    EXPECT_TRUE(outputs) << error;
    return outputs.value_or(FeatureProvider{});
}

// Reads both arrays as float32 and takes the count from `a` alone, so `b` must hold at least as
// many elements; that is why the shape check below has to come first.
float largestDifference(const MultiArray& a, const MultiArray& b) {
    const auto* x = static_cast<const float*>(a.dataPointer());
    const auto* y = static_cast<const float*>(b.dataPointer());
    float largest = 0;
    for (size_t i = 0; i < a.count(); ++i) largest = std::max(largest, std::abs(x[i] - y[i]));
    return largest;
}

// Same names, shapes and values (within kTolerance) as OpenCV DNN's outputs.
void expectSameOutputs(const FeatureProvider& fast, const FeatureProvider& reference, const std::string& what) {
    // Equal counts, with each reference name found, mean the two sets of names are the same, so an
    // extra output fails too. The fatal assertions leave only this helper, and the calling test
    // goes on.
    ASSERT_EQ(fast.size(), reference.size()) << what;
    for (const auto& [name, expected] : reference) {
        ASSERT_TRUE(fast.contains(name)) << what << ": " << name;
        const MultiArray& actual = *fast.at(name);
        ASSERT_EQ(actual.shape(), expected->shape()) << what << ": " << name;
        EXPECT_LE(largestDifference(actual, *expected), kTolerance) << what << ": " << name;
    }
}

// ---- every embedded network ----------------------------------------------------------------

struct EmbeddedNetwork {
    std::string name;
    std::function<image::Buffer()> bytes;
    bool translated;  // false: an operator XNNPACK lacks keeps it on OpenCV DNN
    // A three-plane float input is (byte - offset) * scale, planes B, G, R.
    float offset = 0, scale = 1;
};

std::vector<EmbeddedNetwork> embeddedNetworks() {
    std::vector<EmbeddedNetwork> networks;
    // The index is captured by value because the loaders run after this loop has ended.
    for (int32_t i = 0; i < 8; ++i)
        networks.push_back(
            {resources::segmentationModelPath(i), [i] { return resources::loadSegmentationModel(i); }, true});
    // Scaled to about -1 to 1: a byte of 0 becomes (0 - 127) / 128 = -0.992 and 255 becomes
    // exactly 1.
    networks.push_back({"face detector", resources::loadFaceDetectorModel, true, 127.0f, 1.0f / 128});
    networks.push_back({"low light", resources::loadLowLightModel, true});
    // InstanceNormalization and MatMul have no translation; it runs every two seconds at most.
    networks.push_back({"colour correction", resources::loadColorCorrectionModel, false, 0.0f, 1.0f / 255});
    return networks;
}

const char* const kPictures[] = {"grace_hopper_517x606.jpg", "whitehouse_two_people_1126x661.jpg",
                                 "astronaut_eileen_collins_512.png"};

// Takes width before height, as cv::Size does, while tensor shapes put height first. The picture
// is stretched to the size asked for without keeping its proportions; both runtimes see the same
// pixels.
cv::Mat picture(const char* name, int width, int height) {
    const cv::Mat decoded = cv::imread(std::string(ZLK_TEST_DATA_DIR) + "/images/" + name, cv::IMREAD_COLOR);
    EXPECT_FALSE(decoded.empty()) << name;
    cv::Mat resized;
    cv::resize(decoded, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return resized;  // BGR bytes
}

// The network's inputs filled from a picture: segmentation gets R, G, B bytes and `previous` as its
// fourth plane, a three-plane input the picture's planes, an image input BGRA bytes.
FeatureProvider inputsFrom(const ModelDescription& description, const EmbeddedNetwork& network, const char* name,
                           const MultiArray* previous) {
    FeatureProvider inputs;
    for (const FeatureDescription& input : description.inputs) {
        auto array = std::make_shared<MultiArray>(input.shape, input.dataType);
        if (input.type == FeatureType::image) {
            cv::Mat bgra;
            cv::cvtColor(picture(name, static_cast<int>(input.shape[2]), static_cast<int>(input.shape[1])), bgra,
                         cv::COLOR_BGR2BGRA);
            // Image inputs are [1, height, width, 4]. The converted matrix is newly allocated and
            // therefore continuous, which lets one copy take all its rows; the array's byte size
            // has to equal height x width x 4.
            std::memcpy(array->dataPointer(), bgra.data, array->byteSize());
        } else {
            const int64_t planes = input.shape[1], height = input.shape[2], width = input.shape[3];
            const cv::Mat bgr = picture(name, static_cast<int>(width), static_cast<int>(height));
            auto* values = static_cast<float*>(array->dataPointer());
            for (int64_t c = 0; c < planes; ++c)
                for (int64_t y = 0; y < height; ++y)
                    for (int64_t x = 0; x < width; ++x) {
                        // The target is planar, [1, planes, height, width], while the source
                        // interleaves three bytes per pixel. With height 4 and width 5, plane 1,
                        // row 2, column 3 lands at (1 * 4 + 2) * 5 + 3 = 33.
                        float& value = values[(c * height + y) * width + x];
                        const auto* pixel = bgr.ptr<uint8_t>(static_cast<int>(y)) + x * 3;
                        // Plane c reads byte 2 - c, which turns B, G, R into R, G, B, with values
                        // left at 0 to 255: offset and scale do not apply here. The fourth plane
                        // is the first plane of `previous`, which must have the same height and
                        // width, or zeros on a first frame.
                        if (planes == 4) {
                            value = c < 3
                                        ? pixel[2 - c]
                                        : (previous ? static_cast<const float*>(previous->dataPointer())[y * width + x]
                                                    : 0.0f);
                        } else {
                            value = (pixel[c] - network.offset) * network.scale;
                        }
                    }
        }
        inputs.emplace(input.name, std::move(array));
    }
    return inputs;
}

TEST(XnnpackNetwork, EveryEmbeddedNetworkMatchesOpenCvOnRealPictures) {
    for (const EmbeddedNetwork& network : embeddedNetworks()) {
        SCOPED_TRACE(network.name);
        const image::Buffer bytes = network.bytes();
        ASSERT_GT(bytes.size(), 0u);
        const auto fast = load(bytes.data(), bytes.size(), Runtime::xnnpack);
        const auto reference = load(bytes.data(), bytes.size(), Runtime::openCvDnn);
        ASSERT_TRUE(fast && reference);
        // A network that fell back would still match, being compared with its own runtime, so the
        // one in use is pinned for each entry. For an entry marked as not translated, the outputs
        // compared below both come from OpenCV DNN.
        EXPECT_EQ(fast->runtime(), network.translated ? Runtime::xnnpack : Runtime::openCvDnn);
        EXPECT_EQ(reference->runtime(), Runtime::openCvDnn);
        for (const char* name : kPictures) {
            // A first frame, then the next one with the matte just produced as the previous one (the
            // segmentation networks blend with it).
            const FeatureProvider first = inputsFrom(fast->description(), network, name, nullptr);
            const FeatureProvider expected = predict(*reference, first);
            expectSameOutputs(predict(*fast, first), expected, name);
            const std::string output = fast->description().outputs[0].name;
            if (fast->description().inputs[0].shape[1] != 4 || !expected.contains(output)) continue;
            // Both runtimes get the reference's matte, not each its own, so a small difference in
            // the first frame does not carry into the second and the tolerance applies to a single
            // pass.
            const FeatureProvider second = inputsFrom(fast->description(), network, name, expected.at(output).get());
            expectSameOutputs(predict(*fast, second), predict(*reference, second),
                              std::string(name) + ", second frame");
        }
    }
}

TEST(XnnpackNetwork, OwnThreadPoolGivesTheSameResultAndLeavesOpenCvThreadsAlone) {
    const image::Buffer bytes = resources::loadSegmentationModel(0);
    // OpenCV's thread count is one setting for the whole process. It is lowered to 1 so that a
    // change made by the two-thread model would show after the predictions, and is then put back
    // for the tests that follow.
    const int applicationThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    const auto single = load(bytes.data(), bytes.size(), Runtime::xnnpack, 1);
    const auto pooled = load(bytes.data(), bytes.size(), Runtime::xnnpack, 2);
    ASSERT_TRUE(single && pooled);
    const EmbeddedNetwork network{"preset", nullptr, true};
    const FeatureProvider inputs = inputsFrom(single->description(), network, kPictures[0], nullptr);
    const FeatureProvider a = predict(*single, inputs), b = predict(*pooled, inputs);
    EXPECT_EQ(cv::getNumThreads(), 1);
    cv::setNumThreads(applicationThreads);
    ASSERT_EQ(a.size(), 1u);
    // No tolerance here: splitting the same work over two threads must not change a single value.
    EXPECT_EQ(largestDifference(*a.begin()->second, *b.at(a.begin()->first)), 0.0f);
}

// ---- small graphs ----------------------------------------------------------------------------

std::shared_ptr<MultiArray> randomArray(const std::vector<int64_t>& shape, uint32_t seed) {
    auto array = std::make_shared<MultiArray>(shape, DataType::float32);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> values(-2.0f, 2.0f);
    auto* data = static_cast<float*>(array->dataPointer());
    for (size_t i = 0; i < array->count(); ++i) data[i] = values(random);
    return array;
}

// Samples of a sine, not a straight line: values between -1 and 1 with changing signs, starting at
// 0, so that swapped channels or kernel elements tend to show in the result.
std::vector<float> ramp(size_t count, float step) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = std::sin(static_cast<float>(i) * step);
    return values;
}

// Every case starts with x [1,3,4,5] -> a 3x3 grouped, dilated convolution with uneven padding
// -> "c" [1,6,4,5], stored channels-last from there on, then the operation under test.
struct SmallGraph {
    const char* what;
    // These nodes must start from "c", and one of them must produce "y", the only output the model
    // declares.
    std::vector<test::NodeDesc> nodes;
    std::vector<int64_t> outputShape;
    std::vector<test::WeightDesc> extraWeights = {};
};

std::string smallGraphModel(const SmallGraph& graph) {
    std::vector<test::NodeDesc> nodes = {
        {"Conv",
         {"x", "w", "b"},
         {"c"},
         0,
         {{"kernel_shape", {3, 3}}, {"pads", {2, 1, 1, 2}}, {"dilations", {2, 1}}, {"strides", {1, 1}}},
         {{"group", 3}}}};
    nodes.insert(nodes.end(), graph.nodes.begin(), graph.nodes.end());
    // Three groups with two filters each give six outputs, and each filter sees one input channel,
    // hence [6, 1, 3, 3] with 6 x 1 x 3 x 3 = 54 weights and one bias per output.
    std::vector<test::WeightDesc> weights = {{"w", {6, 1, 3, 3}, ramp(54, 0.7f)}, {"b", {6}, ramp(6, 1.3f)}};
    weights.insert(weights.end(), graph.extraWeights.begin(), graph.extraWeights.end());
    return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3, 4, 5}}},
                          {{"y", onnx::TensorProto::FLOAT, graph.outputShape}}, nodes, weights);
}

TEST(XnnpackNetwork, LayoutSensitiveOperationsMatchOpenCv) {
    constexpr int32_t kInt64 = onnx::TensorProto::INT64;
    // Axis numbers follow the ONNX order, channels second, although storage is channels-last. The
    // constant [6, 1, 1] must therefore line up with the last axis in storage, and flattening must
    // still give channel after channel, not pixel after pixel. The slice runs from 1 to -1 on axis
    // 3, dropping the first and last columns.
    const SmallGraph cases[] = {
        {"transpose of the spatial axes",
         {{"Transpose", {"c"}, {"t"}, 0, {{"perm", {0, 1, 3, 2}}}}, {"Sigmoid", {"t"}, {"y"}}},
         {1, 6, 5, 4}},
        {"transpose to channels-last",
         {{"Transpose", {"c"}, {"t"}, 0, {{"perm", {0, 2, 3, 1}}}}, {"Sigmoid", {"t"}, {"y"}}},
         {1, 4, 5, 6}},
        {"concatenation of rows",
         {{"Sigmoid", {"c"}, {"s"}}, {"Concat", {"c", "s"}, {"y"}, 0, {}, {{"axis", 2}}}},
         {1, 6, 8, 5}},
        {"slice of columns",
         {{"Slice", {"c", "s0", "s1", "s2"}, {"y"}}},
         {1, 6, 4, 3},
         {{"s0", {1}, {1}, false, kInt64}, {"s1", {1}, {-1}, false, kInt64}, {"s2", {1}, {3}, false, kInt64}}},
        {"per-channel constant", {{"Sub", {"c", "k"}, {"y"}}}, {1, 6, 4, 5}, {{"k", {6, 1, 1}, ramp(6, 0.4f)}}},
        {"mean over channels", {{"ReduceMean", {"c"}, {"y"}, 0, {{"axes", {1}}}}}, {1, 1, 4, 5}},
        {"flatten then softmax",
         {{"Flatten", {"c"}, {"f"}}, {"Softmax", {"f"}, {"y"}, 0, {}, {{"axis", 1}}}},
         {1, 120}},
        {"relu folded into the convolution, then pooled",
         {{"Relu", {"c"}, {"r"}}, {"GlobalAveragePool", {"r"}, {"y"}}},
         {1, 6, 1, 1}},
    };
    for (const SmallGraph& graph : cases) {
        SCOPED_TRACE(graph.what);
        const std::string bytes = smallGraphModel(graph);
        const auto fast = load(bytes, Runtime::xnnpack);
        const auto reference = load(bytes, Runtime::openCvDnn);
        ASSERT_TRUE(fast && reference);
        // After a fallback the comparison would say nothing about the translation.
        EXPECT_EQ(fast->runtime(), Runtime::xnnpack);
        const FeatureProvider inputs{{"x", randomArray({1, 3, 4, 5}, 1)}};
        expectSameOutputs(predict(*fast, inputs), predict(*reference, inputs), graph.what);
    }
}

TEST(XnnpackNetwork, OperatorWithoutTranslationRunsOnOpenCv) {
    const std::string bytes =
        buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 2, 2, 2}}}, {{"y", onnx::TensorProto::FLOAT, {1, 2, 2, 2}}},
                       {{"Relu", {"x"}, {"r"}}, {"Exp", {"r"}, {"y"}}});
    const auto model = load(bytes, Runtime::xnnpack);
    ASSERT_TRUE(model);
    // Relu is translated in the cases above, so it is Exp that moves this graph, and the whole of
    // it, to OpenCV DNN.
    EXPECT_EQ(model->runtime(), Runtime::openCvDnn);
    const FeatureProvider inputs{{"x", randomArray({1, 2, 2, 2}, 3)}};
    const FeatureProvider outputs = predict(*model, inputs);
    ASSERT_TRUE(outputs.contains("y"));
    const auto* x = static_cast<const float*>(inputs.at("x")->dataPointer());
    const auto* y = static_cast<const float*>(outputs.at("y")->dataPointer());
    // The expected values are computed directly, without a second model: Relu turns an input of -1
    // into 0, and the output is then exp(0) = 1.
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(y[i], std::exp(std::max(x[i], 0.0f)), 1e-5f) << i;
}

// Graphs no runtime can run: the translation refuses them (the load then fails or stays with OpenCV
// DNN, as before), without crashing or allocating what the shapes claim.
TEST(XnnpackNetwork, DamagedGraphsAreNotTranslated) {
    const std::vector<int64_t> image{1, 3, 4, 5};
    struct Damaged {
        const char* what;
        std::vector<test::NodeDesc> nodes;
        std::vector<test::WeightDesc> weights;
    };
    // In numbers, against x of [1, 3, 4, 5]: a 9 x 9 kernel on a 4 x 5 picture, weights for two
    // channels where x has three, 7 x 7 = 49 elements requested from 60, a slice from 1 to 1 on
    // axis 1, and two values against a last axis of 5.
    const Damaged cases[] = {
        {"value used before it is made", {{"Relu", {"r"}, {"y"}}, {"Relu", {"x"}, {"r"}}}, {}},
        {"weights that are not constants", {{"Conv", {"x", "x"}, {"y"}}}, {}},
        {"weights of the wrong rank", {{"Conv", {"x", "w"}, {"y"}}}, {{"w", {2, 3}, ramp(6, 1)}}},
        {"kernel larger than the picture", {{"Conv", {"x", "w"}, {"y"}}}, {{"w", {1, 3, 9, 9}, ramp(243, 1)}}},
        {"channels that do not match", {{"Conv", {"x", "w"}, {"y"}}}, {{"w", {1, 2, 1, 1}, ramp(2, 1)}}},
        {"reshape to another size",
         {{"Reshape", {"x", "s"}, {"y"}}},
         {{"s", {2}, {7, 7}, false, onnx::TensorProto::INT64}}},
        {"empty slice", {{"Slice", {"x", "a", "a", "a"}, {"y"}}}, {{"a", {1}, {1}, false, onnx::TensorProto::INT64}}},
        {"shapes that do not broadcast", {{"Add", {"x", "k"}, {"y"}}}, {{"k", {2}, {1, 2}}}},
        {"node without inputs", {{"Relu", {}, {"y"}}}, {}},
    };
    for (const Damaged& graph : cases) {
        SCOPED_TRACE(graph.what);
        const std::string bytes =
            buildOnnxModel({{"x", onnx::TensorProto::FLOAT, image}}, {{"y", onnx::TensorProto::FLOAT, {1, 1, 1, 1}}},
                           graph.nodes, graph.weights);
        std::string error;
        const auto model =
            Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}, error);
        // Either outcome is accepted, as OpenCV DNN may load a graph the translation refuses. What
        // must not happen is a model reporting XNNPACK, or a failure without a reason.
        if (model)
            EXPECT_EQ(model->runtime(), Runtime::openCvDnn);
        else
            EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace zlk::sys::coreml
