/*
 * Implements the frame over three storage callbacks and supplies the callbacks for plain memory.
 * Allocated and wrapped frames both use a PlaneRecord as their handle, whose plane pointers are
 * fixed at creation, so locking just returns them and unlocking has nothing to do. Frame itself
 * counts the locks and caches the planes from the latest one, which is why planeData() and
 * planeStride() give null and 0 outside a lock. deepCopy() combines these parts: allocate, lock
 * both frames, copy plane by plane.
 */
#include "media/frame.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "image/image.h"
#include "media/locked_frame.h"

namespace zlk::media {

namespace {

// The handle of frames made by allocate() and wrap().
struct PlaneRecord {
    uint8_t* block = nullptr;  // owned allocation; null when wrapping caller memory
    LockedPlanes planes;
};

LockedPlanes lockRecord(void* handle, int32_t, LockAccess) { return static_cast<PlaneRecord*>(handle)->planes; }

void unlockRecord(void*, int32_t, LockAccess) {}

void releaseRecord(void* handle) {
    auto* record = static_cast<PlaneRecord*>(handle);
    // Deleting a null block is a no-op, so wrapped frames share this function and the caller's
    // memory is left alone.
    delete[] record->block;
    delete record;
}

// Frees the record and its block if a frame never takes it over.
using RecordPtr = std::unique_ptr<PlaneRecord, decltype(&releaseRecord)>;

RecordPtr newRecord() { return RecordPtr(new PlaneRecord, &releaseRecord); }

std::unique_ptr<Frame> frameOverRecord(RecordPtr record, FrameFormat format, image::USize size) {
    // The record keeps ownership while the frame is being built, so an exception here still frees
    // it; giving it up any earlier would leak the block.
    auto frame = std::make_unique<Frame>(record.get(), lockRecord, unlockRecord, releaseRecord, format, size,
                                         FrameStorage::memory, std::set<int32_t>{});
    record.release();  // now owned by the frame
    return frame;
}

}  // namespace

Frame::Frame(void* handle, LockFunction lockFn, UnlockFunction unlockFn, ReleaseFunction releaseFn, FrameFormat format,
             image::USize size, FrameStorage storage, std::set<int32_t> attributes)
    : handle_(handle),
      lockFunction_(lockFn),
      unlockFunction_(unlockFn),
      releaseFunction_(releaseFn),
      storage_(storage),
      format_(format),
      size_(size),
      attributes_(std::move(attributes)) {}

Frame::~Frame() {
    if (releaseFunction_ != nullptr) releaseFunction_(handle_);
}

PlaneLayout planeLayout(FrameFormat format, image::USize size) {
    PlaneLayout layout;
    // For NV12 at 5x3, plane 0 has stride 5, offset 0 and 3 rows, making 15 bytes; plane 1 has
    // stride 6, offset 15 and 2 rows, making 27 in total.
    for (uint32_t i = 0; i < planeCount(format.format); ++i) {
        const uint64_t stride = bytesPerLine(format.format, size.width, i);
        if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            throw std::invalid_argument("Frame size is too large");
        layout.stride[i] = static_cast<int32_t>(stride);
        layout.offset[i] = layout.bytes;
        // stride < 2^31 and rows < 2^32, so neither the product nor the sum of two can wrap.
        layout.bytes += stride * planeRows(format.format, size.height, i);
    }
    // Matters where size_t is narrower than 64 bits: the array size in allocate() would otherwise
    // be cut down to a smaller block than the offsets assume.
    if (layout.bytes > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    return layout;
}

std::unique_ptr<Frame> Frame::allocate(FrameFormat format, image::USize size) {
    const PlaneLayout layout = planeLayout(format, size);
    RecordPtr record = newRecord();
    record->block = new uint8_t[layout.bytes];
    for (uint32_t i = 0; i < planeCount(format.format); ++i) {
        record->planes.data[i] = record->block + layout.offset[i];
        record->planes.stride[i] = layout.stride[i];
    }
    return frameOverRecord(std::move(record), format, size);
}

std::unique_ptr<Frame> Frame::wrap(std::span<uint8_t* const> planes, std::span<const int32_t> strides,
                                   FrameFormat format, image::USize size) {
    const uint32_t count = planeCount(format.format);
    if (planes.size() != count || strides.size() != count) throw std::invalid_argument("Incorrect planar count");
    RecordPtr record = newRecord();
    for (uint32_t i = 0; i < count; ++i) {
        if (planes[i] == nullptr) throw std::invalid_argument("Plane pointer is null");
        // The sign is tested first because a negative stride cast to uint64_t becomes huge and
        // would pass the length test. A BGRA row 10 pixels wide needs 40 bytes, so 39 is refused
        // and 64 is accepted as padded.
        if (strides[i] < 0 || static_cast<uint64_t>(strides[i]) < bytesPerLine(format.format, size.width, i))
            throw std::invalid_argument("Plane stride is shorter than a row");
        record->planes.data[i] = planes[i];
        record->planes.stride[i] = strides[i];
    }
    return frameOverRecord(std::move(record), format, size);
}

std::shared_ptr<Frame> Frame::deepCopy(Frame& source) {
    std::shared_ptr<Frame> copy = allocate(source.format(), source.size());
    LockedFrame from(source, LockAccess::read);
    LockedFrame to(*copy, LockAccess::write);
    const MediaFormat format = source.mediaFormat();
    for (uint32_t i = 0; i < planeCount(format); ++i) {
        const auto plane = static_cast<int32_t>(i);
        // The row length comes from the format rather than from a stride, so padding in the source
        // is skipped and the two strides may differ.
        image::copyPlane(from.planeData(plane), from.planeStride(plane), to.planeData(plane), to.planeStride(plane),
                         bytesPerLine(format, source.size().width, i), planeRows(format, source.size().height, i));
    }
    return copy;
}

void Frame::lock(LockAccess access) {
    // Read, write or both: any other value would be passed on to the storage as a grant of nothing
    // in particular.
    if (access != LockAccess::read && access != LockAccess::write && access != LockAccess::readWrite)
        throw std::invalid_argument("Invalid lock access");
    // Storage keeps its planes in place while it is locked, so a nested lock sees the same ones.
    locked_ = lockFunction_(handle_, -1, access);
    // Counted only once the storage has granted the lock, so a lock function that throws leaves
    // the count unchanged.
    ++lockCount_;
}

void Frame::unlock(LockAccess access) {
    // Keeps the unsigned count from wrapping below zero and the storage from receiving an unlock
    // it has no lock for.
    if (lockCount_ == 0) return;
    unlockFunction_(handle_, -1, access);
    // With two nested locks the first unlock takes the count from 2 to 1 and keeps the planes; the
    // second reaches 0 and clears them.
    if (--lockCount_ == 0) locked_ = LockedPlanes{};
}

// The index is checked against the two array slots, not the format; a one-plane format simply has
// null in slot 1.
uint8_t* Frame::planeData(int32_t plane) const { return plane == 0 || plane == 1 ? locked_.data[plane] : nullptr; }

int32_t Frame::planeStride(int32_t plane) const { return plane == 0 || plane == 1 ? locked_.stride[plane] : 0; }

std::shared_ptr<Frame> makeSharedFrame(FrameFormat format, image::USize size) { return Frame::allocate(format, size); }

}  // namespace zlk::media
