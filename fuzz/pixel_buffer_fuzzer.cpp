// Pixel buffers over the caller's bytes with any format, size and bytes per row, a frame over each,
// processed with a fuzzed set of effects on either engine. The bytes are allocated at exactly the
// size the rows describe and freed by the buffer's release callback, so a read past them, or after
// the library said the buffer was gone, is caught.
//
// Input: format, width, height, bytes per row of planes 0 and 1, flags, effects and engine
// (pipeline_session.h), then the pixel bytes. Flags: bit 7 asks for a GPU-compatible frame, bit 6
// makes the buffer with the call for the other planarity, bit 0 declares the chroma plane a row
// short, bit 1 has the caller hold a read lock on the buffer while the frame is processed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline_session.h"
#include "zlk/pixel_buffer.h"

namespace {

using zlk::OSType;

// Bytes per row from a fuzzed byte: the row's bytes plus up to 63, or (high bit set) fewer.
size_t bytesPerRowFrom(uint8_t byte, size_t rowBytes) {
    if (byte & 0x80) return rowBytes > (byte & 0x7Fu) ? rowBytes - (byte & 0x7Fu) : 0;
    return rowBytes + (byte & 0x3Fu);
}

// The caller's planes, freed with this record by the release callback (a second call would be a
// double free, which the sanitizer reports).
struct Bytes {
    uint8_t* planes[2] = {nullptr, nullptr};
};

size_t releases = 0;

void fill(uint8_t* bytes, size_t count, const uint8_t* data, size_t size, size_t& next) {
    for (size_t i = 0; i < count; ++i, ++next) bytes[i] = next < size ? data[next] : static_cast<uint8_t>(next);
}

void freeBytes(Bytes* bytes) {
    std::free(bytes->planes[0]);
    std::free(bytes->planes[1]);
    delete bytes;
}

void releaseBytes(void* refCon, const void*) {
    ++releases;
    freeBytes(static_cast<Bytes*>(refCon));
}

void releasePlanarBytes(void* refCon, const void*, size_t, size_t, const void*[]) {
    ++releases;
    freeBytes(static_cast<Bytes*>(refCon));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zlk::fuzz::PipelineSession session;
    const zlk::fuzz::Settled settled(session);
    static auto* const factory = static_cast<zlk::IAppleCompatFrameFactory*>(
        session.frames()->extension(zlk::kFrameFactoryPixelBufferExtension));
    if (size < 7) return 0;
    const OSType types[] = {zlk::kCVPixelFormatType_32BGRA, zlk::kCVPixelFormatType_32RGBA,
                            zlk::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                            zlk::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, OSType{data[0]} * 0x01010101u};
    const OSType type = types[data[0] % 5];
    const size_t width = data[1] % 128;
    const size_t height = data[2] % 128;
    const uint8_t flags = data[5];
    const bool planar = (type == zlk::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                         type == zlk::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) != ((flags & 0x40) != 0);
    zlk::IPipeline* pipeline = session.pipeline(data[6]);

    // Plane 0 holds four bytes a pixel (one plane) or luma; plane 1 U,V pairs at half size.
    size_t planeWidth[2] = {width, (width + 1) / 2};
    size_t planeHeight[2] = {height, (height + 1) / 2};
    size_t rowBytes[2] = {planar ? width : width * 4, planeWidth[1] * 2};
    size_t bytesPerRow[2] = {bytesPerRowFrom(data[3], rowBytes[0]), bytesPerRowFrom(data[4], rowBytes[1])};
    auto* bytes = new Bytes;
    size_t next = 7;
    const size_t planes = planar ? 2 : 1;
    for (size_t plane = 0; plane < planes; ++plane) {
        const size_t count = bytesPerRow[plane] * planeHeight[plane];
        bytes->planes[plane] = static_cast<uint8_t*>(std::malloc(count == 0 ? 1 : count));
        fill(bytes->planes[plane], count, data, size, next);
    }
    if (flags & 1) planeHeight[1] = planeHeight[1] > 0 ? planeHeight[1] - 1 : 0;

    const size_t releasesBefore = releases;
    zlk::CVPixelBufferRef buffer = nullptr;
    zlk::CVReturn made = zlk::kCVReturnError;
    if (planar) {
        void* addresses[2] = {bytes->planes[0], bytes->planes[1]};
        made = zlk::CVPixelBufferCreateWithPlanarBytes(width, height, type, nullptr, 0, 2, addresses, planeWidth,
                                                       planeHeight, bytesPerRow, releasePlanarBytes, bytes, nullptr,
                                                       &buffer);
    } else {
        made = zlk::CVPixelBufferCreateWithBytes(width, height, type, bytes->planes[0], bytesPerRow[0], releaseBytes,
                                                 bytes, nullptr, &buffer);
    }
    if (made != zlk::kCVReturnSuccess) {
        // Nothing was made: the callback must not have run, and the bytes are still ours.
        if (buffer != nullptr || releases != releasesBefore) __builtin_trap();
        freeBytes(bytes);
        return 0;
    }

    const bool callerLock = (flags & 2) != 0;
    if (callerLock &&
        zlk::CVPixelBufferLockBaseAddress(buffer, zlk::kCVPixelBufferLock_ReadOnly) != zlk::kCVReturnSuccess)
        __builtin_trap();
    if (zlk::IFrame* frame = factory->newFrameWithCVPixelBuffer(buffer, (flags & 0x80) != 0)) {
        auto* view = static_cast<zlk::IAppleCompatFrame*>(frame->extension(zlk::kFramePixelBufferExtension));
        if (view == nullptr || view->toCVPixelBuffer() != buffer) __builtin_trap();  // the frame shows its buffer
        zlk::fuzz::processAndCheck(pipeline, frame);
        frame->release();
    }
    if (callerLock &&
        zlk::CVPixelBufferUnlockBaseAddress(buffer, zlk::kCVPixelBufferLock_ReadOnly) != zlk::kCVReturnSuccess)
        __builtin_trap();
    // The pipelines may keep a frame (and so the buffer) for the next input; the callback frees the
    // bytes whenever the last reference goes.
    zlk::CVPixelBufferRelease(buffer);
    return 0;
}
