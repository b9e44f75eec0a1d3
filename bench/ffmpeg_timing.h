// FFmpeg filters timed on the benchmarks' own frames, for figures side by side with ours.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "support/subprocess.h"
#include "utils/temporary_directory.h"

namespace zlk::bench {

// ffmpeg's own CPU time (user + system) from the `bench: utime=…s stime=…s rtime=…s` line that its
// -benchmark option writes to the log; negative when the line is missing.
inline double ffmpegCpuSeconds(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t user = line.find("bench: utime=");
        const size_t system = line.find("stime=");
        if (user == std::string::npos || system == std::string::npos) continue;
        return std::stod(line.substr(user + 13)) + std::stod(line.substr(system + 6));
    }
    return -1;
}

// ffmpeg's own CPU seconds for the filter chain `chain` on `frame` (bgra8, compact) written as raw
// video into `directory` and looped `frames` times, one thread (-benchmark); negative when ffmpeg fails.
// CPU time, not wall time: on a shared machine wall time also counts the time other processes had
// the core.
inline double ffmpegChainSeconds(const std::filesystem::path& ffmpeg, const image::Image& frame,
                                 const std::string& chain, const std::filesystem::path& directory, int frames) {
    {
        std::ofstream raw(directory / "frame.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.rowBytes() * frame.height()));
    }
    const std::string size = std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    std::vector<std::string> args{"-nostdin",
                                  "-hide_banner",
                                  "-nostats",
                                  "-v",
                                  "info",
                                  "-benchmark",
                                  "-threads",
                                  "1",
                                  "-filter_threads",
                                  "1",
                                  "-stream_loop",
                                  std::to_string(frames - 1),
                                  "-f",
                                  "rawvideo",
                                  "-pix_fmt",
                                  "bgra",
                                  "-s",
                                  size,
                                  "-i",
                                  "frame.raw",
                                  "-vf",
                                  chain,
                                  "-f",
                                  "null",
                                  "-"};
    const std::filesystem::path log = directory / "ffmpeg.log";
    if (testing::runProgram(ffmpeg, std::move(args), directory, log) != 0) return -1.0;
    return ffmpegCpuSeconds(log);
}

// What one frame costs ffmpeg's `filter` on one thread, and the conversion into the pixel format
// the filter works in (zero when it takes BGRA as it is).
struct FfmpegFilterCost {
    double filterSeconds = -1;
    double conversionSeconds = 0;
};

// `frame` looped `frames` times through `filter` and through the same chain without it; the
// difference of ffmpeg's own CPU times, divided by `frames`, is the filter's cost. A filter that
// does not take BGRA makes ffmpeg insert a conversion before it, which the library does not pay:
// `workingFormat` names the format the filter works in, and both chains then convert to it first
// (`format=<it>`), so the conversion is left out of the filter's cost and reported on its own (the
// format chain against a null one). Negative filterSeconds when ffmpeg fails.
inline FfmpegFilterCost ffmpegFilterCost(const std::filesystem::path& ffmpeg, const image::Image& frame,
                                         const std::string& filter, const std::filesystem::path& directory,
                                         const std::string& workingFormat = "", int frames = 60) {
    const std::string convert = workingFormat.empty() ? "" : "format=" + workingFormat;
    const double filtered =
        ffmpegChainSeconds(ffmpeg, frame, convert.empty() ? filter : convert + "," + filter, directory, frames);
    const double converted = ffmpegChainSeconds(ffmpeg, frame, convert.empty() ? "null" : convert, directory, frames);
    const double plain = convert.empty() ? converted : ffmpegChainSeconds(ffmpeg, frame, "null", directory, frames);
    if (filtered < 0 || converted < 0 || plain < 0) return {};
    return {(filtered - converted) / frames, (converted - plain) / frames};
}

// The body of a manual-time benchmark of `filter` on `frame` (see ffmpegFilterCost for
// `workingFormat`): every iteration is one measurement of the filter alone; the conversion into
// its working format, when there is one, is the counter conversion_ms. Files the filter reads (a
// .cube table) are copied next to the frame first. Skipped when ffmpeg or one of those files is
// missing, or when ffmpeg fails.
inline void benchmarkFfmpegFilter(benchmark::State& state, const image::Image& frame, const std::string& filter,
                                  const std::vector<std::filesystem::path>& inputs = {},
                                  const std::string& workingFormat = "") {
    const std::filesystem::path ffmpeg = testing::findExecutable("ffmpeg");
    if (ffmpeg.empty()) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    const utils::TemporaryDirectory temp;
    for (const std::filesystem::path& input : inputs) {
        std::error_code error;
        if (!std::filesystem::copy_file(input, temp.get() / input.filename(), error)) {
            state.SkipWithError(("missing " + input.string()).c_str());
            return;
        }
    }
    double conversion = 0;
    for (auto _ : state) {
        const FfmpegFilterCost cost = ffmpegFilterCost(ffmpeg, frame, filter, temp.get(), workingFormat);
        if (cost.filterSeconds < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(cost.filterSeconds);
        conversion += cost.conversionSeconds;
    }
    if (!workingFormat.empty())
        state.counters["conversion_ms"] = benchmark::Counter(conversion * 1e3, benchmark::Counter::kAvgIterations);
}

}  // namespace zlk::bench
