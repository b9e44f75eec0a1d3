// The object an application drives. It keeps every user setting (which effects are on, their
// levels, the colour-correction mode), owns the models made for it and exactly one engine once an
// effect is on, and hands frames to that engine. Settings live here rather than in the engine so
// that a backend switch can build a new engine and re-apply everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "logs/logger.h"
#include "lut/color_lut.h"
#include "media/frame.h"
#include "ml/interfaces.h"
#include "pipeline/lut_sources.h"
#include "pipeline/pipeline_config.h"
#include "engine/effect_table.h"
#include "engine/pipeline_engine.h"
#include "image/resizer.h"
#include "utils/async_task.h"
#include "utils/clock.h"
#include "utils/interval_timer.h"
#include "utils/task_runner.h"
#include "zlk/pipeline.h"

namespace zlk {

class SmartZoomController;

// What a pipeline is built from besides its model factory; tests replace parts of it.
struct PipelineDependencies {
    // The engine for a backend (1 cpu, 2 gpu), or null when none can be made; why goes to the
    // logger (which may be null, and outlives the engine).
    std::function<std::shared_ptr<IPipelineEngine>(int32_t backend, logs::ILogger* logger)> createEngine;
    LutSources lutSources;
    // Runs the colour-table tasks; null: a runner of the pipeline's own, on a worker thread.
    std::shared_ptr<utils::ITaskRunner> taskRunner;
    // Times the automatic refresh; null: the steady clock.
    std::shared_ptr<const utils::IClock> clock;
    // Where refusals whose reason the result code cannot carry are explained (a .cube file the
    // reader refuses); null drops them.
    std::shared_ptr<logs::ILogger> logger;
};

// The library's own engines and table sources.
PipelineDependencies defaultPipelineDependencies();

// Whether a segmentation preset (0..3) has its matte refined on the frame's edges; false outside 0..3.
bool refinesMatteEdges(int32_t preset);
// The aspect below which a preset's frames go to the square network (MatteRequest::setSquareLimit).
image::USize squareNetworkLimit(int32_t preset);

class Pipeline final : public IPipeline {
public:
    enum class ColorCorrectionMode : int32_t { none = 0, automatic = 1, reference = 2, lutFile = 3 };

    // The four tables one automatic / low-light production yields, as produced and in the engine's
    // form (ColorTableForm); any may be empty.
    struct ColorLutsGeneratedResult {
        image::ColorLUT lowLight;
        image::ColorLUT colorCorrection;
        image::ColorLUT lowLightInEngineForm;
        image::ColorLUT colorCorrectionInEngineForm;
    };

    class BackgroundReplacement;
    class ReplacementController;

    static constexpr int32_t kLutRefreshPeriodMs = 2000;

    explicit Pipeline(std::shared_ptr<ml::IFactory> modelFactory,
                      PipelineDependencies dependencies = defaultPipelineDependencies());

    void release() override;

    ResultCode setConfiguration(IPipelineConfiguration* configuration) override;
    IPipelineConfiguration* copyConfiguration() override;
    IPipelineConfiguration* copyDefaultConfiguration() override;

    ResultCode enableBlurBackground(float power) override;
    void disableBlurBackground() override;
    bool isBlurBackgroundEnabled(float* power) override;

    ResultCode enableReplaceBackground(IReplacementController** controller) override;
    void disableReplaceBackground() override;
    bool isReplaceBackgroundEnabled() override;

    ResultCode enableBeautification() override;
    void disableBeautification() override;
    void setBeautificationLevel(float level) override;
    float beautificationLevel() override { return beautificationLevel_; }

    ResultCode enableDenoiseBackground() override;
    void disableDenoiseBackground() override;
    void setDenoisePower(float power) override;
    float denoisePower() override { return denoisePower_; }
    void setDenoiseWithFace(bool withFace) override;
    bool denoiseWithFace() override { return denoiseWithFace_; }
    bool isDenoiseBackgroundEnabled() override;

    ResultCode enableSmartZoom() override;
    void disableSmartZoom() override;
    void setSmartZoomLevel(float level) override;
    float smartZoomLevel() override { return smartZoomLevel_; }

    ResultCode enableColorCorrection() override;
    ResultCode enableColorCorrectionWithReferance(IFrame* reference) override;
    ResultCode enableColorCorrectionWithLutFile(const char* path) override;
    void disableColorCorrection() override;
    void setColorCorrectionPower(float power) override;

    ResultCode enableLowLightAdjustment() override;
    void disableLowLightAdjustment() override;
    void setLowLightAdjustmentPower(float power) override;
    float lowLightAdjustmentPower() override { return lowLightAdjustmentPower_; }

    ResultCode enableSharpening() override;
    void disableSharpening() override;
    float sharpeningPower() override { return sharpeningPower_; }
    void setSharpeningPower(float power) override;

    IFrame* process(IFrame* frame, ResultCode* code) override;
    bool areColorTablesInstalled() override;
    ResultCode copyLastMatte(uint8_t* matte, int32_t bytesPerLine, int32_t width, int32_t height) override;

    // For the binding layer and tests.
    const PipelineConfig& configuration() const { return configuration_; }
    ColorCorrectionMode colorCorrectionMode() const { return colorCorrectionMode_; }
    const std::shared_ptr<IPipelineEngine>& engine() const { return engine_; }
    // Returns once the colour-table tasks started so far have run and their worker has ended; the
    // next process() collects what they made. Call it from the thread that drives the pipeline.
    void waitForBackgroundTasks();

private:
    using LutTask = utils::AsyncTask<image::ColorLUT>;
    using LutsTask = utils::AsyncTask<ColorLutsGeneratedResult>;

    ~Pipeline() override;

    ResultCode ensureEngine();
    std::shared_ptr<ml::IMatteProducer> createMatteProducer(const PipelineConfig& configuration, int32_t family);
    ResultCode reapplyEffects(IPipelineEngine& from, IPipelineEngine& to);
    void applyBeautificationMapping(IPipelineEngine& engine);
    void applyDenoiseMapping(IPipelineEngine& engine);
    // The form the engine wants its tables in; none without an engine or when it takes them as produced.
    std::optional<ColorTableForm> engineTableForm() const;

    // Colour tables made in the background.
    void collectLutTasks(const std::shared_ptr<media::Frame>& frame);
    void applyColorLutsResult(ColorLutsGeneratedResult& result);
    void produceColorLutsAsync(const std::shared_ptr<media::Frame>& frame);
    std::shared_ptr<LutTask> makeColorLUTAsyncTask(std::shared_ptr<image::IColorLUTSource> producer);
    // Resamples the colour-correction table into `form` in the background.
    void reshapeColorCorrectionAsync(ColorTableForm form);
    // Carries out a low-light switch-off that was waiting for the next automatic result.
    void finishPendingLowLightSwitchOff();

    PipelineConfig configuration_;
    std::shared_ptr<ml::IFactory> modelFactory_;
    PipelineDependencies dependencies_;
    int32_t faceDetectorModel_ = 1;
    std::shared_ptr<ml::IMatteProducer> landscapeMatteProducer_;
    std::shared_ptr<ml::IMatteProducer> portraitMatteProducer_;
    std::shared_ptr<ml::IObjectDetector> faceDetector_;
    std::shared_ptr<ml::IColorLUTPredictor> colorLutProducer_;
    std::shared_ptr<IPipelineEngine> engine_;
    // Whether the last process() returned a frame, whose matte the engine then holds; and the
    // scaler that lays that matte over a frame's size for copyLastMatte.
    bool lastProcessReturnedFrame_ = false;
    image::Resizer matteScaler_;
    std::shared_ptr<BackgroundReplacement> backgroundReplacement_;
    std::shared_ptr<SmartZoomController> smartZoomController_;
    std::shared_ptr<ml::ILowLightCurveProducer> lowLightCurveProducer_;
    float beautificationLevel_ = effects::defaultLevel(effects::Effect::beautification);
    float denoisePower_ = effects::defaultLevel(effects::Effect::denoise);
    float smartZoomLevel_ = effects::defaultLevel(effects::Effect::smartZoom);
    float colorCorrectionPower_ = effects::defaultLevel(effects::Effect::colorCorrection);
    bool denoiseWithFace_ = false;
    bool lowLightEnabled_ = false;
    float lowLightAdjustmentPower_ = effects::defaultLevel(effects::Effect::lowLight);
    bool lowLightDisablePending_ = false;
    // Set when the last colour-tables task failed or left a needed table empty: a missing table then
    // starts no task before the refresh period has passed.
    bool lutRetryWaitsForRefresh_ = false;
    // Which tables the colour-tables task in flight was asked to make.
    bool lutsTaskMakesLowLight_ = false;
    bool lutsTaskMakesColor_ = false;
    float sharpeningPower_ = effects::defaultLevel(effects::Effect::sharpening);
    ColorCorrectionMode colorCorrectionMode_ = ColorCorrectionMode::none;
    std::shared_ptr<LutsTask> colorLutsTask_;
    std::shared_ptr<LutTask> colorLutTask_;
    std::shared_ptr<LutTask> reshapedLutTask_;
    int32_t lutRefreshPeriodMs_ = kLutRefreshPeriodMs;
    std::shared_ptr<const utils::IClock> clock_;
    utils::IntervalTimer lutRefreshTimer_;
    image::ColorLUT lowLightLut_;
    image::ColorLUT colorCorrectionLut_;
    // Dropped first (explicitly): the pipeline's own runner then waits for its queued tasks.
    std::shared_ptr<utils::ITaskRunner> taskRunner_;
};

}  // namespace zlk
