// The library driven from C++ as an application would, on frames from a file: the oracle the
// Python module's results are compared with.
//   reference_process bgra|rgba|nv12|nv12_full cpu|gpu WIDTH HEIGHT EFFECTS IN OUT
// EFFECTS is a comma-separated list of blur=P, sharpen=P, beautify=L and denoise=P, enabled in that
// order on the named engine. IN holds packed frames one after another (BGRA or RGBA rows, or NV12
// luma rows then chroma rows); OUT gets the results in the same layout. RGBA frames are handed
// over as pixel buffers over the file's bytes, and so are NV12 frames of limited range ("420v");
// nv12_full frames are the frame factory's own NV12 frames, which are full range.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zlk/zlk.h"

namespace {

// Turns one NAME=LEVEL item from main into calls on the pipeline. Blur takes its level in the
// enabling call itself; the other three have a separate setter, which runs first so that the
// effect is enabled with its level already set. An unknown name gives invalidArgument, which main
// reports as refused.
zlk::ResultCode enable(zlk::IPipeline& pipeline, const std::string& effect, float level) {
    if (effect == "blur") return pipeline.enableBlurBackground(level);
    if (effect == "sharpen") {
        pipeline.setSharpeningPower(level);
        return pipeline.enableSharpening();
    }
    if (effect == "beautify") {
        pipeline.setBeautificationLevel(level);
        return pipeline.enableBeautification();
    }
    if (effect == "denoise") {
        pipeline.setDenoisePower(level);
        return pipeline.enableDenoiseBackground();
    }
    return zlk::ResultCode::invalidArgument;
}

// Builds a frame from one packed image that lies in main's vector. The caller must release the
// result and keep the bytes in place while the frame is in use. Null means that the pixel buffer
// could not be created.
zlk::IFrame* frameOver(zlk::IFrameFactory& factory, const std::string& layout, uint8_t* data, uint32_t width,
                       uint32_t height) {
    // Chroma rows follow the luma rows directly, so a 4x2 frame has them at offset 8. The cast
    // widens the product to size_t before it is added. Only the NV12 layouts use this pointer.
    uint8_t* chroma = data + static_cast<size_t>(width) * height;
    if (layout == "nv12_full") return factory.newNV12Frame(data, width, chroma, width, width, height, false);
    if (layout == "bgra") return factory.newBGRAFrame(data, width * 4, width, height, false);
    auto* pixelBuffers =
        static_cast<zlk::IAppleCompatFrameFactory*>(factory.extension(zlk::kFrameFactoryPixelBufferExtension));
    zlk::CVPixelBufferRef buffer = nullptr;
    if (layout == "nv12") {
        void* planes[2] = {data, chroma};
        // Chroma has half the columns and half the rows, but each of its pixels is a two-byte
        // pair, so its rows are as long as luma rows: 1280x720 gives 640x360 pairs in rows of 1280
        // bytes.
        size_t widths[2] = {width, width / 2};
        size_t heights[2] = {height, height / 2};
        size_t bytesPerRow[2] = {width, width};
        if (zlk::CVPixelBufferCreateWithPlanarBytes(width, height, zlk::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                                    nullptr, 0, 2, planes, widths, heights, bytesPerRow, nullptr,
                                                    nullptr, nullptr, &buffer) != zlk::kCVReturnSuccess)
            return nullptr;
    } else if (zlk::CVPixelBufferCreateWithBytes(width, height, zlk::kCVPixelFormatType_32RGBA, data, width * 4,
                                                 nullptr, nullptr, nullptr, &buffer) != zlk::kCVReturnSuccess) {
        return nullptr;
    }
    zlk::IFrame* frame = pixelBuffers->newFrameWithCVPixelBuffer(buffer, false);
    // Drops the reference that the create call gave this function; from here on only the frame is
    // handed to the caller.
    zlk::CVPixelBufferRelease(buffer);
    return frame;
}

}  // namespace

// Exit codes: 2 for a wrong argument count, 1 when IN does not hold whole frames, 3 when the
// configuration, an effect or a frame is refused, 0 once the results have been written.
int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: reference_process bgra|rgba|nv12|nv12_full cpu|gpu WIDTH HEIGHT EFFECTS IN OUT\n";
        return 2;
    }
    const std::string layout = argv[1];
    const bool nv12 = layout == "nv12" || layout == "nv12_full";
    const auto width = static_cast<uint32_t>(std::atoi(argv[3]));
    const auto height = static_cast<uint32_t>(std::atoi(argv[4]));
    // NV12 stores one luma byte per pixel plus half as many chroma bytes, so 1280x720 takes
    // 1382400 bytes, against 3686400 at four bytes per pixel.
    const size_t frameBytes =
        nv12 ? static_cast<size_t>(width) * height * 3 / 2 : static_cast<size_t>(width) * height * 4;
    std::ifstream in(argv[6], std::ios::binary);
    std::vector<uint8_t> frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The empty test is needed because zero bytes also leave no remainder. A file that cannot be
    // opened ends up here too, as its vector stays empty.
    if (frames.empty() || frames.size() % frameBytes != 0) {
        std::cerr << "reference_process: " << argv[6] << " does not hold whole frames\n";
        return 1;
    }

    zlk::ISDKFactory* sdk = zlk::createSDKFactory();
    zlk::IFrameFactory* factory = sdk->newFrameFactory();
    zlk::IPipeline* pipeline = sdk->newPipeline();
    zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
    configuration->setBackend(
        static_cast<int32_t>(std::string(argv[2]) == "gpu" ? zlk::Backend::gpu : zlk::Backend::cpu));
    int status = pipeline->setConfiguration(configuration) == zlk::ResultCode::ok ? 0 : 3;
    configuration->release();
    std::istringstream effects(argv[5]);
    // The status test ends the loop at the first refused item, and skips it when the configuration
    // was not accepted. An empty EFFECTS enables nothing.
    for (std::string item; status == 0 && std::getline(effects, item, ',');) {
        const size_t equals = item.find('=');
        // For "blur=0.5" the equals sign is at 4, so the name is "blur" and the number is read
        // from offset 5. An item with no equals sign is refused before enable is called.
        if (equals == std::string::npos ||
            enable(*pipeline, item.substr(0, equals), std::strtof(item.c_str() + equals + 1, nullptr)) !=
                zlk::ResultCode::ok) {
            std::cerr << "reference_process: " << item << " refused\n";
            status = 3;
        }
    }

    std::vector<uint8_t> results;
    for (size_t offset = 0; status == 0 && offset < frames.size(); offset += frameBytes) {
        zlk::IFrame* input = frameOver(*factory, layout, frames.data() + offset, width, height);
        // Starts as failed so that a null input, for which process is never called, is still
        // reported as a failure.
        zlk::ResultCode code = zlk::ResultCode::failed;
        zlk::IFrame* output = input ? pipeline->process(input, &code) : nullptr;
        if (!output || code != zlk::ResultCode::ok) {
            std::cerr << "reference_process: frame " << offset / frameBytes << " failed with " << static_cast<int>(code)
                      << "\n";
            status = 3;
        } else {
            zlk::ILockedFrameData* locked = output->lock(zlk::LockAccess::read);
            const size_t rowBytes = nv12 ? width : width * 4;
            for (uint32_t y = 0; y < height; ++y) {
                // Rows are stepped by the plane's own line size but copied by rowBytes, so padding
                // at the end of a line does not reach OUT.
                const uint8_t* row =
                    locked->dataPointerOfPlanar(0) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(0);
                results.insert(results.end(), row, row + rowBytes);
            }
            // The nv12 test in the condition skips this loop for four-byte layouts, which have no
            // second plane. A chroma row is width bytes long.
            for (uint32_t y = 0; nv12 && y < height / 2; ++y) {
                const uint8_t* row =
                    locked->dataPointerOfPlanar(1) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(1);
                results.insert(results.end(), row, row + width);
            }
            locked->release();
            output->release();
        }
        if (input) input->release();
    }
    pipeline->release();
    factory->release();
    sdk->release();
    // A failure leaves before OUT is opened, so an existing file keeps its contents and results
    // from earlier frames are dropped.
    if (status != 0) return status;
    std::ofstream(argv[7], std::ios::binary)
        .write(reinterpret_cast<const char*>(results.data()), static_cast<std::streamsize>(results.size()));
    return 0;
}
