// Blurs or replaces the background of a picture:
//
//   zlk_picture_effects INPUT OUTPUT.ppm              background blurred
//   zlk_picture_effects INPUT OUTPUT.ppm BACKGROUND   background replaced by the picture BACKGROUND
//
// The library decodes JPEG, PNG, BMP, WebP and PNM pictures itself. The result is written as a
// binary PPM, which image viewers open, so that the program needs nothing but zlk; an application
// would hand the pixels to its own encoder instead.
#include <zlk/zlk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The library's objects are given back with release(), never deleted.
struct Release {
    void operator()(zlk::IRelease* object) const { object->release(); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

int fail(const std::string& message) {
    std::fprintf(stderr, "zlk_picture_effects: %s\n", message.c_str());
    return 1;
}

// Writes a BGRA frame as a binary PPM (RGB; the alpha is left out).
bool writePpm(zlk::IFrame& frame, const char* path) {
    Owned<zlk::ILockedFrameData> pixels(frame.lock(zlk::LockAccess::read));
    if (!pixels || frame.format() != zlk::MediaFormat::bgra) return false;
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    std::fprintf(file, "P6\n%u %u\n255\n", frame.width(), frame.height());
    std::vector<unsigned char> row(frame.width() * 3);
    for (uint32_t y = 0; y < frame.height(); ++y) {
        const uint8_t* bgra = pixels->dataPointerOfPlanar(0) + static_cast<size_t>(y) * pixels->bytesPerLineOfPlanar(0);
        for (uint32_t x = 0; x < frame.width(); ++x) {
            row[x * 3 + 0] = bgra[x * 4 + 2];
            row[x * 3 + 1] = bgra[x * 4 + 1];
            row[x * 3 + 2] = bgra[x * 4 + 0];
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT.ppm [BACKGROUND]\n", argv[0]);
        return 2;
    }
    Owned<zlk::ISDKFactory> sdk(zlk::createSDKFactory());
    if (!sdk) return fail("the library could not start");
    Owned<zlk::IFrameFactory> frames(sdk->newFrameFactory());
    Owned<zlk::IPipeline> pipeline(sdk->newPipeline());
    if (!frames || !pipeline) return fail("the library could not make a pipeline");

    // The CPU engine: the library's own default is the GPU engine.
    Owned<zlk::IPipelineConfiguration> configuration(pipeline->copyDefaultConfiguration());
    configuration->setBackend(static_cast<int32_t>(zlk::Backend::cpu));
    if (pipeline->setConfiguration(configuration.get()) != zlk::ResultCode::ok)
        return fail("the cpu engine was refused");

    Owned<zlk::IFrame> picture(frames->imageWithContentOfFile(argv[1]));
    if (!picture) return fail(std::string("cannot read the picture ") + argv[1]);

    // Kept until the pipeline is done with it: the controller shows it behind the person.
    Owned<zlk::IFrame> background;
    Owned<zlk::IReplacementController> replacement;
    if (argc == 4) {
        background.reset(frames->imageWithContentOfFile(argv[3]));
        if (!background) return fail(std::string("cannot read the background ") + argv[3]);
        zlk::IReplacementController* controller = nullptr;
        if (pipeline->enableReplaceBackground(&controller) != zlk::ResultCode::ok)
            return fail("replacement was refused");
        replacement.reset(controller);
        replacement->setBackground(background.get());
    } else if (pipeline->enableBlurBackground(0.7F) != zlk::ResultCode::ok) {
        return fail("blur was refused");
    }

    // The library is made for video: the person's outline follows them from frame to frame. A
    // still is shown a few times, as a camera would, for the outline to settle on it.
    Owned<zlk::IFrame> result;
    for (int frame = 0; frame < 10; ++frame) {
        zlk::ResultCode code = zlk::ResultCode::ok;
        result.reset(pipeline->process(picture.get(), &code));
        if (!result || code != zlk::ResultCode::ok)
            return fail("processing failed with code " + std::to_string(static_cast<int>(code)));
    }
    if (!writePpm(*result, argv[2])) return fail(std::string("cannot write ") + argv[2]);
    std::printf("%s: %ux%u, background %s\n", argv[2], result->width(), result->height(),
                argc == 4 ? "replaced" : "blurred");
    return 0;
}
