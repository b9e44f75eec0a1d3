// The library's one in-memory video frame: opaque storage reached through lock/unlock/release
// functions, so allocated memory, caller memory and pixel buffers share one type.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "image/geometry.h"
#include "media/frame_format.h"

namespace zlk::media {

class Frame {
public:
    // Storage functions. The frame always passes plane -1 (all planes).
    using LockFunction = LockedPlanes (*)(void* handle, int32_t plane, LockAccess access);
    using UnlockFunction = void (*)(void* handle, int32_t plane, LockAccess access);
    using ReleaseFunction = void (*)(void* handle);

    // Adopts `handle`; `release` is called with it once, when the frame is destroyed.
    Frame(void* handle, LockFunction lock, UnlockFunction unlock, ReleaseFunction release, FrameFormat format,
          image::USize size, FrameStorage storage, std::set<int32_t> attributes);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // A frame owning one uninitialised block with the planes laid out one after another, each with
    // a stride of bytesPerLine. Throws std::invalid_argument when a stride does not fit in 32 bits,
    // std::bad_alloc when the memory can't be had.
    static std::unique_ptr<Frame> allocate(FrameFormat format, image::USize size);

    // A frame over caller memory (not copied, never freed). Throws std::invalid_argument with
    // "Incorrect planar count" when the pointer or stride count differs from the format's plane
    // count, and when a plane pointer is null or a stride is shorter than the plane's row.
    static std::unique_ptr<Frame> wrap(std::span<uint8_t* const> planes, std::span<const int32_t> strides,
                                       FrameFormat format, image::USize size);

    // A new allocated frame with the same format (range included), size and pixels; rotation 0,
    // no attributes, version 1.
    static std::shared_ptr<Frame> deepCopy(Frame& source);

    FrameFormat format() const { return format_; }
    MediaFormat mediaFormat() const { return format_.format; }
    image::USize size() const { return size_; }
    FrameStorage storage() const { return storage_; }
    void* handle() const { return handle_; }
    int32_t rotation() const { return rotation_; }
    void setRotation(int32_t degrees) { rotation_ = degrees; }
    bool hasAttribute(int32_t key) const { return attributes_.contains(key); }
    uint64_t version() const { return version_; }
    void markModified() { ++version_; }

    // Locks nest: every lock calls the storage's lock function with its own access and every
    // unlock the unlock function with its own, so storage that counts locks (a pixel buffer) stays
    // locked until the last holder lets go. The planes stay readable until then too: an inner lock
    // that ends (the engine reading a frame a caller still holds locked) must not take them away.
    // An unlock with no lock outstanding does nothing. Throws std::invalid_argument("Invalid lock
    // access") for an access other than read, write and readWrite.
    void lock(LockAccess access);
    void unlock(LockAccess access);
    // Locks currently held.
    uint32_t lockCount() const { return lockCount_; }
    // Meaningful while locked; null / 0 for planes the format lacks.
    uint8_t* planeData(int32_t plane) const;
    int32_t planeStride(int32_t plane) const;

private:
    void* handle_;
    LockFunction lockFunction_;
    UnlockFunction unlockFunction_;
    ReleaseFunction releaseFunction_;
    FrameStorage storage_;
    FrameFormat format_;
    image::USize size_;
    int32_t rotation_ = 0;
    std::set<int32_t> attributes_;
    LockedPlanes locked_;
    uint32_t lockCount_ = 0;
    uint64_t version_ = 1;
};

// allocate() as a shared frame.
std::shared_ptr<Frame> makeSharedFrame(FrameFormat format, image::USize size);

// How allocate() lays out a frame in one block: each plane's stride and offset, and the block's
// size. Throws as allocate() does for a size it can't have.
struct PlaneLayout {
    int32_t stride[2] = {0, 0};
    uint64_t offset[2] = {0, 0};
    uint64_t bytes = 0;
};
PlaneLayout planeLayout(FrameFormat format, image::USize size);

}  // namespace zlk::media
