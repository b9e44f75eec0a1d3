// Public frames, locked plane access, the frame factory and the pixel-buffer extensions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlk/pixel_buffer.h"
#include "zlk/types.h"

namespace zlk {

// Extension ids for IFrame::extension and IFrameFactory::extension.
constexpr int32_t kFramePixelBufferExtension = 1;
constexpr int32_t kFrameFactoryPixelBufferExtension = 2;

// Planes of a locked frame. Releasing it unlocks the frame; a write lock bumps the frame's version.
class ILockedFrameData : public IRelease {
public:
    // Bytes from one row of the plane to the next; 0 for an index outside the format's planes.
    virtual int32_t bytesPerLineOfPlanar(int32_t plane) = 0;
    // First byte of the plane; null for an index outside the format's planes.
    virtual uint8_t* dataPointerOfPlanar(int32_t plane) = 0;
};

// A video frame handle.
class IFrame : public IRelease {
public:
    virtual MediaFormat format() = 0;
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    // Locks the planes; null on failure. Release the result to unlock.
    virtual ILockedFrameData* lock(LockAccess access) = 0;
    // kFramePixelBufferExtension → IAppleCompatFrame* owned by this frame; null for other ids.
    virtual void* extension(int32_t id) = 0;
};

// Pixel-buffer view of a frame (owned by the frame; never released by the caller).
class IAppleCompatFrame {
public:
    // The frame as a pixel buffer, cached and owned by the frame (the caller does not release it;
    // it stays valid as long as the frame); null on failure. A frame made from a pixel buffer gives
    // that buffer; another frame's pixels are shown without copying, except that a frame over the
    // caller's memory is copied first so the buffer does not change when the caller reuses it. The
    // frame stays locked while the buffer exists.
    virtual CVPixelBufferRef toCVPixelBuffer() = 0;

protected:
    virtual ~IAppleCompatFrame() = default;
};

// Makes frames from pixel buffers (owned by its frame factory; never released by the caller).
class IAppleCompatFrameFactory {
public:
    // A frame over the buffer's pixels (no copy; the frame holds its own reference to the buffer,
    // "420v" gives an NV12 frame of video range). Null for a null buffer or a type other than
    // "BGRA", "RGBA", "420f" and "420v".
    virtual IFrame* newFrameWithCVPixelBuffer(CVPixelBufferRef buffer, bool metalCompatible) = 0;

protected:
    virtual ~IAppleCompatFrameFactory() = default;
};

// Makes frames from caller memory, image files and encoded images. Every creator returns null on failure.
class IFrameFactory : public IRelease {
public:
    // With makeCopy false the frame references the caller's memory, which must outlive it.
    virtual IFrame* newBGRAFrame(uint8_t* data, uint32_t bytesPerLine, uint32_t width, uint32_t height,
                                 bool makeCopy) = 0;
    virtual IFrame* newNV12Frame(uint8_t* luma, uint32_t lumaBytesPerLine, uint8_t* chroma, uint32_t chromaBytesPerLine,
                                 uint32_t width, uint32_t height, bool makeCopy) = 0;
    // Decodes an image file (path in UTF-8) into a BGRA frame.
    virtual IFrame* imageWithContentOfFile(const char* path) = 0;
    // Decodes encoded image bytes into a BGRA frame.
    virtual IFrame* imageWithData(const uint8_t* data, size_t size) = 0;
    // kFrameFactoryPixelBufferExtension → IAppleCompatFrameFactory* owned by this factory; null otherwise.
    virtual void* extension(int32_t id) = 0;
};

}  // namespace zlk
