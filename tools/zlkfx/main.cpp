// zlkfx: puts zlk's effects on a photo, a recorded video or a directory of images, through the
// library's public interface only, frame by frame as a live application would.
#include <opencv2/imgproc.hpp>

#include <time.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "effects.h"
#include "media.h"
#include "options.h"
#include "output_files.h"
#include "picture_writer.h"

namespace zlkfx {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the failure's status so that a caller can report and leave in one statement. It does not
// test the failure: a default one would print an empty message and return 0.
int fail(const Failure& failure) {
    std::cerr << "zlkfx: " << failure.message << "\n";
    return failure.status;
}

// Turns clockwise by 90 or 180 degrees; any other value except 0 takes the last branch, the
// quarter turn counterclockwise, which equals 270 clockwise. With 0 the returned matrix shares its
// pixels with the argument instead of copying them.
cv::Mat rotated(const cv::Mat& picture, int degrees) {
    if (degrees == 0) return picture;
    cv::Mat turned;
    cv::rotate(picture, turned,
               degrees == 90    ? cv::ROTATE_90_CLOCKWISE
               : degrees == 180 ? cv::ROTATE_180
                                : cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
}

// Rounds to whole seconds first, so 59.6 gives "1:00" and not "0:60". Negative times count as 0,
// and minutes are not carried into hours: 3725 seconds give "62:05".
std::string clockTime(double seconds) {
    const auto whole = static_cast<long>(std::lround(std::max(seconds, 0.0)));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Progress on a terminal: one line redrawn in place.
class Progress {
public:
    // The clock starts here, so every rate and the final summary include the first frame's
    // warm-up. A total of 0 or less means the length is unknown.
    Progress(int64_t total, bool terminal) : total_(total), terminal_(terminal), start_(Clock::now()) {}

    void update(int64_t done) {
        if (!terminal_) return;
        const Clock::time_point now = Clock::now();
        // Redraws at most ten times a second, so that drawing costs little beside the frames. The
        // last frame is exempt, otherwise the line could stop short of the full count.
        if (done != total_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // The average since construction, not the current speed, so the slow first frame weighs on
        // the early estimates.
        const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        constexpr int kWidth = 30;
        std::string bar;
        if (total_ > 0) {
            // Integer division rounds down: 45 frames of 200 fill 45 * 30 / 200 = 6 cells. The cap
            // at kWidth matters when a source delivers more frames than it announced: without it
            // the padding count below would be negative and turn into a huge size_t.
            const int filled = static_cast<int>(std::min<int64_t>(kWidth, done * kWidth / total_));
            bar += '[';
            bar.append(static_cast<size_t>(filled), '#');
            bar.append(static_cast<size_t>(kWidth - filled), ' ');
            bar += "] ";
        }
        char line[160];
        // Frames left divided by the average rate: 150 left at 25 fps give "0:06". Without a total
        // or a rate there is nothing to divide, hence "?".
        const std::string left =
            total_ > 0 && fps > 0 ? clockTime(static_cast<double>(std::max<int64_t>(total_ - done, 0)) / fps) : "?";
        // The carriage return goes back to the start of the line, so each drawing covers the one
        // before. The trailing space wipes a leftover character when the text gets one shorter.
        std::snprintf(line, sizeof line, "\r%s%lld/%lld frames  %.1f fps  %s left ", bar.c_str(),
                      static_cast<long long>(done), static_cast<long long>(total_), fps, left.c_str());
        std::cerr << line << std::flush;
    }

    // Unlike update(), this prints when stderr is not a terminal too, so logs keep the summary. On
    // a terminal the newline first leaves the progress line, which has none of its own.
    void finish(int64_t done) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        if (terminal_) std::cerr << "\n";
        char line[160];
        std::snprintf(line, sizeof line, "zlkfx: %lld frames in %.1f s (%.1f fps)\n", static_cast<long long>(done),
                      seconds, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        std::cerr << line;
    }

private:
    int64_t total_;
    bool terminal_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

// CPU time in milliseconds, without the time spent waiting for a core. On a busy machine a frame
// longer than the scheduler's slice waits for other processes' slices in between, so its wall time
// grows faster than its work; the CPU time does not.
//   the calling thread: the CPU engine's whole frame (its network runs on this thread too);
//   the process: every thread, so also the GPU engine's device threads, but also the video
//   decoder's and encoder's, which work on other frames at the same time.
double cpuMilliseconds(clockid_t clock) {
    // Seconds and nanoseconds are both brought to milliseconds: 2 s and 500000000 ns give 2500.
    // The callers use differences of two readings, not the readings themselves.
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// Milliseconds, one entry per recorded frame in each vector. FrameTimer::record() appends to all
// three together, so equal indexes belong to the same frame.
struct FrameTimes {
    std::vector<double> wall;
    std::vector<double> thread;
    std::vector<double> process;
};

// Wall and CPU times of one frame.
struct FrameTimer {
    // The member initialisers take the three starting readings, so constructing the timer starts
    // it. It has to be constructed and recorded on the same thread, because the thread clock
    // belongs to whichever thread asks.
    Clock::time_point wall = Clock::now();
    double thread = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    double process = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
    void record(FrameTimes& times) const {
        times.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall).count());
        times.thread.push_back(cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - thread);
        times.process.push_back(cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - process);
    }
};

void printStats(std::ostream& out, const char* what, std::vector<double> milliseconds) {
    if (milliseconds.empty()) return;
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto percentile = [&](double p) {
        const size_t index = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(milliseconds.size()))) - 1;
        return milliseconds[std::min(index, milliseconds.size() - 1)];
    };
    double sum = 0;
    for (double value : milliseconds) sum += value;
    char line[220];
    std::snprintf(line, sizeof line,
                  "per-frame %s over %zu frames (ms): min %.2f  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f  mean %.2f\n",
                  what, milliseconds.size(), milliseconds.front(), percentile(50), percentile(90), percentile(99),
                  milliseconds.back(), sum / static_cast<double>(milliseconds.size()));
    out << line;
}

// A label strip above a picture, for the comparison and the contact sheet; `engine`, when given,
// is written at the strip's right end in amber, and the label is cut to leave room for it.
cv::Mat labelled(const cv::Mat& bgr, const std::string& label, int height, const std::string& engine = "") {
    cv::Mat scaled;
    const double scale = static_cast<double>(height) / bgr.rows;
    cv::resize(bgr, scaled, {std::max(1, static_cast<int>(std::lround(bgr.cols * scale))), height}, 0, 0,
               cv::INTER_AREA);
    constexpr int kStrip = 34;
    cv::Mat tile(height + kStrip, scaled.cols, CV_8UC3, cv::Scalar(32, 32, 32));
    scaled.copyTo(tile(cv::Rect(0, kStrip, scaled.cols, height)));
    // Long labels (file names) are cut to the tile's width.
    std::string text = label;
    int baseline = 0;
    int room = tile.cols - 16;
    if (!engine.empty()) {
        const int width = cv::getTextSize(engine, cv::FONT_HERSHEY_SIMPLEX, 0.65, 1, &baseline).width;
        cv::putText(tile, engine, {tile.cols - 8 - width, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.65, cv::Scalar(0, 190, 255),
                    1, cv::LINE_AA);
        room -= width + 12;
    }
    while (text.size() > 4 && cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.65, 1, &baseline).width > room)
        text = text.substr(0, text.size() - 4) + "...";
    cv::putText(tile, text, {8, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.65, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    return tile;
}

// Removal's alpha, the person's matte, as a grey picture: one channel for picture files (written
// as grey), opaque BGRA with B = G = R = alpha for video.
const cv::Mat& matteAsGrey(const cv::Mat& bgra, bool oneChannel, cv::Mat& grey) {
    cv::extractChannel(bgra, grey, 3);
    if (!oneChannel) cv::cvtColor(cv::Mat(grey), grey, cv::COLOR_GRAY2BGRA);
    return grey;
}

cv::Mat forDisplay(const cv::Mat& bgra, bool alpha) {
    if (alpha) return flattenForDisplay(bgra);
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, bgra.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    return bgr;
}

// Tiles in rows of `columns`, padded with the background colour.
cv::Mat grid(const std::vector<cv::Mat>& tiles, int columns) {
    // The first tile sets the cell size for the whole sheet, so the list must not be empty. Both
    // callers put the untouched picture first.
    const int width = tiles.front().cols;
    const int height = tiles.front().rows;
    // Rounds up so that a partly filled last row gets its space: 10 tiles in 4 columns need (10 +
    // 3) / 4 = 3 rows.
    const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
    constexpr int kGap = 6;
    // There is a gap before each row and column and one after the last, hence one more gap than
    // cells: 3 rows of 394 need 3 * 394 + 4 * 6 = 1206 pixels.
    cv::Mat sheet(rows * height + (rows + 1) * kGap, columns * width + (columns + 1) * kGap, CV_8UC3,
                  cv::Scalar(16, 16, 16));
    for (size_t i = 0; i < tiles.size(); ++i) {
        const int column = static_cast<int>(i) % columns;
        const int row = static_cast<int>(i) / columns;
        cv::Mat tile = tiles[i];
        // A tile of another size is stretched to the cell without keeping its proportions, because
        // the copy below needs an exact match. `tile` is a local header, so the resize gives it
        // new pixels and leaves the one in the vector as it was.
        if (tile.size() != cv::Size(width, height)) cv::resize(tile, tile, {width, height}, 0, 0, cv::INTER_AREA);
        tile.copyTo(sheet(cv::Rect(kGap + column * (width + kGap), kGap + row * (height + kGap), width, height)));
    }
    return sheet;
}

// Numbers are shown with two significant digits, so a level of 0.405 reads "0.41". A colour source
// is reduced to its file name without directory and extension: "looks/warm.cube" becomes "warm",
// while "auto" stays as it is. Text beyond the buffer is cut off by snprintf.
std::string effectLabel(const EffectSettings& s, std::string_view effect) {
    char text[96];
    if (effect == "blur")
        std::snprintf(text, sizeof text, "blur %.2g", s.blurPower);
    else if (effect == "replace")
        std::snprintf(text, sizeof text, "replacement");
    else if (effect == "remove")
        std::snprintf(text, sizeof text, "removal (alpha)");
    else if (effect == "denoise")
        std::snprintf(text, sizeof text, "denoise %.2g", s.denoisePower);
    else if (effect == "beautify")
        std::snprintf(text, sizeof text, "beautification %.2g", s.beautifyLevel);
    else if (effect == "color")
        std::snprintf(text, sizeof text, "colour: %s", std::filesystem::path(s.color).stem().c_str());
    else if (effect == "zoom")
        std::snprintf(text, sizeof text, "smart zoom %.2g", s.zoomLevel);
    else if (effect == "low-light")
        std::snprintf(text, sizeof text, "low light %.2g", s.lowLightPower);
    else if (effect == "sharpen")
        std::snprintf(text, sizeof text, "sharpening %.2g", s.sharpenPower);
    else
        std::snprintf(text, sizeof text, "%s", std::string(effect).c_str());
    return text;
}

// Every effect of the table on one photo, each alone, in one labelled picture; an effect only the
// gpu engine has runs there whatever --backend says, so each tile names the engine that made it.
int contactSheet(const std::string& path, const EffectSettings& settings, const cv::Mat& photo, bool quiet) {
    constexpr int kTileHeight = 360;
    std::vector<cv::Mat> tiles{labelled(forDisplay(photo, false), "original", kTileHeight)};
    for (const OptionRow& row : optionTable()) {
        if (row.group != Group::effect) continue;
        const std::string effect(row.name);
        EffectSettings one = settings.only(effect);
        if (row.backends == kGpu) one.backend = 2;  // shown on the engine that has it
        if (effect == "blur")
            one.blur = true;
        else if (effect == "remove")
            one.remove = true;
        else if (effect == "denoise")
            one.denoise = true;
        else if (effect == "beautify")
            one.beautify = true;
        else if (effect == "zoom")
            one.zoom = true;
        else if (effect == "low-light")
            one.lowLight = true;
        else if (effect == "sharpen")
            one.sharpen = true;
        else if (effect == "replace" && one.replaceImage.empty()) {
            std::cerr << "zlkfx: sheet: replacement left out (give --replace IMAGE)\n";
            continue;
        } else if (effect == "color" && one.color.empty()) {
            std::cerr << "zlkfx: sheet: colour left out (give --color SOURCE)\n";
            continue;
        }
        if (const int signal = interruptedBy()) return fail({128 + signal, "interrupted: no contact sheet written"});
        Session session;
        cv::Mat result;
        Failure failure = session.start(one);
        if (!failure) failure = session.warmUp(photo, result, false);
        if (failure) {
            std::cerr << "zlkfx: sheet: " << effect << " left out: " << failure.message << "\n";
            continue;
        }
        const std::string engine = one.backend == 2 ? "gpu" : "cpu";
        tiles.push_back(labelled(forDisplay(result, one.hasAlpha()), effectLabel(one, effect), kTileHeight, engine));
        if (!quiet)
            std::cerr << "zlkfx: sheet: " << effectLabel(one, effect) << " on the " << engine << " engine"
                      << (one.backend != settings.backend ? " (the cpu engine does not have it)" : "") << "\n";
    }
    if (Failure failure = writeImage(path, grid(tiles, std::min<int>(4, static_cast<int>(tiles.size())))))
        return fail(failure);
    if (!quiet) std::cerr << "zlkfx: wrote the contact sheet (" << tiles.size() - 1 << " effects) to " << path << "\n";
    return kExitOk;
}

int run(int argc, char** argv) {
    std::string error;
    bool fileProblem = false;
    const std::optional<CommandLine> parsed = parseCommandLine(argc, argv, error, &fileProblem);
    if (!parsed) return fail({fileProblem ? kExitFile : kExitUsage, error});
    const CommandLine& line = *parsed;
    for (const std::string& warning : environmentWarnings([](const char* name) { return std::getenv(name); }))
        std::cerr << "zlkfx: warning: " << warning << "\n";
    if (line.has("help")) {
        std::cout << helpText("zlkfx");
        return kExitOk;
    }
    // The version alone: naming the gpu engine's compute device would load the Vulkan driver
    // (lavapipe brings LLVM), five times the rest of the start-up. --stats names it.
    if (line.has("version")) {
        std::cout << "zlkfx " ZLKFX_VERSION " (libzlk " << zlk::version() << ")\n";
        return kExitOk;
    }
    // Quiet leaves out what only reports progress and success; errors and warnings stay.
    const bool quiet = line.has("quiet");
    const bool camera = line.has("camera");
    const bool show = line.has("show");
    if (camera && !line.positional.empty())
        return fail({kExitUsage, "--camera takes no INPUT, got " + line.positional.front()});
    if (camera && !line.has("output") && !show) return fail({kExitUsage, "--camera needs -o OUTPUT or --show"});
    if (camera && line.has("contact-sheet")) return fail({kExitUsage, "--contact-sheet takes a photo, not a camera"});
    if (!camera && line.positional.size() != 1)
        return fail({kExitUsage, line.positional.empty()
                                     ? "no input given (see --help)"
                                     : "one input at a time, got " + std::to_string(line.positional.size())});
    // /dev/stdin and /dev/stdout are the pipes "-" names (as files they are no regular files).
    const auto standardStream = [](const std::string& path, const char* device) {
        return path == device ? std::string("-") : path;
    };
    const std::string input = camera ? line.value("camera") : standardStream(line.positional.front(), "/dev/stdin");
    const std::string named = line.has("output") ? standardStream(line.value("output"), "/dev/stdout") : "";
    const EffectSettings settings = EffectSettings::fromCommandLine(line);
    const bool sheet = line.has("contact-sheet");
    if (settings.matte) {
        for (const char* background : {"blur", "replace", "remove"})
            if (line.has(background))
                return fail({kExitUsage, "--matte writes the person's matte, which --" + std::string(background) +
                                             " would not change: leave it out"});
        if (sheet) return fail({kExitUsage, "--matte and --contact-sheet each say what to write: choose one"});
    }
    if (input == "-" && sheet) return fail({kExitUsage, "--contact-sheet takes a photo file, not standard input"});
    if (input == "-" && !line.has("output"))
        return fail({kExitUsage, "reading standard input (-) needs -o: a file, or - for standard output"});
    const bool toStandardOutput = named == "-";
    // A reader that goes away is a write error with a message, not a silent SIGPIPE.
    if (toStandardOutput) std::signal(SIGPIPE, SIG_IGN);
    // With the results on standard output, what zlkfx prints goes to standard error.
    std::ostream& report = toStandardOutput ? std::cerr : std::cout;
    const std::string pictureFormat = line.has("picture-format") ? "." + line.value("picture-format") : std::string();
    if (!settings.anyEffect() && !sheet)
        return fail({kExitUsage,
                     "no effect chosen: give at least one of --blur, --replace, --remove, --denoise, "
                     "--beautify, --color, --zoom, --low-light, --sharpen (see --help)"});

    // A camera is a video that never ends by itself.
    MediaKind kind = MediaKind::video;
    if (!camera)
        if (Failure failure = classifyInput(input, kind)) return fail(failure);
    const int degrees = static_cast<int>(line.number("rotate"));

    // Nothing is opened before every output is known not to destroy an input or a file the user
    // did not agree to replace.
    InputFiles inputs;
    if (!camera) addInputFiles(input, kind, inputs);
    if (!settings.replaceImage.empty()) inputs.add(settings.replaceImage);
    if (!settings.color.empty() && settings.color != "auto") inputs.add(settings.color);
    const Overwrite overwrite = line.has("overwrite")      ? Overwrite::always
                                : line.has("no-overwrite") ? Overwrite::never
                                                           : Overwrite::ask;
    OutputPolicy policy(inputs, overwrite);
    const auto checkPicture = [&](const char* option, std::string& target) -> Failure {
        const std::string path = line.value(option);
        const std::string extension = std::filesystem::path(path).extension().string();
        std::string lower = extension;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!canWritePicture(lower))
            return {kExitUsage,
                    "--" + std::string(option) + " " + path + ": zlkfx cannot write " +
                        (lower.empty() ? std::string("pictures without an extension") : lower + " pictures") +
                        "; it writes " + writablePictureFormats()};
        return policy.check(path, true, target);
    };

    if (sheet) {
        if (kind != MediaKind::image)
            return fail({kExitUsage, "--contact-sheet takes a photo, not a " + std::string(kindName(kind))});
        std::string sheetTarget;
        if (Failure failure = checkPicture("contact-sheet", sheetTarget)) return fail(failure);
        handleInterruptions();
        std::string why;
        cv::Mat photo = decodeImage(input, &why);
        if (photo.empty()) return fail({kExitFile, "cannot decode " + input + " as an image" + because(why)});
        photo = rotated(photo, degrees);
        if (settings.format == zlk::MediaFormat::nv12)
            photo = photo(cv::Rect(0, 0, photo.cols & ~1, photo.rows & ~1)).clone();
        return contactSheet(sheetTarget, settings, photo, quiet);
    }

    // A camera run with --show alone writes nothing.
    const bool writes = !camera || line.has("output");
    const std::string output = line.has("output") ? named
                               : writes           ? defaultOutputPath(input, kind, settings.hasAlpha())
                                                  : "";
    std::string target;
    if (writes)
        if (Failure failure = checkOutput(output, input, kind, settings.hasAlpha(), line.has("output"), pictureFormat,
                                          policy, target))
            return fail(failure);
    const std::string sinkFormat = output == "-" && kind == MediaKind::image
                                       ? standardOutputFormat(input, settings.hasAlpha(), pictureFormat)
                                       : "";
    std::string compareTarget;
    if (line.has("compare"))
        if (Failure failure = checkPicture("compare", compareTarget)) return fail(failure);
    Display display;
    if (show)
        if (Failure failure = display.open("zlkfx")) return fail(failure);

    // Until here a signal ends the run as usual: nothing is open and nothing written, and a
    // question on the terminal is answered with Ctrl-C. From here the first SIGINT or SIGTERM lets
    // the frame in flight finish and the output be completed; a second removes what is half
    // written and exits.
    handleInterruptions();
    std::unique_ptr<FrameSource> source;
    if (Failure failure = camera ? openCamera(input, source) : openSource(input, kind, source)) return fail(failure);
    Session session;
    if (Failure failure = session.start(settings)) return fail(failure);

    int64_t total = source->frameCount();
    if (line.has("max-frames"))
        total = total > 0 ? std::min<int64_t>(total, static_cast<int64_t>(line.number("max-frames")))
                          : static_cast<int64_t>(line.number("max-frames"));
    const int64_t limit = line.has("max-frames") ? static_cast<int64_t>(line.number("max-frames")) : INT64_MAX;
    Progress progress(total, kind != MediaKind::image && isatty(STDERR_FILENO) && !quiet);
    FrameTimes times;
    std::unique_ptr<FrameSink> sink;
    cv::Size frameSize;
    cv::Size outputSize;
    bool croppedNoticed = false;
    int64_t done = 0;
    cv::Mat frame;
    cv::Mat result;
    cv::Mat matte;
    Failure failure;
    while (done < limit && !interruptedBy() && source->next(frame, failure)) {
        frame = rotated(frame, degrees);
        const cv::Size accepted = session.acceptedSize(frame.size());
        if (accepted != frame.size()) {
            if (!croppedNoticed) std::cerr << "zlkfx: NV12 needs even sizes: the last odd row/column is left out\n";
            croppedNoticed = true;
            frame = frame(cv::Rect({0, 0}, accepted)).clone();
        }
        if (writes && !sink) {
            frameSize = frame.size();
            outputSize = frameSize;
            if ((failure = openSink(target, kind, settings.hasAlpha(), *source, frameSize, sinkFormat, sink))) break;
        } else if (frame.size() != frameSize && kind == MediaKind::video) {
            // One video file has one size: the sink fits the new size into the first one. PNG
            // frames each keep their own.
            std::cerr << (isatty(STDERR_FILENO) && !quiet ? "\n" : "") << "zlkfx: the video changes size at frame "
                      << done + 1 << ", from " << frameSize.width << "x" << frameSize.height << " to " << frame.cols
                      << "x" << frame.rows
                      << (!sink || settings.hasAlpha()
                              ? ": the frames keep it"
                              : ": scaled to fit the output's " + std::to_string(outputSize.width) + "x" +
                                    std::to_string(outputSize.height) + " in proportion, with black bars")
                      << "\n";
            frameSize = frame.size();
        }
        const FrameTimer timer;
        // The first frame waits for what the library builds in the background; a still also lets
        // the effects that move over frames settle, since its one frame is all there is to see.
        if (done == 0)
            failure = session.warmUp(frame, result, kind != MediaKind::image);
        else
            failure = session.process(frame, result);
        if (failure) break;
        // The first frame waits for background work and is left out of the timings.
        if (done > 0) timer.record(times);
        if (settings.matte) result = matteAsGrey(result, kind != MediaKind::video, matte);
        if (done == 0 && line.has("compare")) {
            const int height = std::min(frame.rows, 720);
            std::vector<cv::Mat> pair{labelled(forDisplay(frame, false), "before", height),
                                      labelled(forDisplay(result, settings.hasAlpha()), "after", height)};
            if ((failure = writeImage(compareTarget, grid(pair, 2)))) break;
        }
        if (sink && (failure = sink->write(result))) break;
        ++done;
        progress.update(done);
        if (show && !display.show(forDisplay(result, settings.hasAlpha()))) break;
    }
    // A file run stopped by a signal before its first frame has nothing to write.
    const int signal = interruptedBy();
    if (!failure && done == 0 && !signal) failure = {kExitFile, "no frames could be read from " + input};
    if (!failure && sink) failure = sink->finish();
    if (failure) {
        if (kind != MediaKind::image && isatty(STDERR_FILENO) && !quiet) std::cerr << "\n";
        return fail(failure);
    }
    if (kind != MediaKind::image && !quiet) progress.finish(done);
    if (sink && !quiet) std::cerr << "zlkfx: " << sink->describe() << "\n";
    // Ctrl-C is how a camera run ends; a file's run it cuts short, and the status says so.
    if (signal && !camera) {
        std::cerr << "zlkfx: interrupted by " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << " after " << done
                  << " frame" << (done == 1 ? "" : "s")
                  << (sink ? ": what was written is complete" : ": nothing written") << "\n";
        return 128 + signal;
    }
    if (line.has("compare") && !quiet)
        std::cerr << "zlkfx: wrote the before/after picture to " << line.value("compare") << "\n";
    if (line.has("stats")) {
        if (kind == MediaKind::image) {
            // A still is one frame; its settling frames are not a steady-state measure.
            Session timing;
            cv::Mat timed;  // a view of timing's frames: it goes with them
            timing.start(settings);
            timing.warmUp(frame, timed, true);
            for (int i = 0; i < 30; ++i) {
                const FrameTimer timer;
                if (timing.process(frame, timed)) break;
                timer.record(times);
            }
        }
        report << session.engineDescription() << "\n";
        printStats(report, "time", times.wall);
        printStats(report, "CPU time of the calling thread", times.thread);
        printStats(report, "CPU time of the process", times.process);
    }
    // Frames a damaged video lost are skipped, and the rest written; the status says it was not whole.
    const int64_t lost = source->framesLost();
    const int64_t damaged = source->framesDamaged();
    const Failure patched{kExitFile, std::to_string(damaged) + " frame" + (damaged == 1 ? "" : "s") + " of " + input +
                                         (damaged == 1 ? " was" : " were") + " damaged and " +
                                         (damaged == 1 ? "is" : "are") + " written as the decoder patched " +
                                         (damaged == 1 ? "it" : "them")};
    if (lost > 0) {
        if (damaged > 0) std::cerr << "zlkfx: " << patched.message << "\n";
        return fail({kExitFile, std::to_string(lost) + " frame" + (lost == 1 ? "" : "s") + " of " + input +
                                    " could not be decoded and " + (lost == 1 ? "was" : "were") + " left out; the " +
                                    std::to_string(done) + " that could are written"});
    }
    if (damaged > 0) return fail(patched);
    return kExitOk;
}

}  // namespace
}  // namespace zlkfx

int main(int argc, char** argv) {
    // Catches what is thrown below, OpenCV's errors among them, so the stack unwinds and the
    // session and sink are destroyed in order. The status equals kExitFile.
    try {
        return zlkfx::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "zlkfx: unexpected error: " << error.what() << "\n";
        return 1;
    }
}
