// Makes public frames from caller memory (copied or referenced), image files and encoded images.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "logs/logger.h"
#include "zlk/frame.h"

namespace zlk {

class AppleCompatFrameFactoryImpl;

// Planes of caller memory to make a frame from.
struct FrameDescription {
    std::vector<uint8_t*> planes;
    std::vector<uint32_t> strides;
    MediaFormat format = MediaFormat::bgra;
    uint32_t width = 0;
    uint32_t height = 0;
};

// With makeCopy the pixels are copied into memory the frame owns; otherwise the frame references
// the caller's memory, which must stay valid and unchanged in layout while the frame exists.
// Throws std::invalid_argument for plane layouts a frame can't be safely read from.
IFrame* makeFrame(const FrameDescription& description, bool makeCopy);

// The binding layer's form: as many entries of each array as the format has planes; null on any error.
IFrame* makeFrame(MediaFormat format, uint8_t* const* planes, const uint32_t* strides, uint32_t width, uint32_t height,
                  bool makeCopy) noexcept;

class FrameFactory final : public IFrameFactory {
public:
    explicit FrameFactory(std::shared_ptr<logs::ILogger> logger);

    void release() override;
    IFrame* newBGRAFrame(uint8_t* data, uint32_t bytesPerLine, uint32_t width, uint32_t height, bool makeCopy) override;
    IFrame* newNV12Frame(uint8_t* luma, uint32_t lumaBytesPerLine, uint8_t* chroma, uint32_t chromaBytesPerLine,
                         uint32_t width, uint32_t height, bool makeCopy) override;
    // Decode failures (missing file, not a picture) return null without logging; other errors are
    // logged as "loadImage error: <reason>".
    IFrame* imageWithContentOfFile(const char* path) override;
    IFrame* imageWithData(const uint8_t* data, size_t size) override;
    // kFrameFactoryPixelBufferExtension → the IAppleCompatFrameFactory, made on the first request
    // and kept until the factory is released; null for any other id.
    void* extension(int32_t id) override;

private:
    ~FrameFactory() override;
    template <class Decode>
    IFrame* loadImage(Decode&& decode);

    std::shared_ptr<logs::ILogger> logger_;
    std::unique_ptr<AppleCompatFrameFactoryImpl> pixelBufferExtension_;
};

}  // namespace zlk
