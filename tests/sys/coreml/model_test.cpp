/*
 * Exercises how ONNX model bytes are described, checked, loaded, compiled and run. Tests build
 * small serialized models, or alter the bytes of bundled networks, and pass them to
 * describeOnnxModel, Model::fromModelBytes, loadModelAsync or compileModel. A refusal shows as an
 * empty result, in many tests together with an error string compared word for word, so rewording a
 * message in the library breaks tests here. Accepted models may go on to predict, whose results
 * are compared with sums worked out by hand. The tests share no state, only the two helpers for
 * loading a model and filling an input array.
 */
#include "sys/coreml/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "resources/model_data.h"
#include "sys/coreml/onnx_test_models.h"

namespace zlk::sys::coreml {
namespace {

using test::buildOnnxModel;

// Records a failed load as a test failure with the library's reason, but still returns the null
// pointer, because EXPECT does not stop the test. The prediction tests therefore assert on the
// result before they use it.
std::shared_ptr<Model> load(const std::string& bytes, ComputeUnits units = ComputeUnits::cpuOnly) {
    std::string error;
    auto model = Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       ModelConfiguration{units}, error);
    EXPECT_TRUE(model) << error;
    return model;
}

// Fills a float32 array with consecutive values in storage order, so expected results can be
// worked out by hand: filled({1, 2, 1, 1}, 10) holds 10 and 11.
std::shared_ptr<MultiArray> filled(std::vector<int64_t> shape, float first) {
    auto array = std::make_shared<MultiArray>(std::move(shape), DataType::float32);
    // The raw pointer is written as float, which is right only because the array was made as
    // float32 just above.
    auto* values = static_cast<float*>(array->dataPointer());
    for (size_t i = 0; i < array->count(); ++i) values[i] = first + static_cast<float>(i);
    return array;
}

// The model's names run against alphabetical order, ybias before xdata and bsum before asum. A
// description gathered through a container sorted by name would therefore fail here.
TEST(ModelDescription, ListsInputsAndOutputsInGraphOrderWithShapesAndTypes) {
    const std::string bytes = test::reversedNamesModel();
    const auto description = describeOnnxModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // A fatal check, since the lines below dereference the result; the size checks guard the
    // indexing in the same way.
    ASSERT_TRUE(description);
    ASSERT_EQ(description->inputs.size(), 2u);
    EXPECT_EQ(description->inputs[0].name, "ybias");
    EXPECT_EQ(description->inputs[0].shape, (std::vector<int64_t>{1, 2, 1, 1}));
    EXPECT_EQ(description->inputs[0].type, FeatureType::multiArray);
    EXPECT_EQ(description->inputs[0].dataType, DataType::float32);
    ASSERT_EQ(description->outputs.size(), 2u);
    EXPECT_EQ(description->outputs[0].name, "bsum");
    EXPECT_EQ(description->outputs[1].name, "asum");
}

TEST(ModelDescription, SkipsWeightsListedAsInputs) {
    // ONNX lets a stored tensor be listed among the graph inputs too, where it acts as a default
    // value. A caller need not supply w, so the description must show x alone.
    const std::string bytes =
        buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3}}}, {{"y", onnx::TensorProto::FLOAT, {1, 3}}},
                       {{"Mul", {"x", "w"}, {"y"}}}, {{"w", {1, 3}, {1, 2, 3}, true}});
    const auto description = describeOnnxModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(description);
    ASSERT_EQ(description->inputs.size(), 1u);
    EXPECT_EQ(description->inputs[0].name, "x");
}

// A stored tensor must hold what its shape declares: a few values under a shape of 2^40 elements
// would have the runtime allocate terabytes. Three values under [1, 3] are fine.
TEST(ModelDescription, RejectsWeightsWhoseShapeTheirValuesDoNotFill) {
    // Takes shape and values separately so that the two can disagree; the rest of the graph stays
    // the same for each case.
    const auto model = [](std::vector<int64_t> shape, std::vector<float> values) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3}}}, {{"y", onnx::TensorProto::FLOAT, {1, 3}}},
                              {{"Mul", {"x", "w"}, {"y"}}}, {{"w", std::move(shape), std::move(values)}});
    };
    const std::string good = model({1, 3}, {1, 2, 3});
    EXPECT_TRUE(describeOnnxModel(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
    // Four ways to disagree: 2^40 elements declared for 3 values, 4 declared for 3 (short by just
    // one), a negative dimension, and 2^62 by 2^62. The last product is 2^124, which wraps to 0 in
    // 64 bits, so an element count taken by plain multiplication would be wrong.
    for (const std::string& bytes : {model({1 << 20, 1 << 20}, {1, 2, 3}), model({1, 4}, {1, 2, 3}),
                                     model({-1, 3}, {1, 2, 3}), model({1LL << 62, 1LL << 62}, {1})}) {
        EXPECT_FALSE(describeOnnxModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        std::string error;
        // Loading must refuse the same bytes as describing does, so a caller who skips the
        // description gets the same protection.
        EXPECT_EQ(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}, error),
                  nullptr);
    }
}

// A model whose declared sizes go beyond the limits is refused, with the reason, before either
// runtime sees it. The first row is what fuzzing found: one slice axis of 2^62 had OpenCV DNN's
// importer allocate 8 GB while loading. Each row changes one thing in a model that loads.
TEST(ModelDescription, RefusesModelsBeyondTheSizeLimitsWithTheReason) {
    // The builder takes stored values as floats even for INT64 tensors. A power of two is exact in
    // a float, and 2^62 still fits a signed 64-bit integer.
    constexpr float kHuge = 0x1p62F;
    // With the defaults this takes entries 0 up to 1 of axis 1, turning {1, 3, 4, 4} into the
    // declared {1, 1, 4, 4}. Axes and ends can be changed separately.
    const auto slice = [](std::vector<float> axes, std::vector<float> ends = {1}) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3, 4, 4}}},
                              {{"y", onnx::TensorProto::FLOAT, {1, 1, 4, 4}}},
                              {{"Slice", {"x", "starts", "ends", "axes"}, {"y"}}},
                              {{"starts", {1}, {0}, false, onnx::TensorProto::INT64},
                               {"ends", {1}, std::move(ends), false, onnx::TensorProto::INT64},
                               {"axes", {1}, std::move(axes), false, onnx::TensorProto::INT64}});
    };
    // The good target {1, 3, 4, 4} holds 48 elements, the same as the input. The target is itself
    // a one-dimensional tensor, so its own shape is the number of dimensions asked for.
    const auto reshape = [](std::vector<float> shape) {
        const auto rank = static_cast<int64_t>(shape.size());
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 48}}},
                              {{"y", onnx::TensorProto::FLOAT, {1, 3, 4, 4}}}, {{"Reshape", {"x", "shape"}, {"y"}}},
                              {{"shape", {rank}, std::move(shape), false, onnx::TensorProto::INT64}});
    };
    // Resize reads its operands by position, so the empty roi tensor is there to keep scales in
    // third place. Scales of 1, 1, 2, 2 turn 4x4 into the declared 8x8.
    const auto resize = [](std::vector<float> scales) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3, 4, 4}}},
                              {{"y", onnx::TensorProto::FLOAT, {1, 3, 8, 8}}},
                              {{"Resize", {"x", "roi", "scales"}, {"y"}, 0, {}, {}, {{"mode", "nearest"}}}},
                              {{"roi", {0}, {}}, {"scales", {4}, std::move(scales)}});
    };
    // Relu keeps its input's shape, so one shape serves both ends and only the declaration can be
    // at fault.
    const auto declared = [](std::vector<int64_t> shape) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, shape}}, {{"y", onnx::TensorProto::FLOAT, shape}},
                              {{"Relu", {"x"}, {"y"}}});
    };
    // The order {0, 2, 3, 1} turns {1, 3, 4, 4} into {1, 4, 4, 3}. An oversized entry in perm is
    // reported as a size or count, not as an axis.
    const auto transpose = [](std::vector<int64_t> perm) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3, 4, 4}}},
                              {{"y", onnx::TensorProto::FLOAT, {1, 4, 4, 3}}},
                              {{"Transpose", {"x"}, {"y"}, 0, {{"perm", std::move(perm)}}}});
    };
    // Builds an Unsqueeze: axis 0 puts a 1 in front, giving {1, 1, 3, 4, 4}. The axis is a node
    // attribute here, whereas the slice rows store theirs in a tensor, so both places are covered.
    const auto squeeze = [](int64_t axis) {
        return buildOnnxModel({{"x", onnx::TensorProto::FLOAT, {1, 3, 4, 4}}},
                              {{"y", onnx::TensorProto::FLOAT, {1, 1, 3, 4, 4}}},
                              {{"Unsqueeze", {"x"}, {"y"}, 0, {{"axes", {axis}}}}});
    };
    // Each row pairs a model that must load with one that must not, so a refusal can be put down
    // to the changed value and not to the rest of the graph.
    struct Case {
        const char* what;
        std::string good;
        std::string bad;
        const char* refusal;
    };
    // The two declared rows test separate limits. {1, 3, 8192, 8192} has an ordinary rank but
    // 201,326,592 elements; nine dimensions of 1 hold a single element and are refused for their
    // rank alone.
    const Case cases[] = {
        {"slice axis", slice({1}), slice({kHuge}), "The model names an axis beyond the rank limit"},
        {"attribute axis", squeeze(0), squeeze(1LL << 40), "The model names an axis beyond the rank limit"},
        {"reshape target", reshape({1, 3, 4, 4}), reshape({1 << 20, 1 << 20}),
         "The model holds a size or count beyond the limits"},
        {"integer attribute", transpose({0, 2, 3, 1}), transpose({0, 2, 3, 1LL << 40}),
         "The model holds a size or count beyond the limits"},
        {"resize factor", resize({1, 1, 2, 2}), resize({1, 1, 1e6F, 1e6F}),
         "The model resizes by a factor beyond the limit"},
        {"declared shape", declared({1, 3, 4, 4}), declared({1, 3, 1 << 13, 1 << 13}),
         "The model declares a tensor beyond the size limits"},
        {"declared rank", declared({1, 3, 4, 4}), declared({1, 1, 1, 1, 1, 1, 1, 1, 1}),
         "The model declares a tensor beyond the size limits"},
        // A slice's ends run to the end of the axis with the largest integer; that is no size.
        {"slice ends", slice({1}, {kHuge}), slice({kHuge}, {kHuge}), "The model names an axis beyond the rank limit"},
    };
    for (const Case& row : cases) {
        // Both runtimes must give the same text, which shows that the refusal comes from the
        // shared check and not from whatever a runtime reports by itself.
        for (const Runtime runtime : {Runtime::xnnpack, Runtime::openCvDnn}) {
            ModelConfiguration configuration;
            configuration.runtime = runtime;
            std::string error;
            EXPECT_TRUE(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(row.good.data()), row.good.size(),
                                              configuration, error))
                << row.what << ": " << error;
            EXPECT_FALSE(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(row.bad.data()), row.bad.size(),
                                               configuration, error))
                << row.what;
            EXPECT_EQ(error, row.refusal) << row.what;
        }
    }
}

// What ONNX itself requires of a graph, one rule broken a row (each beside the same model keeping it).
TEST(ModelDescription, RefusesGraphsThatBreakTheOnnxRules) {
    const test::TensorDesc x{"x", onnx::TensorProto::FLOAT, {1, 3}};
    const test::TensorDesc y{"y", onnx::TensorProto::FLOAT, {1, 3}};
    // The sound graph is a chain: Relu makes t from x, then Abs makes y from t. The rows below
    // each disturb one link or one node of it.
    const std::string good = buildOnnxModel({x}, {y}, {{"Relu", {"x"}, {"t"}}, {"Abs", {"t"}, {"y"}}});
    // ONNX wants nodes listed so that a value is made before it is read, which is why merely
    // swapping the two nodes is an error. Add needs two operands and gets one; Relu takes one and
    // gets two.
    const std::pair<const char*, std::string> bad[] = {
        {"a value nothing makes", buildOnnxModel({x}, {y}, {{"Relu", {"x"}, {"t"}}, {"Abs", {"u"}, {"y"}}})},
        {"used before it is made", buildOnnxModel({x}, {y}, {{"Abs", {"t"}, {"y"}}, {"Relu", {"x"}, {"t"}}})},
        {"made twice", buildOnnxModel({x}, {y}, {{"Relu", {"x"}, {"y"}}, {"Abs", {"x"}, {"y"}}})},
        {"unknown operator", buildOnnxModel({x}, {y}, {{"Relu", {"x"}, {"t"}}, {"Frobnicate", {"t"}, {"y"}}})},
        {"too few operands", buildOnnxModel({x}, {y}, {{"Relu", {"x"}, {"t"}}, {"Add", {"t"}, {"y"}}})},
        {"too many operands", buildOnnxModel({x}, {y}, {{"Relu", {"x", "x"}, {"t"}}, {"Abs", {"t"}, {"y"}}})},
    };
    std::string error;
    EXPECT_TRUE(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(good.data()), good.size(), {}, error)) << error;
    for (const auto& [what, bytes] : bad) {
        EXPECT_FALSE(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}, error))
            << what;
        EXPECT_EQ(error,
                  "The model's graph breaks the ONNX rules (a value used before it is made or made twice, an "
                  "unknown operator, or an operator with the wrong operands or attributes)")
            << what;
    }
}

// Shipped networks with 7 or 8 bytes changed, as the model-loading fuzzer changed them (the same
// mutants are among its seeds, fuzz/seeds/model_loading). Each renames a value so that a
// convolution's weights name nothing, and OpenCV DNN's importer read through a null pointer for
// it; the graph check refuses them before either runtime sees them.
TEST(ModelDescription, RefusesGraphsThatUseValuesNothingMakes) {
    struct Change {
        size_t offset;
        // The leading zeros make the byte values in the table octal, while the offsets are
        // decimal. Keep to that when adding rows.
        uint8_t from, to;
    };
    struct Mutant {
        const char* name;
        // A pointer to the loader, so a network is fetched only when its row is reached.
        image::Buffer (*model)();
        std::vector<Change> changes;
    };
    const Mutant mutants[] = {
        {"face detector",
         resources::loadFaceDetectorModel,
         {{37, 0156, 056},
          {2272, 062, 066},
          {3050, 056, 0154},
          {3393, 0151, 0326},
          {13534, 063, 073},
          {14024, 00, 020},
          {14385, 0142, 0146},
          {20222, 074, 0251}}},
        {"low light",
         resources::loadLowLightModel,
         {{768, 0144, 024},
          {911, 0167, 022},
          {937, 0167, 054},
          {2958, 0316, 0342},
          {20384, 0137, 0122},
          {22721, 0137, 0177},
          {45921, 04, 00}}},
        {"colour correction",
         resources::loadColorCorrectionModel,
         {{667, 0141, 072},
          {736, 0157, 0143},
          {1675, 0137, 0122},
          {3732, 0157, 075},
          {22184, 0157, 0104},
          {1082553, 0163, 0176},
          {2376306, 0141, 0166}}},
    };
    for (const Mutant& mutant : mutants) {
        image::Buffer bytes = mutant.model();
        for (const Change& change : mutant.changes) {
            // The offsets fit one exact build of each network. If a network is replaced, these two
            // checks end the test before a byte is changed, instead of letting it run on a mutant
            // that no longer breaks the graph in the intended way.
            ASSERT_LT(change.offset, bytes.size()) << mutant.name;
            ASSERT_EQ(bytes.data()[change.offset], change.from) << mutant.name << " changed: make its mutant again";
            bytes.data()[change.offset] = change.to;
        }
        for (const Runtime runtime : {Runtime::xnnpack, Runtime::openCvDnn}) {
            ModelConfiguration configuration;
            configuration.runtime = runtime;
            std::string error;
            EXPECT_FALSE(Model::fromModelBytes(bytes.data(), bytes.size(), configuration, error)) << mutant.name;
            EXPECT_EQ(error,
                      "The model's graph breaks the ONNX rules (a value used before it is made or made twice, an "
                      "unknown operator, or an operator with the wrong operands or attributes)")
                << mutant.name;
        }
    }
}

// Counterpart of the float32 input in the first test, which is described as a multiArray: this
// uint8 input must be reported as an image and still keep its element type.
TEST(ModelDescription, Uint8BgraInputIsAnImage) {
    const std::string bytes = test::imageInputModel();
    const auto description = describeOnnxModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(description);
    EXPECT_EQ(description->inputs[0].type, FeatureType::image);
    EXPECT_EQ(description->inputs[0].dataType, DataType::uint8);
}

TEST(ModelDescription, RejectsBytesThatAreNotAModel) {
    const std::string valid = test::reversedNamesModel();
    // Zero bytes parse as a protobuf message with no field set, so the empty case needs a check
    // beyond parsing. The half model begins like a real one and then breaks off.
    const std::string cases[] = {"", "not a model at all", valid.substr(0, valid.size() / 2)};
    for (const std::string& bytes : cases) {
        EXPECT_FALSE(describeOnnxModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << bytes.size() << " bytes";
    }
}

TEST(Model, RejectsDamagedBytesWithAnError) {
    std::string bytes = test::reversedNamesModel();
    // Cuts the end off an otherwise good model. Only the presence of a reason is checked, not its
    // wording.
    bytes.resize(bytes.size() - 7);
    std::string error;
    EXPECT_FALSE(Model::fromModelBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {}, error));
    EXPECT_FALSE(error.empty());
}

TEST(Model, RecordsTheRequestedComputeUnits) {
    EXPECT_EQ(load(test::reversedNamesModel(), ComputeUnits::cpuAndNeuralEngine)->configuration().computeUnits,
              ComputeUnits::cpuAndNeuralEngine);
    // The cpuOnly expected here comes from the default argument of load, not from a default of
    // ModelConfiguration.
    EXPECT_EQ(load(test::reversedNamesModel())->configuration().computeUnits, ComputeUnits::cpuOnly);
}

TEST(Model, PredictsEveryOutputByName) {
    auto model = load(test::reversedNamesModel());
    ASSERT_TRUE(model);
    // xdata holds 0 to 3 in its first channel and 4 to 7 in its second; ybias adds 10 to the first
    // and 11 to the second. Checking the last element therefore also proves that the bias is
    // spread per channel.
    FeatureProvider inputs{{"xdata", filled({1, 2, 2, 2}, 0)}, {"ybias", filled({1, 2, 1, 1}, 10)}};
    std::string error;
    const auto outputs = model->predict(inputs, error);
    ASSERT_TRUE(outputs) << error;
    const MultiArray& sum = *outputs->at("bsum");
    ASSERT_EQ(sum.shape(), (std::vector<int64_t>{1, 2, 2, 2}));
    const auto* s = static_cast<const float*>(sum.dataPointer());
    EXPECT_FLOAT_EQ(s[0], 10);  // 0 + 10
    EXPECT_FLOAT_EQ(s[7], 18);  // 7 + 11
    const MultiArray& mean = *outputs->at("asum");
    ASSERT_EQ(mean.shape(), (std::vector<int64_t>{1, 2, 1, 1}));
    EXPECT_FLOAT_EQ(static_cast<const float*>(mean.dataPointer())[1], 16.5f);  // (4+5+6+7)/4 + 11
}

TEST(Model, PredictReportsMissingOrMisshapenInputs) {
    auto model = load(test::reversedNamesModel());
    ASSERT_TRUE(model);
    // Each case has one thing wrong: ybias is absent, the last dimension of xdata is 3 instead of
    // 2, or xdata has the right shape but int32 elements.
    const FeatureProvider cases[] = {
        {{"xdata", filled({1, 2, 2, 2}, 0)}},
        {{"xdata", filled({1, 2, 2, 3}, 0)}, {"ybias", filled({1, 2, 1, 1}, 0)}},
        {{"xdata", std::make_shared<MultiArray>(std::vector<int64_t>{1, 2, 2, 2}, DataType::int32)},
         {"ybias", filled({1, 2, 1, 1}, 0)}},
    };
    for (const FeatureProvider& inputs : cases) {
        std::string error;
        EXPECT_FALSE(model->predict(inputs, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(LoadModelAsync, CallsTheHandlerOnceOnAnotherThread) {
    const std::string bytes = test::reversedNamesModel();
    struct Outcome {
        std::shared_ptr<Model> model;
        std::string error;
        std::thread::id thread;
    };
    // The second round cuts the data to 10 bytes, so the handler must be called for a failure as
    // well as for a success.
    for (const bool valid : {true, false}) {
        std::promise<Outcome> promise;
        auto future = promise.get_future();
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        if (!valid) data.resize(10);
        // A second call of the handler would make set_value throw, as a promise can be fulfilled
        // only once. The handler also notes its own thread, for comparison with the test's.
        loadModelAsync(std::move(data), {}, [&promise](std::shared_ptr<Model> model, std::string error) {
            promise.set_value({std::move(model), std::move(error), std::this_thread::get_id()});
        });
        // The time limit turns a handler that is never called into a failure instead of a hang.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const Outcome outcome = future.get();
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
        // Exactly one of the two is set: a model with an empty error, or no model with a reason.
        EXPECT_EQ(static_cast<bool>(outcome.model), valid);
        EXPECT_EQ(outcome.error.empty(), valid);
    }
}

// The compiled model is the checked bytes sealed in memory: it loads and runs, and nothing (not
// even the library itself) can change what it holds after the check.
TEST(CompileModel, CompiledModelIsSealedInMemoryAndLoads) {
    const std::string bytes = test::reversedNamesModel();
    std::string error;
    CompiledModel compiled = compileModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error);
    ASSERT_FALSE(compiled.empty()) << error;
    EXPECT_EQ(compiled.size(), bytes.size());
    const int seals = fcntl(compiled.descriptor(), F_GET_SEALS);
    // The first three seals fix the size and the contents; F_SEAL_SEAL fixes the set of seals
    // itself. Masking with these four allows further seals to be present.
    const int expected = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    EXPECT_EQ(seals & expected, expected);
    // Tries a real one-byte write as well, which the kernel must turn down.
    EXPECT_LT(pwrite(compiled.descriptor(), "x", 1, 0), 0);

    // Loading from the moved-to object shows that the sealed bytes go along with the move.
    const CompiledModel moved = std::move(compiled);
    auto model = Model::fromCompiledModel(moved, {ComputeUnits::cpuAndNeuralEngine}, error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    FeatureProvider inputs{{"xdata", filled({1, 2, 2, 2}, 0)}, {"ybias", filled({1, 2, 1, 1}, 1)}};
    EXPECT_TRUE(model->predict(inputs, error)) << error;
    EXPECT_TRUE(compiled.empty());  // NOLINT(bugprone-use-after-move): moving leaves it empty
    EXPECT_FALSE(Model::fromCompiledModel(CompiledModel(), {}, error));
}

TEST(CompileModel, BytesThatAreNoModelAreRefusedWithTheReason) {
    std::string error;
    const std::string garbage = "garbage";
    // compileModel signals failure with an empty CompiledModel, so callers test empty() where
    // fromModelBytes callers test for null.
    EXPECT_TRUE(compileModel(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size(), error).empty());
    EXPECT_EQ(error, "The model description is not a valid model");
}

}  // namespace
}  // namespace zlk::sys::coreml
