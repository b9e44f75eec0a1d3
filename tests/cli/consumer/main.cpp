// Uses the installed library as an application would: one frame from memory and one from a pixel
// buffer through a cpu pipeline.
#include <zlk/zlk.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    // The headers compiled against and the library loaded are the same release.
    if (std::strcmp(zlk::version(), ZLK_VERSION_STRING) != 0) return 9;
    zlk::ISDKFactory* sdk = zlk::createSDKFactory();
    if (!sdk) return 1;
    zlk::IFrameFactory* frames = sdk->newFrameFactory();
    zlk::IPipeline* pipeline = sdk->newPipeline();
    if (!frames || !pipeline) return 2;

    zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
    configuration->setBackend(static_cast<int32_t>(zlk::Backend::cpu));
    zlk::ResultCode code = pipeline->setConfiguration(configuration);
    configuration->release();
    if (code != zlk::ResultCode::ok) return 3;
    if (pipeline->enableSharpening() != zlk::ResultCode::ok) return 4;

    // A vertical edge, so sharpening has something to work on.
    const uint32_t width = 64;
    const uint32_t height = 48;
    std::vector<uint8_t> pixels(width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) pixels[(y * width + x) * 4 + c] = c == 3 ? 255 : (x < width / 2 ? 60 : 190);
    zlk::IFrame* input = frames->newBGRAFrame(pixels.data(), width * 4, width, height, false);
    zlk::IFrame* output = input ? pipeline->process(input, &code) : nullptr;
    if (!output || code != zlk::ResultCode::ok || output->width() != width || output->height() != height) return 5;

    output->release();
    input->release();

    // The same picture in an RGBA pixel buffer, handed over through the frame factory's extension.
    zlk::CVPixelBufferRef buffer = nullptr;
    if (zlk::CVPixelBufferCreate(width, height, zlk::kCVPixelFormatType_32RGBA, nullptr, &buffer) !=
        zlk::kCVReturnSuccess)
        return 6;
    zlk::CVPixelBufferLockBaseAddress(buffer, 0);
    auto* rows = static_cast<uint8_t*>(zlk::CVPixelBufferGetBaseAddress(buffer));
    const size_t bytesPerRow = zlk::CVPixelBufferGetBytesPerRow(buffer);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 4; ++x) rows[y * bytesPerRow + x] = pixels[(y * width) * 4 + x];
    zlk::CVPixelBufferUnlockBaseAddress(buffer, 0);
    auto* pixelBuffers =
        static_cast<zlk::IAppleCompatFrameFactory*>(frames->extension(zlk::kFrameFactoryPixelBufferExtension));
    zlk::IFrame* rgba = pixelBuffers ? pixelBuffers->newFrameWithCVPixelBuffer(buffer, false) : nullptr;
    zlk::CVPixelBufferRelease(buffer);  // the frame holds its own reference
    output = rgba ? pipeline->process(rgba, &code) : nullptr;
    if (!output || code != zlk::ResultCode::ok || output->format() != zlk::MediaFormat::rgba) return 7;
    auto* view = static_cast<zlk::IAppleCompatFrame*>(output->extension(zlk::kFramePixelBufferExtension));
    zlk::CVPixelBufferRef result = view ? view->toCVPixelBuffer() : nullptr;  // owned by the frame
    if (!result || zlk::CVPixelBufferGetPixelFormatType(result) != zlk::kCVPixelFormatType_32RGBA) return 8;

    std::printf("zlk %s: processed a %ux%u frame from memory and one from an RGBA pixel buffer\n", zlk::version(),
                output->width(), output->height());
    output->release();
    rgba->release();
    pipeline->release();
    frames->release();
    sdk->release();
    return 0;
}
