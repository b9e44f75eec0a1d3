// What the frame fuzz targets share: one pipeline per engine, kept across inputs, whose effects a
// fuzzed byte switches, and the checks every processed frame must pass.
//
// An input ends only when the colour-table tasks it started have run and their worker thread has
// ended (Settled). libFuzzer counts allocations and frees per input and checks for leaks right
// after it: a table still being resampled on a pipeline's worker then counts as this input's
// memory, unfreed, and the check runs beside a thread that is still working.
#pragma once

#include <cstdint>
#include <vector>

#include "media/frame_format.h"
#include "pipeline/pipeline.h"
#include "zlk/zlk.h"

namespace zlk::fuzz {

class PipelineSession {
public:
    PipelineSession() {
        sdk_ = createSDKFactory();
        frames_ = sdk_->newFrameFactory();
        backgroundPixels_.assign(64 * 36 * 4, 120);
        background_ = frames_->newBGRAFrame(backgroundPixels_.data(), 64 * 4, 64, 36, false);
        for (Engine& engine : engines_) {
            engine.pipeline = sdk_->newPipeline();
            IPipelineConfiguration* configuration = engine.pipeline->copyDefaultConfiguration();
            configuration->setBackend(static_cast<int32_t>(&engine == &engines_[0] ? Backend::cpu : Backend::gpu));
            engine.pipeline->setConfiguration(configuration);
            configuration->release();
        }
    }

    IFrameFactory* frames() { return frames_; }

    // Waits for both pipelines' background tasks and their worker threads.
    void settle() {
        for (Engine& engine : engines_) static_cast<Pipeline*>(engine.pipeline)->waitForBackgroundTasks();
    }

    // Bits 0-4 of `bits` switch blur, replacement, sharpening, the colour table and smart zoom on
    // the engine bit 5 chooses (the CPU engine when clear, the GPU engine when set). Returns that
    // engine's pipeline.
    IPipeline* pipeline(uint8_t bits) {
        Engine& engine = engines_[(bits >> 5) & 1];
        const auto toggle = [&](int bit, auto enable, auto disable) {
            const bool on = ((bits >> bit) & 1) != 0;
            if (on == (((engine.effects >> bit) & 1) != 0)) return;
            if (on) enable();
            else disable();
        };
        IPipeline* pipeline = engine.pipeline;
        toggle(0, [&] { pipeline->enableBlurBackground(0.6F); }, [&] { pipeline->disableBlurBackground(); });
        toggle(
            1,
            [&] {
                if (pipeline->enableReplaceBackground(&engine.controller) == ResultCode::ok && engine.controller != nullptr)
                    engine.controller->setBackground(background_);
            },
            [&] {
                pipeline->disableReplaceBackground();
                if (engine.controller != nullptr) engine.controller->release();
                engine.controller = nullptr;
            });
        toggle(2, [&] { pipeline->enableSharpening(); }, [&] { pipeline->disableSharpening(); });
        toggle(3, [&] { pipeline->enableColorCorrectionWithLutFile(ZLK_SAMPLES_DIR "/teal_and_orange_cinema.cube"); },
               [&] { pipeline->disableColorCorrection(); });
        toggle(4, [&] { pipeline->enableSmartZoom(); }, [&] { pipeline->disableSmartZoom(); });
        engine.effects = bits & 0x1F;
        return pipeline;
    }

private:
    struct Engine {
        IPipeline* pipeline = nullptr;
        IReplacementController* controller = nullptr;
        uint8_t effects = 0;
    };

    ISDKFactory* sdk_ = nullptr;
    IFrameFactory* frames_ = nullptr;
    std::vector<uint8_t> backgroundPixels_;
    IFrame* background_ = nullptr;
    Engine engines_[2];
};

// Settles the session when an input's run ends, whichever way it returns.
class Settled {
public:
    explicit Settled(PipelineSession& session) : session_(session) {}
    ~Settled() { session_.settle(); }
    Settled(const Settled&) = delete;
    Settled& operator=(const Settled&) = delete;

private:
    PipelineSession& session_;
};

// Processes `frame` and checks the answer: a result is a frame of the input's size and format,
// readable to the last byte of every plane, and comes with ok; ok never comes without one.
inline void processAndCheck(IPipeline* pipeline, IFrame* frame) {
    const MediaFormat format = frame->format();
    const uint32_t width = frame->width();
    const uint32_t height = frame->height();
    ResultCode code = ResultCode::ok;
    IFrame* output = pipeline->process(frame, &code);
    if (output == nullptr) {
        if (code == ResultCode::ok) __builtin_trap();
        return;
    }
    if (code != ResultCode::ok || output->width() != width || output->height() != height || output->format() != format)
        __builtin_trap();
    if (ILockedFrameData* locked = output->lock(LockAccess::read)) {
        volatile uint8_t sum = 0;
        for (uint32_t plane = 0; plane < media::planeCount(format); ++plane) {
            const uint8_t* pixels = locked->dataPointerOfPlanar(static_cast<int32_t>(plane));
            const uint32_t rows = media::planeRows(format, height, plane);
            const auto rowBytes = static_cast<uint32_t>(media::bytesPerLine(format, width, plane));
            const auto stride = static_cast<size_t>(locked->bytesPerLineOfPlanar(static_cast<int32_t>(plane)));
            if (rows > 0 && rowBytes > 0) sum = static_cast<uint8_t>(sum + pixels[(rows - 1) * stride + rowBytes - 1]);
        }
        locked->release();
    }
    output->release();
}

}  // namespace zlk::fuzz
