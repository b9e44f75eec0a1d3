// The 1280x720 BGRA frame the platform benchmarks feed, and the library pipeline they compare
// against: the cost an application pays calling the library directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zlk/zlk.h"

namespace zlk::bench {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

// A lit gradient with a bright block: the matte and the sharpening have edges to work on.
inline std::vector<uint8_t> frame720p() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* pixel = &pixels[(static_cast<size_t>(y) * kWidth + x) * 4];
            const bool block = x > 480 && x < 800 && y > 160 && y < 640;
            pixel[0] = block ? 40 : static_cast<uint8_t>(x / 5);
            pixel[1] = block ? 200 : static_cast<uint8_t>(y / 3);
            pixel[2] = block ? 230 : 90;
            pixel[3] = 255;
        }
    return pixels;
}

// The same picture in the given layout: BGRA as above, RGBA with red and blue swapped, NV12 as its
// green channel for luma and neutral chroma (luma rows, then the U, V rows).
inline std::vector<uint8_t> frame720p(MediaFormat format) {
    std::vector<uint8_t> pixels = frame720p();
    if (format == MediaFormat::rgba) {
        for (size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    } else if (format == MediaFormat::nv12) {
        std::vector<uint8_t> nv12(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128);
        for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) nv12[i] = pixels[i * 4 + 1];
        pixels = std::move(nv12);
    }
    return pixels;
}

struct Releaser {
    void operator()(IRelease* object) const {
        if (object) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// A CPU-engine pipeline with "blur" (power 0.6, the real preset-1 network) or "sharpen" (0.3).
class LibraryPipeline {
public:
    explicit LibraryPipeline(const std::string& effect)
        : sdk_(createSDKFactory()), frames_(sdk_->newFrameFactory()), pipeline_(sdk_->newPipeline()) {
        Owned<IPipelineConfiguration> configuration(pipeline_->copyDefaultConfiguration());
        configuration->setBackend(static_cast<int32_t>(Backend::cpu));
        pipeline_->setConfiguration(configuration.get());
        if (effect == "blur") {
            pipeline_->enableBlurBackground(0.6F);
        } else {
            pipeline_->setSharpeningPower(0.3F);
            pipeline_->enableSharpening();
        }
    }

    // Wraps the caller's pixels (BGRA or RGBA rows, or NV12 luma rows then chroma rows; RGBA as a
    // pixel buffer over them, the library's way in for RGBA memory), processes them and looks at
    // the result, as an application does.
    bool process(uint8_t* pixels, MediaFormat format = MediaFormat::bgra) {
        Owned<IFrame> input;
        if (format == MediaFormat::nv12) {
            input.reset(
                frames_->newNV12Frame(pixels, kWidth, pixels + kWidth * kHeight, kWidth, kWidth, kHeight, false));
        } else if (format == MediaFormat::rgba) {
            auto* pixelBuffers =
                static_cast<IAppleCompatFrameFactory*>(frames_->extension(kFrameFactoryPixelBufferExtension));
            CVPixelBufferRef buffer = nullptr;
            if (CVPixelBufferCreateWithBytes(kWidth, kHeight, kCVPixelFormatType_32RGBA, pixels, kWidth * 4, nullptr,
                                             nullptr, nullptr, &buffer) != kCVReturnSuccess)
                return false;
            input.reset(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
            CVPixelBufferRelease(buffer);
        } else {
            input.reset(frames_->newBGRAFrame(pixels, kWidth * 4, kWidth, kHeight, false));
        }
        ResultCode code = ResultCode::failed;
        Owned<IFrame> output(pipeline_->process(input.get(), &code));
        if (!output) return false;
        Owned<ILockedFrameData> locked(output->lock(LockAccess::read));
        return locked && locked->dataPointerOfPlanar(0) != nullptr;
    }

private:
    Owned<ISDKFactory> sdk_;
    Owned<IFrameFactory> frames_;
    Owned<IPipeline> pipeline_;
};

}  // namespace zlk::bench
