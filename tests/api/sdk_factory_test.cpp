/*
 * Checks how an SDK factory creates, shares and outlives its objects, and what it logs when
 * something is refused. Some tests build SDKFactory directly with a substitute logger and a
 * callback that makes the model factory, so they can count, slow down or fail that step. The
 * others go through createSDKFactory and drive real pipelines on the cpu backend. Objects are
 * reference counted by hand: what a new... or copy... call returns is paired with a release().
 */
#include "api/sdk_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "support/recording_logger.h"

namespace zlk {
namespace {

using testing::RecordingLogger;

// Every creator returns null, which is enough for tests that make pipelines but run no network.
// The counting is done by the callbacks that construct it.
struct CountingModels final : ml::IFactory {
    std::shared_ptr<ml::IColorLUTPredictor> createColorLUTPredictor() override { return nullptr; }
    std::shared_ptr<ml::IObjectDetector> createObjectDetector(int32_t) override { return nullptr; }
    std::shared_ptr<ml::IMatteProducer> createMatteProducer(int32_t, int32_t, bool) override { return nullptr; }
    std::shared_ptr<ml::ILowLightCurveProducer> createLowLightCurveProducer() override { return nullptr; }
};

// Traces one model factory's life: the first two pipelines call the callback once, releasing both
// destroys its result, and the third pipeline calls it again, so made goes 1, 1, 2.
TEST(SDKFactory, PipelinesAliveTogetherShareOneModelFactory) {
    int made = 0;
    std::weak_ptr<ml::IFactory> last;
    auto* sdk = new SDKFactory(std::make_shared<logs::NullLogger>(), [&] {
        ++made;
        auto models = std::make_shared<CountingModels>();
        // Kept as a weak pointer so that watching the models does not keep them alive; a shared
        // one would make the expired() check below fail.
        last = models;
        return models;
    });
    IPipeline* first = sdk->newPipeline();
    IPipeline* second = sdk->newPipeline();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(made, 1);
    first->release();
    second->release();
    EXPECT_TRUE(last.expired());  // the factory holds it only weakly
    IPipeline* third = sdk->newPipeline();
    EXPECT_EQ(made, 2);
    sdk->release();                                            // what it made stays usable
    EXPECT_EQ(third->enableSharpening(), ResultCode::failed);  // no GPU engine in this build
    third->release();
}

// The public contract lets two threads make pipelines from one SDK factory at once. The model
// factory is made while no pipeline holds one; a slow maker shows two threads making one each
// (and the weak handle read while it is written, which ThreadSanitizer reports).
TEST(SDKFactory, TwoThreadsMakingPipelinesShareTheModelFactory) {
    // Callbacks running at this moment; mostAtOnce keeps the highest value this has reached.
    std::atomic<int> making{0};
    std::atomic<int> mostAtOnce{0};
    auto* sdk = new SDKFactory(std::make_shared<logs::NullLogger>(), [&] {
        const int now = ++making;
        int most = mostAtOnce.load();
        // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once
        // this thread's value is stored or another thread has stored one at least as high. Two
        // overlapping callbacks would give now = 2 against most = 1 and leave 2 behind.
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        // Widens the window in which a second thread could enter the callback, so that missing
        // mutual exclusion shows up reliably.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --making;
        return std::make_shared<CountingModels>();
    });
    std::atomic<int> failures{0};
    const auto makeAndRelease = [&] {
        // Each round releases its pipeline at once, so the shared models can expire whenever
        // neither thread holds one, and the callback gets further chances to overlap.
        for (int i = 0; i < 20; ++i) {
            IPipeline* pipeline = sdk->newPipeline();
            if (pipeline == nullptr) {
                ++failures;
                continue;
            }
            pipeline->release();
        }
    };
    std::thread first(makeAndRelease);
    std::thread second(makeAndRelease);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    // Exactly 1 says both that the callback ran and that no two runs overlapped.
    EXPECT_EQ(mostAtOnce.load(), 1);
    sdk->release();
}

// Two pipelines from one SDK factory, each driven by its own thread with the real networks, a
// colour table built in the background and a background picture: each thread gets frames of its
// size, and (under ThreadSanitizer) nothing is shared without a lock.
TEST(SDKFactory, TwoPipelinesRunInTwoThreads) {
    ISDKFactory* sdk = createSDKFactory();
    ASSERT_NE(sdk, nullptr);
    const std::string cube = std::string(ZLK_TEST_DATA_DIR) + "/luts/cold_shadows.cube";
    // Runs on a worker thread and reports through framesOk alone: when a setup step fails, the
    // count stays 0 and the comparison with 12 after the joins fails.
    const auto drive = [&](uint32_t width, uint32_t height, int* framesOk) {
        IFrameFactory* frames = sdk->newFrameFactory();
        IPipeline* pipeline = sdk->newPipeline();
        if (frames == nullptr || pipeline == nullptr) return;
        IPipelineConfiguration* config = pipeline->copyDefaultConfiguration();
        config->setBackend(static_cast<int32_t>(Backend::cpu));
        const bool configured = pipeline->setConfiguration(config) == ResultCode::ok;
        config->release();
        IReplacementController* controller = nullptr;
        std::vector<uint8_t> backgroundPixels(static_cast<size_t>(width) * height * 4, 90);
        IFrame* background = frames->newBGRAFrame(backgroundPixels.data(), width * 4, width, height, true);
        // Evaluated left to right, so controller is filled in by the last call only if the earlier
        // ones succeeded; otherwise it stays null, which the cleanup checks for.
        if (configured && pipeline->enableBlurBackground(0.5F) == ResultCode::ok &&
            pipeline->enableColorCorrectionWithLutFile(cube.c_str()) == ResultCode::ok &&
            pipeline->enableReplaceBackground(&controller) == ResultCode::ok) {
            controller->setBackground(background);
            std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
            for (int i = 0; i < 12; ++i) {
                // A different uniform value for each frame, from 0 to 20 * 11 = 220, which still
                // fits a byte.
                std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(20 * i));
                IFrame* input = frames->newBGRAFrame(pixels.data(), width * 4, width, height, false);
                // Starts as failed so that a frame is not counted unless process() itself reports
                // ok.
                ResultCode code = ResultCode::failed;
                IFrame* output = pipeline->process(input, &code);
                if (code == ResultCode::ok && output != nullptr && output->width() == width &&
                    output->height() == height)
                    ++*framesOk;
                if (output != nullptr) output->release();
                input->release();
            }
        }
        if (controller != nullptr) controller->release();
        if (background != nullptr) background->release();
        pipeline->release();
        frames->release();
    };
    int firstOk = 0;
    int secondOk = 0;
    // Both sizes have 14400 pixels, so frames swapped between the threads would match in byte
    // count and differ only in width and height. Each thread writes its own counter, read after
    // the joins.
    std::thread first(drive, 160, 90, &firstOk);
    std::thread second(drive, 90, 160, &secondOk);
    first.join();
    second.join();
    sdk->release();
    EXPECT_EQ(firstOk, 12);
    EXPECT_EQ(secondOk, 12);
}

TEST(SDKFactory, FailedPipelineIsLoggedOnce) {
    auto logger = std::make_shared<RecordingLogger>();
    // The return type is spelled out because a lambda that only throws would deduce void.
    auto* sdk =
        new SDKFactory(logger, []() -> std::shared_ptr<ml::IFactory> { throw std::runtime_error("no models"); });
    EXPECT_EQ(sdk->newPipeline(), nullptr);
    // Comparing the whole vector checks the number of messages as well as the text, which ends
    // with the exception's own what().
    EXPECT_EQ(logger->messages, std::vector<std::string>{"Failure to create pipeline: no models"});
    EXPECT_EQ(logger->levels, std::vector<int32_t>{3});
    sdk->release();
}

// Copies exactly length bytes of each message, so it does not depend on a terminating null.
struct CollectingLogger final : ILogger {
    void log(int32_t level, const char* text, size_t length) noexcept override {
        levels.push_back(level);
        messages.emplace_back(text, length);
    }
    std::vector<int32_t> levels;
    std::vector<std::string> messages;
};

// An application's logger hears why the library refused what a result code only calls invalid.
TEST(SDKFactory, ApplicationLoggerHearsTheReasonsForRefusals) {
    // Passed by address and still called after createSDKFactory returns, so it is declared before
    // the objects that log to it and they are released before it goes out of scope.
    CollectingLogger logger;
    ISDKFactory* sdk = createSDKFactory(&logger);
    ASSERT_NE(sdk, nullptr);
    IPipeline* pipeline = sdk->newPipeline();
    IFrameFactory* frames = sdk->newFrameFactory();
    IPipelineConfiguration* config = pipeline->copyDefaultConfiguration();
    config->setBackend(static_cast<int32_t>(Backend::cpu));
    ASSERT_EQ(pipeline->setConfiguration(config), ResultCode::ok);
    config->release();

    const std::string oneDimensional = std::string(ZLK_TEST_DATA_DIR) + "/luts/refused/opencolorio_resolve_1d3d.cube";
    EXPECT_EQ(pipeline->enableColorCorrectionWithLutFile(oneDimensional.c_str()), ResultCode::invalidArgument);
    EXPECT_EQ(pipeline->enableColorCorrectionWithLutFile("/nonexistent.cube"), ResultCode::invalidArgument);
    const uint8_t exr[] = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
    // A null pointer is all the caller gets here, with no result code, so the log is the one place
    // that tells the reason.
    EXPECT_EQ(frames->imageWithData(exr, sizeof exr), nullptr);
    // Pins the order and the count too: three refusals give three messages, and the successful
    // setup before them adds none.
    EXPECT_EQ(
        logger.messages,
        (std::vector<std::string>{
            "enableColorCorrectionWithLutFile: " + oneDimensional + ": Invalid LUT file: 1D tables are not supported",
            "enableColorCorrectionWithLutFile: /nonexistent.cube is missing, unreadable or empty",
            "loadImage error: OpenEXR pictures are not decoded (JPEG, PNG, BMP, WebP and PNM are)"}));
    const int32_t error = static_cast<int32_t>(LogLevel::error);
    EXPECT_EQ(logger.levels, (std::vector<int32_t>{error, error, error}));
    for (const int32_t level : logger.levels) EXPECT_TRUE(explainsFailure(level));
    frames->release();
    pipeline->release();
    sdk->release();
}

TEST(SDKFactory, EntryPointMakesWorkingObjects) {
    ISDKFactory* sdk = createSDKFactory();
    ASSERT_NE(sdk, nullptr);
    IFrameFactory* frames = sdk->newFrameFactory();
    IPipeline* pipeline = sdk->newPipeline();
    ASSERT_NE(frames, nullptr);
    ASSERT_NE(pipeline, nullptr);
    // Dropped before either object is used, so the frame factory and the pipeline must work
    // without the caller's reference to their maker.
    sdk->release();
    IPipelineConfiguration* config = pipeline->copyDefaultConfiguration();
    config->setBackend(static_cast<int32_t>(Backend::cpu));
    EXPECT_EQ(pipeline->setConfiguration(config), ResultCode::ok);
    config->release();
    // The real segmentation models load from the library's embedded resources.
    EXPECT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    std::vector<uint8_t> pixels(64 * 36 * 4, 128);
    IFrame* input = frames->newBGRAFrame(pixels.data(), 64 * 4, 64, 36, false);
    ResultCode code = ResultCode::failed;
    IFrame* output = pipeline->process(input, &code);
    EXPECT_EQ(code, ResultCode::ok);
    // Stops the test on null, since the next line dereferences output.
    ASSERT_NE(output, nullptr);
    output->release();
    input->release();
    pipeline->release();
    frames->release();
}

}  // namespace
}  // namespace zlk
