/*
 * Takes models from raw bytes to tensor results: loadModel turns a buffer into a model,
 * createInferer wraps it, and lockData or TensorDataLock gives access to tensor memory. Several
 * cases share one small model with two inputs and two outputs, whose declaration order differs
 * from the order of the names. Outputs can be locked only after run(), so the order of calls is
 * part of what is checked. The last group redirects TMPDIR to see what the compile path leaves on
 * disk.
 */
#include "ml/inferer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <sys/inotify.h>
#include <unistd.h>

#include "ml/fake_inferer.h"
#include "sys/coreml/onnx_test_models.h"

namespace zlk::ml {
namespace {

namespace coreml = sys::coreml;

image::Buffer bufferOf(const std::string& bytes) {
    image::Buffer buffer = image::Buffer::allocateBlock(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    return buffer;
}

// ASSERT macros cannot be used in a function that returns a value, so this only records a null
// result; callers assert the pointer again before using it.
std::shared_ptr<IModelInferer> reversedNamesInferer() {
    auto inferer = createInferer(loadModel(bufferOf(zlk::test::reversedNamesModel()), false));
    EXPECT_NE(inferer, nullptr);
    return inferer;
}

TEST(Inferer, OrdersTensorsByName) {
    auto inferer = reversedNamesInferer();
    ASSERT_TRUE(inferer);
    // Index order follows the names: xdata is 0 and ybias is 1. The tests below rely on this when
    // they lock tensors by number.
    const auto inputs = inferer->inputShapes();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].dims, (std::vector<int32_t>{1, 2, 2, 2}));  // xdata
    EXPECT_EQ(inputs[0].tag, 2);
    EXPECT_EQ(inputs[1].dims, (std::vector<int32_t>{1, 2, 1, 1}));  // ybias

    inferer->run();
    const auto outputs = inferer->outputShapes();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].dims, (std::vector<int32_t>{1, 2, 1, 1}));  // asum, declared second
    EXPECT_EQ(outputs[1].dims, (std::vector<int32_t>{1, 2, 2, 2}));  // bsum
    EXPECT_EQ(outputs[0].tag, 2);
}

TEST(Inferer, OutputsExistOnlyAfterTheFirstRun) {
    auto inferer = reversedNamesInferer();
    ASSERT_TRUE(inferer);
    for (const TensorShape& shape : inferer->outputShapes()) {
        EXPECT_EQ(shape.tag, 0);
        EXPECT_TRUE(shape.dims.empty());
    }
    // The first argument picks the list, 0 for inputs and 1 for outputs. Index 0 is in range here,
    // so the error can only be about the missing output.
    try {
        inferer->lockData(1, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No output yet");
    }
    inferer->run();
    EXPECT_NE(inferer->lockData(1, 0), nullptr);
}

TEST(Inferer, RejectsIndicesOutOfRangeBeforeAndAfterRunning) {
    auto inferer = reversedNamesInferer();
    ASSERT_TRUE(inferer);
    for (const bool ran : {false, true}) {
        if (ran) inferer->run();
        // Index 2 is one past the end of both lists. Before the first run, {1, 2} must still
        // report the range and not "No output yet", so the range check has to come first.
        for (const auto& [io, index] : {std::pair{0, -1}, {0, 2}, {1, 2}, {1, -1}, {7, 2}}) {
            try {
                inferer->lockData(io, index);
                ADD_FAILURE() << io << ", " << index;
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "Index is out of range");
            }
        }
    }
}

TEST(Inferer, InputsKeepTheirValuesAcrossRuns) {
    auto inferer = reversedNamesInferer();
    ASSERT_TRUE(inferer);
    {
        // The braces end both locks before run() is called.
        const TensorDataLock x(*inferer, 0, 0);
        for (int i = 0; i < 8; ++i) x.data()[i] = static_cast<float>(i);
        const TensorDataLock y(*inferer, 0, 1);
        y.data()[0] = 100;
        y.data()[1] = 200;
    }
    for (int run = 0; run < 2; ++run) {
        inferer->run();
        const TensorDataLock sum(*inferer, 1, 1);
        // Input y is added per channel: element 0 lies in channel 0 and gives 0 + 100, element 7
        // in channel 1 gives 7 + 200.
        EXPECT_EQ(sum.data()[0], 100) << run;
        EXPECT_EQ(sum.data()[7], 207) << run;
        const TensorDataLock mean(*inferer, 1, 0);
        // Channel 1 of x holds 4, 5, 6 and 7, whose mean is 5.5; adding 200 gives 205.5.
        EXPECT_EQ(mean.data()[1], 205.5f) << run;
    }
}

TEST(CreateInferer, RefusesModelsItCannotFeedFloats) {
    EXPECT_EQ(createInferer(nullptr), nullptr);
    const std::string image = zlk::test::imageInputModel();
    std::string error;
    auto model = coreml::Model::fromModelBytes(reinterpret_cast<const uint8_t*>(image.data()), image.size(), {}, error);
    // The model itself loads, so the null result below comes from createInferer refusing its image
    // input.
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(createInferer(model), nullptr);
}

TEST(TensorDataLock, UnlocksOnlyWhatItLocked) {
    test::FakeInferer inferer({{1, 2}}, {{1, 2}});
    { const TensorDataLock lock(inferer, 0, 0); }
    EXPECT_EQ(inferer.unlocks, 1);
    // From here a lock call is counted but yields null, and the destructor must not unlock it:
    // locks rises to 2 while unlocks stays at 1.
    inferer.nullData = true;
    {
        const TensorDataLock lock(inferer, 1, 0);
        EXPECT_EQ(lock.data(), nullptr);
    }
    EXPECT_EQ(inferer.locks, 2);
    EXPECT_EQ(inferer.unlocks, 1);
}

TEST(LoadModel, BytesThatAreNoModelThrow) {
    for (const std::string& bytes : {std::string(), std::string("garbage bytes")}) {
        EXPECT_THROW(loadModel(bufferOf(bytes), false), std::runtime_error) << bytes;
    }
}

TEST(LoadModel, RecordsTheComputeUnitsOfTheFlag) {
    EXPECT_EQ(loadModel(bufferOf(zlk::test::reversedNamesModel()), true)->configuration().computeUnits,
              coreml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(loadModel(bufferOf(zlk::test::reversedNamesModel()), false)->configuration().computeUnits,
              coreml::ComputeUnits::cpuOnly);
}

// Points the temporary directory at a fresh folder for one test.
class LoadModelCompilePath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("TMPDIR");
        if (previous != nullptr) previous_ = previous;
        // The path must be built before TMPDIR is changed, because temp_directory_path() reads
        // that variable. The test name keeps the folders of different tests apart.
        directory_ = std::filesystem::temp_directory_path() /
                     ("zlk_load_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears leftovers of an earlier run that ended before TearDown.
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        setenv("TMPDIR", directory_.c_str(), 1);
    }
    void TearDown() override {
        // An empty string stands for "was not set", so the variable is removed again instead of
        // being left empty.
        if (previous_.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", previous_.c_str(), 1);
        }
        std::filesystem::remove_all(directory_);
    }

    std::filesystem::path directory_;
    std::string previous_;
};

// The compile path gets the decrypted model: nothing of it may be written to the temporary
// directory, not even for a moment (a file there would outlive a killed process).
TEST_F(LoadModelCompilePath, CompilesWhenTheAsynchronousLoadTimesOutWithoutWritingAFile) {
    // Non-blocking, so that the read below returns at once when no event is queued instead of
    // hanging the test.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, directory_.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
    // A timeout of zero leaves the asynchronous load no time, which forces the compile path. The
    // watch has to exist before this call to see its writes.
    auto model = loadModel(bufferOf(zlk::test::reversedNamesModel()), true, std::chrono::nanoseconds(0));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->configuration().computeUnits, coreml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_NE(createInferer(model), nullptr);
    alignas(inotify_event) char events[4096];
    // With an empty queue read() returns -1. A file created and deleted again would still have
    // queued an event, which the emptiness check at the end could not notice.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "something was written in the temporary directory";
    close(watch);
    EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(LoadModelCompilePath, CompileFailuresAreReported) {
    std::string error;
    // The good model goes first with the same error string, so the text checked at the end is tied
    // to the failing call.
    EXPECT_TRUE(compileAndLoadModel(bufferOf(zlk::test::reversedNamesModel()), {}, error));
    EXPECT_FALSE(compileAndLoadModel(bufferOf("garbage"), {}, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zlk::ml
