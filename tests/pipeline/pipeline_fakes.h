// Recording fakes for the pipeline's collaborators: an engine that logs every call it receives,
// model producers with fixed outputs, and a model factory that counts what it made.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/cpu_pipeline.h"
#include "media/api_frame_adapter.h"
#include "media/frame.h"
#include "ml/interfaces.h"
#include "pipeline/pipeline.h"
#include "engine/pipeline_engine.h"
#include "support/manual_background.h"
#include "support/released.h"

namespace zlk::testing {

using CallLog = std::vector<std::string>;

// Each effect is one bool that its enable sets and its disable clears; nothing is rendered. Calls
// that change the engine are logged before they act, apart from setMatteRefinement and
// setMatteSquareLimit, while queries and parameter getters stay silent. Tests compare whole logs,
// so logging one more call here would change what they expect.
class RecordingEngine final : public IPipelineEngine {
public:
    explicit RecordingEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // Enable operations named here return the given code and leave the effect off.
    std::map<std::string, ResultCode> refuse;
    // setColorCorrectionLut / setLowLightLut results.
    bool acceptLuts = true;
    // The form the engine asks its tables in (the fixture gives engines of backend 1 the CPU
    // engine's form).
    std::optional<ColorTableForm> tableForm;
    std::optional<ColorTableForm> colorTableForm() const override { return tableForm; }

    std::shared_ptr<ml::IMatteProducer> producers[2];
    std::shared_ptr<ml::IObjectDetector> detector;
    std::shared_ptr<SmartZoomController> controller;
    // The three values differ so that a test can see which fields the pipeline overwrote. Setting
    // a beautification level is expected to keep 1 and 2 (spatial and range sigma) and replace
    // only the 3 (skin tone).
    BilateralFilterParams beauty{1, 2, 3};
    BilateralFilterParams denoise{4, 5, 6};
    image::ColorLUT colorLut, lowLightLut;
    image::Image background;
    int backgroundUploads = 0, backgroundClears = 0;

    void setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) override {
        record("setMatteProducer", index);
        // Any index but 1 lands in slot 0, so the array is never overrun; the log still shows the
        // index as it was given.
        producers[index == 1 ? 1 : 0] = std::move(producer);
    }
    // Not logged: the call lists of the other tests stay as they are. -1 until called.
    void setMatteRefinement(bool on) override { matteRefinement = on ? 1 : 0; }
    int matteRefinement = -1;
    void setMatteSquareLimit(image::USize limit) override { matteSquareLimit = limit; }
    image::USize matteSquareLimit{};
    ResultCode enableBlurBackground(float power) override {
        // Logged ahead of the refusal check, so a refused enable shows in the log too. The power
        // is stored only on success: after a refusal blurPower_ keeps its earlier value.
        record("enableBlurBackground", power);
        return enable("enableBlurBackground", blur_, [&] { blurPower_ = power; });
    }
    void disableBlurBackground() override {
        record("disableBlurBackground");
        blur_ = false;
    }
    bool isBlurBackgroundEnabled(float* power) override {
        // Written only while the blur is on, so otherwise the caller's variable keeps its old
        // value; null is allowed.
        if (blur_ && power != nullptr) *power = blurPower_;
        return blur_;
    }
    ResultCode enableReplaceBackground() override { return enableNamed("enableReplaceBackground", replace_); }
    void disableReplaceBackground() override {
        record("disableReplaceBackground");
        replace_ = false;
    }
    bool isReplaceBackgroundEnabled() override { return replace_; }
    ResultCode enableBeautification() override { return enableNamed("enableBeautification", beautification_); }
    void disableBeautification() override {
        record("disableBeautification");
        beautification_ = false;
    }
    bool isBeautificationEnabled() override { return beautification_; }
    // The level is only logged, not kept, so a test reads it from the log. The values that go with
    // it arrive through setBeautificationParams.
    void setBeautificationLevel(float level) override { record("setBeautificationLevel", level); }
    void setBeautificationParams(const BilateralFilterParams& params) override {
        record("setBeautificationParams", params.skinTone);
        beauty = params;
    }
    BilateralFilterParams beautificationParams() override { return beauty; }
    ResultCode enableDenoiseBackground() override { return enableNamed("enableDenoiseBackground", denoise_); }
    void disableDenoiseBackground() override {
        record("disableDenoiseBackground");
        denoise_ = false;
    }
    bool isDenoiseBackgroundEnabled() override { return denoise_; }
    void setDenoiseParams(const BilateralFilterParams& params) override {
        record("setDenoiseParams", params.spatialSigma);
        denoise = params;
    }
    BilateralFilterParams denoiseParams() override { return denoise; }
    void setDenoisePower(float power) override { record("setDenoisePower", power); }
    void setDenoiseWithFace(bool withFace) override {
        record("setDenoiseWithFace", withFace);
        withFace_ = withFace;
    }
    bool denoiseWithFace() override { return withFace_; }
    ResultCode setBackgroundImage(const image::Image& image) override {
        record("setBackgroundImage");
        background = image;
        ++backgroundUploads;
        return ResultCode::ok;
    }
    ResultCode setBackgroundImage(image::Image&& image) override {
        // The suffix tells the two overloads apart, so the log shows whether the pipeline copied
        // or moved the image.
        record("setBackgroundImage(moved)");
        background = std::move(image);
        ++backgroundUploads;
        return ResultCode::ok;
    }
    void clearBackgroundImage() override {
        record("clearBackgroundImage");
        background = image::Image();
        ++backgroundClears;
    }
    void setFaceDetector(std::shared_ptr<ml::IObjectDetector> value) override {
        // Logs 1 for a detector and 0 for null. This has to come before the move, which leaves
        // value empty.
        record("setFaceDetector", value != nullptr);
        detector = std::move(value);
    }
    ResultCode enableSmartZoom() override { return enableNamed("enableSmartZoom", zoom_); }
    void disableSmartZoom() override {
        record("disableSmartZoom");
        zoom_ = false;
    }
    bool isSmartZoomEnabled() override { return zoom_; }
    void setSmartZoomController(std::shared_ptr<SmartZoomController> value) override {
        record("setSmartZoomController", value != nullptr);
        controller = std::move(value);
    }
    ResultCode enableColorCorrection() override { return enableNamed("enableColorCorrection", colorCorrection_); }
    void disableColorCorrection() override {
        record("disableColorCorrection");
        colorCorrection_ = false;
        // Disabling drops the table, so one set earlier does not come back with the next enable;
        // it has to be set again.
        colorLut = image::ColorLUT();
    }
    bool isColorCorrectionEnabled() override { return colorCorrection_; }
    bool setColorCorrectionLut(const image::ColorLUT& lut) override {
        // An empty table has dimension 0, so handing one over logs setColorCorrectionLut(0). The
        // call is logged even when acceptLuts is false, and then the earlier table stays in place.
        record("setColorCorrectionLut", lut.dim0());
        if (acceptLuts) colorLut = lut;
        return acceptLuts;
    }
    bool setColorCorrectionLut(image::ColorLUT&& lut) override {
        record("setColorCorrectionLut(moved)", lut.dim0());
        if (acceptLuts) colorLut = std::move(lut);
        return acceptLuts;
    }
    void setColorCorrectionPower(float power) override { record("setColorCorrectionPower", power); }
    ResultCode enableLowLightAdjustment() override { return enableNamed("enableLowLightAdjustment", lowLight_); }
    void disableLowLightAdjustment() override {
        record("disableLowLightAdjustment");
        lowLight_ = false;
        lowLightLut = image::ColorLUT();
    }
    bool isLowLightAdjustmentEnabled() override { return lowLight_; }
    bool setLowLightLut(const image::ColorLUT& lut) override {
        record("setLowLightLut", lut.dim0());
        if (acceptLuts) lowLightLut = lut;
        return acceptLuts;
    }
    bool setLowLightLut(image::ColorLUT&& lut) override {
        record("setLowLightLut(moved)", lut.dim0());
        if (acceptLuts) lowLightLut = std::move(lut);
        return acceptLuts;
    }
    void setLowLightAdjustmentPower(float power) override { record("setLowLightAdjustmentPower", power); }
    ResultCode enableSharpening() override { return enableNamed("enableSharpening", sharpening_); }
    void disableSharpening() override {
        record("disableSharpening");
        sharpening_ = false;
    }
    bool isSharpeningEnabled() override { return sharpening_; }
    float sharpeningPower() override { return sharpeningPower_; }
    void setSharpeningPower(float power) override {
        record("setSharpeningPower", power);
        sharpeningPower_ = power;
    }

    // What lastMatte() gives after a frame that was processed; none when empty.
    image::Image matte;
    // The pointer leads into this engine's own matte, so it holds only until matte is replaced or
    // the engine goes. The test sets matte; process never touches it.
    const image::Image* lastMatte() const override { return matte.empty() ? nullptr : &matte; }

    // A copy of the input, or nothingToProcess when no effect is on.
    ProcessResult process(const std::shared_ptr<media::Frame>& frame) override {
        record("process");
        const bool any =
            blur_ || replace_ || beautification_ || denoise_ || zoom_ || colorCorrection_ || lowLight_ || sharpening_;
        if (!any) return {nullptr, ResultCode::nothingToProcess};
        // The copy has its own pixels, so the output stays readable after the input and the engine
        // are gone.
        return {media::Frame::deepCopy(*frame), ResultCode::ok};
    }

private:
    void record(const std::string& call) { log_->push_back(call); }
    // Uses the stream's default format of six significant digits: 0.5F becomes 0.5, -1.0F becomes
    // -1, true becomes 1 and 15/37 becomes 0.405405. Expected log lines have to be written that
    // way.
    template <class T>
    void record(const std::string& call, T value) {
        std::ostringstream text;
        text << call << "(" << value << ")";
        log_->push_back(text.str());
    }
    template <class OnSuccess>
    ResultCode enable(const std::string& name, bool& flag, OnSuccess onSuccess) {
        // A refusal returns before the flag and onSuccess are touched, so the engine's state is
        // what it was before the call.
        if (auto it = refuse.find(name); it != refuse.end()) return it->second;
        flag = true;
        onSuccess();
        return ResultCode::ok;
    }
    ResultCode enableNamed(const std::string& name, bool& flag) {
        // One name serves as log line and as key into refuse. enableBlurBackground does not come
        // through here because its log line carries the power while its key does not.
        record(name);
        return enable(name, flag, [] {});
    }

    std::shared_ptr<CallLog> log_;
    bool blur_ = false, replace_ = false, beautification_ = false, denoise_ = false, zoom_ = false;
    bool colorCorrection_ = false, lowLight_ = false, sharpening_ = false, withFace_ = false;
    float blurPower_ = 0, sharpeningPower_ = 0;
};

// Keeps the arguments it was made with, so that a test can cast the engine's producer back to this
// type and check them. produce leaves the output buffer as it was.
struct FakeMatteProducer final : ml::IMatteProducer {
    FakeMatteProducer(int32_t presetValue, int32_t familyValue, bool neural)
        : preset(presetValue), family(familyValue), useNeuralEngine(neural) {}
    image::USize inputSize() override { return {16, 9}; }
    image::USize outputSize() override { return {16, 9}; }
    void produce(const uint8_t*, size_t, uint8_t*, size_t) override {}
    int32_t preset, family;
    bool useNeuralEngine;
};

struct FakeDetector final : ml::IObjectDetector {
    image::USize inputSize() override { return {32, 24}; }
    std::vector<ml::Detection> detect(const uint8_t*, size_t) override { return {}; }
};

// Writes a table whose every entry is (value, value, value, 255) and counts its runs.
struct FakeColorLutProducer final : ml::IColorLUTPredictor {
    image::USize inputSize() override { return {8, 8}; }
    image::LutSize outputShape() override { return {4, 4, 4}; }
    int32_t outputFlags() override { return 0; }
    void produce(const uint8_t*, size_t, uint8_t* lut) override {
        ++runs;
        // The 64 entries are the 4 x 4 x 4 of outputShape, four bytes each, so the last pass (i =
        // 63) writes bytes 252 to 255. A change of shape has to change this count too.
        for (int i = 0; i < 64; ++i) {
            lut[i * 4 + 0] = lut[i * 4 + 1] = lut[i * 4 + 2] = value;
            lut[i * 4 + 3] = 255;
        }
    }
    // Atomic because with a library runner the pipeline's tasks run on a worker thread while the
    // test reads the count on its own.
    std::atomic<int> runs{0};
    uint8_t value = 77;
};

struct FakeLowLightProducer final : ml::ILowLightCurveProducer {
    image::USize inputSize() override { return {8, 8}; }
    image::USize outputSize() override { return {8, 8}; }
    void produce(const uint8_t*, size_t, float*, size_t) override {}
};

// A create call returns null when its model is unavailable and counts only what it handed out, so
// a failed attempt leaves the counters alone. Setting available to false midway lets earlier
// models live on while later requests fail.
class FakeModelFactory final : public ml::IFactory {
public:
    bool available = true;
    int32_t unavailableFamily = -1;  // matte producers of this family can't be made
    int matteProducersMade = 0, detectorsMade = 0, colorProducersMade = 0, lowLightProducersMade = 0;
    // Handed out by every successful createColorLUTPredictor call, so a test can change value or
    // read runs without reaching into the pipeline. colorProducersMade therefore counts hand-outs,
    // not objects.
    std::shared_ptr<FakeColorLutProducer> colorProducer = std::make_shared<FakeColorLutProducer>();

    std::shared_ptr<ml::IColorLUTPredictor> createColorLUTPredictor() override {
        if (!available) return nullptr;
        ++colorProducersMade;
        return colorProducer;
    }
    std::shared_ptr<ml::IObjectDetector> createObjectDetector(int32_t model) override {
        if (!available || model != 1) return nullptr;
        ++detectorsMade;
        return std::make_shared<FakeDetector>();
    }
    std::shared_ptr<ml::IMatteProducer> createMatteProducer(int32_t preset, int32_t family, bool neural) override {
        if (!available || family == unavailableFamily) return nullptr;
        ++matteProducersMade;
        return std::make_shared<FakeMatteProducer>(preset, family, neural);
    }
    std::shared_ptr<ml::ILowLightCurveProducer> createLowLightCurveProducer() override {
        if (!available) return nullptr;
        ++lowLightProducersMade;
        return std::make_shared<FakeLowLightProducer>();
    }
};

// A pipeline over recording engines: every engine it creates is kept, with its own call log.
class PipelineFixture {
public:
    // With `libraryRunner` the pipeline runs its tasks on its own worker thread, as in the library;
    // runner->runAll() then has nothing to run.
    explicit PipelineFixture(LutSources lutSources = {}, bool libraryRunner = false) {
        // Each source is filled in on its own, so a test may replace one and keep the defaults for
        // the rest.
        if (!lutSources.lutFile) lutSources.lutFile = defaultLutSources().lutFile;
        if (!lutSources.reference) lutSources.reference = defaultLutSources().reference;
        if (!lutSources.lowLight) {
            // A 2x2x2 table: enough to tell that a low-light table arrived.
            lutSources.lowLight = [](ml::ILowLightCurveProducer&, const image::Image&) {
                image::ColorLUT lut({2, 2, 2}, image::ImageFormat::rgba8);
                std::fill_n(lut.data(), lut.byteCount(), uint8_t{200});
                return lut;
            };
        }
        PipelineDependencies dependencies;
        // Holds a pointer to the fixture, so the pipeline must not ask for an engine after the
        // fixture is gone.
        dependencies.createEngine = [this](int32_t backend, logs::ILogger*) -> std::shared_ptr<IPipelineEngine> {
            // Noted before the availability check: a request that yields no engine still shows in
            // backends, which may thus be longer than engines.
            backends.push_back(backend);
            if (!engineAvailable) return nullptr;
            logs.push_back(std::make_shared<CallLog>());
            engines.push_back(std::make_shared<RecordingEngine>(logs.back()));
            if (backend == static_cast<int32_t>(Backend::cpu))
                engines.back()->tableForm = cpu::CPUPipeline::kColorTableForm;
            // Runs last, before the pipeline gets the engine, so a test can override anything set
            // above or make the very first enable fail.
            if (prepareEngine) prepareEngine(*engines.back());
            return engines.back();
        };
        dependencies.lutSources = std::move(lutSources);
        if (!libraryRunner) dependencies.taskRunner = runner;
        dependencies.clock = clock;
        pipeline = new Pipeline(factory, std::move(dependencies));
    }
    ~PipelineFixture() {
        // Runs before the members are destroyed, so the engine lists still exist while the
        // pipeline shuts down. A test that releases the pipeline itself must set the pointer to
        // null, or it would be released twice.
        if (pipeline != nullptr) pipeline->release();
    }
    // A copy would release the same pipeline again, and its createEngine would still point at the
    // first fixture.
    PipelineFixture(const PipelineFixture&) = delete;
    PipelineFixture& operator=(const PipelineFixture&) = delete;

    RecordingEngine& engine(size_t index = 0) { return *engines.at(index); }
    CallLog& log(size_t index = 0) { return *logs.at(index); }

    // Processes one frame, then runs the background tasks it (or anything before it) queued.
    void processFrame(IFrame* frame) {
        IFrame* output = pipeline->process(frame, nullptr);
        if (output != nullptr) output->release();
        // Runs after the frame, so a table computed by a task can reach the engine with the next
        // frame at the earliest. That is why a test needs two frames to see the automatic colour
        // table.
        runner->runAll();
    }
    void processFrames(IFrame* frame, int count) {
        for (int i = 0; i < count; ++i) processFrame(frame);
    }

    std::shared_ptr<FakeModelFactory> factory = std::make_shared<FakeModelFactory>();
    // The pipeline's background tasks run only in runner->runAll(); its clock moves only when told.
    std::shared_ptr<testing_support::ManualTaskRunner> runner = std::make_shared<testing_support::ManualTaskRunner>();
    std::shared_ptr<testing_support::ManualClock> clock = std::make_shared<testing_support::ManualClock>();
    bool engineAvailable = true;
    // Applies to engines created from then on: set after the first enable, it leaves the running
    // engine alone and shapes only its replacement.
    std::function<void(RecordingEngine&)> prepareEngine;
    std::vector<int32_t> backends;
    std::vector<std::shared_ptr<RecordingEngine>> engines;
    std::vector<std::shared_ptr<CallLog>> logs;
    Pipeline* pipeline = nullptr;
};

// A public BGRA frame that owns its pixels, filled with one value.
inline IFrame* ownedFrame(uint32_t width = 8, uint32_t height = 4, uint8_t value = 10,
                          MediaFormat format = MediaFormat::bgra) {
    auto frame = media::makeSharedFrame(format, {width, height});
    {
        media::LockedFrame locked(*frame, LockAccess::write);
        for (uint32_t plane = 0; plane < media::planeCount(format); ++plane) {
            const auto rows = media::planeRows(format, height, plane);
            // Stride times rows covers any row padding as well as the pixels, and for nv12 the
            // chroma plane is filled too.
            std::fill_n(locked.planeData(static_cast<int32_t>(plane)),
                        static_cast<size_t>(locked.planeStride(static_cast<int32_t>(plane))) * rows, value);
        }
    }
    return new APIFrameAdapter(frame, true);
}

}  // namespace zlk::testing
