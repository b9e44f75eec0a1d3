/*
 * Builds public frames from raw planes or encoded pictures. Raw input goes through the throwing
 * makeFrame(), which validates it by wrapping and then either hands out that wrapper or a deep
 * copy of it. The factory methods and the array overload call it inside a guard, so a rejected
 * layout reaches their callers as null. Pictures take another path: loadImage() runs the given
 * decoder, copies the result into a new BGRA frame and turns exceptions into null itself.
 */
#include "media/frame_factory.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/guard.h"
#include "logs/log_line.h"
#include "media/api_frame_adapter.h"
#include "media/apple_compat_frame.h"
#include "media/frame.h"
#include "media/locked_frame.h"
#include "sys/coreimage/image_decoder.h"

namespace zlk {

namespace {

// Public strides are unsigned while frames store them signed. 2147483647 is the largest accepted;
// one more would turn negative in the cast.
int32_t toStride(uint32_t stride) {
    if (stride > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Plane stride is too large");
    return static_cast<int32_t>(stride);
}

}  // namespace

IFrame* makeFrame(const FrameDescription& description, bool makeCopy) {
    std::vector<int32_t> strides;
    strides.reserve(description.strides.size());
    for (const uint32_t stride : description.strides) strides.push_back(toStride(stride));
    const image::USize size{description.width, description.height};
    // Wrapping checks the plane count, the pointers and that each stride holds a row; a copy is made
    // from that checked view, so neither path reads past the caller's planes.
    std::shared_ptr<media::Frame> caller = media::Frame::wrap(description.planes, strides, description.format, size);
    // The false flag records that the pixels are borrowed, which later makes a pixel-buffer export
    // copy them first.
    if (!makeCopy) return new APIFrameAdapter(std::move(caller), false);
    // The temporary wrapper goes away on return without touching the caller's memory, since its
    // record owns no block.
    return new APIFrameAdapter(media::Frame::deepCopy(*caller), true);
}

IFrame* makeFrame(MediaFormat format, uint8_t* const* planes, const uint32_t* strides, uint32_t width, uint32_t height,
                  bool makeCopy) noexcept {
    return utils::guardCreate([&]() -> IFrame* {
        const uint32_t count = media::planeCount(format);
        // Must come before the assign calls, which read `count` entries from each array.
        if (count > 0 && (planes == nullptr || strides == nullptr)) throw std::invalid_argument("No planes");
        FrameDescription description;
        description.planes.assign(planes, planes + count);
        description.strides.assign(strides, strides + count);
        description.format = format;
        description.width = width;
        description.height = height;
        return makeFrame(description, makeCopy);
    });
}

FrameFactory::FrameFactory(std::shared_ptr<logs::ILogger> logger) : logger_(std::move(logger)) {}

// Needs the complete AppleCompatFrameFactoryImpl for the unique_ptr's deletion, and the header
// only declares it.
FrameFactory::~FrameFactory() = default;

void FrameFactory::release() { delete this; }

IFrame* FrameFactory::newBGRAFrame(uint8_t* data, uint32_t bytesPerLine, uint32_t width, uint32_t height,
                                   bool makeCopy) {
    return utils::guardCreate([&]() -> IFrame* {
        // The inner braces build one-element vectors: {bytesPerLine} is a list holding that
        // stride, whereas parentheses would make a vector of that many zeros. A null data pointer
        // is refused when the planes are wrapped.
        return makeFrame(FrameDescription{{data}, {bytesPerLine}, MediaFormat::bgra, width, height}, makeCopy);
    });
}

IFrame* FrameFactory::newNV12Frame(uint8_t* luma, uint32_t lumaBytesPerLine, uint8_t* chroma,
                                   uint32_t chromaBytesPerLine, uint32_t width, uint32_t height, bool makeCopy) {
    return utils::guardCreate([&]() -> IFrame* {
        return makeFrame(
            FrameDescription{{luma, chroma}, {lumaBytesPerLine, chromaBytesPerLine}, MediaFormat::nv12, width, height},
            makeCopy);
    });
}

template <class Decode>
IFrame* FrameFactory::loadImage(Decode&& decode) {
    try {
        const image::Image picture = decode();
        // An empty picture is how a failed decode shows up here, so it returns before any frame is
        // allocated and without a log line.
        if (picture.empty()) return nullptr;
        std::shared_ptr<media::Frame> frame = media::makeSharedFrame(MediaFormat::bgra, picture.size());
        {
            // The inner scope ends the write lock before the frame is handed out. Both strides are
            // passed because the picture and the frame may pad their rows differently.
            media::LockedImage target(*frame, LockAccess::write);
            image::copyPlane(picture.data(), picture.stride(), target.image().data(), target.image().stride(),
                             picture.rowBytes(), picture.height());
        }
        return new APIFrameAdapter(std::move(frame), true);
    } catch (const std::exception& error) {
        // Logging may itself throw, for instance while building the message; the guard keeps that
        // from escaping the handler, so the caller still gets null.
        utils::guardVoid(
            [&] { logs::LogLine(logger_.get(), logs::kLevelError) << "loadImage error: " << error.what(); });
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

IFrame* FrameFactory::imageWithContentOfFile(const char* path) {
    if (path == nullptr) return nullptr;
    return loadImage([&] { return sys::coreimage::decodeImageFile(path); });
}

IFrame* FrameFactory::imageWithData(const uint8_t* data, size_t size) {
    return loadImage([&] { return sys::coreimage::decodeImageData(data, size); });
}

void* FrameFactory::extension(int32_t id) {
    if (id != kFrameFactoryPixelBufferExtension) return nullptr;
    // When creation fails the pointer stays null, and the next request tries again.
    if (!pixelBufferExtension_)
        pixelBufferExtension_.reset(utils::guardCreate([] { return new AppleCompatFrameFactoryImpl(); }));
    return static_cast<IAppleCompatFrameFactory*>(pixelBufferExtension_.get());
}

}  // namespace zlk
