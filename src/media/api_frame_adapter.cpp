/*
 * Bridges the public frame interface and the internal shared frame. An adapter forwards size and
 * format queries, and each lock() call yields a separate object with its own share of the frame,
 * so the pixels stay reachable even if the adapter is released first. Both kinds of object end
 * through release(), which deletes them. internalFrame() goes the other way, recovering the shared
 * frame and its ownership flag from a public pointer.
 */
#include "media/api_frame_adapter.h"

#include <stdexcept>
#include <utility>

#include "media/apple_compat_frame.h"
#include "utils/guard.h"

namespace zlk {

APIFrameAdapter::APIFrameAdapter(std::shared_ptr<media::Frame> frame, bool ownsData)
    : frame_(std::move(frame)), ownsData_(ownsData) {}

// Defined here because the header only forward-declares AppleCompatFrameImpl, and the unique_ptr
// member needs the complete type to delete it.
APIFrameAdapter::~APIFrameAdapter() = default;

void APIFrameAdapter::release() { delete this; }

MediaFormat APIFrameAdapter::format() { return frame_->mediaFormat(); }

uint32_t APIFrameAdapter::width() { return frame_->size().width; }

uint32_t APIFrameAdapter::height() { return frame_->size().height; }

ILockedFrameData* APIFrameAdapter::lock(LockAccess access) {
    return utils::guardCreate([&]() -> ILockedFrameData* { return new LockedFrameData(frame_, access); });
}

// The caller casts the result back to the interface, so hand out the interface's address.
void* APIFrameAdapter::extension(int32_t id) {
    if (id != kFramePixelBufferExtension) return nullptr;
    // A failed creation leaves the pointer null, so this call returns null and the next request
    // tries again.
    if (!pixelBufferExtension_)
        pixelBufferExtension_.reset(utils::guardCreate([&] { return new AppleCompatFrameImpl(frame_, ownsData_); }));
    return static_cast<IAppleCompatFrame*>(pixelBufferExtension_.get());
}

// The lock is taken on the member, since the parameter has been moved from. Declaration order
// matters: frame_ is set before lock_ and destroyed after it.
LockedFrameData::LockedFrameData(std::shared_ptr<media::Frame> frame, LockAccess access)
    : frame_(std::move(frame)), lock_(*frame_, access), write_(includesWrite(access)) {}

void LockedFrameData::release() {
    if (write_) frame_->markModified();
    delete this;  // the lock's destructor unlocks with the same access
}

bool LockedFrameData::validPlane(int32_t plane) const {
    return plane >= 0 && static_cast<uint32_t>(plane) < media::planeCount(frame_->mediaFormat());
}

int32_t LockedFrameData::bytesPerLineOfPlanar(int32_t plane) {
    return validPlane(plane) ? lock_.planeStride(plane) : 0;
}

uint8_t* LockedFrameData::dataPointerOfPlanar(int32_t plane) {
    return validPlane(plane) ? lock_.planeData(plane) : nullptr;
}

InternalFrame internalFrame(IFrame* frame) {
    auto* adapter = dynamic_cast<APIFrameAdapter*>(frame);
    // dynamic_cast yields null both for a null argument and for a foreign implementation, so one
    // test covers both.
    if (adapter == nullptr) throw std::invalid_argument("Frame was not made by this library");
    return {adapter->frame(), adapter->ownsData()};
}

int32_t frameRotation(IFrame* frame) { return internalFrame(frame).frame->rotation(); }

void setFrameRotation(IFrame* frame, int32_t degrees) { internalFrame(frame).frame->setRotation(degrees); }

}  // namespace zlk
