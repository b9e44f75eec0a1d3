#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>

#include "lut/color_grading_lut_producer.h"
#include "pipeline_fakes.h"
#include "utils/temporary_directory.h"

namespace zlk::testing {
namespace {


// Processes frames until `done` holds (the background tasks run on their own thread); false if it
// never does.
bool processUntil(Pipeline& pipeline, IFrame* frame, const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {  // generous: sanitizer builds on a busy machine are slow
        if (done()) return true;
        FramePtr(pipeline.process(frame, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void processFrames(Pipeline& pipeline, IFrame* frame, int count) {
    for (int i = 0; i < count; ++i) {
        FramePtr(pipeline.process(frame, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

long countCalls(const CallLog& log, const std::string& call) { return std::count(log.begin(), log.end(), call); }

class LutFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const auto path = directory.get() / name;
        std::ofstream(path) << text;
        return path.string();
    }
    utils::TemporaryDirectory directory;
    FramePtr input{ownedFrame()};
};

constexpr const char* kTwoCube =
    "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST_F(LutFile, UnusableFilesAreInvalidArgumentsAndChangeNothing) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    const std::string cases[] = {
        (directory.get() / "missing.cube").string(),
        write("empty.cube", ""),
        write("no_size.cube", "TITLE \"x\"\n0 0 0\n"),
        write("huge.cube", "LUT_3D_SIZE 300\n"),
    };
    for (const std::string& path : cases) {
        EXPECT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::invalidArgument) << path;
        EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
    }
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithLutFile(nullptr), ResultCode::invalidArgument);
    EXPECT_FALSE(f.engine().isColorCorrectionEnabled());
}

TEST_F(LutFile, TableReachesTheGpuEngineAsRead) {
    PipelineFixture f;
    const std::string path = write("two.cube", kTwoCube);
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::lutFile);
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return !f.engine().colorLut.empty(); }));
    EXPECT_EQ(f.engine().colorLut.size(), (image::LutSize{2, 2, 2}));
    EXPECT_EQ(f.engine().colorLut.data()[4], 255);  // entry (1, 0, 0): red
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 1);
}

TEST_F(LutFile, CpuEngineGetsTheExpandedTableOnly) {
    PipelineFixture f;
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    const std::string path = write("two.cube", kTwoCube);
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return !f.engine().colorLut.empty(); }));
    EXPECT_EQ(f.engine().colorLut.size(), (image::LutSize{256, 256, 256}));
    EXPECT_EQ(f.engine().colorLut.format(), image::ImageFormat::rgb8);
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 0);
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(moved)(256)"), 1);
}

TEST(AutomaticColour, OneProductionPerPeriodUnlessThePowerChanges) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return !f.engine().colorLut.empty(); }));
    EXPECT_EQ(f.engine().colorLut.data()[0], 77);
    processFrames(*f.pipeline, input.get(), 20);
    EXPECT_EQ(f.factory->colorProducer->runs, 1);

    f.pipeline->setLowLightAdjustmentPower(0.1F);  // the automatic table depends on it
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return f.factory->colorProducer->runs == 2; }));
    f.pipeline->setLowLightAdjustmentPower(0.1F);  // unchanged: no refresh
    processFrames(*f.pipeline, input.get(), 20);
    EXPECT_EQ(f.factory->colorProducer->runs, 2);
}

TEST(AutomaticColour, NoModelMeansFailed) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableSharpening(), ResultCode::ok);
    f.factory->available = false;
    EXPECT_EQ(f.pipeline->enableColorCorrection(), ResultCode::failed);
    EXPECT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::failed);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

// Automatic colour and low light on, with both tables installed in the engine.
void enableColourAndLowLight(PipelineFixture& f, IFrame* input) {
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::ok);
    ASSERT_TRUE(processUntil(*f.pipeline, input, [&] {
        return !f.engine().colorLut.empty() && !f.engine().lowLightLut.empty();
    }));
}

TEST(LowLight, SwitchOffWaitsForAColourTableMadeWithoutIt) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    enableColourAndLowLight(f, input.get());

    f.pipeline->disableLowLightAdjustment();
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 0);  // still in use
    const int runs = f.factory->colorProducer->runs;
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(),
                             [&] { return countCalls(f.log(), "disableLowLightAdjustment") == 1; }));
    EXPECT_EQ(f.factory->colorProducer->runs, runs + 1);
    EXPECT_FALSE(f.engine().isLowLightAdjustmentEnabled());
}

TEST(LowLight, SwitchingColourOffMeanwhileRemovesItAtOnce) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    enableColourAndLowLight(f, input.get());
    f.pipeline->disableLowLightAdjustment();
    f.pipeline->disableColorCorrection();
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 1);
    EXPECT_TRUE(f.engine().lowLightLut.empty());
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

// A reference producer that blocks until released, to switch colour correction off mid-task.
struct GatedProducer final : image::IColorLUTProducer {
    image::LutSize lutSize() override { return {2, 2, 2}; }
    int32_t generation() override { return 0; }
    void invalidate() override {}
    void produce(uint8_t* bytes) override {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        std::fill_n(bytes, 32, uint8_t{9});
        done = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> done{false};
};

TEST(ReferenceColour, ResultOfATaskSwitchedOffIsNeverInstalled) {
    auto producer = std::make_shared<GatedProducer>();
    LutSources sources;
    sources.reference = [&](const image::Image&) { return producer; };
    PipelineFixture f(sources);
    FramePtr input(ownedFrame());
    FramePtr reference(ownedFrame(4, 4, 200));
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::ok);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::reference);
    f.pipeline->disableColorCorrection();
    producer->release();
    ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return producer->done.load(); }));
    processFrames(*f.pipeline, input.get(), 10);
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 0);
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithReferance(nullptr), ResultCode::invalidArgument);
}

TEST(ReferenceColour, APictureTooSmallToGradeIsRefused) {
    PipelineFixture f;  // the library's own grading
    FramePtr reference(ownedFrame(1, 1));  // one pixel has no colour spread to transfer
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::invalidArgument);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

TEST(ReferenceColour, AGradingThatFailsInstallsNothing) {
    LutSources sources;
    sources.reference = [](const image::Image& reference) -> std::shared_ptr<image::IColorLUTProducer> {
        return std::make_shared<image::ColorGradingLutProducer>(reference, [] { return image::Image(); });
    };
    PipelineFixture f(sources);
    FramePtr input(ownedFrame());
    FramePtr reference(ownedFrame(4, 4, 200));
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::ok);
    processFrames(*f.pipeline, input.get(), 30);
    EXPECT_EQ(std::count_if(f.log().begin(), f.log().end(),
                            [](const std::string& call) { return call.rfind("setColorCorrectionLut", 0) == 0; }),
              0);
}

TEST(ColourPower, NonFiniteValuesAreIgnored) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    f.pipeline->setColorCorrectionPower(0.25F);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        f.pipeline->setColorCorrectionPower(bad);
    }
    EXPECT_EQ(f.log().back(), "setColorCorrectionPower(0.25)");
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionPower(nan)") + countCalls(f.log(), "setColorCorrectionPower(inf)"), 0);
}

// A low-light source that counts its calls and gives what `result` says.
struct CountingLowLight {
    std::atomic<int> calls{0};
    std::atomic<int> mode{0};  // 0: a table, 1: an empty table (a black frame), 2: an error
    LutSources sources() {
        LutSources s;
        s.lowLight = [this](ml::ILowLightCurveProducer&, const image::Image&) {
            ++calls;
            if (mode == 2) throw std::runtime_error("The model could not be run");
            image::ColorLUT lut;
            if (mode == 0) {
                lut = image::ColorLUT({2, 2, 2}, image::ImageFormat::rgba8);
                std::fill_n(lut.data(), lut.byteCount(), uint8_t{200});
            }
            return lut;
        };
        return s;
    }
};

TEST(LowLight, ATaskThatGivesNoTableIsRetriedOnlyAfterTheRefreshPeriod) {
    for (const int mode : {1, 2}) {
        CountingLowLight source;
        source.mode = mode;
        PipelineFixture f(source.sources());
        FramePtr input(ownedFrame());
        ASSERT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::ok);
        ASSERT_TRUE(processUntil(*f.pipeline, input.get(), [&] { return source.calls == 1; }));
        processFrames(*f.pipeline, input.get(), 100);  // well inside the 2000 ms period
        EXPECT_EQ(source.calls, 1) << "mode " << mode;
        EXPECT_TRUE(f.engine().lowLightLut.empty());
    }
}

TEST(LowLight, ASwitchOffPendingInAutomaticModeIsDoneWhenTheModeChanges) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    enableColourAndLowLight(f, input.get());
    f.pipeline->disableLowLightAdjustment();  // waits for the next automatic result
    utils::TemporaryDirectory directory;
    const auto cube = directory.get() / "two.cube";
    std::ofstream(cube) << kTwoCube;
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(cube.string().c_str()), ResultCode::ok);
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 1);
    EXPECT_TRUE(f.engine().lowLightLut.empty());
    processFrames(*f.pipeline, input.get(), 20);
    EXPECT_FALSE(f.engine().isLowLightAdjustmentEnabled());
}

}  // namespace
}  // namespace zlk::testing
