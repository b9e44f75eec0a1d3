// The library side of zlkfx: one pipeline configured from the command line, and the conversion of
// pictures (OpenCV BGRA matrices) to the library's frames in the chosen pixel format and back.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "zlk/zlk.h"

namespace zlkfx {

// Exit statuses, as --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFile = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLibrary = 3;

// What went wrong, for the user, and the exit status it deserves.
struct Failure {
    int status = kExitOk;
    std::string message;
    explicit operator bool() const { return status != kExitOk; }
};

// The library's message levels (zlk::ILogger): 0 debug, 1 info, 2 warning, 3 error; and a level
// above them all, for printing none.
constexpr int kNoLibraryLog = 4;
// The level --loglevel names ("error", "warning", "info", "debug"), kNoLibraryLog for "".
int libraryLogLevel(std::string_view name);

// "failed (3)" and the like.
std::string describe(zlk::ResultCode code);

// Releases library objects when the owner goes away.
struct Releaser {
    void operator()(zlk::IRelease* object) const {
        if (object) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// The library's diagnostic messages, kept so that a refusal can be shown with its reason (the
// result code says only "invalid argument"). Must outlive the SDK factory it is given to. The
// line naming the GPU engine's compute device is kept apart: it is news, not a reason.
class LibraryMessages final : public zlk::ILogger {
public:
    void log(int32_t level, const char* text, size_t length) noexcept override;
    // Messages of `level` and above are also printed on stderr as they come ("zlkfx: library
    // info: ..."); kNoLibraryLog prints none.
    void printFrom(int level) { printFrom_ = level; }
    // The messages since the last call, joined with "; ", and forgotten; "" when there were none.
    std::string take();
    // The compute device the last GPU engine made runs on, as the library named it; "" when none
    // was made.
    const std::string& computeDevice() const { return computeDevice_; }

private:
    std::vector<std::string> messages_;
    std::string computeDevice_;
    int printFrom_ = kNoLibraryLog;
};

// The effects of one run, read from the command line.
struct EffectSettings {
    int backend = 1;
    int preset = 1;
    int logLevel = kNoLibraryLog;  // the library's messages printed as they come: this level and above
    zlk::MediaFormat format = zlk::MediaFormat::bgra;

    bool blur = false;
    float blurPower = 0.5F;
    std::string replaceImage;  // empty: no replacement
    bool remove = false;
    bool matte = false;  // the matte is written instead of the picture (removal gives it as alpha)
    bool denoise = false;
    float denoisePower = 0.5F;
    bool denoiseWithFace = false;
    bool beautify = false;
    float beautifyLevel = 0.405F;
    std::string color;  // "", "auto", a .cube path or a reference image path
    float colorPower = 1.0F;
    bool zoom = false;
    float zoomLevel = 0.8F;
    bool lowLight = false;
    float lowLightPower = 0.6F;
    bool sharpen = false;
    float sharpenPower = 0.3F;

    static EffectSettings fromCommandLine(const CommandLine& line);
    bool anyEffect() const;
    // The result written has alpha: removal, unless its alpha is written as the grey matte.
    bool hasAlpha() const { return remove && !matte; }
    bool colorFromCubeFile() const;
    // A one-effect copy of these settings (same engine and parameters) for a contact-sheet tile.
    EffectSettings only(std::string_view effect) const;
};

// A configured pipeline with the frames it needs.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Makes the factory and the pipeline and enables every effect; the failure names the option
    // the library refused and its result code.
    Failure start(const EffectSettings& settings);

    // Runs one picture (BGRA) through the pipeline, handing it over in the chosen pixel format;
    // writes the BGRA result (alpha meaningful only with removal). A BGRA result is a view of the
    // library's output frame, valid until the next process() call or the session's end: clone it
    // to keep it longer.
    Failure process(const cv::Mat& bgra, cv::Mat& result);

    // For a still picture: repeats it until effects that settle over frames have settled — colour
    // tables the library builds in the background, smart zoom's smoothing, the matte's temporal
    // blend. Returns the settled result. `live` is true for the first frame of a video, where only
    // the colour tables are waited for (zoom and the matte then settle as the video plays, as live).
    Failure warmUp(const cv::Mat& bgra, cv::Mat& result, bool live);

    // Size a frame in the chosen pixel format can have: NV12 needs even sizes.
    cv::Size acceptedSize(cv::Size size) const;

    // The engine in use: "cpu engine", or "gpu engine on <compute device>".
    std::string engineDescription() const;

private:
    Failure enableEffects();
    Failure enableDeferred();
    Failure waitForColorTables(const cv::Mat& bgra, cv::Mat& result);

    EffectSettings settings_;
    LibraryMessages messages_;  // declared before the factory: it outlives it
    Owned<zlk::ISDKFactory> sdk_;
    Owned<zlk::IFrameFactory> frames_;
    Owned<zlk::IPipeline> pipeline_;
    Owned<zlk::IReplacementController> replacement_;
    Owned<zlk::IFrame> background_;
    Owned<zlk::IFrame> reference_;
    // The last BGRA output frame and its lock, which process() hands out as a view: copying a 4K
    // frame out of the library costs about a fifth of the frame's own work (reading and writing
    // 33 MB, far more than the caches hold). Declared after the pipeline, the lock after the frame,
    // so both are released first.
    Owned<zlk::IFrame> output_;
    Owned<zlk::ILockedFrameData> outputPixels_;
    bool deferredEnabled_ = false;
    std::vector<uint8_t> nv12_;
    // RGBA frames travel as pixel buffers, taken from a pool of the frames' size as a camera
    // application would.
    struct PoolReleaser {
        void operator()(zlk::CVPixelBufferPoolRef pool) const { zlk::CVPixelBufferPoolRelease(pool); }
    };
    std::unique_ptr<zlk::CVPixelBufferPool, PoolReleaser> rgbaPool_;
    cv::Size rgbaPoolSize_;
    Failure rgbaFrame(const cv::Mat& bgra, Owned<zlk::IFrame>& frame);
};

// Decodes an image file into BGRA with the library's decoder (the same one applications get
// through IFrameFactory). Empty on failure, with the library's reason in `why` when it gave one.
cv::Mat decodeImage(const std::string& path, std::string* why = nullptr);
// The same, from a picture's encoded bytes.
cv::Mat decodeImageBytes(const std::vector<uint8_t>& bytes, std::string* why = nullptr);

// ": <reason>" when `reason` is not empty, for the end of a message.
std::string because(const std::string& reason);

}  // namespace zlkfx
