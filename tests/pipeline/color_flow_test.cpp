/*
 * Follows colour tables from the calls that request them, through a background task, into the
 * engine. The tables come from a LUT file, a reference picture or automatic colour, with low light
 * as a second table beside them. A task's result is collected by a later frame, so the tests count
 * frames: one lets the task run, the next installs its table. Checks read the engine's state and
 * the call log, and a fake clock controls the refresh period. The tests at the end use the
 * pipeline's real worker thread and cover waiting and shutdown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "lut/color_grading_lut_producer.h"
#include "lut/lut_ops.h"
#include "pipeline_fakes.h"
#include "utils/temporary_directory.h"

namespace zlk::testing {
namespace {

// Compares whole log entries, arguments included, so "setColorCorrectionLut(2)" does not count the
// "(moved)(256)" form.
long countCalls(const CallLog& log, const std::string& call) { return std::count(log.begin(), log.end(), call); }

class LutFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const auto path = directory.get() / name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path) << text;
        return path.string();
    }
    utils::TemporaryDirectory directory;
    FramePtr input{ownedFrame()};
};

// An identity table with two steps per axis. Red changes fastest, so the second row is entry (1,
// 0, 0).
constexpr const char* kTwoCube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST_F(LutFile, UnusableFilesAreInvalidArgumentsAndChangeNothing) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    // A size of 2 needs 2 * 2 * 2 = 8 rows. "cut.cube" has only three, while
    // "text_among_values.cube" has all eight plus a stray line, so counting the good rows would
    // not be enough to refuse it.
    const std::string cases[] = {
        (directory.get() / "missing.cube").string(),
        write("empty.cube", ""),
        write("no_size.cube", "TITLE \"x\"\n0 0 0\n"),
        write("huge.cube", "LUT_3D_SIZE 300\n"),
        write("size_zero.cube", "LUT_3D_SIZE 0\n0 0 0\n"),
        // Refused when enabled, not later on the task thread where the failure would be lost.
        write("cut.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n"),
        write("text_among_values.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\nx\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"),
    };
    for (const std::string& path : cases) {
        EXPECT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::invalidArgument) << path;
        // Checked after each path, so that one refused file cannot hide behind the next.
        EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
    }
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithLutFile(nullptr), ResultCode::invalidArgument);
    EXPECT_FALSE(f.engine().isColorCorrectionEnabled());
}

TEST_F(LutFile, TableReachesTheGpuEngineAsRead) {
    PipelineFixture f;
    const std::string path = write("two.cube", kTwoCube);
    // True also when no table is wanted; it turns false only once one has been requested and has
    // not arrived.
    EXPECT_TRUE(f.pipeline->areColorTablesInstalled());  // none is needed yet
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::lutFile);
    EXPECT_TRUE(f.engine().colorLut.empty());  // read in the background
    EXPECT_FALSE(f.pipeline->areColorTablesInstalled());
    f.processFrames(input.get(), 1);
    EXPECT_FALSE(f.pipeline->areColorTablesInstalled());
    f.processFrames(input.get(), 1);  // the task runs after the first frame, the table installs on the next
    EXPECT_TRUE(f.pipeline->areColorTablesInstalled());
    EXPECT_EQ(f.engine().colorLut.size(), (image::LutSize{2, 2, 2}));
    // Four bytes per entry with red first, so byte 4 begins the second entry; the file's 1 is
    // stored as 255.
    EXPECT_EQ(f.engine().colorLut.data()[4], 255);  // entry (1, 0, 0): red
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 1);
}

TEST_F(LutFile, CpuEngineGetsTheExpandedTableOnly) {
    PipelineFixture f;
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    const std::string path = write("two.cube", kTwoCube);
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    // Read, then expanded to 256^3 by a second task that the first result starts: the table read
    // is not yet the engine's.
    f.processFrames(input.get(), 2);
    EXPECT_FALSE(f.pipeline->areColorTablesInstalled());
    f.processFrames(input.get(), 1);
    EXPECT_TRUE(f.pipeline->areColorTablesInstalled());
    EXPECT_EQ(f.engine().colorLut.size(), (image::LutSize{256, 256, 256}));
    EXPECT_EQ(f.engine().colorLut.format(), image::ImageFormat::rgb8);
    // The number in the log entry is the table's edge length. The small table must not reach this
    // engine even briefly, which the final state alone would not show.
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 0);
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(moved)(256)"), 1);
}

TEST(AutomaticColour, OneProductionPerPeriodUnlessThePowerChanges) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    // One frame to start the production and one to install its table.
    f.processFrames(input.get(), 2);
    ASSERT_FALSE(f.engine().colorLut.empty());
    EXPECT_EQ(f.engine().colorLut.data()[0], 77);
    // The fake clock does not move by itself, so these 20 frames fall at the same instant and
    // start nothing.
    f.processFrames(input.get(), 20);
    EXPECT_EQ(f.factory->colorProducer->runs, 1);

    // The refresh comes strictly after its period.
    f.clock->advanceMs(Pipeline::kLutRefreshPeriodMs);
    f.processFrames(input.get(), 3);
    EXPECT_EQ(f.factory->colorProducer->runs, 1);
    f.clock->advanceMs(1);
    f.processFrames(input.get(), 3);
    EXPECT_EQ(f.factory->colorProducer->runs, 2);

    // No time has passed since the second production, so a third one can come only from the
    // changed power.
    f.pipeline->setLowLightAdjustmentPower(0.1F);  // the automatic table depends on it: at once
    f.processFrames(input.get(), 2);
    EXPECT_EQ(f.factory->colorProducer->runs, 3);
    f.pipeline->setLowLightAdjustmentPower(0.1F);  // unchanged: no refresh
    f.processFrames(input.get(), 20);
    EXPECT_EQ(f.factory->colorProducer->runs, 3);
}

TEST(AutomaticColour, NoModelMeansFailed) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableSharpening(), ResultCode::ok);
    // Made unavailable only after sharpening was enabled, so the pipeline is already in use when
    // the two features that need a model are refused.
    f.factory->available = false;
    EXPECT_EQ(f.pipeline->enableColorCorrection(), ResultCode::failed);
    EXPECT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::failed);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

// Automatic colour and low light on, with both tables installed in the engine.
void enableColourAndLowLight(PipelineFixture& f, IFrame* input) {
    // ASSERT macros return from the function they stand in, without a value, which is why this
    // helper is void.
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::ok);
    EXPECT_FALSE(f.pipeline->areColorTablesInstalled());
    // Both tables are made in the same round: the first frame lets the tasks run and the second
    // installs both.
    f.processFrames(input, 2);
    ASSERT_FALSE(f.engine().colorLut.empty());
    ASSERT_FALSE(f.engine().lowLightLut.empty());
    EXPECT_TRUE(f.pipeline->areColorTablesInstalled());
}

TEST(LowLight, SwitchOffWaitsForAColourTableMadeWithoutIt) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    enableColourAndLowLight(f, input.get());

    // The installed colour table was made with low light on. Low light therefore stays in the
    // engine until a colour table made without it has arrived.
    f.pipeline->disableLowLightAdjustment();
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 0);  // still in use
    // Remembered here so that the check below counts only the production caused by the switch-off.
    const int runs = f.factory->colorProducer->runs;
    f.processFrame(input.get());  // starts a production without low light (no waiting for the period)
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 0);
    f.processFrame(input.get());  // its result arrives: now low light goes
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 1);
    EXPECT_EQ(f.factory->colorProducer->runs, runs + 1);
    EXPECT_FALSE(f.engine().isLowLightAdjustmentEnabled());
}

TEST(LowLight, SwitchingColourOffMeanwhileRemovesItAtOnce) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    enableColourAndLowLight(f, input.get());
    f.pipeline->disableLowLightAdjustment();
    // With automatic colour gone no further colour table will come, so there is nothing left to
    // wait for. The removal is logged without a frame being processed.
    f.pipeline->disableColorCorrection();
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 1);
    EXPECT_TRUE(f.engine().lowLightLut.empty());
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

// A reference producer that counts its runs.
struct CountingProducer final : image::IColorLUTSource {
    image::LutSize lutSize() override { return {2, 2, 2}; }
    int32_t generation() override { return 0; }
    void invalidate() override {}
    void produce(uint8_t* bytes) override {
        // Eight entries of four bytes each.
        std::fill_n(bytes, 32, uint8_t{9});
        ++runs;
    }
    int runs = 0;
};

TEST(ReferenceColour, ResultOfATaskSwitchedOffIsNeverInstalled) {
    auto producer = std::make_shared<CountingProducer>();
    LutSources sources;
    // Hands out the one producer the test holds, so its run count can be read afterwards.
    sources.reference = [&](const image::Image&) { return producer; };
    PipelineFixture f(sources);
    FramePtr input(ownedFrame());
    FramePtr reference(ownedFrame(4, 4, 200));
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::ok);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::reference);
    ASSERT_EQ(f.runner->pending(), 1u);  // the task is queued, not yet run
    // Switching off does not take the queued task back. It still runs, as the count of 1 below
    // shows, and its result has to be discarded when a frame collects it.
    f.pipeline->disableColorCorrection();
    f.processFrames(input.get(), 10);  // it runs, and its table is dropped
    EXPECT_EQ(producer->runs, 1);
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionLut(2)"), 0);
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithReferance(nullptr), ResultCode::invalidArgument);
}

TEST(ReferenceColour, APictureTooSmallToGradeIsRefused) {
    PipelineFixture f;                     // the library's own grading
    FramePtr reference(ownedFrame(1, 1));  // one pixel has no colour spread to transfer
    EXPECT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::invalidArgument);
    EXPECT_EQ(f.pipeline->colorCorrectionMode(), Pipeline::ColorCorrectionMode::none);
}

TEST(ReferenceColour, AGradingThatFailsInstallsNothing) {
    LutSources sources;
    sources.reference = [](const image::Image& reference) -> std::shared_ptr<image::IColorLUTSource> {
        // The grading function returns an empty image. The picture itself is large enough, so
        // enabling succeeds and the failure appears only when the task runs.
        return std::make_shared<image::ColorGradingLutProducer>(reference, [] { return image::Image(); });
    };
    PipelineFixture f(sources);
    FramePtr input(ownedFrame());
    FramePtr reference(ownedFrame(4, 4, 200));
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithReferance(reference.get()), ResultCode::ok);
    f.processFrames(input.get(), 30);
    // Looks for the prefix, so both the plain and the "moved" form of the call would be found.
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
    // The last entry shows that nothing was logged after the good value; the counts below look for
    // the bad ones through the whole log.
    EXPECT_EQ(f.log().back(), "setColorCorrectionPower(0.25)");
    EXPECT_EQ(countCalls(f.log(), "setColorCorrectionPower(nan)") + countCalls(f.log(), "setColorCorrectionPower(inf)"),
              0);
}

// A low-light source that counts its calls and gives what `result` says.
struct CountingLowLight {
    // Atomic, so the source also works when its tasks run on a thread other than the one reading
    // the counters.
    std::atomic<int> calls{0};
    std::atomic<int> mode{0};  // 0: a table, 1: an empty table (a black frame), 2: an error
    LutSources sources() {
        LutSources s;
        // The lambda keeps a pointer to this object, which must therefore outlive the pipeline
        // that uses it. It does not touch the curve producer it is given, so the outcome depends
        // on mode alone.
        s.lowLight = [this](ml::ILowLightCurveProducer&, const image::Image&) {
            ++calls;
            if (mode == 2) throw std::runtime_error("The model could not be run");
            // Stays empty in mode 1 and is returned that way.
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
        // Declared before the fixture, so it is destroyed after the pipeline that calls into it.
        CountingLowLight source;
        source.mode = mode;
        PipelineFixture f(source.sources());
        FramePtr input(ownedFrame());
        ASSERT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::ok);
        f.processFrames(input.get(), 100);  // the clock stands still: all inside the refresh period
        // An attempt without a table still starts the period. Otherwise the task would be started
        // again and again during these 100 frames.
        EXPECT_EQ(source.calls, 1) << "mode " << mode;
        EXPECT_TRUE(f.engine().lowLightLut.empty());
        // One millisecond more than the period, because a refresh is due only strictly after it.
        f.clock->advanceMs(Pipeline::kLutRefreshPeriodMs + 1);
        f.processFrames(input.get(), 3);
        EXPECT_EQ(source.calls, 2) << "mode " << mode;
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
    // In file mode the automatic result that the switch-off waits for will not come, so this call
    // has to complete it. The count is checked before another frame is processed.
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(cube.string().c_str()), ResultCode::ok);
    EXPECT_EQ(countCalls(f.log(), "disableLowLightAdjustment"), 1);
    EXPECT_TRUE(f.engine().lowLightLut.empty());
    // More frames than the file's table needs, to show that no late result turns low light on
    // again.
    f.processFrames(input.get(), 20);
    EXPECT_FALSE(f.engine().isLowLightAdjustmentEnabled());
}

// --- The pipeline's own worker thread ---

// Set on the thread that runs a task; raises its flag when that thread ends.
struct ThreadEnd {
    std::shared_ptr<std::atomic<bool>> ended;
    // Runs at thread exit for a thread-local object. The pointer is null on threads that used the
    // object without assigning a flag, hence the check.
    ~ThreadEnd() {
        if (ended) *ended = true;
    }
};
// Each thread has its own copy, so assigning the flag inside a task marks the worker and not the
// test's thread.
thread_local ThreadEnd threadEnd;

TEST_F(LutFile, WaitingForTheBackgroundTasksLetsTheNextFrameInstallTheTable) {
    PipelineFixture f({}, /*libraryRunner=*/true);
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    const std::string path = write("two.cube", kTwoCube);
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    // Takes the place of the extra frames in the tests above: the task is finished on return, but
    // its table still needs a frame to be collected.
    f.pipeline->waitForBackgroundTasks();
    f.processFrames(input.get(), 1);  // collects the table read and starts its expansion
    EXPECT_FALSE(f.pipeline->areColorTablesInstalled());
    // The expansion is a second task, started by the frame above, so it needs a wait of its own.
    f.pipeline->waitForBackgroundTasks();
    f.processFrames(input.get(), 1);
    EXPECT_TRUE(f.pipeline->areColorTablesInstalled());
    EXPECT_EQ(f.engine().colorLut.size(), (image::LutSize{256, 256, 256}));
}

// A table source that holds the worker until the test opens its gate.
struct GatedSource final : image::IColorLUTSource {
    // A promise can be fulfilled only once, so produce() may run only once per source.
    std::promise<void> started;
    std::shared_future<void> gate;
    // Shared, like workerEnded, so that the test can still read the flags after the source has
    // been destroyed.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> workerEnded = std::make_shared<std::atomic<bool>>(false);
    image::LutSize lutSize() override { return {2, 2, 2}; }
    int32_t generation() override { return 0; }
    void invalidate() override {}
    void produce(uint8_t* out) override {
        // Set before the test is told that the task has started, so the worker is already marked
        // when release() is called.
        threadEnd.ended = workerEnded;
        started.set_value();
        gate.wait();
        // The flag below is raised only after the table is filled, so it means that the task's
        // work is complete.
        image::fillIdentityLut(out, lutSize(), image::ImageFormat::rgba8);
        *finished = true;
    }
};

TEST_F(LutFile, ReleasingThePipelineWhileATableIsMadeWaitsAndLeavesNothingRunning) {
    std::promise<void> opener;
    auto source = std::make_shared<GatedSource>();
    source->gate = opener.get_future().share();
    std::future<void> started = source->started.get_future();
    // A weak pointer does not keep the source alive, so it can tell at the end whether something
    // else still does.
    const std::weak_ptr<GatedSource> watch = source;
    const std::shared_ptr<std::atomic<bool>> finished = source->finished;
    const std::shared_ptr<std::atomic<bool>> workerEnded = source->workerEnded;
    LutSources sources;
    // Moves the test's own reference out, leaving the pipeline's side as the sole owner; otherwise
    // the check for expiry could not succeed. After this call the local pointer is null, so the
    // flags are copied beforehand.
    sources.lutFile = [&source](std::string) -> std::shared_ptr<image::IColorLUTSource> { return std::move(source); };

    PipelineFixture f(std::move(sources), /*libraryRunner=*/true);
    const std::string path = write("two.cube", kTwoCube);
    ASSERT_EQ(f.pipeline->enableColorCorrectionWithLutFile(path.c_str()), ResultCode::ok);
    // From here the worker is inside produce() and blocked at the gate, so the release below meets
    // a running task. The limit keeps the test from hanging if the task does not start.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The gate opens only after release() has begun: a release that did not wait for the task
    // would return before it finished.
    std::thread late([&opener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        opener.set_value();
    });
    // Leaves null in the fixture, so that it no longer holds the pipeline released here.
    std::exchange(f.pipeline, nullptr)->release();
    // Both flags are read directly after release() returns and before the join, so work that
    // finishes later counts as a failure.
    const bool finishedBeforeRelease = *finished;
    const bool workerEndedBeforeRelease = *workerEnded;
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // process.
    late.join();
    EXPECT_TRUE(finishedBeforeRelease);
    EXPECT_TRUE(workerEndedBeforeRelease) << "the worker thread outlived the pipeline";
    EXPECT_TRUE(watch.expired()) << "the task or its source outlived the pipeline";
}

}  // namespace
}  // namespace zlk::testing
