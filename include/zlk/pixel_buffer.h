// Pixel buffers: reference-counted images that applications hand to the library and get back from
// it (IAppleCompatFrameFactory, IAppleCompatFrame). The calls follow the names of the platform video
// framework's pixel-buffer API so that code written against it reads the same here.
//
// A buffer holds "BGRA" or "RGBA" pixels in one plane, or "420f"/"420v" NV12 in two planes (luma,
// then interleaved U,V at half width and height, rounded up for odd sizes). It is made over its own
// memory (rows aligned to 64 bytes), over the caller's bytes (with a callback that tells the caller
// when the buffer is gone) or by a pool that reuses released buffers. Its pixels are reachable only
// while its base address is locked. Every buffer and pool is released once per create or retain;
// buffers and pools may be retained and released from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlk {

struct CVBuffer;
using CVPixelBufferRef = CVBuffer*;
struct CVPixelBufferPool;
using CVPixelBufferPoolRef = CVPixelBufferPool*;

using CVReturn = int32_t;
using OSType = uint32_t;
using CVPixelBufferLockFlags = uint64_t;

constexpr CVReturn kCVReturnSuccess = 0;
constexpr CVReturn kCVReturnError = -6660;
constexpr CVReturn kCVReturnInvalidArgument = -6661;  // null output, null bytes, unbalanced unlock
constexpr CVReturn kCVReturnAllocationFailed = -6662;
constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;  // a type outside the four below, or the wrong planarity
constexpr CVReturn kCVReturnInvalidSize = -6681;         // zero size, or rows shorter than the pixels they hold

// Four-character pixel format types, first character in the most significant byte.
constexpr OSType fourCharCode(const char (&code)[5]) {
    return (OSType{static_cast<uint8_t>(code[0])} << 24) | (OSType{static_cast<uint8_t>(code[1])} << 16) |
           (OSType{static_cast<uint8_t>(code[2])} << 8) | OSType{static_cast<uint8_t>(code[3])};
}
constexpr OSType kCVPixelFormatType_32BGRA = fourCharCode("BGRA");
constexpr OSType kCVPixelFormatType_32RGBA = fourCharCode("RGBA");
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = fourCharCode("420f");
constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = fourCharCode("420v");

// Lock for reading only; unlock with the same flag.
constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Attributes of the buffers a create call or a pool makes (null means all defaults).
struct CVPixelBufferAttributes {
    // Size and format of a pool's buffers; the create calls take theirs as arguments instead.
    size_t width = 0;
    size_t height = 0;
    OSType pixelFormatType = 0;
    // The buffer may be bound to a GPU texture without copying.
    bool metalCompatible = false;
};

// Attributes of a pool itself (null means all defaults).
struct CVPixelBufferPoolAttributes {
    // Buffers the pool makes at once, so the first frames find them ready.
    size_t minimumBufferCount = 0;
};

// Called once, when the last reference to a buffer over caller bytes is gone.
using CVPixelBufferReleaseBytesCallback = void (*)(void* releaseRefCon, const void* baseAddress);
using CVPixelBufferReleasePlanarBytesCallback = void (*)(void* releaseRefCon, const void* dataPtr, size_t dataSize,
                                                         size_t numberOfPlanes, const void* planeAddresses[]);

// A buffer over its own memory, content not initialised. Any of the four types.
CVReturn CVPixelBufferCreate(size_t width, size_t height, OSType pixelFormatType,
                             const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut);

// A single-plane buffer ("BGRA", "RGBA") over the caller's bytes, which stay the caller's and must
// outlive the buffer; the callback (may be null) says when the buffer is gone. On failure nothing is
// made and the callback is not called.
CVReturn CVPixelBufferCreateWithBytes(size_t width, size_t height, OSType pixelFormatType, void* baseAddress,
                                      size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                      CVPixelBufferRef* pixelBufferOut);

// A two-plane buffer ("420f", "420v") over the caller's planes. Each plane's width and height must
// cover the format's plane (luma width x height; chroma pairs (width + 1) / 2 x (height + 1) / 2),
// and its bytes per row the plane's row. dataPtr and dataSize are handed back to the callback
// untouched. On failure nothing is made and the callback is not called.
CVReturn CVPixelBufferCreateWithPlanarBytes(size_t width, size_t height, OSType pixelFormatType, void* dataPtr,
                                            size_t dataSize, size_t numberOfPlanes, void* planeBaseAddress[],
                                            size_t planeWidth[], size_t planeHeight[], size_t planeBytesPerRow[],
                                            CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                            void* releaseRefCon, const CVPixelBufferAttributes* attributes,
                                            CVPixelBufferRef* pixelBufferOut);

// One more reference; returns the buffer. Null is allowed and ignored.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer);
// One reference less; the last one frees the buffer (or hands it back to its pool). Null is ignored.
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer);

// Locks may nest; each lock is ended by an unlock with the same flags. An unlock that matches no
// lock of its kind is refused with kCVReturnInvalidArgument and changes nothing.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags);

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
bool CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
// 0 for a single-plane buffer.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);
bool CVPixelBufferIsMetalCompatible(CVPixelBufferRef pixelBuffer);

// The pixels of a single-plane buffer (for a planar one: the dataPtr it was made with, or null);
// null while the buffer is not locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
// A plane of a planar buffer: its first byte (null while not locked, or for a plane it lacks), its
// bytes per row and its size in plane elements (luma bytes, chroma U,V pairs); 0 for a missing plane.
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

// A pool of buffers of one size, format and set of attributes (pixelBufferAttributes must give the
// width, height and pixel format type). Released buffers go back to the pool and are handed out
// again; the pool lives until it and every buffer it made are released.
CVReturn CVPixelBufferPoolCreate(const CVPixelBufferPoolAttributes* poolAttributes,
                                 const CVPixelBufferAttributes* pixelBufferAttributes, CVPixelBufferPoolRef* poolOut);
// A released buffer of the pool if it has one, else a new one (content not initialised).
CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
// Frees the buffers the pool keeps for reuse.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool);

}  // namespace zlk
