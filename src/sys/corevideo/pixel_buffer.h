// The library's side of pixel buffers: what the public calls (zlk/pixel_buffer.h) do not offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "zlk/pixel_buffer.h"

namespace zlk::sys::corevideo {

// Bytes per row of the buffers this layer allocates are multiples of this, as on the platform.
constexpr size_t kRowAlignment = 64;
// The memory of the buffers this layer allocates starts on a page and fills whole pages, so that
// a GPU can take it as it is (host-memory import).
constexpr size_t kPageSize = 4096;

// One plane's memory. Width and height count plane elements: pixels for "BGRA"/"RGBA" and luma,
// U,V pairs for NV12 chroma.
struct PlaneMemory {
    uint8_t* data = nullptr;
    size_t bytesPerRow = 0;
    size_t width = 0;
    size_t height = 0;
};

// A plane's memory whatever the buffer's lock state; plane 0 of a single-plane buffer is its one
// plane. Empty for a missing plane or a null buffer. This is what the GPU texture cache binds a
// texture to: the platform lets the GPU use a buffer's planes without a CPU lock, and so do we.
PlaneMemory planeMemory(CVPixelBufferRef buffer, size_t plane);

// True while the buffer holds at least one lock of either kind.
bool isLocked(CVPixelBufferRef buffer);

// The block of whole pages the buffer's planes lie in when this layer allocated them and the
// buffer comes from a pool (its memory serves frame after frame); empty otherwise.
struct OwnBlock {
    uint8_t* base = nullptr;
    size_t size = 0;
};
OwnBlock reusedBlock(CVPixelBufferRef buffer);

// Objects kept with a buffer under a key (a compute device's import of its memory), released
// before its memory is freed. Null when nothing is kept under the key. Thread-safe.
std::shared_ptr<void> keptWith(CVPixelBufferRef buffer, const void* key);
void keepWith(CVPixelBufferRef buffer, const void* key, std::shared_ptr<void> object);

// Owns one reference to a pixel buffer (or none) and releases it when reset or destroyed.
class PixelBufferHolder {
public:
    PixelBufferHolder() = default;
    // Adopts a reference the caller already owns.
    explicit PixelBufferHolder(CVPixelBufferRef adopted) : buffer_(adopted) {}
    ~PixelBufferHolder() { reset(); }
    PixelBufferHolder(PixelBufferHolder&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    PixelBufferHolder& operator=(PixelBufferHolder&& other) noexcept {
        if (this != &other) {
            reset();
            buffer_ = std::exchange(other.buffer_, nullptr);
        }
        return *this;
    }
    PixelBufferHolder(const PixelBufferHolder&) = delete;
    PixelBufferHolder& operator=(const PixelBufferHolder&) = delete;

    CVPixelBufferRef get() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }
    // Releases the held buffer, then adopts `adopted`.
    void reset(CVPixelBufferRef adopted = nullptr) {
        CVPixelBufferRef previous = std::exchange(buffer_, adopted);
        CVPixelBufferRelease(previous);
    }

private:
    CVPixelBufferRef buffer_ = nullptr;
};

}  // namespace zlk::sys::corevideo
