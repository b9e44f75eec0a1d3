/*
 * Joins frames and Core Video pixel buffers in both directions by sharing their memory.
 * wrapPixelBuffer builds a frame whose lock, unlock and release callbacks act on the buffer behind
 * its handle. presentAsPixelBuffer goes the other way: it locks the frame, puts a share of it on
 * the heap and lets the new buffer's release callback give both back. A frame that already wraps a
 * buffer takes a shortcut and is presented as that same buffer.
 */
#include "media/pixel_buffer_frame.h"

#include <limits>
#include <set>
#include <stdexcept>

namespace zlk::media {

namespace {

// Locking and unlocking both take their flags from here, because Core Video requires an unlock to
// pass the same flags as its lock.
CVPixelBufferLockFlags lockFlags(LockAccess access) {
    return access == LockAccess::read ? kCVPixelBufferLock_ReadOnly : 0;
}

// The limit is tested before the cast, since a row longer than 2147483647 bytes would not keep its
// value in int32_t.
int32_t toStride(size_t bytesPerRow) {
    if (bytesPerRow > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("Pixel buffer rows are too long");
    return static_cast<int32_t>(bytesPerRow);
}

// The frame's lock callback. The buffer is locked before its addresses are read, because Core
// Video only vouches for base addresses while the lock is held.
LockedPlanes lockPixelBuffer(void* handle, int32_t, LockAccess access) {
    auto buffer = static_cast<CVPixelBufferRef>(handle);
    const CVPixelBufferLockFlags flags = lockFlags(access);
    if (CVPixelBufferLockBaseAddress(buffer, flags) != kCVReturnSuccess)
        throw std::runtime_error("Failure to lock CVPixelBuffer");
    // From here on the buffer is locked, so a throw, for example for a third plane or an overlong
    // row, has to unlock it with the same flags before it leaves. The caller gets no planes in
    // that case.
    try {
        LockedPlanes planes;
        if (CVPixelBufferIsPlanar(buffer)) {
            const size_t count = CVPixelBufferGetPlaneCount(buffer);
            if (count > 2) throw std::runtime_error("Unsupported number of planars");
            for (size_t i = 0; i < count; ++i) {
                planes.data[i] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, i));
                planes.stride[i] = toStride(CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
            }
        } else {
            // A non-planar buffer has one address and one stride; they go to index 0, the plane
            // that single-plane code reads.
            planes.data[0] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
            planes.stride[0] = toStride(CVPixelBufferGetBytesPerRow(buffer));
        }
        return planes;
    } catch (...) {
        CVPixelBufferUnlockBaseAddress(buffer, flags);
        throw;
    }
}

void unlockPixelBuffer(void* handle, int32_t, LockAccess access) {
    CVPixelBufferUnlockBaseAddress(static_cast<CVPixelBufferRef>(handle), lockFlags(access));
}

void releasePixelBuffer(void* handle) { CVPixelBufferRelease(static_cast<CVPixelBufferRef>(handle)); }

uint32_t toSide(size_t side) {
    if (side > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("Pixel buffer is too large");
    return static_cast<uint32_t>(side);
}

// A presented buffer's hold on its frame: one lock (read and write) and one share, both ended by
// the buffer's release callback, on whatever thread releases the buffer last.
constexpr LockAccess kPresentedAccess = LockAccess::readWrite;

// Gives back what presentAsPixelBuffer took. The unlock must come first, because deleting the
// holder may drop the last share of the frame.
void releasePresented(void* holder) {
    auto* frame = static_cast<std::shared_ptr<Frame>*>(holder);
    (*frame)->unlock(kPresentedAccess);
    delete frame;
}

// This callback and the planar one below differ only in the signature Core Video expects. Both get
// the holder as first argument and ignore the addresses, since the memory belongs to the frame.
void releasePresentedBytes(void* holder, const void*) { releasePresented(holder); }

void releasePresentedPlanes(void* holder, const void*, size_t, size_t, const void*[]) { releasePresented(holder); }

}  // namespace

FrameFormat frameFormatOfPixelFormat(OSType pixelFormatType) {
    switch (pixelFormatType) {
        case kCVPixelFormatType_32BGRA: return {MediaFormat::bgra, RangeType::full};
        case kCVPixelFormatType_32RGBA: return {MediaFormat::rgba, RangeType::full};
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: return {MediaFormat::nv12, RangeType::full};
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: return {MediaFormat::nv12, RangeType::video};
        default: throw std::invalid_argument("Unsupported pixel format");
    }
}

OSType pixelFormatOfFrameFormat(FrameFormat format) {
    switch (format.format) {
        case MediaFormat::bgra: return kCVPixelFormatType_32BGRA;
        case MediaFormat::rgba: return kCVPixelFormatType_32RGBA;
        case MediaFormat::nv12:
            switch (format.range) {
                case RangeType::full: return kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
                case RangeType::video: return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
            }
            // Reached when the range matches neither case above. Without this throw, control would
            // leave the outer switch and report an unsupported media format instead.
            throw std::invalid_argument("Unknown RangeType");
    }
    throw std::invalid_argument("Unsupported media format");
}

std::shared_ptr<Frame> wrapPixelBuffer(CVPixelBufferRef buffer, bool metalCompatible) {
    if (buffer == nullptr) throw std::invalid_argument("No pixel buffer");
    const FrameFormat format = frameFormatOfPixelFormat(CVPixelBufferGetPixelFormatType(buffer));
    const image::USize size{toSide(CVPixelBufferGetWidth(buffer)), toSide(CVPixelBufferGetHeight(buffer))};
    std::set<int32_t> attributes;
    if (metalCompatible) attributes.insert(FrameAttribute::metalCompatible);
    auto frame = std::make_shared<Frame>(buffer, lockPixelBuffer, unlockPixelBuffer, releasePixelBuffer, format, size,
                                         FrameStorage::pixelBuffer, std::move(attributes));
    // Retaining after make_shared means that a failed allocation leaves no extra reference on the
    // caller's buffer.
    CVPixelBufferRetain(buffer);  // the frame now releases it once, when it goes
    return frame;
}

CVPixelBufferRef pixelBufferOf(const Frame& frame) {
    return frame.storage() == FrameStorage::pixelBuffer ? static_cast<CVPixelBufferRef>(frame.handle()) : nullptr;
}

CVPixelBufferRef presentAsPixelBuffer(const std::shared_ptr<Frame>& frame) {
    if (!frame) throw std::invalid_argument("No frame");
    // A wrapped frame is neither locked nor given a holder: the caller simply gets one more
    // reference to the existing buffer.
    if (CVPixelBufferRef own = pixelBufferOf(*frame)) return CVPixelBufferRetain(own);

    const FrameFormat format = frame->format();
    const uint32_t planes = planeCount(format.format);
    // One plane takes the simple path. No planes, or several in a format other than nv12, are
    // refused here, before anything is allocated or locked.
    const bool single = planes == 1;
    if (!single && format.format != MediaFormat::nv12)
        throw std::invalid_argument(planes == 0 ? "Unsupported media format"
                                                : "Only nv12 is supported of planar formats");
    // Single-plane formats have no range of their own; nv12 keeps its range in the type.
    const OSType type = pixelFormatOfFrameFormat(single ? FrameFormat(format.format) : format);

    // The C callback carries only a void pointer, so the share of the frame travels as a heap copy
    // of the shared_ptr.
    auto* holder = new std::shared_ptr<Frame>(frame);
    try {
        frame->lock(kPresentedAccess);
    } catch (...) {
        // Only the holder is undone here; releasePresented would also unlock, and no lock was
        // obtained.
        delete holder;
        throw;
    }
    const image::USize size = frame->size();
    CVPixelBufferRef buffer = nullptr;
    CVReturn status = kCVReturnError;
    if (single) {
        status = CVPixelBufferCreateWithBytes(size.width, size.height, type, frame->planeData(0),
                                              static_cast<size_t>(frame->planeStride(0)), releasePresentedBytes, holder,
                                              nullptr, &buffer);
    } else {
        void* addresses[2] = {frame->planeData(0), frame->planeData(1)};
        // Chroma holds one U,V pair per two pixels, rounded up as frames lay it out.
        size_t widths[2] = {size.width, (size_t{size.width} + 1) / 2};
        // A 5 x 3 picture gets chroma of 3 x 2, from (5 + 1) / 2 and (3 + 1) / 2. Both sides are
        // widened to size_t before the 1 is added, so that with a 64-bit size_t the largest
        // uint32_t side does not wrap to 0.
        size_t heights[2] = {size.height, (size_t{size.height} + 1) / 2};
        size_t bytesPerRow[2] = {static_cast<size_t>(frame->planeStride(0)),
                                 static_cast<size_t>(frame->planeStride(1))};
        // The null pointer and zero size tell Core Video that the planes are not one contiguous
        // block; the layout comes from the arrays alone.
        status =
            CVPixelBufferCreateWithPlanarBytes(size.width, size.height, type, nullptr, 0, 2, addresses, widths, heights,
                                               bytesPerRow, releasePresentedPlanes, holder, nullptr, &buffer);
    }
    if (status != kCVReturnSuccess) {
        // Not made, so the callback will not run: undo its share here.
        releasePresented(holder);
        return nullptr;
    }
    return buffer;
}

}  // namespace zlk::media
