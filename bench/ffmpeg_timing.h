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

// Seconds per frame that ffmpeg's `filter` adds on one thread: `frame` (bgra8, compact) is written
// as raw video into `directory`, looped `frames` times through the filter and through a null filter,
// and the difference of ffmpeg's own CPU times for the two runs (-benchmark) is divided by `frames`.
// CPU time, not wall time: on a shared machine wall time also counts the time other processes had
// the core. Negative when ffmpeg fails.
inline double ffmpegFilterSecondsPerFrame(const std::filesystem::path& ffmpeg, const image::Image& frame,
                                          const std::string& filter, const std::filesystem::path& directory,
                                          int frames = 60) {
    {
        std::ofstream raw(directory / "frame.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.rowBytes() * frame.height()));
    }
    const std::string size = std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    const auto run = [&](const std::string& chain) {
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
    };
    const double filtered = run(filter);
    const double plain = run("null");
    if (filtered < 0 || plain < 0) return -1;
    return (filtered - plain) / frames;
}

// The body of a manual-time benchmark of `filter` on `frame`: every iteration is one measurement.
// Files the filter reads (a .cube table) are copied next to the frame first. Skipped when ffmpeg or
// one of those files is missing, or when ffmpeg fails.
inline void benchmarkFfmpegFilter(benchmark::State& state, const image::Image& frame, const std::string& filter,
                                  const std::vector<std::filesystem::path>& inputs = {}) {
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
    for (auto _ : state) {
        const double seconds = ffmpegFilterSecondsPerFrame(ffmpeg, frame, filter, temp.get());
        if (seconds < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

}  // namespace zlk::bench
