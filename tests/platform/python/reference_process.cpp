// The library driven from C++ as an application would, on frames from a file: the oracle the
// Python module's results are compared with.
//   reference_process bgra|nv12 WIDTH HEIGHT BLUR SHARPEN IN OUT
// IN holds packed frames one after another (BGRA rows, or NV12 luma rows then chroma rows); OUT
// gets the results in the same layout. Blur and sharpening are enabled with the given powers on
// the CPU engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "zlk/zlk.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: reference_process bgra|nv12 WIDTH HEIGHT BLUR SHARPEN IN OUT\n";
        return 2;
    }
    const bool nv12 = std::string(argv[1]) == "nv12";
    const auto width = static_cast<uint32_t>(std::atoi(argv[2]));
    const auto height = static_cast<uint32_t>(std::atoi(argv[3]));
    const size_t frameBytes = nv12 ? static_cast<size_t>(width) * height * 3 / 2 : static_cast<size_t>(width) * height * 4;
    std::ifstream in(argv[6], std::ios::binary);
    std::vector<uint8_t> frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (frames.empty() || frames.size() % frameBytes != 0) {
        std::cerr << "reference_process: " << argv[6] << " does not hold whole frames\n";
        return 1;
    }

    zlk::ISDKFactory* sdk = zlk::createSDKFactory();
    zlk::IFrameFactory* factory = sdk->newFrameFactory();
    zlk::IPipeline* pipeline = sdk->newPipeline();
    zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
    configuration->setBackend(static_cast<int32_t>(zlk::Backend::cpu));
    int status = pipeline->setConfiguration(configuration) == zlk::ResultCode::ok ? 0 : 3;
    configuration->release();
    if (status == 0 && pipeline->enableBlurBackground(static_cast<float>(std::atof(argv[4]))) != zlk::ResultCode::ok) status = 3;
    pipeline->setSharpeningPower(static_cast<float>(std::atof(argv[5])));
    if (status == 0 && pipeline->enableSharpening() != zlk::ResultCode::ok) status = 3;

    std::vector<uint8_t> results;
    for (size_t offset = 0; status == 0 && offset < frames.size(); offset += frameBytes) {
        uint8_t* data = frames.data() + offset;
        zlk::IFrame* input = nv12 ? factory->newNV12Frame(data, width, data + static_cast<size_t>(width) * height, width,
                                                          width, height, false)
                                  : factory->newBGRAFrame(data, width * 4, width, height, false);
        zlk::ResultCode code = zlk::ResultCode::failed;
        zlk::IFrame* output = input ? pipeline->process(input, &code) : nullptr;
        if (!output || code != zlk::ResultCode::ok) {
            std::cerr << "reference_process: frame " << offset / frameBytes << " failed with " << static_cast<int>(code) << "\n";
            status = 3;
        } else {
            zlk::ILockedFrameData* locked = output->lock(zlk::LockAccess::read);
            const size_t rowBytes = nv12 ? width : width * 4;
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = locked->dataPointerOfPlanar(0) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(0);
                results.insert(results.end(), row, row + rowBytes);
            }
            for (uint32_t y = 0; nv12 && y < height / 2; ++y) {
                const uint8_t* row = locked->dataPointerOfPlanar(1) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(1);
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
    if (status != 0) return status;
    std::ofstream(argv[7], std::ios::binary).write(reinterpret_cast<const char*>(results.data()),
                                                   static_cast<std::streamsize>(results.size()));
    return 0;
}
