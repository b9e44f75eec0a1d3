// FFmpeg filters timed on the benchmarks' own frames, for figures side by side with ours.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "support/subprocess.h"
#include "utils/temporary_directory.h"

namespace zlk::bench {

// Seconds per frame that ffmpeg's `filter` adds on one thread: `frame` (bgra8, compact) is written
// as raw video into `directory`, looped `frames` times through the filter and through a null filter,
// and the difference of the two wall times is divided by `frames`. Negative when ffmpeg fails.
inline double ffmpegFilterSecondsPerFrame(const std::filesystem::path& ffmpeg, const image::Image& frame,
                                          const std::string& filter, const std::filesystem::path& directory,
                                          int frames = 60) {
    {
        std::ofstream raw(directory / "frame.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.rowBytes() * frame.height()));
    }
    const std::string size = std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    const auto run = [&](const std::string& chain) {
        std::vector<std::string> args{"-nostdin", "-v", "error", "-threads", "1", "-filter_threads", "1",
                                      "-stream_loop", std::to_string(frames - 1), "-f", "rawvideo", "-pix_fmt",
                                      "bgra", "-s", size, "-i", "frame.raw", "-vf", chain, "-f", "null", "-"};
        const auto start = std::chrono::steady_clock::now();
        if (testing::runProgram(ffmpeg, std::move(args), directory) != 0) return -1.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
