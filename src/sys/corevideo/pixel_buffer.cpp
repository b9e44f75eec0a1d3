// Pixel buffers and their pools. Every public call of zlk/pixel_buffer.h is defined in this one
// file: the installed shared library exports them, and a static archive member is linked only when
// something refers to it, so keeping them together keeps all of them in.
#include "sys/corevideo/pixel_buffer.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace zlk {

namespace {

// One run of equal-length rows. While a layout is being worked out, `data` stays null and only the
// geometry counts. `bytesPerRow` is the distance between row starts, so it may exceed the bytes
// the pixels need.
struct Plane {
    uint8_t* data = nullptr;
    size_t bytesPerRow = 0;
    size_t width = 0;   // plane elements (pixels, luma bytes or U,V pairs)
    size_t height = 0;  // rows
};

}  // namespace

// One reference-counted image. Its pixels are either in `ownMemory`, freed by destroy(), or in
// caller bytes, handed back through a release callback. The count starts at 1 for whoever created
// the buffer, and the last CVPixelBufferRelease either destroys it or puts it back in its pool.
struct CVBuffer {
    std::atomic<int64_t> references{1};
    size_t width = 0;
    size_t height = 0;
    OSType pixelFormatType = 0;
    // Recorded from the attributes and reported back; allocation here is the same whether it is
    // set or not.
    bool metalCompatible = false;
    size_t planeCount = 0;  // 0: one plane, not planar; 2: bi-planar
    Plane planes[2];

    uint8_t* ownMemory = nullptr;  // page-aligned block of whole pages; null over caller bytes
    size_t ownMemorySize = 0;

    // Caller bytes and how to tell the caller they are free again.
    void* dataPtr = nullptr;
    size_t dataSize = 0;
    // At most one of the two callbacks is set, because each create function for caller bytes fills
    // only its own. With neither set, destroy() leaves the caller's bytes alone.
    CVPixelBufferReleaseBytesCallback releaseBytes = nullptr;
    CVPixelBufferReleasePlanarBytesCallback releasePlanarBytes = nullptr;
    void* releaseRefCon = nullptr;

    // Null while the buffer waits in the pool's free list. If a waiting buffer kept its reference,
    // pool and buffer would hold each other alive and neither could be freed.
    CVPixelBufferPool* pool = nullptr;  // holds a reference to its pool while handed out

    // Guards the two lock counts below. CVPixelBufferRelease resets them without it, which works
    // because no reference is left by then.
    std::mutex lockMutex;
    int64_t readOnlyLocks = 0;
    int64_t writableLocks = 0;

    std::mutex keptMutex;
    // At most one entry per key, found by linear search. Going back to a pool does not clear the
    // list, so an object kept for the memory is still there when the same buffer is handed out
    // again.
    std::vector<std::pair<const void*, std::shared_ptr<void>>> kept;  // released before the memory
};

// Recycles buffers of one size and format. Its references are the creator's plus one for each
// buffer handed out, so the pool outlives a creator that lets go while buffers are still in use.
struct CVPixelBufferPool {
    std::atomic<int64_t> references{1};
    CVPixelBufferAttributes attributes;
    // Guards `free` only; `attributes` is written once, before the pool is given to anyone.
    std::mutex mutex;
    // Idle buffers, each with a reference count of 0 and a null `pool`. It is used as a stack, so
    // the buffer returned last goes out first.
    std::vector<CVBuffer*> free;
};

namespace {

using sys::corevideo::kRowAlignment;

struct Layout {
    size_t planeCount = 0;  // as CVPixelBufferGetPlaneCount: 0 for a single plane
    Plane planes[2];        // width, height and bytes per row of the pixel data (no padding)
};

// The shape of a format's planes at a size; false for a type this layer does not know.
bool layoutOf(OSType type, size_t width, size_t height, Layout& layout) {
    // Clears whatever the caller passed in, so an unknown type leaves an empty layout.
    layout = Layout{};
    if (type == kCVPixelFormatType_32BGRA || type == kCVPixelFormatType_32RGBA) {
        // Four bytes per pixel: a row of 100 pixels needs 400 bytes before padding.
        layout.planes[0] = {nullptr, width * 4, width, height};
        return true;
    }
    if (type == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
        type == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        // Chroma is subsampled 2x2; an odd last column or row keeps its own U,V pair.
        layout.planeCount = 2;
        layout.planes[0] = {nullptr, width, width, height};
        // Width counts U,V pairs while the row counts bytes, two per pair. A 5x3 image gets (5 +
        // 1) / 2 = 3 pairs, 6 bytes per row and (3 + 1) / 2 = 2 rows.
        layout.planes[1] = {nullptr, (width + 1) / 2 * 2, (width + 1) / 2, (height + 1) / 2};
        return true;
    }
    return false;
}

// Frames keep strides as 32-bit signed integers; no row of a buffer may need more.
constexpr size_t kMaxRowBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max()) - kRowAlignment;
// Bounds a side so that four bytes per pixel still fit a signed 32-bit value: 536870911 * 4 =
// 2147483644. That can still exceed kMaxRowBytes, so the create functions check the row as well.
constexpr size_t kMaxSide = static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 4;

// Refusing zero here also keeps later divisions valid: the plane code divides by a plane's width
// and by its bytes per row.
CVReturn checkSize(size_t width, size_t height) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return kCVReturnInvalidSize;
    return kCVReturnSuccess;
}

// Turns the reported count, where 0 means not planar, into the number of `planes` entries to walk.
size_t usedPlanes(const Layout& layout) { return layout.planeCount == 0 ? 1 : layout.planeCount; }

// Fills in the description only. Apart from plane addresses already present in the layout, no
// memory is attached, so on a null return the caller still owns whatever it allocated.
CVBuffer* newBuffer(size_t width, size_t height, OSType type, const Layout& layout,
                    const CVPixelBufferAttributes* attributes) {
    auto* buffer = new (std::nothrow) CVBuffer;
    if (buffer == nullptr) return nullptr;
    buffer->width = width;
    buffer->height = height;
    buffer->pixelFormatType = type;
    buffer->metalCompatible = attributes != nullptr && attributes->metalCompatible;
    buffer->planeCount = layout.planeCount;
    buffer->planes[0] = layout.planes[0];
    buffer->planes[1] = layout.planes[1];
    return buffer;
}

// The alignment must be the one passed to operator new[] in createOwned, since an aligned block
// has to be freed with the same alignment.
void freeOwnMemory(uint8_t* memory) { ::operator delete[](memory, std::align_val_t{sys::corevideo::kPageSize}); }

// A buffer over a new block; planes follow each other, each row padded to the alignment.
CVReturn createOwned(size_t width, size_t height, OSType type, const CVPixelBufferAttributes* attributes,
                     CVPixelBufferRef* out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    if (const CVReturn status = checkSize(width, height); status != kCVReturnSuccess) return status;
    Layout layout;
    if (!layoutOf(type, width, height, layout)) return kCVReturnInvalidPixelFormat;
    size_t total = 0;
    for (size_t i = 0; i < usedPlanes(layout); ++i) {
        Plane& plane = layout.planes[i];
        // Checked before rounding up: kMaxRowBytes leaves one alignment step of room, so the
        // padded row still fits a signed 32-bit stride.
        if (plane.bytesPerRow > kMaxRowBytes) return kCVReturnInvalidSize;
        // Rounds up to the next multiple of the alignment. If that were 64, a 400-byte row would
        // become (400 + 63) / 64 * 64 = 448, and a 448-byte row would stay as it is.
        plane.bytesPerRow = (plane.bytesPerRow + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
        // Tests by division whether total + bytesPerRow * height would wrap around, since the
        // product itself could already have overflowed.
        if (plane.height > (std::numeric_limits<size_t>::max() - total) / plane.bytesPerRow)
            return kCVReturnAllocationFailed;
        total += plane.bytesPerRow * plane.height;
    }
    constexpr size_t kPage = sys::corevideo::kPageSize;
    if (total > std::numeric_limits<size_t>::max() - kPage) return kCVReturnAllocationFailed;
    // Whole pages, so that the block shares no page with another allocation. With 4096-byte pages,
    // 10000 bytes would become 12288. The check above keeps the addition from wrapping.
    total = (total + kPage - 1) / kPage * kPage;
    auto* memory = static_cast<uint8_t*>(::operator new[](total, std::align_val_t{kPage}, std::nothrow));
    if (memory == nullptr) return kCVReturnAllocationFailed;
    CVBuffer* buffer = newBuffer(width, height, type, layout, attributes);
    // The block has no owner until it is stored in the buffer, so it has to be freed by hand on
    // this path.
    if (buffer == nullptr) {
        freeOwnMemory(memory);
        return kCVReturnAllocationFailed;
    }
    buffer->ownMemory = memory;
    buffer->ownMemorySize = total;
    // Addresses are assigned with the padded strides the total was computed from, so the second
    // plane starts right after the last padded row of the first and both end within the block.
    uint8_t* next = memory;
    for (size_t i = 0; i < usedPlanes(layout); ++i) {
        buffer->planes[i].data = next;
        next += buffer->planes[i].bytesPerRow * buffer->planes[i].height;
    }
    *out = buffer;
    return kCVReturnSuccess;
}

// Called when nobody holds the buffer any more: after its last release, or while it sits in a free
// list that is being emptied. It does not touch `pool`, so a pool reference must be dealt with by
// the caller.
void destroy(CVBuffer* buffer) {
    buffer->kept.clear();  // what was kept for the memory goes first
    if (buffer->ownMemory != nullptr) freeOwnMemory(buffer->ownMemory);
    // For a buffer made over single-plane caller bytes, planes[0].data is the very address the
    // caller passed in, so the callback gets back the pointer it knows.
    if (buffer->releaseBytes != nullptr) buffer->releaseBytes(buffer->releaseRefCon, buffer->planes[0].data);
    if (buffer->releasePlanarBytes != nullptr) {
        // This array lives on the stack, so the callback may read the plane addresses only during
        // the call.
        const void* addresses[2] = {buffer->planes[0].data, buffer->planes[1].data};
        buffer->releasePlanarBytes(buffer->releaseRefCon, buffer->dataPtr, buffer->dataSize, buffer->planeCount,
                                   addresses);
    }
    delete buffer;
}

// Runs once the last reference is gone. Each handed-out buffer holds one, so by now the pool's
// remaining buffers are all in `free`, and no other thread can be using the list; hence no lock.
void destroyPool(CVPixelBufferPool* pool) {
    for (CVBuffer* buffer : pool->free) destroy(buffer);
    delete pool;
}

// Either kind of lock is enough to make base addresses available.
bool locked(CVBuffer* buffer) {
    const std::lock_guard<std::mutex> guard(buffer->lockMutex);
    return buffer->readOnlyLocks + buffer->writableLocks > 0;
}

// Null also for a single-plane buffer, even at index 0, so the per-plane getters answer 0 or null
// there and callers must use the whole-buffer getters instead.
const Plane* planeOf(CVPixelBufferRef buffer, size_t index) {
    if (buffer == nullptr || buffer->planeCount == 0 || index >= buffer->planeCount) return nullptr;
    return &buffer->planes[index];
}

}  // namespace

CVReturn CVPixelBufferCreate(size_t width, size_t height, OSType pixelFormatType,
                             const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut) {
    return createOwned(width, height, pixelFormatType, attributes, pixelBufferOut);
}

// Wraps the caller's memory without copying it, so the bytes must stay valid until the release
// callback runs. A failed call never runs the callback, which leaves the bytes with the caller.
CVReturn CVPixelBufferCreateWithBytes(size_t width, size_t height, OSType pixelFormatType, void* baseAddress,
                                      size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                      CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (baseAddress == nullptr) return kCVReturnInvalidArgument;
    if (const CVReturn status = checkSize(width, height); status != kCVReturnSuccess) return status;
    Layout layout;
    if (!layoutOf(pixelFormatType, width, height, layout) || layout.planeCount != 0) return kCVReturnInvalidPixelFormat;
    // The caller's stride is kept as given: it must cover the pixels, at least 400 bytes for 100
    // of them, but need not be a multiple of kRowAlignment.
    if (bytesPerRow < layout.planes[0].bytesPerRow || bytesPerRow > kMaxRowBytes) return kCVReturnInvalidSize;
    layout.planes[0].bytesPerRow = bytesPerRow;
    layout.planes[0].data = static_cast<uint8_t*>(baseAddress);
    CVBuffer* buffer = newBuffer(width, height, pixelFormatType, layout, attributes);
    if (buffer == nullptr) return kCVReturnAllocationFailed;
    buffer->releaseBytes = releaseCallback;
    buffer->releaseRefCon = releaseRefCon;
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithPlanarBytes(size_t width, size_t height, OSType pixelFormatType, void* dataPtr,
                                            size_t dataSize, size_t numberOfPlanes, void* planeBaseAddress[],
                                            size_t planeWidth[], size_t planeHeight[], size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                            CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (const CVReturn status = checkSize(width, height); status != kCVReturnSuccess) return status;
    Layout layout;
    if (!layoutOf(pixelFormatType, width, height, layout) || layout.planeCount == 0) return kCVReturnInvalidPixelFormat;
    if (numberOfPlanes != layout.planeCount || planeBaseAddress == nullptr || planeWidth == nullptr ||
        planeHeight == nullptr || planeBytesPerRow == nullptr)
        return kCVReturnInvalidArgument;
    // Each plane's minimum geometry from layoutOf is checked against the caller's declaration and
    // then replaced by it, so the getters later report the declared sizes, which may be larger.
    for (size_t i = 0; i < numberOfPlanes; ++i) {
        Plane& plane = layout.planes[i];
        if (planeBaseAddress[i] == nullptr) return kCVReturnInvalidArgument;
        // The declared plane must hold what the format puts there; its row, the declared width.
        const size_t elementBytes = plane.bytesPerRow / plane.width;
        // For a 640-wide image the chroma plane has 640 bytes / 320 pairs = 2 bytes per element,
        // so a declared width of 320 needs a stride of at least 640. The width is bounded by
        // division first, so that multiplying it by the element size cannot overflow.
        if (planeWidth[i] < plane.width || planeHeight[i] < plane.height ||
            planeWidth[i] > kMaxRowBytes / elementBytes || planeBytesPerRow[i] < planeWidth[i] * elementBytes ||
            planeBytesPerRow[i] > kMaxRowBytes)
            return kCVReturnInvalidSize;
        plane = {static_cast<uint8_t*>(planeBaseAddress[i]), planeBytesPerRow[i], planeWidth[i], planeHeight[i]};
    }
    CVBuffer* buffer = newBuffer(width, height, pixelFormatType, layout, attributes);
    if (buffer == nullptr) return kCVReturnAllocationFailed;
    // Kept to be passed back to the release callback; `dataPtr` is also what
    // CVPixelBufferGetBaseAddress returns for this buffer.
    buffer->dataPtr = dataPtr;
    buffer->dataSize = dataSize;
    buffer->releasePlanarBytes = releaseCallback;
    buffer->releaseRefCon = releaseRefCon;
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer) {
    // Relaxed order is enough because the caller must already hold a reference, so the count
    // cannot reach zero meanwhile.
    if (pixelBuffer != nullptr) pixelBuffer->references.fetch_add(1, std::memory_order_relaxed);
    return pixelBuffer;
}

void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes writes from threads that released earlier visible before the
    // buffer is destroyed or reused.
    if (pixelBuffer == nullptr || pixelBuffer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CVPixelBufferPool* pool = pixelBuffer->pool;
    if (pool == nullptr) {
        destroy(pixelBuffer);
        return;
    }
    // Back to its pool, unlocked, for the next CVPixelBufferPoolCreatePixelBuffer; then the
    // buffer's reference to the pool goes, which may free the pool and with it this buffer.
    pixelBuffer->readOnlyLocks = 0;
    pixelBuffer->writableLocks = 0;
    // The pool reference now lives only in the local `pool`, given up at the end. This must be
    // cleared before the push, because another thread may take the buffer and set the field as
    // soon as the mutex is free.
    pixelBuffer->pool = nullptr;
    {
        const std::lock_guard<std::mutex> guard(pool->mutex);
        try {
            pool->free.push_back(pixelBuffer);
            // Null marks the buffer as handed over; from here on it belongs to the free list and
            // must not be touched.
            pixelBuffer = nullptr;
        } catch (const std::bad_alloc&) {
        }
    }
    if (pixelBuffer != nullptr) destroy(pixelBuffer);  // no room to keep it: free it instead
    // Must come after the guard's scope has closed: this may delete the pool, and with it the
    // mutex.
    CVPixelBufferPoolRelease(pool);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags) {
    if (pixelBuffer == nullptr) return kCVReturnInvalidArgument;
    const std::lock_guard<std::mutex> guard(pixelBuffer->lockMutex);
    // Locks are counted, not exclusive: a call never waits for another holder, and read-only and
    // writable locks may be held together.
    ++((lockFlags & kCVPixelBufferLock_ReadOnly) != 0 ? pixelBuffer->readOnlyLocks : pixelBuffer->writableLocks);
    return kCVReturnSuccess;
}

// The flags must name the same kind of lock that was taken, since each kind has its own count.
// Unlocking a kind with no lock outstanding is an error and changes nothing.
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags) {
    if (pixelBuffer == nullptr) return kCVReturnInvalidArgument;
    const std::lock_guard<std::mutex> guard(pixelBuffer->lockMutex);
    int64_t& count =
        (unlockFlags & kCVPixelBufferLock_ReadOnly) != 0 ? pixelBuffer->readOnlyLocks : pixelBuffer->writableLocks;
    if (count == 0) return kCVReturnInvalidArgument;
    --count;
    return kCVReturnSuccess;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->width : 0; }

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->height : 0; }

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) {
    return pixelBuffer ? pixelBuffer->pixelFormatType : 0;
}

bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer) { return pixelBuffer && pixelBuffer->planeCount > 0; }

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer) { return pixelBuffer ? pixelBuffer->planeCount : 0; }

bool CVPixelBufferIsMetalCompatible(CVPixelBufferRef pixelBuffer) {
    return pixelBuffer && pixelBuffer->metalCompatible;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) {
    if (pixelBuffer == nullptr || !locked(pixelBuffer)) return nullptr;
    // A planar buffer that owns its memory has no `dataPtr`, so this gives null even while locked;
    // its pixels are reached through CVPixelBufferGetBaseAddressOfPlane.
    return pixelBuffer->planeCount == 0 ? pixelBuffer->planes[0].data : pixelBuffer->dataPtr;
}

// Gives 0 for planar buffers, whose planes each have a stride of their own.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) {
    return pixelBuffer && pixelBuffer->planeCount == 0 ? pixelBuffer->planes[0].bytesPerRow : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* plane = planeOf(pixelBuffer, planeIndex);
    // Only the address depends on a lock; stride, width and height of a plane can be read without
    // one.
    return plane != nullptr && locked(pixelBuffer) ? plane->data : nullptr;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* plane = planeOf(pixelBuffer, planeIndex);
    return plane ? plane->bytesPerRow : 0;
}

// Counted in plane elements, so the chroma plane of a 5-pixel-wide buffer from CVPixelBufferCreate
// reports 3, not 6.
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* plane = planeOf(pixelBuffer, planeIndex);
    return plane ? plane->width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
    const Plane* plane = planeOf(pixelBuffer, planeIndex);
    return plane ? plane->height : 0;
}

CVReturn CVPixelBufferPoolCreate(const CVPixelBufferPoolAttributes* poolAttributes,
                                 const CVPixelBufferAttributes* pixelBufferAttributes, CVPixelBufferPoolRef* poolOut) {
    if (poolOut == nullptr) return kCVReturnInvalidArgument;
    *poolOut = nullptr;
    if (pixelBufferAttributes == nullptr) return kCVReturnInvalidArgument;
    const CVPixelBufferAttributes& attributes = *pixelBufferAttributes;
    if (const CVReturn status = checkSize(attributes.width, attributes.height); status != kCVReturnSuccess)
        return status;
    Layout layout;
    // Only the verdict is used; the layout is worked out again for each buffer. Checking here
    // rejects an unknown format even when no buffer is made up front.
    if (!layoutOf(attributes.pixelFormatType, attributes.width, attributes.height, layout))
        return kCVReturnInvalidPixelFormat;
    auto* pool = new (std::nothrow) CVPixelBufferPool;
    if (pool == nullptr) return kCVReturnAllocationFailed;
    pool->attributes = attributes;
    // Made now and released at once, the minimum count waits in the free list.
    std::vector<CVPixelBufferRef> made;
    const size_t minimum = poolAttributes != nullptr ? poolAttributes->minimumBufferCount : 0;
    CVReturn status = kCVReturnSuccess;
    try {
        // Every buffer is held until the loop ends. Releasing each at once would let the next call
        // take the same one back from the free list, and a minimum of 3 would yield a single
        // buffer.
        for (size_t i = 0; i < minimum && status == kCVReturnSuccess; ++i) {
            CVPixelBufferRef buffer = nullptr;
            status = CVPixelBufferPoolCreatePixelBuffer(pool, &buffer);
            if (status == kCVReturnSuccess) made.push_back(buffer);
        }
    } catch (const std::bad_alloc&) {
        status = kCVReturnAllocationFailed;
    }
    for (CVPixelBufferRef buffer : made) CVPixelBufferRelease(buffer);
    if (status != kCVReturnSuccess) {
        // Drops the creator's reference. The buffers released just above are in the free list by
        // now, so they are destroyed together with the pool.
        CVPixelBufferPoolRelease(pool);
        return status;
    }
    *poolOut = pool;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool, CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (pool == nullptr) return kCVReturnInvalidArgument;
    CVBuffer* buffer = nullptr;
    {
        const std::lock_guard<std::mutex> guard(pool->mutex);
        if (!pool->free.empty()) {
            // A reused buffer keeps its old pixels and kept objects; nothing here clears them, so
            // the caller must overwrite the image.
            buffer = pool->free.back();
            pool->free.pop_back();
        }
    }
    // Allocation happens outside the mutex, so other threads can take and return buffers
    // meanwhile. There is no upper limit: an empty free list means a new buffer.
    if (buffer == nullptr) {
        const CVPixelBufferAttributes& attributes = pool->attributes;
        const CVReturn status =
            createOwned(attributes.width, attributes.height, attributes.pixelFormatType, &attributes, &buffer);
        if (status != kCVReturnSuccess) return status;
    }
    // A buffer from the free list comes with a count of 0 from its last release. The plain store
    // is enough because no other thread can see the buffer yet.
    buffer->references.store(1, std::memory_order_relaxed);
    buffer->pool = CVPixelBufferPoolRetain(pool);
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool) {
    if (pool != nullptr) pool->references.fetch_add(1, std::memory_order_relaxed);
    return pool;
}

// The last reference may be the creator's or that of a buffer coming back through
// CVPixelBufferRelease, so the pool can be freed from either path.
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
    if (pool != nullptr && pool->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroyPool(pool);
}

// Frees idle buffers only. Those handed out are untouched and join the free list again when
// released.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool) {
    if (pool == nullptr) return;
    std::vector<CVBuffer*> kept;
    {
        const std::lock_guard<std::mutex> guard(pool->mutex);
        // The list is emptied in one step under the lock and destroyed after it, so neither
        // freeing memory nor the destructors of kept objects run while the pool is locked.
        kept.swap(pool->free);
    }
    for (CVBuffer* buffer : kept) destroy(buffer);
}

namespace sys::corevideo {

// Unlike the public getters, this asks for no lock and accepts plane 0 of a single-plane buffer. A
// null buffer or an index out of range gives an empty result.
PlaneMemory planeMemory(CVPixelBufferRef buffer, size_t plane) {
    if (buffer == nullptr || plane >= (buffer->planeCount == 0 ? 1 : buffer->planeCount)) return {};
    const Plane& p = buffer->planes[plane];
    return {p.data, p.bytesPerRow, p.width, p.height};
}

bool isLocked(CVPixelBufferRef buffer) { return buffer != nullptr && locked(buffer); }

// Answers only for a handed-out pool buffer, whose block may return at the same address in a later
// frame. A buffer over caller bytes, or one made without a pool, gives an empty result.
OwnBlock reusedBlock(CVPixelBufferRef buffer) {
    if (buffer == nullptr || buffer->ownMemory == nullptr || buffer->pool == nullptr) return {};
    return {buffer->ownMemory, buffer->ownMemorySize};
}

// Returns a shared reference, so the object stays valid for the caller even if keepWith replaces
// the entry right afterwards.
std::shared_ptr<void> keptWith(CVPixelBufferRef buffer, const void* key) {
    if (buffer == nullptr) return nullptr;
    const std::lock_guard<std::mutex> guard(buffer->keptMutex);
    for (const auto& [owner, object] : buffer->kept)
        if (owner == key) return object;
    return nullptr;
}

void keepWith(CVPixelBufferRef buffer, const void* key, std::shared_ptr<void> object) {
    if (buffer == nullptr) return;
    const std::lock_guard<std::mutex> guard(buffer->keptMutex);
    for (auto& [owner, kept] : buffer->kept) {
        if (owner == key) {
            // Replacing drops the list's reference to the old object while `keptMutex` is held. If
            // that was the last one, its destructor runs here, so it must not call keptWith or
            // keepWith on this buffer.
            kept = std::move(object);
            return;
        }
    }
    buffer->kept.emplace_back(key, std::move(object));
}

}  // namespace sys::corevideo

}  // namespace zlk
