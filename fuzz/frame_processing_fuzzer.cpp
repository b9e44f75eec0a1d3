// Frames made from caller memory with any format, size and strides, then processed with a fuzzed
// set of effects. The planes are allocated at exactly the size the strides describe, so a read
// past them is caught. The engine is chosen with ZLK_FUZZ_BACKEND=cpu|gpu (cpu when unset).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/frame_factory.h"
#include "media/frame_format.h"
#include "zlk/zlk.h"

namespace {

struct Session {
    Session() {
        sdk = zlk::createSDKFactory();
        pipeline = sdk->newPipeline();
        frames = sdk->newFrameFactory();
        zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
        const char* backend = std::getenv("ZLK_FUZZ_BACKEND");
        configuration->setBackend(static_cast<int32_t>(backend != nullptr && std::string(backend) == "gpu"
                                                           ? zlk::Backend::gpu
                                                           : zlk::Backend::cpu));
        pipeline->setConfiguration(configuration);
        configuration->release();
        backgroundPixels.assign(64 * 36 * 4, 120);
        background = frames->newBGRAFrame(backgroundPixels.data(), 64 * 4, 64, 36, false);
    }

    // Effects by bit: blur, replacement, sharpening, colour table, smart zoom.
    void setEffects(uint8_t bits) {
        const auto toggle = [&](int bit, auto enable, auto disable) {
            const bool on = (bits >> bit) & 1;
            if (on == (((effects >> bit) & 1) != 0)) return;
            if (on) enable();
            else disable();
        };
        toggle(0, [&] { pipeline->enableBlurBackground(0.6F); }, [&] { pipeline->disableBlurBackground(); });
        toggle(
            1,
            [&] {
                if (pipeline->enableReplaceBackground(&controller) == zlk::ResultCode::ok && controller != nullptr)
                    controller->setBackground(background);
            },
            [&] {
                pipeline->disableReplaceBackground();
                if (controller != nullptr) controller->release();
                controller = nullptr;
            });
        toggle(2, [&] { pipeline->enableSharpening(); }, [&] { pipeline->disableSharpening(); });
        toggle(3, [&] { pipeline->enableColorCorrectionWithLutFile(ZLK_SAMPLES_DIR "/teal_and_orange_cinema.cube"); },
               [&] { pipeline->disableColorCorrection(); });
        toggle(4, [&] { pipeline->enableSmartZoom(); }, [&] { pipeline->disableSmartZoom(); });
        effects = bits & 0x1F;
    }

    zlk::ISDKFactory* sdk = nullptr;
    zlk::IPipeline* pipeline = nullptr;
    zlk::IFrameFactory* frames = nullptr;
    zlk::IReplacementController* controller = nullptr;
    std::vector<uint8_t> backgroundPixels;
    zlk::IFrame* background = nullptr;
    uint8_t effects = 0;
};

// A stride from a fuzzed byte: the row's bytes plus up to 63, or (high bit set) fewer than a row.
uint32_t strideFrom(uint8_t byte, uint32_t rowBytes) {
    if (byte & 0x80) return rowBytes > (byte & 0x7Fu) ? rowBytes - (byte & 0x7Fu) : 0;
    return rowBytes + (byte & 0x3Fu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session session;
    if (size < 7) return 0;
    const zlk::MediaFormat formats[] = {zlk::MediaFormat::bgra, zlk::MediaFormat::rgba, zlk::MediaFormat::nv12,
                                        static_cast<zlk::MediaFormat>(data[0])};
    const zlk::MediaFormat format = formats[data[0] % 4];
    const uint32_t width = data[1] % 128;
    const uint32_t height = data[2] % 128;
    const bool makeCopy = (data[5] & 0x80) != 0;
    session.setEffects(data[6]);
    const uint32_t planes = zlk::media::planeCount(format);

    std::vector<std::vector<uint8_t>> memory(planes);
    std::vector<uint8_t*> pointers(planes);
    std::vector<uint32_t> strides(planes);
    size_t next = 7;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        const auto rowBytes = static_cast<uint32_t>(zlk::media::bytesPerLine(format, width, plane));
        strides[plane] = strideFrom(data[3 + plane], rowBytes);
        memory[plane].resize(static_cast<size_t>(strides[plane]) * zlk::media::planeRows(format, height, plane));
        for (uint8_t& byte : memory[plane]) byte = next < size ? data[next++] : static_cast<uint8_t>(next++);
        pointers[plane] = memory[plane].empty() ? nullptr : memory[plane].data();
    }
    zlk::IFrame* frame = zlk::makeFrame(format, pointers.data(), strides.data(), width, height, makeCopy);
    if (frame == nullptr) return 0;
    zlk::ResultCode code = zlk::ResultCode::ok;
    zlk::IFrame* output = session.pipeline->process(frame, &code);
    if (output != nullptr) {
        // A result is a frame of the input's size and format, readable to its last byte.
        if (code != zlk::ResultCode::ok || output->width() != width || output->height() != height ||
            output->format() != format)
            __builtin_trap();
        if (zlk::ILockedFrameData* locked = output->lock(zlk::LockAccess::read)) {
            volatile uint8_t sum = 0;
            for (uint32_t plane = 0; plane < planes; ++plane) {
                const uint8_t* pixels = locked->dataPointerOfPlanar(static_cast<int32_t>(plane));
                const uint32_t rows = zlk::media::planeRows(format, height, plane);
                const auto rowBytes = static_cast<uint32_t>(zlk::media::bytesPerLine(format, width, plane));
                if (rows > 0 && rowBytes > 0)
                    sum = static_cast<uint8_t>(sum + pixels[static_cast<size_t>(rows - 1) * locked->bytesPerLineOfPlanar(static_cast<int32_t>(plane)) + rowBytes - 1]);
            }
            locked->release();
        }
        output->release();
    } else if (code == zlk::ResultCode::ok) {
        __builtin_trap();  // success must come with a frame
    }
    frame->release();
    return 0;
}
