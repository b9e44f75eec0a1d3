// Frames and pixel buffers: the format codes, a pixel buffer wrapped as a frame (storage
// pixelBuffer) and any frame shown as a pixel buffer. Neither direction copies pixels.
#pragma once

#include <memory>

#include "media/frame.h"
#include "zlk/pixel_buffer.h"

namespace zlk::media {

// "BGRA" → {bgra, full}, "RGBA" → {rgba, full}, "420f" → {nv12, full}, "420v" → {nv12, video}.
// Throws std::invalid_argument "Unsupported pixel format" for any other type.
FrameFormat frameFormatOfPixelFormat(OSType pixelFormatType);

// The reverse. Throws std::invalid_argument "Unknown RangeType" for nv12 with a range other than
// video or full, and "Unsupported media format" for a format without a pixel-buffer type.
OSType pixelFormatOfFrameFormat(FrameFormat format);

// A frame over the buffer's planes, holding its own reference to the buffer (released with the
// frame). Its format comes from the buffer's type (throws as frameFormatOfPixelFormat does), its
// size from the buffer, and it has the metalCompatible attribute when the caller says so. Locking
// the frame locks the buffer, read-only exactly when the access is read; a refused lock throws
// std::runtime_error "Failure to lock CVPixelBuffer".
std::shared_ptr<Frame> wrapPixelBuffer(CVPixelBufferRef buffer, bool metalCompatible);

// The pixel buffer of a frame of storage pixelBuffer (not retained); null for any other frame.
CVPixelBufferRef pixelBufferOf(const Frame& frame);

// The frame as a pixel buffer, one reference owned by the caller. A pixel-buffer frame gives its
// own buffer (retained). Any other frame is locked for reading and writing and a buffer is made
// over its planes; the buffer keeps the frame alive and locked until it is released. Null when the
// buffer can't be made (the frame is then unlocked again). Throws std::invalid_argument for a
// format without a pixel-buffer type ("Unsupported media format") and for a planar format other
// than nv12 ("Only nv12 is supported of planar formats").
CVPixelBufferRef presentAsPixelBuffer(const std::shared_ptr<Frame>& frame);

}  // namespace zlk::media
