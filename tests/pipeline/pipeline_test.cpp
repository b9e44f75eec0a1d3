/*
 * Drives Pipeline through its calls and checks the codes it returns, the values its getters report
 * and what reaches the engine. The Pipeline and PipelineConfiguration tests run on
 * PipelineFixture, where an engine exists only once an effect has been enabled, so they enable
 * something first and then read that engine's fields or call log. The configuration tests then
 * change backend, preset or flags and look at the engine built in its place. The remaining groups
 * use the library's own engines with fake models, need a working GPU engine for some cases, and
 * release pipelines, frames and configurations by hand.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/smart_zoom_controller.h"
#include "pipeline_fakes.h"
#include "support/recording_logger.h"

namespace zlk::testing {
namespace {

// Any IFrame that is not one of the library's own frames.
class ForeignFrame final : public IFrame {
public:
    // Does nothing because the frame lives on the test's stack and must not be deleted.
    void release() override {}
    MediaFormat format() override { return MediaFormat::bgra; }
    uint32_t width() override { return 2; }
    uint32_t height() override { return 2; }
    ILockedFrameData* lock(LockAccess) override { return nullptr; }
    void* extension(int32_t) override { return nullptr; }
};

// nothingToProcess has two causes here: no engine has been built yet, or the engine has no effect
// on. Both have to give a null frame.
TEST(Pipeline, ProcessNeedsAnEngineAndAnEffect) {
    PipelineFixture f;
    FramePtr input(ownedFrame());
    ResultCode code = ResultCode::ok;
    EXPECT_EQ(f.pipeline->process(input.get(), &code), nullptr);
    EXPECT_EQ(code, ResultCode::nothingToProcess);
    // Processing a frame must not build an engine; only enabling an effect does.
    EXPECT_TRUE(f.engines.empty());

    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    FramePtr output(f.pipeline->process(input.get(), &code));
    EXPECT_EQ(code, ResultCode::ok);
    ASSERT_NE(output.get(), nullptr);
    EXPECT_EQ(output->width(), 8u);

    f.pipeline->disableBlurBackground();
    EXPECT_EQ(f.pipeline->process(input.get(), &code), nullptr);
    EXPECT_EQ(code, ResultCode::nothingToProcess);
}

TEST(Pipeline, ProcessRefusesNullAndForeignFrames) {
    PipelineFixture f;
    // With an effect on, the refusals below can only be caused by the frame and not by having
    // nothing to do.
    ASSERT_EQ(f.pipeline->enableSharpening(), ResultCode::ok);
    // Starts as ok, so the check below shows that process wrote the code itself.
    ResultCode code = ResultCode::ok;
    EXPECT_EQ(f.pipeline->process(nullptr, &code), nullptr);
    EXPECT_EQ(code, ResultCode::invalidArgument);
    ForeignFrame foreign;
    EXPECT_EQ(f.pipeline->process(&foreign, &code), nullptr);
    EXPECT_EQ(code, ResultCode::invalidArgument);
    EXPECT_EQ(f.pipeline->process(&foreign, nullptr), nullptr);  // the code is optional
}

TEST(Pipeline, OutputOutlivesThePipeline) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBlurBackground(1.0F), ResultCode::ok);
    FramePtr input(ownedFrame(4, 2, 42));
    FramePtr output(f.pipeline->process(input.get(), nullptr));
    ASSERT_NE(output.get(), nullptr);
    f.pipeline->release();
    // Keeps the fixture's destructor from releasing the pipeline a second time.
    f.pipeline = nullptr;
    // Drops the fixture's own references, so that no engine kept alive by the test can hide an
    // output that depends on one.
    f.engines.clear();
    ILockedFrameData* locked = output->lock(LockAccess::read);
    ASSERT_NE(locked, nullptr);
    // Byte 5 is the green of the second BGRA pixel in the first row; the frame was filled with 42
    // throughout.
    EXPECT_EQ(locked->dataPointerOfPlanar(0)[5], 42);
    locked->release();
}

// The engine's matte (2 x 1 here: 0, 255) laid over the size asked for, bilinear: at 4 x 1 the
// pixel centres 0.5..3.5 fall at -0.25, 0.25, 0.75 and 1.25 of the matte's, so 0, 64, 191, 255
// (255 x 0.25 = 63.75 and 255 x 0.75 = 191.25, rounded); rows bytesPerLine apart, nothing past a
// row's width written.
TEST(Pipeline, LastMatteIsTheEnginesScaledToTheSizeAsked) {
    PipelineFixture f;
    // Has to be set before the first enable, since that is when the engine is made.
    f.prepareEngine = [](RecordingEngine& engine) {
        engine.matte = image::Image(image::USize{2, 1}, image::ImageFormat::gray8);
        engine.matte.data()[0] = 0;
        engine.matte.data()[1] = 255;
    };
    // Two rows of 6 bytes for a width of 4. The 7s mark each byte, so a write into the two spare
    // bytes at the end of a row would show.
    std::vector<uint8_t> matte(2 * 6, 7);
    EXPECT_EQ(f.pipeline->copyLastMatte(matte.data(), 6, 4, 2), ResultCode::nothingToProcess) << "no engine yet";
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    // The fake engine already holds a matte at this point, so the answer must come from the
    // pipeline knowing that no frame has been processed.
    EXPECT_EQ(f.pipeline->copyLastMatte(matte.data(), 6, 4, 2), ResultCode::nothingToProcess) << "no frame yet";
    FramePtr input(ownedFrame());
    FramePtr output(f.pipeline->process(input.get(), nullptr));
    ASSERT_NE(output.get(), nullptr);

    ASSERT_EQ(f.pipeline->copyLastMatte(matte.data(), 6, 4, 2), ResultCode::ok);
    // Both rows are equal because the engine's matte is one row high, which leaves nothing to
    // blend vertically.
    EXPECT_EQ(matte, (std::vector<uint8_t>{0, 64, 191, 255, 7, 7, 0, 64, 191, 255, 7, 7}));

    struct Case {
        bool null;
        int32_t bytesPerLine, width, height;
    };
    // One fault per case: no buffer, rows shorter than the width (3 bytes for 4 pixels), no width,
    // no height, and a negative width. The last would pass a plain comparison of bytesPerLine with
    // width, as 4 >= -4, so the sign needs its own check.
    for (const Case& c : {Case{true, 4, 4, 1}, Case{false, 3, 4, 1}, Case{false, 4, 0, 1}, Case{false, 4, 4, 0},
                          Case{false, 4, -4, 1}}) {
        EXPECT_EQ(f.pipeline->copyLastMatte(c.null ? nullptr : matte.data(), c.bytesPerLine, c.width, c.height),
                  ResultCode::invalidArgument)
            << c.null << " " << c.bytesPerLine << " " << c.width << "x" << c.height;
    }

    // A frame the pipeline returns no result for leaves no matte, though the engine still holds one.
    f.pipeline->disableBlurBackground();
    EXPECT_EQ(f.pipeline->process(input.get(), nullptr), nullptr);
    EXPECT_EQ(f.pipeline->copyLastMatte(matte.data(), 6, 4, 2), ResultCode::nothingToProcess);
}

TEST(Pipeline, NonFiniteBlurPowerIsRefusedWithoutAnEngine) {
    for (const float power : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        PipelineFixture f;
        EXPECT_EQ(f.pipeline->enableBlurBackground(power), ResultCode::invalidArgument);
        // backends lists requests as well as engines made, so an empty list means the power was
        // refused before an engine was even asked for.
        EXPECT_TRUE(f.backends.empty());
        EXPECT_FALSE(f.pipeline->isBlurBackgroundEnabled(nullptr));
    }
}

TEST(Pipeline, EngineGetsBothMatteProducersOfTheConfiguration) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_EQ(f.backends, std::vector<int32_t>{2});  // the default backend
    // The casts reach the fake's stored arguments. Slot 0 has to hold family 0 and slot 1 family
    // 1, so swapped producers would fail here.
    const auto* landscape = dynamic_cast<FakeMatteProducer*>(f.engine().producers[0].get());
    const auto* portrait = dynamic_cast<FakeMatteProducer*>(f.engine().producers[1].get());
    ASSERT_NE(landscape, nullptr);
    ASSERT_NE(portrait, nullptr);
    EXPECT_EQ(landscape->family, 0);
    EXPECT_EQ(portrait->family, 1);
    EXPECT_EQ(landscape->preset, 1);
    EXPECT_TRUE(landscape->useNeuralEngine);  // flags 5 carry the neural-engine bit
    // Comparing the whole log also fixes the order: both producers are in place before the effect
    // goes on. The refinement and size-limit calls are not logged, so they do not appear.
    EXPECT_EQ(f.log(), (CallLog{"setMatteProducer(0)", "setMatteProducer(1)", "enableBlurBackground(0.5)"}));
}

TEST(Pipeline, MissingEngineOrModelFailsAndKeepsNothing) {
    {
        PipelineFixture f;
        f.engineAvailable = false;
        EXPECT_EQ(f.pipeline->enableSharpening(), ResultCode::failed);
        // With no engine to receive them, no producers are made either.
        EXPECT_EQ(f.factory->matteProducersMade, 0);
    }
    {
        PipelineFixture f;
        f.factory->available = false;
        EXPECT_EQ(f.pipeline->enableSharpening(), ResultCode::failed);
        FramePtr input(ownedFrame());
        ResultCode code = ResultCode::ok;
        // The returned frame is left aside here, as the code alone tells whether an engine stayed
        // behind after the failed enable.
        f.pipeline->process(input.get(), &code);
        EXPECT_EQ(code, ResultCode::nothingToProcess);  // no engine was installed
    }
}

TEST(Pipeline, EngineRefusalIsPassedThroughAndNothingStored) {
    PipelineFixture f;
    f.prepareEngine = [](RecordingEngine& engine) { engine.refuse["enableBeautification"] = ResultCode::failed; };
    EXPECT_EQ(f.pipeline->enableBeautification(), ResultCode::failed);
    EXPECT_FALSE(f.engine().isBeautificationEnabled());
    // Searches for the name within each line, because a logged call would carry its value as well.
    // No settings may be sent to an effect the engine refused.
    for (const std::string& call : f.log()) EXPECT_EQ(call.find("setBeautificationParams"), std::string::npos);
}

TEST(Pipeline, BeautificationLevelMapsToSkinTone) {
    struct Case {
        float level;
        double skinTone;
    };
    // The expected values follow 0.63 - 0.37 x level: 15/37 gives 0.63 - 0.15 = 0.48, 1 gives
    // 0.26, 0.001 gives 0.62963, and -1 gives 1.0 because the level is not clamped. Zero and
    // 0.00001 are the exceptions: the formula would give about 0.63, but so small a level counts
    // as none and gives 0.
    const Case cases[] = {
        {15.0F / 37.0F, 0.48}, {0.0F, 0.0}, {1.0F, 0.26}, {0.001F, 0.62963}, {0.00001F, 0.0}, {-1.0F, 1.0},
    };
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBeautification(), ResultCode::ok);
    EXPECT_NEAR(f.engine().beauty.skinTone, 0.48, 1e-6);  // the default level
    for (const Case& c : cases) {
        f.pipeline->setBeautificationLevel(c.level);
        EXPECT_NEAR(f.engine().beauty.skinTone, c.skinTone, 1e-5) << c.level;
        EXPECT_EQ(f.engine().beauty.spatialSigma, 1);  // the engine's other values are kept
        EXPECT_EQ(f.engine().beauty.rangeSigma, 2);
        // An exact comparison: the getter returns the level as it was set, not something computed
        // back from the skin tone.
        EXPECT_EQ(f.pipeline->beautificationLevel(), c.level);
    }
    // The level is sent after the parameters, so it is the last line in the log.
    EXPECT_EQ(f.log().back(), "setBeautificationLevel(-1)");
}

TEST(Pipeline, DenoisePowerMapsToSigmas) {
    struct Case {
        float power;
        double spatial, range;
    };
    // Apart from power 0 the values lie on two lines: spatial = 0.014 + 0.005 x power and range =
    // 0.039 + 0.014 x power. For 0.5 that is 0.0165 and 0.046, and for -1 it is 0.009 and 0.025,
    // so the power is not clamped. Power 0 gives 0 for both instead of 0.014 and 0.039.
    const Case cases[] = {{0.5F, 0.0165, 0.046}, {2.0F, 0.024, 0.067}, {-1.0F, 0.009, 0.025}, {0.0F, 0.0, 0.0}};
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableDenoiseBackground(), ResultCode::ok);
    for (const Case& c : cases) {
        f.pipeline->setDenoisePower(c.power);
        EXPECT_NEAR(f.engine().denoise.spatialSigma, c.spatial, 1e-9) << c.power;
        EXPECT_NEAR(f.engine().denoise.rangeSigma, c.range, 1e-9) << c.power;
        // The fake starts with a skin tone of 6, so 0 shows that the pipeline sends a complete set
        // here, unlike the beautification level, which keeps the engine's other values.
        EXPECT_EQ(f.engine().denoise.skinTone, 0);
        EXPECT_EQ(f.pipeline->denoisePower(), c.power);  // stored as given
    }
    // Non-finite powers and levels are ignored, as for every other level: NaN sigmas would smear
    // the whole frame.
    ASSERT_EQ(f.pipeline->enableBeautification(), ResultCode::ok);
    // A value other than the default, so that falling back to the default would be noticed as
    // well.
    f.pipeline->setBeautificationLevel(0.25F);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        f.pipeline->setDenoisePower(bad);
        f.pipeline->setBeautificationLevel(bad);
        // 0 is the power of the last case above, and the sigmas it gave must still be in the
        // engine too.
        EXPECT_EQ(f.pipeline->denoisePower(), 0.0F);
        EXPECT_EQ(f.pipeline->beautificationLevel(), 0.25F);
        EXPECT_EQ(f.engine().denoise.spatialSigma, 0.0);
    }
}

TEST(Pipeline, SharpeningPowerIsClampedAndPushedOnlyWhileOn) {
    PipelineFixture f;
    // Set before there is an engine: the pipeline keeps the power itself, cut to the range 0 to 1,
    // and ignores NaN instead of clamping it.
    f.pipeline->setSharpeningPower(5.0F);
    EXPECT_EQ(f.pipeline->sharpeningPower(), 1.0F);
    f.pipeline->setSharpeningPower(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(f.pipeline->sharpeningPower(), 1.0F);
    // Brings up an engine with sharpening off, so a push that comes too early would appear in its
    // log.
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.1F), ResultCode::ok);
    f.pipeline->setSharpeningPower(-2.0F);
    EXPECT_EQ(f.pipeline->sharpeningPower(), 0.0F);
    ASSERT_EQ(f.log().back(), "enableBlurBackground(0.1)");  // sharpening off: nothing pushed
    ASSERT_EQ(f.pipeline->enableSharpening(), ResultCode::ok);
    // The power stored earlier, -2 cut to 0, is sent as part of the enable and after it.
    EXPECT_EQ(f.log().back(), "setSharpeningPower(0)");
    f.pipeline->setSharpeningPower(0.25F);
    EXPECT_EQ(f.log().back(), "setSharpeningPower(0.25)");
}

TEST(Pipeline, SmartZoomCreatesDetectorAndControllerAtTheStoredLevel) {
    PipelineFixture f;
    f.pipeline->setSmartZoomLevel(0.3F);
    // Infinity is ignored, so 0.3 stays. Clamping it would have stored a finite level and failed
    // the next check.
    f.pipeline->setSmartZoomLevel(std::numeric_limits<float>::infinity());
    EXPECT_EQ(f.pipeline->smartZoomLevel(), 0.3F);
    ASSERT_EQ(f.pipeline->enableSmartZoom(), ResultCode::ok);
    ASSERT_NE(f.engine().detector, nullptr);
    ASSERT_NE(f.engine().controller, nullptr);
    // The tolerance covers the step from float to double: 0.3F is about 1.2e-8 away from 0.3.
    EXPECT_NEAR(f.engine().controller->level(), 0.3, 1e-7);
    f.pipeline->setSmartZoomLevel(7.0F);  // stored as given, clamped by the controller
    EXPECT_EQ(f.pipeline->smartZoomLevel(), 7.0F);
    // The two views differ on purpose: the pipeline reports the 7 it was given while the
    // controller works with 1.
    EXPECT_EQ(f.engine().controller->level(), 1.0);

    f.pipeline->disableSmartZoom();
    EXPECT_EQ(f.engine().detector, nullptr);
    EXPECT_EQ(f.engine().controller, nullptr);
    ASSERT_EQ(f.pipeline->enableSmartZoom(), ResultCode::ok);
    EXPECT_EQ(f.factory->detectorsMade, 2);  // the detector was dropped with the zoom
}

TEST(Pipeline, SmartZoomWithoutDetectorFails) {
    PipelineFixture f;
    // Builds the engine and its matte producers while models can still be made, so that the
    // detector is the only thing missing afterwards.
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    f.factory->available = false;
    EXPECT_EQ(f.pipeline->enableSmartZoom(), ResultCode::failed);
    EXPECT_FALSE(f.engine().isSmartZoomEnabled());
}

// Configuration ------------------------------------------------------------------------------

TEST(PipelineConfiguration, DefaultsAndRangeChecks) {
    PipelineFixture f;
    ConfigPtr config(f.pipeline->copyDefaultConfiguration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->backend(), 2);
    EXPECT_EQ(config->segmentationPreset(), 1);
    EXPECT_EQ(config->segmentationFlags(), 5);

    struct Case {
        int32_t backend, preset;
    };
    // Each case has one bad field beside a valid one: backends 7 and 0 with preset 1, then presets
    // 4 and -1 with backend 1. The second pair sits just outside the valid presets 0 to 3.
    for (const Case c : {Case{7, 1}, Case{0, 1}, Case{1, 4}, Case{1, -1}}) {
        config->setBackend(c.backend);  // a copy takes anything
        config->setSegmentationPreset(c.preset);
        EXPECT_EQ(config->backend(), c.backend);
        EXPECT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::invalidArgument);
    }
    EXPECT_EQ(f.pipeline->setConfiguration(nullptr), ResultCode::invalidArgument);
    // Nothing of a refused configuration may be stored, not even its valid half: backend 1 from
    // the last two cases must not show here.
    ConfigPtr current(f.pipeline->copyConfiguration());
    EXPECT_EQ(current->backend(), 2);
    EXPECT_EQ(current->segmentationPreset(), 1);
}

TEST(PipelineConfiguration, WithoutEngineOnlyStores) {
    PipelineFixture f;
    // The arguments are backend, preset and flags, in that order.
    ConfigPtr config(new PipelineConfig(1, 3, 1));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    EXPECT_TRUE(f.backends.empty());
    ConfigPtr copy(f.pipeline->copyConfiguration());
    EXPECT_EQ(copy->backend(), 1);
    EXPECT_EQ(copy->segmentationPreset(), 3);
    EXPECT_EQ(copy->segmentationFlags(), 1);
    // The defaults stay as they were; only the current configuration changed.
    ConfigPtr defaults(f.pipeline->copyDefaultConfiguration());
    EXPECT_EQ(defaults->backend(), 2);

    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_EQ(f.backends, std::vector<int32_t>{1});
    const auto* landscape = dynamic_cast<FakeMatteProducer*>(f.engine().producers[0].get());
    EXPECT_EQ(landscape->preset, 3);
    // Flags 1 lack the 4 that the default 5 (4 + 1) has, and that bit decides about the neural
    // engine.
    EXPECT_FALSE(landscape->useNeuralEngine);
}

TEST(PipelineConfiguration, MatteRefinementAndNetworkLimitFollowThePresetOnEveryNewEngine) {
    for (int32_t preset = 0; preset < 4; ++preset) {
        SCOPED_TRACE(preset);
        PipelineFixture f;
        ConfigPtr config(new PipelineConfig(1, preset, 1));
        ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
        ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
        // The expectation comes from the same helper functions the test can call directly, so the
        // loop checks only that the engine is told. Fixed values for some presets follow after the
        // loop.
        EXPECT_EQ(f.engine().matteRefinement, refinesMatteEdges(preset) ? 1 : 0);
        EXPECT_EQ(f.engine().matteSquareLimit, squareNetworkLimit(preset));
        // A preset change while running builds a new engine, which is told the new preset's choice.
        const int32_t next = (preset + 1) % 4;
        // next wraps from 3 to 0, so each of the four presets is tried both as the first and as
        // the changed one.
        ConfigPtr changed(new PipelineConfig(1, next, 1));
        ASSERT_EQ(f.pipeline->setConfiguration(changed.get()), ResultCode::ok);
        EXPECT_EQ(f.engine(f.engines.size() - 1).matteRefinement, refinesMatteEdges(next) ? 1 : 0);
        EXPECT_EQ(f.engine(f.engines.size() - 1).matteSquareLimit, squareNetworkLimit(next));
    }
    // Preset 3 keeps the landscape network for every frame at least as wide as high.
    EXPECT_EQ(squareNetworkLimit(3), (image::USize{1, 1}));
    EXPECT_EQ(squareNetworkLimit(1), (image::USize{17, 10}));
    // Numbers on either side of the valid presets have to give false.
    EXPECT_FALSE(refinesMatteEdges(-1));
    EXPECT_FALSE(refinesMatteEdges(4));
}

TEST(PipelineConfiguration, ProducersLeftByAFailedEnableFollowANewPreset) {
    PipelineFixture f;
    f.factory->unavailableFamily = 1;  // the landscape producer is made, the portrait one fails
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::failed);
    f.factory->unavailableFamily = -1;
    // Same backend and flags as the default, with only the preset changed from 1 to 3.
    ConfigPtr config(new PipelineConfig(2, 3, 5));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    RecordingEngine& engine = f.engine(f.engines.size() - 1);  // the first one was dropped
    // A landscape producer kept from the failed attempt would still say preset 1 here while the
    // portrait one says 3.
    EXPECT_EQ(dynamic_cast<FakeMatteProducer*>(engine.producers[0].get())->preset, 3);
    EXPECT_EQ(dynamic_cast<FakeMatteProducer*>(engine.producers[1].get())->preset, 3);
}

// A backend switch builds a new engine and brings it to the old one's state: every effect on, with
// its settings, tables and models handed over. Where one call relies on another the order is fixed:
// the matte producers come before any effect (an effect that is on may process at once), and an
// effect's settings and tables follow its own enable (an engine may drop the table or settings of
// an effect that is off, as both engines drop their tables on disable).
TEST(PipelineConfiguration, BackendSwitchBringsTheNewEngineToTheSameState) {
    PipelineFixture f;
    // The settings chosen here differ from what a fresh fake engine holds, so a value that was not
    // carried over shows up as the fake's initial one.
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.7F), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableReplaceBackground(nullptr), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableBeautification(), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    f.pipeline->setColorCorrectionPower(0.75F);
    ASSERT_EQ(f.pipeline->enableSmartZoom(), ResultCode::ok);
    ASSERT_EQ(f.pipeline->enableDenoiseBackground(), ResultCode::ok);
    f.pipeline->setDenoiseWithFace(true);
    ASSERT_EQ(f.pipeline->enableLowLightAdjustment(), ResultCode::ok);
    f.pipeline->setLowLightAdjustmentPower(0.4F);
    ASSERT_EQ(f.pipeline->enableSharpening(), ResultCode::ok);
    const int producersBefore = f.factory->matteProducersMade;

    // Only the backend changes, from 2 to 1; preset and flags keep their defaults so that the
    // models can be reused.
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);

    ASSERT_EQ(f.engines.size(), 2u);
    // The fixture still holds the first engine, so its state can be compared with the new one's
    // after the switch.
    RecordingEngine& old = f.engine(0);
    RecordingEngine& next = f.engine(1);
    float blurPower = 0;
    EXPECT_TRUE(next.isBlurBackgroundEnabled(&blurPower));
    EXPECT_FLOAT_EQ(blurPower, 0.7F);
    EXPECT_TRUE(next.isReplaceBackgroundEnabled());
    EXPECT_TRUE(next.isBeautificationEnabled());
    EXPECT_EQ(next.beautificationParams(), old.beautificationParams());
    EXPECT_TRUE(next.isColorCorrectionEnabled());
    EXPECT_TRUE(next.isSmartZoomEnabled());
    // Compares pointers: the new engine has to get the same detector and controller, not new ones
    // of the same kind.
    EXPECT_EQ(next.detector, old.detector);
    EXPECT_EQ(next.controller, old.controller);
    EXPECT_TRUE(next.isDenoiseBackgroundEnabled());
    EXPECT_EQ(next.denoiseParams(), old.denoiseParams());
    EXPECT_TRUE(next.denoiseWithFace());
    EXPECT_TRUE(next.isLowLightAdjustmentEnabled());
    EXPECT_TRUE(next.isSharpeningEnabled());
    // 0.3 is the pipeline's default power, as this test never sets one.
    EXPECT_FLOAT_EQ(next.sharpeningPower(), 0.3F);

    const CallLog& log = f.log(1);
    // For a call that is not in the log this reports a failure and returns the log's size, so the
    // comparisons further down still run on a valid position.
    const auto at = [&](const std::string& call) {
        const auto found = std::find(log.begin(), log.end(), call);
        EXPECT_NE(found, log.end()) << call << " never reached the new engine";
        return found - log.begin();
    };
    // The later of the two producers counts, since both must be there before the first effect.
    const auto producers = std::max(at("setMatteProducer(0)"), at("setMatteProducer(1)"));
    // The text must match what the fake logs: 0.405405 is the default level 15/37 to six digits,
    // and 0.48 the skin tone it gives. No frame was processed, so the tables are empty and log 0.
    // Names without "(moved)" mean that the copying overloads are expected.
    const std::pair<const char*, std::vector<const char*>> effects[] = {
        {"enableBlurBackground(0.7)", {}},
        {"enableReplaceBackground", {}},
        {"enableBeautification", {"setBeautificationParams(0.48)", "setBeautificationLevel(0.405405)"}},
        {"enableColorCorrection", {"setColorCorrectionLut(0)", "setColorCorrectionPower(0.75)"}},
        {"enableSmartZoom", {"setFaceDetector(1)", "setSmartZoomController(1)"}},
        {"enableDenoiseBackground", {"setDenoiseParams(0.0165)", "setDenoisePower(0.5)", "setDenoiseWithFace(1)"}},
        {"enableLowLightAdjustment", {"setLowLightLut(0)", "setLowLightAdjustmentPower(0.4)"}},
        {"enableSharpening", {"setSharpeningPower(0.3)"}},
    };
    for (const auto& [enable, settings] : effects) {
        EXPECT_LT(producers, at(enable)) << enable;
        // Only enable before setting is required. The order of the effects among themselves, and
        // of the settings of one effect, is left open.
        for (const char* setting : settings) EXPECT_LT(at(enable), at(setting)) << setting;
    }
    EXPECT_EQ(f.pipeline->engine(), f.engines[1]);
    // Same preset and flags: the matte producers are handed over, not made again.
    EXPECT_EQ(f.factory->matteProducersMade, producersBefore);
    EXPECT_EQ(f.engine(1).producers[0], f.engine(0).producers[0]);
    EXPECT_EQ(f.engine(1).producers[1], f.engine(0).producers[1]);
    ConfigPtr copy(f.pipeline->copyConfiguration());
    EXPECT_EQ(copy->backend(), 1);
}

TEST(PipelineConfiguration, RefusedSwitchKeepsTheOldEngine) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBeautification(), ResultCode::ok);
    // Set after the first engine was made, so only the replacement refuses.
    f.prepareEngine = [](RecordingEngine& engine) { engine.refuse["enableBeautification"] = ResultCode::failed; };
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    EXPECT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::failed);
    EXPECT_EQ(f.pipeline->engine(), f.engines[0]);
    ConfigPtr copy(f.pipeline->copyConfiguration());
    EXPECT_EQ(copy->backend(), 2);
    FramePtr input(ownedFrame());
    ResultCode code = ResultCode::failed;
    FramePtr output(f.pipeline->process(input.get(), &code));
    EXPECT_EQ(code, ResultCode::ok);
    // Shows which engine got the frame: the last call in the first engine's log is this process.
    EXPECT_EQ(f.log(0).back(), "process");
}

TEST(PipelineConfiguration, NewFlagsOrPresetMakeNewMatteProducers) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_EQ(f.factory->matteProducersMade, 2);
    ConfigPtr config(new PipelineConfig(2, 1, 1));  // only the neural-engine bit differs
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    // Both producers are made anew, so 2 + 2 = 4, although the backend and the preset are the
    // same.
    EXPECT_EQ(f.factory->matteProducersMade, 4);
    EXPECT_FALSE(dynamic_cast<FakeMatteProducer*>(f.engine(1).producers[0].get())->useNeuralEngine);

    // Exactly the current values still build a new engine and re-apply the effects.
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    ASSERT_EQ(f.engines.size(), 3u);
    EXPECT_EQ(f.factory->matteProducersMade, 4);
    EXPECT_TRUE(f.engine(2).isBlurBackgroundEnabled(nullptr));

    f.factory->available = false;
    // A new preset needs new producers, which the factory no longer gives. The switch has to fail
    // and leave the third engine running.
    config->setSegmentationPreset(2);
    EXPECT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::failed);
    EXPECT_EQ(f.pipeline->engine(), f.engines[2]);
}

TEST(PipelineConfiguration, ColourTableThatCannotBeInstalledFailsTheSwitch) {
    PipelineFixture f;
    ASSERT_EQ(f.pipeline->enableColorCorrection(), ResultCode::ok);
    FramePtr input(ownedFrame());
    // The first frame starts the automatic table, the second installs it.
    f.processFrames(input.get(), 2);
    // Makes sure there is a table to hand over; without one the refusal below would not test what
    // it is meant to.
    ASSERT_FALSE(f.engine().colorLut.empty());
    f.prepareEngine = [](RecordingEngine& engine) { engine.acceptLuts = false; };
    // Equal to the defaults: setting the same values again still builds a new engine, which is
    // enough to bring up the refusal.
    ConfigPtr config(new PipelineConfig(2, 1, 5));
    // A refused table has its own code, unlike a refused enable, which gives failed.
    EXPECT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::outOfMemory);
    EXPECT_EQ(f.pipeline->engine(), f.engines[0]);
}

}  // namespace
}  // namespace zlk::testing

namespace zlk::testing {
namespace {

TEST(PipelineOnCpu, ProcessesFramesThroughThePublicInterface) {
    auto factory = std::make_shared<FakeModelFactory>();
    Pipeline* pipeline = new Pipeline(factory);  // the library's own engines
    IPipelineConfiguration* config = pipeline->copyDefaultConfiguration();
    // Chosen before the first effect, so the first engine to be built is already the CPU one.
    config->setBackend(static_cast<int32_t>(Backend::cpu));
    ASSERT_EQ(pipeline->setConfiguration(config), ResultCode::ok);
    config->release();

    EXPECT_EQ(pipeline->enableBeautification(), ResultCode::failed);  // a GPU-only effect
    EXPECT_EQ(pipeline->enableDenoiseBackground(), ResultCode::failed);
    // The two refusals above must leave the pipeline usable, so these effects have to go on as
    // usual.
    ASSERT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    ASSERT_EQ(pipeline->enableSharpening(), ResultCode::ok);
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::rgba, MediaFormat::nv12}) {
        IFrame* input = ownedFrame(32, 18, 100, format);
        ResultCode code = ResultCode::failed;
        IFrame* output = pipeline->process(input, &code);
        EXPECT_EQ(code, ResultCode::ok);
        ASSERT_NE(output, nullptr);
        // The output keeps the format of its input, for nv12 as well as for the two packed
        // formats.
        EXPECT_EQ(output->format(), format);
        EXPECT_EQ(output->width(), 32u);
        output->release();
        input->release();
    }
    // A frame without pixels is refused (1) with no frame, not answered with an empty one.
    IFrame* empty = ownedFrame(0, 18, 100, MediaFormat::bgra);
    ResultCode code = ResultCode::ok;
    EXPECT_EQ(pipeline->process(empty, &code), nullptr);
    EXPECT_EQ(code, ResultCode::invalidArgument);
    empty->release();
    pipeline->release();
}

TEST(PipelineOnGpu, TheDefaultBackendIsTheGpuEngineAndNoDeviceMeansNoEngine) {
    Pipeline* pipeline = new Pipeline(std::make_shared<FakeModelFactory>());
    EXPECT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    EXPECT_EQ(pipeline->enableDenoiseBackground(), ResultCode::ok);  // an effect only the GPU engine has
    pipeline->release();

    // Only the engine maker is replaced; the other dependencies stay as the library sets them.
    PipelineDependencies noDevice = defaultPipelineDependencies();
    noDevice.createEngine = [](int32_t, logs::ILogger*) { return std::shared_ptr<IPipelineEngine>(); };
    pipeline = new Pipeline(std::make_shared<FakeModelFactory>(), std::move(noDevice));
    EXPECT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::failed);
    pipeline->release();
}

// Engines are made with the pipeline's logger, so why one could not be made (a device or shader
// library missing) reaches the application rather than only a bare "failed".
TEST(PipelineOnGpu, EnginesAreMadeWithThePipelinesLogger) {
    auto logger = std::make_shared<RecordingLogger>();
    std::vector<logs::ILogger*> given;
    PipelineDependencies dependencies = defaultPipelineDependencies();
    dependencies.logger = logger;
    // The capture copies the library's own maker before the assignment replaces it, so make calls
    // that one and not this wrapper.
    dependencies.createEngine = [&given, make = dependencies.createEngine](int32_t backend, logs::ILogger* log) {
        given.push_back(log);
        return make(backend, log);
    };
    auto* pipeline = new Pipeline(std::make_shared<FakeModelFactory>(), std::move(dependencies));
    EXPECT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::ok);
    IPipelineConfiguration* config = pipeline->copyDefaultConfiguration();
    config->setBackend(static_cast<int32_t>(Backend::cpu));
    // A switch while blur is on builds the second engine, so both ways of getting an engine are
    // covered: first enable and new configuration.
    EXPECT_EQ(pipeline->setConfiguration(config), ResultCode::ok);
    config->release();
    pipeline->release();
    // One entry for each engine, both the pipeline's own logger; a null or a different logger in
    // either place fails.
    EXPECT_EQ(given, (std::vector<logs::ILogger*>{logger.get(), logger.get()}));
}

// A network that cannot be loaded (a broken installation) fails the effect with a reason in the
// log, not only a bare "failed".
TEST(PipelineOnGpu, ANetworkThatCannotBeLoadedIsLoggedWithTheReason) {
    auto logger = std::make_shared<RecordingLogger>();
    PipelineDependencies dependencies = defaultPipelineDependencies();
    dependencies.logger = logger;
    auto factory = std::make_shared<FakeModelFactory>();
    // The landscape network (family 0) still loads, so the failure comes from the second of the
    // two.
    factory->unavailableFamily = 1;
    auto* pipeline = new Pipeline(factory, std::move(dependencies));
    EXPECT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::failed);
    // Released before the counting, so that messages logged during the release are included.
    pipeline->release();
    int reasons = 0;
    // levels and messages run in step: the same index gives a message and its level.
    for (size_t i = 0; i < logger->messages.size(); ++i)
        if (logger->levels[i] == logs::kLevelError &&
            logger->messages[i] == "the segmentation network (preset 1) could not be loaded")
            ++reasons;
    // Exactly one: a missing reason fails, and so does the same reason logged twice. Other
    // messages are not counted.
    EXPECT_EQ(reasons, 1);
}

}  // namespace
}  // namespace zlk::testing

namespace zlk::testing {
namespace {

// Starts from the default configuration, not the current one, so a changed preset or changed flags
// would go back to 1 and 5. The test below changes neither.
ResultCode switchTo(Pipeline& pipeline, Backend backend) {
    IPipelineConfiguration* config = pipeline.copyDefaultConfiguration();
    config->setBackend(static_cast<int32_t>(backend));
    const ResultCode code = pipeline.setConfiguration(config);
    config->release();
    return code;
}

// A live switch between the library's two engines keeps the effects: the new engine gets every
// one, and a switch to an engine that lacks one is refused with the old engine kept.
TEST(PipelineOnBothEngines, ALiveSwitchKeepsTheEffects) {
    Pipeline* pipeline = new Pipeline(std::make_shared<FakeModelFactory>());
    const auto processes = [&](MediaFormat format) {
        IFrame* input = ownedFrame(64, 36, 100, format);
        ResultCode code = ResultCode::failed;
        IFrame* output = pipeline->process(input, &code);
        // True only for an ok code with a frame in the input's format. The null check comes before
        // the call to format(), since a refused frame gives no output.
        const bool done = code == ResultCode::ok && output != nullptr && output->format() == format;
        if (output) output->release();
        input->release();
        return done;
    };
    ASSERT_EQ(pipeline->enableBlurBackground(0.5F), ResultCode::ok);  // on the GPU engine
    ASSERT_EQ(pipeline->enableSharpening(), ResultCode::ok);
    ASSERT_EQ(pipeline->enableBeautification(), ResultCode::ok);
    EXPECT_TRUE(processes(MediaFormat::nv12));

    EXPECT_EQ(switchTo(*pipeline, Backend::cpu), ResultCode::failed);  // it has no beautification
    // The refused switch must leave the GPU engine working, not just selected.
    EXPECT_TRUE(processes(MediaFormat::bgra));

    // With beautification off, the remaining effects are ones the CPU engine has, so the same
    // switch now succeeds.
    pipeline->disableBeautification();
    ASSERT_EQ(switchTo(*pipeline, Backend::cpu), ResultCode::ok);
    float power = 0;
    EXPECT_TRUE(pipeline->isBlurBackgroundEnabled(&power));
    // Read after the switch, so 0.5 has survived the change of engine. It is exact in binary and
    // needs no tolerance.
    EXPECT_EQ(power, 0.5F);
    EXPECT_TRUE(processes(MediaFormat::rgba));

    // The way back matters too: blur has to be on in the new GPU engine without being enabled
    // again.
    ASSERT_EQ(switchTo(*pipeline, Backend::gpu), ResultCode::ok);
    EXPECT_TRUE(pipeline->isBlurBackgroundEnabled(nullptr));
    EXPECT_TRUE(processes(MediaFormat::nv12));
    pipeline->release();
}

}  // namespace
}  // namespace zlk::testing
