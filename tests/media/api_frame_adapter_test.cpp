/*
 * Tests the public frame adapter laid over a shared internal frame: what it reports, how its locks
 * behave and how internal code reaches the frame behind it. Adapters and locks are reference-style
 * objects ended by hand with release(), and a lock may outlive the caller's hold on its frame.
 * Several tests keep the internal frame beside the adapter, so that version, rotation and lock
 * count can be checked on the object both share.
 */
#include "media/api_frame_adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace zlk {
namespace {

TEST(APIFrame, ReportsFormatSizeAndPlanes) {
    auto* frame = new APIFrameAdapter(media::makeSharedFrame(MediaFormat::nv12, {6, 4}), true);
    EXPECT_EQ(frame->format(), MediaFormat::nv12);
    EXPECT_EQ(frame->width(), 6u);
    EXPECT_EQ(frame->height(), 4u);
    ILockedFrameData* locked = frame->lock(LockAccess::read);
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->bytesPerLineOfPlanar(1), 6);
    // The luma plane takes 6 x 4 = 24 bytes without padding, so chroma starts at byte 24.
    EXPECT_EQ(locked->dataPointerOfPlanar(1), locked->dataPointerOfPlanar(0) + 24);
    // These are the nearest indexes outside the two NV12 planes; they answer zero and null instead
    // of failing.
    for (const int32_t plane : {-1, 2}) {
        EXPECT_EQ(locked->bytesPerLineOfPlanar(plane), 0);
        EXPECT_EQ(locked->dataPointerOfPlanar(plane), nullptr);
    }
    locked->release();
    frame->release();
}

TEST(APIFrame, SinglePlaneFrameHasNoSecondPlane) {
    auto* frame = new APIFrameAdapter(media::makeSharedFrame(MediaFormat::bgra, {2, 2}), true);
    ILockedFrameData* locked = frame->lock(LockAccess::read);
    EXPECT_EQ(locked->bytesPerLineOfPlanar(1), 0);
    EXPECT_EQ(locked->dataPointerOfPlanar(1), nullptr);
    locked->release();
    EXPECT_EQ(frame->extension(2), nullptr);
    frame->release();
}

TEST(APIFrame, OnlyWriteLocksBumpTheVersion) {
    auto internal = media::makeSharedFrame(MediaFormat::bgra, {2, 2});
    auto* frame = new APIFrameAdapter(internal, true);
    struct Case {
        LockAccess access;
        uint64_t versionAfter;
    };
    // The cases share one frame, so the expected versions build up: 1 when new, still 1 after the
    // read, then 2 and 3. Reordering them changes the numbers.
    for (const Case c : {Case{LockAccess::read, 1}, Case{LockAccess::write, 2}, Case{LockAccess::readWrite, 3}}) {
        frame->lock(c.access)->release();
        EXPECT_EQ(internal->version(), c.versionAfter);
    }
    frame->release();
}

TEST(APIFrame, LockRefusesAccessOtherThanReadAndWrite) {
    auto internal = media::makeSharedFrame(MediaFormat::bgra, {2, 2});
    auto* frame = new APIFrameAdapter(internal, true);
    const uint64_t version = internal->version();
    // The cast lets integers through that name no access. A refusal must return null and also
    // leave the version alone, or users of the frame would take it for modified.
    for (const int32_t access : {0, 4, 7, -1}) {
        EXPECT_EQ(frame->lock(static_cast<LockAccess>(access)), nullptr) << access;
        EXPECT_EQ(internal->version(), version) << access;
    }
    // Nothing was left locked: a frame locked for reading by a caller cannot be written over.
    ILockedFrameData* locked = frame->lock(LockAccess::write);
    ASSERT_NE(locked, nullptr);
    locked->release();
    frame->release();
}

TEST(APIFrame, LockKeepsTheFrameAliveAfterRelease) {
    std::vector<uint8_t> pixels(16, 3);
    auto* frame = new APIFrameAdapter(
        media::Frame::wrap(std::vector<uint8_t*>{pixels.data()}, std::vector<int32_t>{8}, MediaFormat::bgra, {2, 2}),
        false);
    ILockedFrameData* locked = frame->lock(LockAccess::read);
    // The caller's hold ends first, so from here the lock alone has to keep the frame alive for
    // the reads below.
    frame->release();
    EXPECT_EQ(locked->dataPointerOfPlanar(0), pixels.data());  // the caller's memory, not a copy
    EXPECT_EQ(locked->bytesPerLineOfPlanar(0), 8);
    locked->release();
}

// A caller's live lock keeps its planes while other locks of the same frame begin and end: a
// second public lock, an internal one (the engine reading the input) and a deep copy.
TEST(APIFrame, LockKeepsItsPlanesWhenOtherLocksEnd) {
    auto internal = media::makeSharedFrame(MediaFormat::nv12, {4, 2});
    auto* frame = new APIFrameAdapter(internal, true);
    ILockedFrameData* held = frame->lock(LockAccess::read);
    uint8_t* const luma = held->dataPointerOfPlanar(0);
    uint8_t* const chroma = held->dataPointerOfPlanar(1);
    ASSERT_NE(luma, nullptr);
    frame->lock(LockAccess::write)->release();
    { media::LockedFrame engine(*internal, LockAccess::read); }
    // The copy itself is dropped at once; only its passing lock on the source matters here.
    media::Frame::deepCopy(*internal);
    EXPECT_EQ(held->dataPointerOfPlanar(0), luma);
    EXPECT_EQ(held->dataPointerOfPlanar(1), chroma);
    EXPECT_EQ(held->bytesPerLineOfPlanar(1), 4);
    held->release();
    // Zero shows that the write lock, the engine's lock and the copy's lock were each paired with
    // an unlock.
    EXPECT_EQ(internal->lockCount(), 0u);
    frame->release();
}

TEST(APIFrame, InternalAccessAndRotation) {
    auto internal = media::makeSharedFrame(MediaFormat::rgba, {2, 2});
    auto* frame = new APIFrameAdapter(internal, false);
    const InternalFrame access = internalFrame(frame);
    EXPECT_EQ(access.frame, internal);
    EXPECT_FALSE(access.ownsData);
    // Rotation set through the public object is stored in the shared internal frame, so both views
    // agree.
    setFrameRotation(frame, 270);
    EXPECT_EQ(frameRotation(frame), 270);
    EXPECT_EQ(internal->rotation(), 270);
    EXPECT_THROW(internalFrame(nullptr), std::invalid_argument);
    frame->release();
}

}  // namespace
}  // namespace zlk
