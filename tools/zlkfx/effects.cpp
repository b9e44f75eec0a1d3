/*
 * Turns command-line settings into calls on the library and carries pictures through it.
 * EffectSettings says what is wanted; Session::start() checks it, sets up the pipeline and enables
 * the effects, and process() then runs one BGRA picture at a time. Smart zoom is held back while
 * colour tables are still to be built, so warmUp() has to run after start() in that case.
 * LibraryMessages collects what the library logs, and the error texts draw on it. The decode
 * functions at the end work without a Session, each call with a library factory of its own.
 */
#include "effects.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "output_files.h"
#include "public_handles.h"

namespace zlkfx {
namespace {

using Clock = std::chrono::steady_clock;

// Colour tables are built on a background thread; a picture is offered again every kTablePoll
// until the library has installed them, for at most kTableWait.
constexpr auto kTablePoll = std::chrono::milliseconds(20);
constexpr auto kTableWait = std::chrono::seconds(30);  // a table takes well under a second
// Smart zoom moves a ninth of the remaining way per frame and the matte blends with the previous
// one, so a still settles within a few dozen frames; it counts as settled when a frame moves the
// picture by less than kSettledChange on average (in 0..255 units).
constexpr int kMaxSettleFrames = 80;
constexpr double kSettledChange = 0.05;

// Failure is also the success value: an empty one, `return {}`, tests false, so `if (Failure
// failure = ...)` enters its branch only when something went wrong.
Failure libraryFailure(std::string what, zlk::ResultCode code) {
    return {kExitLibrary, std::move(what) + ": " + describe(code)};
}

// The length check comes first because size() - 5 is unsigned and would wrap for a shorter path.
// Case is ignored: "look.CUBE" counts, "cube" does not.
bool endsWithCube(const std::string& path) {
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".cube";
}

// Pictures of different size or type cannot be subtracted, so they count as 255, far above
// kSettledChange, and the settling loop goes on. The division by 4 expects four channels; cv::mean
// leaves the unused entries of its Scalar at 0.
double meanAbsoluteChange(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return 255;
    const cv::Scalar mean = cv::mean(cv::abs(a - b) + cv::abs(b - a));
    return (mean[0] + mean[1] + mean[2] + mean[3]) / 4;
}

// Copies a locked frame into a BGRA matrix.
Failure readFrame(zlk::IFrame& frame, cv::Mat& bgra) {
    // The lock lasts only until this function returns, so each branch below leaves `bgra` with
    // pixels of its own, never a view of the frame.
    const int width = static_cast<int>(frame.width());
    const int height = static_cast<int>(frame.height());
    Owned<zlk::ILockedFrameData> locked(frame.lock(zlk::LockAccess::read));
    if (!locked) return {kExitLibrary, "the library could not lock its output frame"};
    const zlk::MediaFormat format = frame.format();
    if (format == zlk::MediaFormat::nv12) {
        // OpenCV takes NV12 as one matrix, the luma rows followed by the interleaved chroma rows,
        // while the frame's two planes each have their own address and stride. 1280x720 becomes
        // 1080 rows of 1280 bytes.
        cv::Mat yuv(height * 3 / 2, width, CV_8UC1);
        for (int y = 0; y < height; ++y)
            std::memcpy(yuv.ptr(y),
                        locked->dataPointerOfPlanar(0) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(0),
                        static_cast<size_t>(width));
        // Chroma has half the rows of luma, but each row is as many bytes wide: width / 2 pairs of
        // U and V.
        for (int y = 0; y < height / 2; ++y)
            std::memcpy(yuv.ptr(height + y),
                        locked->dataPointerOfPlanar(1) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(1),
                        static_cast<size_t>(width));
        cv::cvtColor(yuv, bgra, cv::COLOR_YUV2BGRA_NV12);
        return {};
    }
    // A header over the locked pixels, with the frame's own stride, since rows may be padded. Any
    // format that is not NV12 is read as four bytes a pixel here.
    const cv::Mat view(height, width, CV_8UC4, locked->dataPointerOfPlanar(0),
                       static_cast<size_t>(locked->bytesPerLineOfPlanar(0)));
    if (format == zlk::MediaFormat::rgba) {
        cv::cvtColor(view, bgra, cv::COLOR_RGBA2BGRA);
    } else {
        view.copyTo(bgra);
    }
    return {};
}

}  // namespace

// The numbers are the library's levels and also the indices of kLevelNames in log(): "warning"
// gives 2, which prints warnings and errors. A name not listed here gives kNoLibraryLog.
int libraryLogLevel(std::string_view name) {
    return name == "debug" ? 0 : name == "info" ? 1 : name == "warning" ? 2 : name == "error" ? 3 : kNoLibraryLog;
}

// Printing and keeping are separate: a message below printFrom_ is not printed but is still kept
// for take(). Nothing may be thrown out of a noexcept callback, so a failed allocation loses the
// message instead of ending the process.
void LibraryMessages::log(int32_t level, const char* text, size_t length) noexcept {
    static constexpr std::string_view kDevice = "Compute device: ";
    static constexpr const char* kLevelNames[] = {"debug", "info", "warning", "error"};
    try {
        const std::string_view message(text, length);
        if (level >= printFrom_) {
            // One write per line: the library logs from its own threads too.
            const std::string line = std::string("zlkfx: library ") + kLevelNames[std::clamp(level, 0, 3)] + ": " +
                                     std::string(message) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        // The line that names the device is information, not a reason for a failure, so it goes to
        // computeDevice_ and stays out of later error texts. "Compute device: X" stores "X".
        if (!zlk::explainsFailure(level) && message.substr(0, kDevice.size()) == kDevice) {
            computeDevice_ = message.substr(kDevice.size());
            return;
        }
        messages_.emplace_back(message);
    } catch (...) {
    }
}

// Reading empties the list. Callers therefore call this once before a step, dropping the result,
// and again if the step fails, so that the text holds only what was logged in between. Two
// messages "a" and "b" give "a; b".
std::string LibraryMessages::take() {
    std::string joined;
    for (const std::string& message : messages_) joined += (joined.empty() ? "" : "; ") + message;
    messages_.clear();
    return joined;
}

// Gives a suffix that can be appended as it is: without a reason the sentence simply ends, with no
// dangling colon.
std::string because(const std::string& reason) { return reason.empty() ? "" : ": " + reason; }

// The number is printed beside the words so that a code the switch does not list can still be told
// apart.
std::string describe(zlk::ResultCode code) {
    const int value = static_cast<int>(code);
    const char* words = "unknown result code";
    switch (code) {
        case zlk::ResultCode::ok: words = "ok"; break;
        case zlk::ResultCode::invalidArgument: words = "invalid argument"; break;
        case zlk::ResultCode::nothingToProcess: words = "nothing to process"; break;
        case zlk::ResultCode::failed: words = "failed"; break;
        case zlk::ResultCode::outOfMemory: words = "out of memory"; break;
    }
    return std::string(words) + " (" + std::to_string(value) + ")";
}

// Whether an effect runs is decided by has(), or by a non-empty string for replaceImage and color.
// The strengths are read in either case and mean nothing while their effect is off.
EffectSettings EffectSettings::fromCommandLine(const CommandLine& line) {
    EffectSettings s;
    // The engine is a bit, 1 for the CPU and 2 for the GPU, because enableEffects() masks it
    // against the engines an option supports.
    s.backend = line.value("backend") == "gpu" ? 2 : 1;
    s.preset = static_cast<int>(line.number("preset"));
    s.logLevel = libraryLogLevel(line.value("loglevel"));
    const std::string format = line.value("format");
    s.format = format == "nv12"   ? zlk::MediaFormat::nv12
               : format == "rgba" ? zlk::MediaFormat::rgba
                                  : zlk::MediaFormat::bgra;
    s.blur = line.has("blur");
    s.blurPower = static_cast<float>(line.number("blur"));
    s.replaceImage = line.has("replace") ? line.value("replace") : "";
    // The matte comes out of removal, as its alpha.
    s.matte = line.has("matte");
    s.remove = line.has("remove") || s.matte;
    s.denoise = line.has("denoise");
    s.denoisePower = static_cast<float>(line.number("denoise"));
    s.denoiseWithFace = line.has("denoise-with-face");
    s.beautify = line.has("beautify");
    s.beautifyLevel = static_cast<float>(line.number("beautify"));
    s.color = line.has("color") ? line.value("color") : "";
    s.colorPower = static_cast<float>(line.number("color-power"));
    s.zoom = line.has("zoom");
    s.zoomLevel = static_cast<float>(line.number("zoom"));
    s.lowLight = line.has("low-light");
    s.lowLightPower = static_cast<float>(line.number("low-light"));
    s.sharpen = line.has("sharpen");
    s.sharpenPower = static_cast<float>(line.number("sharpen"));
    return s;
}

// `matte` needs no test of its own, as fromCommandLine() sets `remove` along with it. Strengths
// and denoiseWithFace only modify an effect and do not count.
bool EffectSettings::anyEffect() const {
    return blur || !replaceImage.empty() || remove || denoise || beautify || !color.empty() || zoom || lowLight ||
           sharpen;
}

bool EffectSettings::colorFromCubeFile() const { return endsWithCube(color); }

// Engine, format and strengths are kept; only the choice of effects changes. An effect with a flag
// is switched on even if it was off here, whereas "replace" and "color" can only keep the file or
// value already set. A name that matches none leaves no effect on.
EffectSettings EffectSettings::only(std::string_view effect) const {
    EffectSettings one = *this;
    one.blur = effect == "blur";
    if (effect != "replace") one.replaceImage.clear();
    one.remove = effect == "remove";
    one.matte = false;
    one.denoise = effect == "denoise";
    one.beautify = effect == "beautify";
    if (effect != "color") one.color.clear();
    one.zoom = effect == "zoom";
    one.lowLight = effect == "low-light";
    one.sharpen = effect == "sharpen";
    return one;
}

Session::~Session() {
    // The controller and pictures go before the pipeline that uses them.
    replacement_.reset();
    background_.reset();
    reference_.reset();
    // The rest goes in the reverse of the order start() made it: the SDK factory made the other
    // two and is released last.
    pipeline_.reset();
    frames_.reset();
    sdk_.reset();
}

// NV12 stores one chroma pair for each 2x2 block, so both sides are rounded down to even numbers
// by clearing the lowest bit: 1279x719 becomes 1278x718. Other formats take any size.
cv::Size Session::acceptedSize(cv::Size size) const {
    if (settings_.format != zlk::MediaFormat::nv12) return size;
    return {size.width & ~1, size.height & ~1};
}

// The device's name is known only from the library's log, so the text does without it until that
// message has arrived.
std::string Session::engineDescription() const {
    if (settings_.backend != 2) return "cpu engine";
    return messages_.computeDevice().empty() ? "gpu engine" : "gpu engine on " + messages_.computeDevice();
}

// Combinations that cannot work are turned down first, as usage errors, before any library object
// exists. After a failure further down, the members made so far stay set and are released by the
// destructor.
Failure Session::start(const EffectSettings& settings) {
    settings_ = settings;
    if (settings_.remove && settings_.format == zlk::MediaFormat::nv12)
        return {kExitUsage, settings_.matte ? "--matte is removal's alpha, and NV12 has no alpha: use --format bgra"
                                            : "--remove makes the background transparent, and NV12 has no alpha: use "
                                              "--format bgra"};
    if (settings_.remove && !settings_.replaceImage.empty())
        return {kExitUsage, "--remove and --replace both set the background: choose one"};

    // Set before the factory is created, so that whatever the library logs while starting is
    // already filtered by the chosen level.
    messages_.printFrom(settings_.logLevel);
    sdk_.reset(zlk::createSDKFactory(&messages_));
    if (!sdk_) return {kExitLibrary, "the library could not start (createSDKFactory returned nothing)"};
    frames_.reset(sdk_->newFrameFactory());
    pipeline_.reset(sdk_->newPipeline());
    if (!frames_ || !pipeline_) return {kExitLibrary, "the library could not make a pipeline"};

    // The engine and preset are set before the effects are enabled, because the enable calls
    // report in their return code whether this engine takes the effect.
    Owned<zlk::IPipelineConfiguration> configuration(pipeline_->copyDefaultConfiguration());
    if (!configuration) return {kExitLibrary, "the library could not make a configuration"};
    configuration->setBackend(settings_.backend);
    configuration->setSegmentationPreset(settings_.preset);
    const std::string engine = settings_.backend == 2 ? "gpu" : "cpu";
    if (const zlk::ResultCode code = pipeline_->setConfiguration(configuration.get()); code != zlk::ResultCode::ok)
        return libraryFailure("--backend " + engine + " --preset " + std::to_string(settings_.preset) +
                                  ": the library refused the configuration",
                              code);
    return enableEffects();
}

// Stops at the first effect that fails, with those before it already enabled. The strengths are
// set ahead of the enable call for denoise, beautify, low light and sharpen; blur takes its
// strength as an argument.
Failure Session::enableEffects() {
    const std::string engine = settings_.backend == 2 ? "gpu" : "cpu";
    const auto refused = [&](const std::string& option, zlk::ResultCode code) {
        std::string what = option + ": the " + engine + " engine refused it";
        // The option table has names without the leading "--", so "--blur" is looked up as "blur".
        // No common bit between the row's engines and the chosen one means that the option belongs
        // to the other engine, and the message then says which.
        if (const OptionRow* row = findOption(option.substr(2)); row && (row->backends & settings_.backend) == 0)
            what += " (it runs on the " + std::string(row->backends == kGpu ? "gpu" : "cpu") + " engine only)";
        return libraryFailure(what, code);
    };
    zlk::ResultCode code = zlk::ResultCode::ok;
    if (settings_.blur && (code = pipeline_->enableBlurBackground(settings_.blurPower)) != zlk::ResultCode::ok)
        return refused("--blur", code);
    // Removal and replacement are the same library effect. Removal gives it no picture; start()
    // has already ruled out asking for both.
    if (!settings_.replaceImage.empty() || settings_.remove) {
        zlk::IReplacementController* controller = nullptr;
        if ((code = pipeline_->enableReplaceBackground(&controller)) != zlk::ResultCode::ok)
            return refused(settings_.remove ? "--remove" : "--replace", code);
        replacement_.reset(controller);
        if (!settings_.replaceImage.empty()) {
            // Drops older messages, so that a decoding error is explained only by what this decode
            // logs.
            messages_.take();
            background_.reset(frames_->imageWithContentOfFile(settings_.replaceImage.c_str()));
            if (!background_)
                return {kExitFile, "--replace: cannot decode " + settings_.replaceImage + " as an image" +
                                       because(messages_.take())};
            if (replacement_) replacement_->setBackground(background_.get());
        }
    }
    if (settings_.denoise) {
        pipeline_->setDenoisePower(settings_.denoisePower);
        pipeline_->setDenoiseWithFace(settings_.denoiseWithFace);
        if ((code = pipeline_->enableDenoiseBackground()) != zlk::ResultCode::ok) return refused("--denoise", code);
    }
    if (settings_.beautify) {
        pipeline_->setBeautificationLevel(settings_.beautifyLevel);
        if ((code = pipeline_->enableBeautification()) != zlk::ResultCode::ok) return refused("--beautify", code);
    }
    if (!settings_.color.empty()) {
        if (settings_.color == "auto") {
            // Three sources share the check at the end of this block: "auto" needs no file, a
            // .cube file is handed over by path, and anything else is decoded as a reference
            // picture.
            code = pipeline_->enableColorCorrection();
        } else if (settings_.colorFromCubeFile()) {
            // Checked without opening: a FIFO would block an open until someone writes to it.
            if (const std::string reason = unreadableFileReason(settings_.color); !reason.empty())
                return {kExitFile, "--color: " + settings_.color + " " + reason};
            messages_.take();
            code = pipeline_->enableColorCorrectionWithLutFile(settings_.color.c_str());
            // Only this code is blamed on the table itself, with the library's own reasons. The
            // others fall through to the common check, which reports the engine's refusal.
            if (code == zlk::ResultCode::invalidArgument)
                return {kExitLibrary, "--color: the library refused " + settings_.color +
                                          " as a colour table: " + describe(code) + because(messages_.take())};
        } else {
            if (const std::string reason = unreadableFileReason(settings_.color); !reason.empty())
                return {kExitFile, "--color: " + settings_.color + " " + reason};
            messages_.take();
            reference_.reset(frames_->imageWithContentOfFile(settings_.color.c_str()));
            if (!reference_)
                return {kExitFile, "--color: " + settings_.color +
                                       " is neither 'auto', a .cube file nor an image the library can decode" +
                                       because(messages_.take())};
            code = pipeline_->enableColorCorrectionWithReferance(reference_.get());
        }
        if (code != zlk::ResultCode::ok) return refused("--color " + settings_.color, code);
        // Applies to whichever of the three sources was enabled above.
        pipeline_->setColorCorrectionPower(settings_.colorPower);
    }
    if (settings_.lowLight) {
        pipeline_->setLowLightAdjustmentPower(settings_.lowLightPower);
        if ((code = pipeline_->enableLowLightAdjustment()) != zlk::ResultCode::ok) return refused("--low-light", code);
    }
    if (settings_.sharpen) {
        pipeline_->setSharpeningPower(settings_.sharpenPower);
        if ((code = pipeline_->enableSharpening()) != zlk::ResultCode::ok) return refused("--sharpen", code);
    }
    // Smart zoom waits for the colour tables when there are any (see waitForColorTables).
    if (settings_.color.empty() && !settings_.lowLight) return enableDeferred();
    return {};
}

// Runs its body once per session: enableEffects() calls it when there are no tables to wait for,
// otherwise warmUp() does after the wait. The flag is set even without --zoom, since warmUp() also
// reads it to know that the waiting is over.
Failure Session::enableDeferred() {
    if (deferredEnabled_) return {};
    deferredEnabled_ = true;
    if (!settings_.zoom) return {};
    pipeline_->setSmartZoomLevel(settings_.zoomLevel);
    if (const zlk::ResultCode code = pipeline_->enableSmartZoom(); code != zlk::ResultCode::ok)
        return libraryFailure(
            "--zoom: the " + std::string(settings_.backend == 2 ? "gpu" : "cpu") + " engine refused it", code);
    return {};
}

// For BGRA output `result` is a view of memory the session holds, valid until the next process()
// call or the session's end; clone it to keep it longer. For the other formats it is a copy.
Failure Session::process(const cv::Mat& bgra, cv::Mat& result) {
    CV_Assert(bgra.type() == CV_8UC4);
    Owned<zlk::IFrame> input;
    // Shares the caller's pixels when the rows have no gaps and copies them otherwise. The
    // conversions below read planes by plain offsets, and the BGRA frame is built on this data
    // pointer, so it has to live past pipeline_->process().
    cv::Mat contiguous = bgra.isContinuous() ? bgra : bgra.clone();
    const auto width = static_cast<uint32_t>(bgra.cols);
    const auto height = static_cast<uint32_t>(bgra.rows);
    if (settings_.format == zlk::MediaFormat::nv12) {
        // BT.601 limited range (OpenCV's conversion, and readFrame's), labelled so for the library.
        cv::Mat i420;
        // Needs an even width and height, which acceptedSize() provides. The result is three
        // planes in a row: Y, then U, then V.
        cv::cvtColor(contiguous, i420, cv::COLOR_BGRA2YUV_I420);
        const size_t lumaSize = static_cast<size_t>(width) * height;
        const size_t chromaPlane = lumaSize / 4;
        // For a 4x2 picture that is 8 bytes of luma and 2 for each chroma plane, 12 in all. The
        // buffer is a member, so frames of the same size reuse it.
        nv12_.resize(lumaSize + 2 * chromaPlane);
        std::memcpy(nv12_.data(), i420.data, lumaSize);
        const uint8_t* u = i420.data + lumaSize;
        const uint8_t* v = u + chromaPlane;
        uint8_t* uv = nv12_.data() + lumaSize;
        // NV12 wants the chroma as pairs, so the two planes are woven together: U0 U1 and V0 V1
        // become U0 V0 U1 V1.
        for (size_t i = 0; i < chromaPlane; ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        input.reset(zlk::platform::nv12FrameOver(*frames_, nv12_.data(), width, nv12_.data() + lumaSize, width, width,
                                                 height, false)
                        .release());
    } else if (settings_.format == zlk::MediaFormat::rgba) {
        if (Failure failure = rgbaFrame(contiguous, input)) return failure;
    } else {
        input.reset(
            frames_->newBGRAFrame(contiguous.data, static_cast<uint32_t>(contiguous.step[0]), width, height, false));
    }
    if (!input)
        return {kExitLibrary,
                "the library refused a " + std::to_string(width) + "x" + std::to_string(height) + " frame"};
    zlk::ResultCode code = zlk::ResultCode::ok;
    Owned<zlk::IFrame> output(pipeline_->process(input.get(), &code));
    // A missing frame is a failure even when the code says ok, since everything below dereferences
    // it.
    if (!output || code != zlk::ResultCode::ok) return libraryFailure("processing a frame failed", code);
    if (output->format() != zlk::MediaFormat::bgra) return readFrame(*output, result);
    // The old lock is released before the frame it belongs to is replaced. From here on the pixels
    // of the previous result are no longer held.
    outputPixels_.reset();
    output_ = std::move(output);
    outputPixels_.reset(output_->lock(zlk::LockAccess::read));
    if (!outputPixels_) return {kExitLibrary, "the library could not lock its output frame"};
    result =
        cv::Mat(static_cast<int>(output_->height()), static_cast<int>(output_->width()), CV_8UC4,
                outputPixels_->dataPointerOfPlanar(0), static_cast<size_t>(outputPixels_->bytesPerLineOfPlanar(0)));
    return {};
}

// Goes through a pixel buffer from a pool. The pool is kept while the picture size stays the same
// and made anew when it changes. `frame` is expected to come in empty, as that is how a refusal is
// recognised at the end.
Failure Session::rgbaFrame(const cv::Mat& bgra, Owned<zlk::IFrame>& frame) {
    const auto refused = [&](const std::string& what) {
        return Failure{kExitLibrary, "--format rgba: " + what + " for a " + std::to_string(bgra.cols) + "x" +
                                         std::to_string(bgra.rows) + " frame"};
    };
    if (!rgbaPool_ || rgbaPoolSize_ != bgra.size()) {
        zlk::CVPixelBufferAttributes attributes;
        attributes.width = static_cast<size_t>(bgra.cols);
        attributes.height = static_cast<size_t>(bgra.rows);
        attributes.pixelFormatType = zlk::kCVPixelFormatType_32RGBA;
        zlk::CVPixelBufferPoolRef pool = nullptr;
        if (zlk::CVPixelBufferPoolCreate(nullptr, &attributes, &pool) != zlk::kCVReturnSuccess)
            return refused("the library could not make a pixel-buffer pool");
        rgbaPool_.reset(pool);
        rgbaPoolSize_ = bgra.size();
    }
    zlk::CVPixelBufferRef buffer = nullptr;
    if (zlk::CVPixelBufferPoolCreatePixelBuffer(rgbaPool_.get(), &buffer) != zlk::kCVReturnSuccess)
        return refused("the library could not make a pixel buffer");
    // The base address may be used only between lock and unlock. The buffer's own bytes per row
    // are passed on, because they can exceed width x 4.
    zlk::CVPixelBufferLockBaseAddress(buffer, 0);
    cv::Mat pixels(bgra.rows, bgra.cols, CV_8UC4, zlk::CVPixelBufferGetBaseAddress(buffer),
                   zlk::CVPixelBufferGetBytesPerRow(buffer));
    cv::cvtColor(bgra, pixels, cv::COLOR_BGRA2RGBA);  // into the buffer: same size and type, no reallocation
    zlk::CVPixelBufferUnlockBaseAddress(buffer, 0);
    // A factory without this extension returns null, which leaves `frame` empty. The buffer is
    // released on that path as well, before the error is reported.
    auto* pixelBuffers =
        static_cast<zlk::IAppleCompatFrameFactory*>(frames_->extension(zlk::kFrameFactoryPixelBufferExtension));
    if (pixelBuffers) frame.reset(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
    zlk::CVPixelBufferRelease(buffer);  // the frame holds its own reference
    if (!frame) return refused("the library refused the pixel buffer");
    return {};
}

Failure Session::waitForColorTables(const cv::Mat& bgra, cv::Mat& result) {
    // The tables are built in the background and installed by a later process() call; until then
    // frames pass through unchanged. The library says when they are in, whatever they do to the
    // picture (an identity table changes nothing, and is in all the same).
    const Clock::time_point deadline = Clock::now() + kTableWait;
    while (true) {
        // The same picture is offered on each round, because the library installs finished tables
        // only from within a process() call. `result` ends up holding the last round's output.
        if (Failure failure = process(bgra, result)) return failure;
        if (pipeline_->areColorTablesInstalled()) return {};
        // The status follows the shell's convention of 128 plus the signal's number: SIGINT, 2,
        // gives 130.
        if (const int signal = interruptedBy())
            return {128 + signal, "interrupted while the colour table was being built: nothing written"};
        // Tested after the installation check, so tables that arrive in the last round still count
        // and at least one round is always made.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kTablePoll);
    }
    const std::string what = !settings_.color.empty() ? "--color " + settings_.color : "--low-light";
    return {kExitLibrary, what + ": the library installed no colour table within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kTableWait).count()) +
                              " s" + because(messages_.take())};
}

// Brings the pipeline to the state in which its output can be used, by feeding it the first
// picture. The table wait and the deferred zoom happen on the first call only; later calls go
// straight to the part below.
Failure Session::warmUp(const cv::Mat& bgra, cv::Mat& result, bool live) {
    if (!deferredEnabled_) {
        if (Failure failure = waitForColorTables(bgra, result)) return failure;
        if (Failure failure = enableDeferred()) return failure;
    }
    // A live run does not settle. It takes the output the table wait left behind, or processes one
    // frame if there was no wait. A `result` that comes in non-empty is returned untouched.
    if (live) return result.empty() ? process(bgra, result) : Failure{};
    // These effects can change from frame to frame on a still picture, through the matte or the
    // zoom. Colour, low light and sharpening alone are done after the single frame below.
    const bool settles = settings_.zoom || settings_.blur || settings_.remove || !settings_.replaceImage.empty() ||
                         settings_.denoise || settings_.beautify;
    if (Failure failure = process(bgra, result)) return failure;
    if (!settles) return {};
    // Counting the frame above, at most 80 are processed. Reaching that limit is not an error: the
    // last frame is returned as it is.
    for (int frame = 1; frame < kMaxSettleFrames; ++frame) {
        const cv::Mat previous = result.clone();  // the next frame releases this one
        if (Failure failure = process(bgra, result)) return failure;
        if (meanAbsoluteChange(result, previous) < kSettledChange) break;
    }
    return {};
}

namespace {

// Decodes with a frame factory of its own; `decode` makes the frame.
template <class Decode>
cv::Mat decodeWith(Decode decode, std::string* why) {
    // Declared first so that it is destroyed last: the factory is given its address and may log
    // until it is gone itself.
    LibraryMessages messages;
    Owned<zlk::ISDKFactory> sdk(zlk::createSDKFactory(&messages));
    if (!sdk) return {};
    Owned<zlk::IFrameFactory> frames(sdk->newFrameFactory());
    if (!frames) return {};
    Owned<zlk::IFrame> frame(decode(*frames));
    cv::Mat bgra;
    // readFrame() copies, so the matrix outlives the frame and factories released on return. `why`
    // is written only here; if no factory could be made, the matrix is empty and `why` stays as it
    // was.
    if (!frame || readFrame(*frame, bgra)) {
        if (why != nullptr) *why = messages.take();
        return {};
    }
    return bgra;
}

}  // namespace

// An empty matrix means failure. Pass null for `why` when the reason is not wanted.
cv::Mat decodeImage(const std::string& path, std::string* why) {
    return decodeWith([&](zlk::IFrameFactory& frames) { return frames.imageWithContentOfFile(path.c_str()); }, why);
}

// The same for an encoded picture already in memory. The lambda runs before this function returns,
// so holding `bytes` by reference is enough.
cv::Mat decodeImageBytes(const std::vector<uint8_t>& bytes, std::string* why) {
    return decodeWith([&](zlk::IFrameFactory& frames) { return frames.imageWithData(bytes.data(), bytes.size()); },
                      why);
}

}  // namespace zlkfx
