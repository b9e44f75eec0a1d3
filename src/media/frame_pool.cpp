/*
 * Recycles pixel blocks between frames of one format and size. get() takes a block off the shared
 * shelf or allocates one, and gives the frame a record that owns it; destroying the frame runs
 * releasePooled(), which shelves the block or frees it. The shelf's mutex guards the block list,
 * the current format and size, and the open flag, as frames may be released on other threads.
 */
#include "media/frame_pool.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace zlk::media {

// The kept blocks, shared with every frame the pool made, so a frame released on any thread, or
// after the pool is gone, finds where its block goes.
struct FramePool::Shelf {
    std::mutex mutex;
    uint32_t keep = 0;
    FrameFormat format{MediaFormat::bgra};
    image::USize size;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    bool open = true;  // false once the pool is destroyed
};

namespace {

// The handle of a pooled frame.
struct PooledRecord {
    std::shared_ptr<FramePool::Shelf> shelf;
    std::unique_ptr<uint8_t[]> block;
    FrameFormat format{MediaFormat::bgra};
    image::USize size;
    LockedPlanes planes;
};

LockedPlanes lockPooled(void* handle, int32_t, LockAccess) { return static_cast<PooledRecord*>(handle)->planes; }

void unlockPooled(void*, int32_t, LockAccess) {}

void releasePooled(void* handle) {
    std::unique_ptr<PooledRecord> record(static_cast<PooledRecord*>(handle));
    FramePool::Shelf& shelf = *record->shelf;
    // Declared after the record, so it unlocks before the record is destroyed. That order matters
    // because the record may hold the last share of the shelf, and with it this mutex.
    const std::lock_guard lock(shelf.mutex);
    // A block from before a format or size change no longer matches and is freed with its record,
    // as is one beyond the limit: with keep at 2, a third returned block is dropped.
    if (shelf.open && shelf.format == record->format && shelf.size == record->size && shelf.blocks.size() < shelf.keep)
        shelf.blocks.push_back(std::move(record->block));
}

}  // namespace

FramePool::FramePool(uint32_t keep) : shelf_(std::make_shared<Shelf>()) { shelf_->keep = keep; }

FramePool::~FramePool() {
    const std::lock_guard lock(shelf_->mutex);
    // Frames still alive hold the shelf too, so the flag tells their release to free the blocks
    // instead of storing them.
    shelf_->open = false;
    shelf_->blocks.clear();
}

std::shared_ptr<Frame> FramePool::get(FrameFormat format, image::USize size) {
    // Computed before the shelf is touched, so a size that throws leaves the kept blocks in place.
    const PlaneLayout layout = planeLayout(format, size);
    auto record = std::make_unique<PooledRecord>();
    record->shelf = shelf_;
    record->format = format;
    record->size = size;
    {
        const std::lock_guard lock(shelf_->mutex);
        if (shelf_->format != format || shelf_->size != size) {
            shelf_->blocks.clear();
            shelf_->format = format;
            shelf_->size = size;
        }
        if (!shelf_->blocks.empty()) {
            record->block = std::move(shelf_->blocks.back());
            shelf_->blocks.pop_back();
        }
    }
    // Allocation happens outside the mutex, so releases on other threads don't wait for it.
    if (!record->block) record->block = std::make_unique_for_overwrite<uint8_t[]>(layout.bytes);
    for (uint32_t i = 0; i < planeCount(format.format); ++i) {
        record->planes.data[i] = record->block.get() + layout.offset[i];
        record->planes.stride[i] = layout.stride[i];
    }
    auto frame = std::make_shared<Frame>(record.get(), lockPooled, unlockPooled, releasePooled, format, size,
                                         FrameStorage::memory, std::set<int32_t>{});
    // Released only after the frame exists; if creating it throws, the record still frees the
    // block.
    record.release();  // now owned by the frame
    return frame;
}

uint32_t FramePool::keptBlocks() const {
    const std::lock_guard lock(shelf_->mutex);
    return static_cast<uint32_t>(shelf_->blocks.size());
}

}  // namespace zlk::media
