#include "media/frame_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "media/locked_frame.h"

namespace zlk::media {
namespace {

uint8_t* pixelsOf(Frame& frame) {
    const LockedFrame locked(frame, LockAccess::read);
    return locked.planeData(0);
}

TEST(FramePool, ReleasedPixelsServeTheNextFrameOfTheSameFormatAndSize) {
    FramePool pool(2);
    // The application keeps the last result while the next is made, as a display loop does.
    std::shared_ptr<Frame> shown = pool.get(MediaFormat::bgra, {64, 32});
    std::shared_ptr<Frame> next = pool.get(MediaFormat::bgra, {64, 32});
    uint8_t* const blocks[2] = {pixelsOf(*shown), pixelsOf(*next)};
    EXPECT_NE(blocks[0], blocks[1]);
    for (int frame = 0; frame < 6; ++frame) {
        shown = std::move(next);
        next = pool.get(MediaFormat::bgra, {64, 32});
        EXPECT_TRUE(pixelsOf(*next) == blocks[0] || pixelsOf(*next) == blocks[1]) << "frame " << frame;
        EXPECT_NE(pixelsOf(*next), pixelsOf(*shown));
    }
    // A pooled frame is laid out and behaves as an allocated one.
    const std::shared_ptr<Frame> nv12 = pool.get(FrameFormat(MediaFormat::nv12, RangeType::video), {65, 33});
    const auto allocated = Frame::allocate(FrameFormat(MediaFormat::nv12, RangeType::video), {65, 33});
    const LockedFrame pooledPlanes(*nv12, LockAccess::write);
    const LockedFrame allocatedPlanes(*allocated, LockAccess::write);
    for (int32_t plane = 0; plane < 2; ++plane)
        EXPECT_EQ(pooledPlanes.planeStride(plane), allocatedPlanes.planeStride(plane));
    EXPECT_EQ(pooledPlanes.planeData(1), pooledPlanes.planeData(0) + 65 * 33);
    EXPECT_EQ(nv12->format(), allocated->format());
    EXPECT_EQ(nv12->storage(), FrameStorage::memory);
    EXPECT_EQ(nv12->version(), 1u);
}

TEST(FramePool, KeepsAtMostItsLimitAndOnlyTheCurrentShape) {
    FramePool pool(2);
    {
        std::vector<std::shared_ptr<Frame>> many;
        for (int i = 0; i < 5; ++i) many.push_back(pool.get(MediaFormat::bgra, {16, 16}));
    }
    EXPECT_EQ(pool.keptBlocks(), 2u);
    // Another size or format drops the kept blocks, and frames of the old shape released later are
    // not kept either.
    std::shared_ptr<Frame> old = pool.get(MediaFormat::bgra, {16, 16});
    const std::shared_ptr<Frame> other = pool.get(MediaFormat::rgba, {16, 16});
    EXPECT_EQ(pool.keptBlocks(), 0u);
    old.reset();
    EXPECT_EQ(pool.keptBlocks(), 0u);
    EXPECT_THROW(pool.get(MediaFormat::bgra, {600'000'000, 1}), std::invalid_argument);
}

TEST(FramePool, FramesOutliveThePoolAndMayBeReleasedOnAnyThread) {
    std::vector<std::shared_ptr<Frame>> frames;
    {
        FramePool pool(4);
        for (int i = 0; i < 8; ++i) frames.push_back(pool.get(MediaFormat::bgra, {32, 8}));
        std::thread releaser([&] {
            for (int i = 0; i < 4; ++i) frames[static_cast<size_t>(i)].reset();
        });
        for (int i = 0; i < 100; ++i) pool.get(MediaFormat::bgra, {32, 8});
        releaser.join();
    }
    // The pool is gone: these blocks are freed (AddressSanitizer and LeakSanitizer check it).
    {
        const LockedFrame locked(*frames.back(), LockAccess::write);
        locked.planeData(0)[0] = 1;
    }
    frames.clear();
}

}  // namespace
}  // namespace zlk::media
