/*
 * Tests the internal frame, which may own one allocated block, refer to the caller's planes, copy
 * another frame or sit on storage reached through lock, unlock and release functions. Pixels are
 * reached through LockedFrame, which holds a lock for its scope, or through LockedImage, which
 * presents the frame as an image and converts NV12. A storage that records its calls shows what
 * reaches it and when. Sizes, strides and bytes are chosen so that padding, rounding and plane
 * order show in the results.
 */
#include "media/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/locked_frame.h"

namespace zlk::media {
namespace {

using image::USize;

// Error is named by the caller while Body is deduced. An exception of an unrelated type is not
// caught here; it leaves the helper and GoogleTest fails the test. The message is compared as a
// whole string, so rewording an error breaks its test.
template <class Error, class Body>
void expectError(Body&& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(FrameFormat, RangeOtherThanFullOnlyForNv12) {
    EXPECT_EQ(FrameFormat(MediaFormat::bgra).range, RangeType::full);
    EXPECT_EQ(FrameFormat(MediaFormat::nv12, RangeType::video).range, RangeType::video);
    // Range takes part in comparison, so two NV12 formats with different ranges are not
    // interchangeable.
    EXPECT_NE(FrameFormat(MediaFormat::nv12, RangeType::video), FrameFormat(MediaFormat::nv12));
    for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::rgba}) {
        expectError<std::invalid_argument>([&] { FrameFormat(format, RangeType::video); },
                                           "Only the NV12 format can have a range other than full.");
    }
}

// Expected layout of one allocated frame. Planes the format lacks are written as 0, which is also
// what planeStride() and planeRows() return for them, so the loop can ask for both planes in every
// case.
struct LayoutCase {
    MediaFormat format;
    USize size;
    uint32_t planes;
    int32_t strides[2];
    uint32_t rows[2];
};

TEST(FrameLayout, AllocatedPlanes) {
    const LayoutCase cases[] = {
        {MediaFormat::bgra, {640, 480}, 1, {2560, 0}, {480, 0}},
        {MediaFormat::rgba, {3, 5}, 1, {12, 0}, {5, 0}},
        {MediaFormat::nv12, {640, 480}, 2, {640, 640}, {480, 240}},
        // Odd sizes round the chroma plane up so the last column and row keep their chroma.
        {MediaFormat::nv12, {641, 481}, 2, {641, 642}, {481, 241}},
        {static_cast<MediaFormat>(9), {640, 480}, 0, {0, 0}, {0, 0}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " " + std::to_string(c.size.width));
        EXPECT_EQ(planeCount(c.format), c.planes);
        // The unknown format 9 is allocated too: it gives a frame without planes, not an
        // exception.
        auto frame = Frame::allocate(c.format, c.size);
        LockedFrame locked(*frame, LockAccess::write);
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(locked.planeStride(i), c.strides[i]);
            EXPECT_EQ(planeRows(c.format, c.size.height, static_cast<uint32_t>(i)), c.rows[i]);
            EXPECT_EQ(locked.planeData(i) != nullptr, static_cast<uint32_t>(i) < c.planes);
        }
        if (c.planes == 2) {  // planes follow each other in one block
            // There is no gap between the planes, even at odd sizes: for 641 x 481 chroma starts
            // at byte 641 * 481 = 308321. Its rows take 642 bytes, as 641 pixels need 321 two-byte
            // chroma pairs.
            EXPECT_EQ(locked.planeData(1), locked.planeData(0) + c.strides[0] * c.rows[0]);
        }
        EXPECT_EQ(frame->storage(), FrameStorage::memory);
        EXPECT_EQ(frame->rotation(), 0);
        EXPECT_EQ(frame->version(), 1u);
    }
}

// The two failures have different exception types. 4 * 600,000,000 is 2.4 billion, above the
// int32_t limit of 2,147,483,647, so the arguments are refused; 4 * 500,000,000 is 2 billion and
// fits, so only the allocation can fail.
TEST(FrameLayout, SizesWhoseBytesDoNotFitAreRefused) {
    // A 32-bit stride can't hold 4 x 600 million bytes.
    EXPECT_THROW(Frame::allocate(MediaFormat::bgra, {600'000'000, 1}), std::invalid_argument);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer aborts on such a request instead of throwing
    // Strides fit but the block (about 2^63 bytes) can't be had.
    EXPECT_THROW(Frame::allocate(MediaFormat::bgra, {500'000'000, std::numeric_limits<uint32_t>::max()}),
                 std::bad_alloc);
#endif
}

TEST(FrameWrap, ReferencesCallerMemory) {
    std::vector<uint8_t> luma(20 * 4, 1), chroma(20 * 2, 2);
    uint8_t* planes[] = {luma.data(), chroma.data()};
    const int32_t strides[] = {20, 20};
    {
        auto frame = Frame::wrap(planes, strides, FrameFormat(MediaFormat::nv12, RangeType::video), {16, 4});
        // Declared after the frame so that it is destroyed first, and the unlock still finds a
        // living frame.
        LockedFrame locked(*frame, LockAccess::readWrite);
        EXPECT_EQ(locked.planeData(0), luma.data());
        EXPECT_EQ(locked.planeData(1), chroma.data());
        EXPECT_EQ(locked.planeStride(1), 20);
    }
    EXPECT_EQ(luma, std::vector<uint8_t>(80, 1));  // released without touching the caller's memory
}

TEST(FrameWrap, RefusesPlanesItCannotReadSafely) {
    std::vector<uint8_t> memory(64 * 64);
    uint8_t* one[] = {memory.data()};
    uint8_t* two[] = {memory.data(), memory.data()};
    uint8_t* withNull[] = {memory.data(), nullptr};
    const int32_t oneStride[] = {64};
    const int32_t twoStrides[] = {64, 64};
    const FrameFormat nv12(MediaFormat::nv12);

    // NV12 needs two planes and two strides, BGRA one of each. Either list having the wrong length
    // is enough for a refusal, as the second call shows with two planes but one stride.
    expectError<std::invalid_argument>([&] { Frame::wrap(one, oneStride, nv12, {16, 16}); }, "Incorrect planar count");
    expectError<std::invalid_argument>([&] { Frame::wrap(two, oneStride, nv12, {16, 16}); }, "Incorrect planar count");
    expectError<std::invalid_argument>(
        [&] {
            Frame::wrap(two, twoStrides, MediaFormat::bgra, {16, 16});
        },
        "Incorrect planar count");
    EXPECT_THROW(Frame::wrap(withNull, twoStrides, nv12, {16, 16}), std::invalid_argument);
    const int32_t shortStride[] = {63};  // 16 BGRA pixels need 64 bytes
    EXPECT_THROW(Frame::wrap(one, shortStride, MediaFormat::bgra, {16, 16}), std::invalid_argument);
    // The magnitude would be enough for a row, so it is the sign that is refused: rows stored
    // bottom-up cannot be wrapped.
    const int32_t negative[] = {-64};
    EXPECT_THROW(Frame::wrap(one, negative, MediaFormat::bgra, {16, 16}), std::invalid_argument);
    // Luma is satisfied by 15 bytes, but 15 pixels need 8 chroma pairs, so the refusal comes from
    // the second plane alone.
    const int32_t oddChroma[] = {15, 15};  // an odd width's chroma row needs 16 bytes
    EXPECT_THROW(Frame::wrap(two, oddChroma, nv12, {15, 16}), std::invalid_argument);
}

TEST(FrameCopy, DeepCopyIsCompactIndependentAndFresh) {
    const USize size{6, 4};
    const int32_t strides[] = {10, 12};  // padded caller rows
    std::vector<uint8_t> luma(10 * 4), chroma(12 * 2);
    // Each luma byte holds its offset, 0 to 39, and each chroma byte 100 plus its offset, up to
    // 123. Nothing wraps in a uint8_t and the planes share no value, so a misplaced byte is
    // noticed.
    std::iota(luma.begin(), luma.end(), uint8_t{0});
    std::iota(chroma.begin(), chroma.end(), uint8_t{100});
    uint8_t* planes[] = {luma.data(), chroma.data()};
    auto source = Frame::wrap(planes, strides, FrameFormat(MediaFormat::nv12, RangeType::video), size);
    // Rotation and version are moved off their starting values, so the 0 and 1 expected of the
    // copy can't have been inherited.
    source->setRotation(90);
    source->markModified();

    auto copy = Frame::deepCopy(*source);

    EXPECT_EQ(copy->format(), FrameFormat(MediaFormat::nv12, RangeType::video));
    EXPECT_EQ(copy->rotation(), 0);
    EXPECT_EQ(copy->version(), 1u);
    EXPECT_EQ(copy->storage(), FrameStorage::memory);
    luma.assign(luma.size(), 0);  // the copy must not follow the caller's memory
    LockedFrame locked(*copy);
    // These checks stop the test on failure because the loops below index with a stride of 6.
    ASSERT_EQ(locked.planeStride(0), 6);
    ASSERT_EQ(locked.planeStride(1), 6);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(locked.planeData(0)[y * 6 + x], y * 10 + x);
    // For y = 1 and x = 5 the copy's byte 11 must hold 100 + 12 + 5 = 117, so the 6 padding bytes
    // of the source row were skipped.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(locked.planeData(1)[y * 6 + x], 100 + y * 12 + x);
}

// Storage functions that record how the frame calls them.
struct RecordingStorage {
    uint8_t pixels[16] = {};
    int locks = 0, unlocks = 0, releases = 0;
    int32_t lastPlane = 0;
    LockAccess lastLock{}, lastUnlock{};

    // The handle is the RecordingStorage itself, as passed by frame(). Only plane 0 is filled in;
    // the other entry keeps its default, which lets a test see how a plane the storage did not
    // supply is reported.
    static LockedPlanes lock(void* handle, int32_t plane, LockAccess access) {
        auto* self = static_cast<RecordingStorage*>(handle);
        ++self->locks;
        self->lastPlane = plane;
        self->lastLock = access;
        LockedPlanes planes;
        planes.data[0] = self->pixels;
        planes.stride[0] = 8;
        return planes;
    }
    static void unlock(void* handle, int32_t, LockAccess access) {
        auto* self = static_cast<RecordingStorage*>(handle);
        ++self->unlocks;
        self->lastUnlock = access;
    }
    // Only counts, since the object belongs to the test and must not be deleted by the frame.
    static void release(void* handle) { ++static_cast<RecordingStorage*>(handle)->releases; }

    // The frame keeps a bare pointer to this object, so the storage has to be declared before the
    // frame and outlive it.
    std::unique_ptr<Frame> frame(std::set<int32_t> attributes = {}) {
        return std::make_unique<Frame>(this, lock, unlock, release, MediaFormat::bgra, USize{2, 2},
                                       FrameStorage::pixelBuffer, std::move(attributes));
    }
};

TEST(FrameLocking, PassesAllPlanesAndTheAccessThrough) {
    RecordingStorage storage;
    auto frame = storage.frame({FrameAttribute::metalCompatible});
    EXPECT_TRUE(frame->hasAttribute(FrameAttribute::metalCompatible));
    EXPECT_FALSE(frame->hasAttribute(1));
    {
        LockedFrame locked(*frame, LockAccess::readWrite);
        // The storage is asked once for the whole frame, with -1 in place of a plane index. The
        // field starts at 0, so the value must come from the call.
        EXPECT_EQ(storage.lastPlane, -1);
        EXPECT_EQ(storage.lastLock, LockAccess::readWrite);
        EXPECT_EQ(locked.planeData(0), storage.pixels);
        EXPECT_EQ(locked.planeData(1), nullptr);
        EXPECT_EQ(locked.planeStride(1), 0);
        EXPECT_EQ(locked.planeData(2), nullptr);
        EXPECT_EQ(locked.planeData(-1), nullptr);
    }
    EXPECT_EQ(storage.unlocks, 1);
    EXPECT_EQ(storage.lastUnlock, LockAccess::readWrite);
    EXPECT_EQ(frame->planeData(0), nullptr);  // cleared by unlock
    frame.reset();
    // Destroying the frame hands the storage back exactly once.
    EXPECT_EQ(storage.releases, 1);
}

TEST(FrameLocking, NestedLocksKeepThePlanesUntilTheLastUnlock) {
    RecordingStorage storage;
    auto frame = storage.frame();
    {
        LockedFrame outer(*frame, LockAccess::read);
        {
            // Locks are counted, not exclusive: a write lock is granted while a read lock is still
            // held.
            LockedFrame inner(*frame, LockAccess::write);
            EXPECT_EQ(frame->lockCount(), 2u);
        }
        // The inner lock reached the storage with its own access; the outer one still sees its planes.
        EXPECT_EQ(storage.locks, 2);
        EXPECT_EQ(storage.unlocks, 1);
        EXPECT_EQ(storage.lastUnlock, LockAccess::write);
        EXPECT_EQ(outer.planeData(0), storage.pixels);
        EXPECT_EQ(outer.planeStride(0), 8);
    }
    EXPECT_EQ(storage.unlocks, 2);
    EXPECT_EQ(storage.lastUnlock, LockAccess::read);
    // The planes are cleared when the count falls to zero, not at each unlock; clearing them
    // earlier would have left the outer lock with null.
    EXPECT_EQ(frame->planeData(0), nullptr);
    // An unlock without a lock does not reach the storage.
    frame->unlock(LockAccess::read);
    // The count stays at 2, so a stray unlock can't unbalance a storage that pairs its calls.
    EXPECT_EQ(storage.unlocks, 2);
}

TEST(FrameLocking, VersionCountsModifications) {
    auto frame = Frame::allocate(MediaFormat::bgra, {1, 1});
    EXPECT_EQ(frame->version(), 1u);
    frame->markModified();
    frame->markModified();
    // A new frame starts at 1, so two modifications make 3.
    EXPECT_EQ(frame->version(), 3u);
}

TEST(LockedImage, BgraAndRgbaAreLockedViews) {
    for (const auto& [format, imageFormat] : {std::pair{MediaFormat::bgra, image::ImageFormat::bgra8},
                                              std::pair{MediaFormat::rgba, image::ImageFormat::rgba8}}) {
        // A new storage for each format keeps the unlock counts from adding up.
        RecordingStorage storage;
        auto frame = std::make_unique<Frame>(&storage, RecordingStorage::lock, RecordingStorage::unlock,
                                             RecordingStorage::release, format, USize{2, 2}, FrameStorage::memory,
                                             std::set<int32_t>{});
        {
            LockedImage locked(*frame, LockAccess::write);
            EXPECT_FALSE(locked.isConverted());
            EXPECT_EQ(locked.image().format(), imageFormat);
            EXPECT_EQ(locked.image().data(), storage.pixels);
            EXPECT_EQ(locked.image().stride(), 8);
            EXPECT_EQ(storage.unlocks, 0);
            // The view's pixels belong to the storage and are lent only while locked, so taking
            // the image has to copy them. The lock itself stays until the scope ends, hence the
            // single unlock checked after it.
            image::Image taken = locked.takeImage();
            EXPECT_NE(taken.data(), storage.pixels);
        }
        EXPECT_EQ(storage.unlocks, 1);
        EXPECT_EQ(storage.lastUnlock, LockAccess::write);
    }
}

TEST(LockedImage, Nv12IsConvertedInItsRangeAndNotKeptLocked) {
    struct Case {
        RangeType range;
        uint8_t luma;   // stored luma
        uint8_t white;  // what it is presented as
    };
    // 235 is white in video range and a light grey in full range, where white is 255.
    for (const Case c :
         {Case{RangeType::video, 235, 255}, Case{RangeType::full, 235, 235}, Case{RangeType::full, 255, 255}}) {
        auto frame = Frame::allocate(FrameFormat(MediaFormat::nv12, c.range), {4, 2});
        {
            LockedFrame locked(*frame, LockAccess::write);
            std::fill_n(locked.planeData(0), 8, c.luma);
            // A 4 x 2 frame has 8 luma bytes and one chroma row of 4. Chroma 128 is neutral, so
            // the result is grey and a single colour channel is enough to check.
            std::fill_n(locked.planeData(1), 4, uint8_t{128});
        }
        // The filling lock must have ended by now, or the planes would still be set in the check
        // that the conversion leaves no lock behind.
        LockedImage presented(*frame, LockAccess::readWrite);
        EXPECT_TRUE(presented.isConverted());
        EXPECT_EQ(frame->planeData(0), nullptr);  // no lock held
        image::Image taken = presented.takeImage();
        // The frame is destroyed before the pixels are read, which proves that the taken image
        // owns its memory.
        frame.reset();
        ASSERT_EQ(taken.format(), image::ImageFormat::bgra8);
        // Byte 12 is the blue of the fourth pixel, here in the last row. Video luma 235 gives (235
        // - 16) * 255 / 219 = 255; the tolerance of 1 allows for rounding.
        EXPECT_NEAR(taken.row(1)[12], c.white, 1) << "range " << int(c.range) << " luma " << int(c.luma);
    }
}

TEST(LockedImage, UnknownFormatIsRefused) {
    auto frame = Frame::allocate(static_cast<MediaFormat>(0), {2, 2});
    // Allocating such a frame succeeds, so the refusal comes only when it is to be presented as an
    // image.
    EXPECT_THROW(LockedImage(*frame, LockAccess::read), std::invalid_argument);
}

}  // namespace
}  // namespace zlk::media
