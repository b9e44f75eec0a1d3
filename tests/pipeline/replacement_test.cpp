/*
 * Checks background replacement by what a recording engine is given: how often a background is
 * uploaded or cleared, its size, format and first byte, and a log of the calls made. The fixture
 * enables replacement on a fresh pipeline and keeps the controller it gets back, through which the
 * tests set pictures. Setting a picture is only half of the path: the tests process a frame before
 * they look at the engine, since that is when the pipeline passes the background on. The later
 * tests cover what controllers may still do after a backend switch, a disable and the end of the
 * pipeline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pipeline/background_replacement.h"
#include "pipeline_fakes.h"

namespace zlk::testing {
namespace {

class Replacement : public ::testing::Test {
protected:
    void SetUp() override {
        IReplacementController* handle = nullptr;
        ASSERT_EQ(f.pipeline->enableReplaceBackground(&handle), ResultCode::ok);
        controller.reset(handle);
    }
    // Processes one frame so the pipeline updates the engine's background.
    void processFrame() { FramePtr(f.pipeline->process(input.get(), nullptr)); }

    // Members go in reverse order of declaration, so the input frame and the controller are
    // released before the fixture that holds the pipeline.
    PipelineFixture f;
    ControllerPtr controller;
    FramePtr input{ownedFrame()};
};

TEST_F(Replacement, OwnedPictureIsSentOnlyWhenItsVersionChanges) {
    FramePtr picture(ownedFrame(6, 3, 99));
    controller->setBackground(picture.get());
    controller->setBackground(picture.get());  // the same frame again: nothing to resend
    processFrame();
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 1);
    EXPECT_EQ(f.engine().background.size(), (image::USize{6, 3}));
    EXPECT_EQ(f.engine().background.data()[0], 99);

    // The picture is written to but not set again, so the pipeline has to notice the new version
    // by itself. Two frames follow the write and the count rises by one, from 1 to 2: one change
    // costs one upload.
    ILockedFrameData* locked = picture->lock(LockAccess::write);
    locked->dataPointerOfPlanar(0)[0] = 5;
    locked->release();
    processFrame();
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 2);
    EXPECT_EQ(f.engine().background.data()[0], 5);

    picture->lock(LockAccess::read)->release();  // a read lock changes nothing
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 2);
}

TEST_F(Replacement, OwnedPictureStaysAfterTheCallerReleasesIt) {
    FramePtr picture(ownedFrame(4, 4, 1));
    controller->setBackground(picture.get());
    // The caller's reference goes before any frame is processed, so the upload below works only if
    // setting the picture kept it alive.
    picture.reset();
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 1);
    EXPECT_EQ(f.engine().backgroundClears, 0);
}

TEST_F(Replacement, CallerMemoryPictureVanishesWithItsFrame) {
    // 4 x 4 pixels of 4 bytes are 64 bytes, in rows of 16. The frame wrapped around them does not
    // own them, unlike those from ownedFrame.
    std::vector<uint8_t> pixels(4 * 4 * 4, 33);
    auto frame =
        media::Frame::wrap(std::vector<uint8_t*>{pixels.data()}, std::vector<int32_t>{16}, MediaFormat::bgra, {4, 4});
    FramePtr picture(new APIFrameAdapter(std::move(frame), false));
    controller->setBackground(picture.get());
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 1);
    picture.reset();  // the caller may free its memory now
    processFrame();
    EXPECT_EQ(f.engine().backgroundClears, 1);
    EXPECT_TRUE(f.engine().background.empty());
    controller->clearBackground();  // already gone: nothing to do, nothing breaks
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 1);
}

TEST_F(Replacement, Nv12PictureIsConvertedAndHandedOver) {
    FramePtr picture(ownedFrame(4, 2, 128, MediaFormat::nv12));
    controller->setBackground(picture.get());
    processFrame();
    // The log holds whole entries, so this counts exact matches: one handover by move. The picture
    // went in as NV12 and the engine holds bgra8, so the conversion comes before the upload.
    EXPECT_EQ(std::count(f.log().begin(), f.log().end(), "setBackgroundImage(moved)"), 1);
    EXPECT_EQ(f.engine().background.format(), image::ImageFormat::bgra8);
}

TEST_F(Replacement, SecondEnableSharesTheStateAndDoesNotTouchTheEngine) {
    IReplacementController* second = nullptr;
    ASSERT_EQ(f.pipeline->enableReplaceBackground(&second), ResultCode::ok);
    ControllerPtr secondHandle(second);
    // Two handles, one state: enable has run twice by now, in SetUp and here, yet the engine has
    // logged a single call.
    EXPECT_NE(second, controller.get());
    EXPECT_EQ(std::count(f.log().begin(), f.log().end(), "enableReplaceBackground"), 1);
    FramePtr picture(ownedFrame(2, 2, 7));
    second->setBackground(picture.get());
    processFrame();
    EXPECT_EQ(f.engine().background.data()[0], 7);
    controller->setBackground(nullptr);  // null clears, through either controller
    processFrame();
    EXPECT_TRUE(f.engine().background.empty());
}

TEST_F(Replacement, BackendSwitchSendsThePictureToTheNewEngine) {
    FramePtr picture(ownedFrame(2, 2, 7));
    controller->setBackground(picture.get());
    processFrame();
    ConfigPtr config(new PipelineConfig(1, 1, 5));
    // The picture is not set again after the switch. That the first engine already had this
    // version must not stop the upload to the second, which is `engine(1)`.
    ASSERT_EQ(f.pipeline->setConfiguration(config.get()), ResultCode::ok);
    processFrame();
    EXPECT_EQ(f.engine(1).backgroundUploads, 1);
    EXPECT_EQ(f.engine(1).background.data()[0], 7);
}

TEST_F(Replacement, ControllersOutliveDisableAndThePipeline) {
    f.pipeline->disableReplaceBackground();
    EXPECT_FALSE(f.pipeline->isReplaceBackgroundEnabled());
    FramePtr picture(ownedFrame());
    // The old controller still accepts a picture after the disable, but it is cut off from the
    // pipeline and nothing is uploaded.
    controller->setBackground(picture.get());
    processFrame();
    EXPECT_EQ(f.engine().backgroundUploads, 0);

    IReplacementController* fresh = nullptr;
    ASSERT_EQ(f.pipeline->enableReplaceBackground(&fresh), ResultCode::ok);
    ControllerPtr freshHandle(fresh);
    processFrame();  // a fresh state has no picture
    EXPECT_EQ(f.engine().backgroundUploads, 0);

    f.pipeline->release();
    // The pipeline was released by hand, so the fixture must not be left with the stale pointer.
    f.pipeline = nullptr;
    // Taken after the release, so calls made while the pipeline goes away do not count. The three
    // controller calls that follow must add nothing to the log.
    const size_t calls = f.log().size();
    fresh->setBackground(picture.get());
    fresh->clearBackground();
    controller->setBackground(nullptr);
    EXPECT_EQ(f.log().size(), calls);
}

// Uses the plain fixture because the SetUp of Replacement asserts that enabling succeeds.
TEST(ReplacementEnable, RefusedByTheEngineLeavesNoState) {
    PipelineFixture f;
    // Set before the enable call, so that the engine answers it with a failure. The caller must
    // get that same code, and no handle.
    f.prepareEngine = [](RecordingEngine& engine) { engine.refuse["enableReplaceBackground"] = ResultCode::failed; };
    IReplacementController* handle = nullptr;
    EXPECT_EQ(f.pipeline->enableReplaceBackground(&handle), ResultCode::failed);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(f.pipeline->isReplaceBackgroundEnabled());
}

}  // namespace
}  // namespace zlk::testing
