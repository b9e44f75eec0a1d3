// The GPU engine's output pixel buffers: one pool for the current frame size and format, remade
// when either changes, so steady frames reuse the buffers of frames already released.
#pragma once

#include "image/geometry.h"
#include "media/frame_format.h"
#include "zlk/pixel_buffer.h"

namespace zlk::media::apple {

class OutputPixelBufferPool {
public:
    OutputPixelBufferPool() = default;
    ~OutputPixelBufferPool();
    OutputPixelBufferPool(const OutputPixelBufferPool&) = delete;
    OutputPixelBufferPool& operator=(const OutputPixelBufferPool&) = delete;

    // A buffer of this size and format, one reference owned by the caller. Throws std::bad_alloc
    // when the pool or the buffer cannot be made, std::invalid_argument for a format without a
    // pixel-buffer type.
    CVPixelBufferRef get(image::USize size, FrameFormat format);

    bool metalCompatible() const { return metalCompatible_; }
    // The pool serving the current size and format (null before the first get); for tests.
    CVPixelBufferPoolRef pool() const { return pool_; }

private:
    CVPixelBufferPoolRef pool_ = nullptr;
    image::USize size_;
    FrameFormat format_{MediaFormat::bgra, RangeType::full};
    bool metalCompatible_ = true;
};

}  // namespace zlk::media::apple
