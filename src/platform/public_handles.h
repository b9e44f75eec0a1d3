// What the GStreamer element and the Python module both need around the public interface: handles
// that release library objects when they go, RGBA and NV12 frames over the caller's memory, result
// codes in words, and the library's reasons for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "zlk/zlk.h"

namespace zlk::platform {

struct Releaser {
    void operator()(IRelease* object) const {
        if (object) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// A frame over the caller's RGBA rows, without a copy: the frame factory makes memory frames in
// BGRA and NV12 only, so the rows are wrapped in a pixel buffer, which the library takes in RGBA
// order as it is. The memory must outlive the frame. Null when the library refuses the size or
// the row stride.
inline Owned<IFrame> rgbaFrameOver(IFrameFactory& frames, uint8_t* pixels, size_t bytesPerRow, uint32_t width,
                                   uint32_t height) {
    auto* pixelBuffers = static_cast<IAppleCompatFrameFactory*>(frames.extension(kFrameFactoryPixelBufferExtension));
    CVPixelBufferRef buffer = nullptr;
    if (!pixelBuffers || CVPixelBufferCreateWithBytes(width, height, kCVPixelFormatType_32RGBA, pixels, bytesPerRow,
                                                      nullptr, nullptr, nullptr, &buffer) != kCVReturnSuccess)
        return nullptr;
    Owned<IFrame> frame(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
    CVPixelBufferRelease(buffer);  // the frame holds its own reference
    return frame;
}

// A frame over the caller's NV12 planes, without a copy, labelled with the planes' range: the
// library decodes and encodes NV12 in the range a frame is labelled with. The frame factory's own
// NV12 frames are full range ("420f"); limited-range planes ("420v", what most cameras and video
// decoders deliver) are wrapped in a planar pixel buffer of that type. The memory must outlive the
// frame. Null when the library refuses the size or a stride.
inline Owned<IFrame> nv12FrameOver(IFrameFactory& frames, uint8_t* luma, size_t lumaBytesPerRow, uint8_t* chroma,
                                   size_t chromaBytesPerRow, uint32_t width, uint32_t height, bool fullRange) {
    if (fullRange)
        return Owned<IFrame>(frames.newNV12Frame(luma, static_cast<uint32_t>(lumaBytesPerRow), chroma,
                                                 static_cast<uint32_t>(chromaBytesPerRow), width, height, false));
    auto* pixelBuffers = static_cast<IAppleCompatFrameFactory*>(frames.extension(kFrameFactoryPixelBufferExtension));
    void* planes[2] = {luma, chroma};
    size_t widths[2] = {width, (width + 1) / 2};
    size_t heights[2] = {height, (height + 1) / 2};
    size_t bytesPerRow[2] = {lumaBytesPerRow, chromaBytesPerRow};
    CVPixelBufferRef buffer = nullptr;
    if (!pixelBuffers || CVPixelBufferCreateWithPlanarBytes(
                             width, height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 0, 2, planes,
                             widths, heights, bytesPerRow, nullptr, nullptr, nullptr, &buffer) != kCVReturnSuccess)
        return nullptr;
    Owned<IFrame> frame(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
    CVPixelBufferRelease(buffer);  // the frame holds its own reference
    return frame;
}

// The CPU engine has neither beautification nor background denoise; enabling them there answers
// "failed". The words added to such a refusal, naming the setting that chooses the GPU engine
// (e.g. " (it runs on the gpu engine only: backend=gpu)"); empty for any other refusal.
inline std::string gpuOnlyHint(bool gpuOnlyEffect, bool onCpuEngine, ResultCode code, const char* gpuSetting) {
    if (!gpuOnlyEffect || !onCpuEngine || code != ResultCode::failed) return "";
    return std::string(" (it runs on the gpu engine only: ") + gpuSetting + ")";
}

// The library's logger for an integration: keeps the last message, so that an error can say why
// the library refused ("invalid argument (1)" alone does not tell a missing .cube file from a 1D
// table). The library logs on the thread of the failing operation, so a message is handed only to
// that thread: a refusal on one thread never shows another thread's reason. Notes below warning
// level (the compute device chosen) are no reason and are not kept.
class LastMessage final : public ILogger {
public:
    void log(int32_t level, const char* text, size_t length) noexcept override {
        if (!explainsFailure(level)) return;
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            text_.assign(text, length);
            thread_ = std::this_thread::get_id();
        } catch (...) {  // no memory for the text: the refusal goes without its reason
        }
    }

    // The last message logged on this thread since the last take, or "".
    std::string take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (thread_ != std::this_thread::get_id()) return "";
        thread_ = {};
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::thread::id thread_;
};

// "failed (3)" and the like.
inline std::string describe(ResultCode code) {
    const char* words = "unknown result code";
    switch (code) {
        case ResultCode::ok: words = "ok"; break;
        case ResultCode::invalidArgument: words = "invalid argument"; break;
        case ResultCode::nothingToProcess: words = "nothing to process"; break;
        case ResultCode::failed: words = "failed"; break;
        case ResultCode::outOfMemory: words = "out of memory"; break;
    }
    return std::string(words) + " (" + std::to_string(static_cast<int32_t>(code)) + ")";
}

}  // namespace zlk::platform
