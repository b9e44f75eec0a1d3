// The GPU engine's output pixel buffers: one pool for the current frame size and format, remade
// when either changes, so steady frames reuse the buffers of frames already released.
#pragma once

#include <array>
#include <cstdint>

#include "image/geometry.h"
#include "media/frame_format.h"
#include "zlk/pixel_buffer.h"

namespace zlk::gpu::metal {

class OutputPixelBufferPool {
public:
    OutputPixelBufferPool() = default;
    ~OutputPixelBufferPool();
    OutputPixelBufferPool(const OutputPixelBufferPool&) = delete;
    OutputPixelBufferPool& operator=(const OutputPixelBufferPool&) = delete;

    // A buffer of this size and format, one reference owned by the caller. Throws std::bad_alloc
    // when the pool or the buffer cannot be made, std::invalid_argument for a format without a
    // pixel-buffer type.
    CVPixelBufferRef get(image::USize size, media::FrameFormat format);

    bool metalCompatible() const { return metalCompatible_; }

    // For tests: while set, every buffer handed out is first filled, each row from its start, with
    // this repeating four-byte pattern, so that output the engine fails to write shows up. Null
    // (the default) hands buffers over as the pool has them. Process-wide; the pattern must outlive
    // its use.
    static void setCanaryForTesting(const std::array<uint8_t, 4>* pattern);

    // The pool serving the current size and format (null before the first get); for tests.
    CVPixelBufferPoolRef pool() const { return pool_; }

private:
    CVPixelBufferPoolRef pool_ = nullptr;
    image::USize size_;
    media::FrameFormat format_{MediaFormat::bgra, media::RangeType::full};
    bool metalCompatible_ = true;
};

}  // namespace zlk::gpu::metal
