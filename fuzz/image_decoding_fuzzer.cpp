// Encoded picture bytes through the frame factory, as an application hands them over: a frame or
// null, never a crash, and a frame whose pixels can be read.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "logs/logger.h"
#include "media/frame_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zlk::FrameFactory* const factory = new zlk::FrameFactory(std::make_shared<zlk::logs::NullLogger>());
    zlk::IFrame* frame = factory->imageWithData(data, size);
    if (frame == nullptr) return 0;
    if (zlk::ILockedFrameData* locked = frame->lock(zlk::LockAccess::read)) {
        const uint8_t* pixels = locked->dataPointerOfPlanar(0);
        const int32_t stride = locked->bytesPerLineOfPlanar(0);
        volatile uint8_t sum = 0;
        for (uint32_t y = 0; y < frame->height(); ++y)
            sum = static_cast<uint8_t>(sum + pixels[static_cast<size_t>(y) * stride + frame->width() * 4 - 1]);
        locked->release();
    }
    frame->release();
    return 0;
}
