// Real .cube files applied to a real photo by applyColorLut and by FFmpeg's lut3d filter (trilinear).
// The two round differently: ours truncates the file's values to bytes and truncates after every
// interpolation step, FFmpeg interpolates the float values and truncates once. So ours is lower by
// about one level on average (0.7 to 1.3 per channel on these files), never higher, and at most a
// few levels lower. The bounds below allow that and nothing more: a swapped channel, a wrong axis
// order or a mis-read domain moves the means by tens of levels.
// Files whose values leave 0..1 on a coarse grid are left out: we clamp every entry before
// interpolating, FFmpeg clips after, and on a 4^3 grid that legitimately differs by up to ~40.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cpu/image.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/lut_ops.h"
#include "utils/files.h"
#include "utils/temporary_directory.h"

extern char** environ;

namespace zlk::image {
namespace {

namespace fs = std::filesystem;

const fs::path kData = ZLK_TEST_DATA_DIR;

fs::path findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string dirs = path;
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return {};
}

// Runs `program` with `args` in `directory` (no shell) and returns its exit status, or -1.
int run(const fs::path& program, const std::vector<std::string>& args, const fs::path& directory) {
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Image loadBgra(const fs::path& path) {
    cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    Image image(static_cast<uint32_t>(bgra.cols), static_cast<uint32_t>(bgra.rows), ImageFormat::bgra8);
    for (int y = 0; y < bgra.rows; ++y) std::copy_n(bgra.ptr<uint8_t>(y), image.rowBytes(), image.row(static_cast<uint32_t>(y)));
    return image;
}

TEST(LutAgainstFfmpeg, RealTablesOnAPhotoAgreeWithLut3d) {
    const fs::path ffmpeg = findExecutable("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; this comparison needs its lut3d filter";
    const Image photo = loadBgra(kData / "images" / "grace_hopper_517x606.jpg");
    ASSERT_FALSE(photo.empty());
    ASSERT_TRUE(photo.compact());

    const utils::TemporaryDirectory temp;
    ASSERT_FALSE(temp.get().empty());
    {
        std::ofstream raw(temp.get() / "in.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.rowBytes() * photo.height()));
    }
    const std::string frameSize = std::to_string(photo.width()) + "x" + std::to_string(photo.height());

    for (const char* name :
         {"bold_red_cinema.cube", "retro_red_shadows.cube", "teal_and_orange_cinema.cube", "vintage_400_film.cube"}) {
        SCOPED_TRACE(name);
        const fs::path lutPath = kData / "luts" / name;
        fs::copy_file(lutPath, temp.get() / "lut.cube", fs::copy_options::overwrite_existing);
        fs::remove(temp.get() / "out.raw");
        const int status = run(ffmpeg,
                               {"-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", frameSize, "-i",
                                "in.raw", "-vf", "lut3d=file=lut.cube:interp=trilinear", "-f", "rawvideo", "-pix_fmt",
                                "bgra", "out.raw"},
                               temp.get());
        ASSERT_EQ(status, 0) << "ffmpeg failed";
        const std::string theirs = utils::readFile(temp.get() / "out.raw");
        ASSERT_EQ(theirs.size(), photo.rowBytes() * photo.height());

        ColorFilterLutProducer producer(utils::readFile(lutPath));
        ColorLUT lut(producer.lutSize(), ImageFormat::rgba8);
        producer.produce(lut.data());
        Image ours;
        applyColorLut(photo, ours, lut, 1.0f);

        std::array<double, 3> sum{};
        std::array<double, 3> signedSum{};
        std::array<int, 3> worst{};
        const uint64_t pixels = uint64_t{photo.width()} * photo.height();
        for (uint64_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(ours.data()[i * 4 + c]) - int(static_cast<uint8_t>(theirs[i * 4 + c])));
                sum[c] += d;
                signedSum[c] += int(ours.data()[i * 4 + c]) - int(static_cast<uint8_t>(theirs[i * 4 + c]));
                worst[c] = std::max(worst[c], d);
            }
        }
        const char* channels = "BGR";
        for (int c = 0; c < 3; ++c) {
            const double mean = sum[c] / static_cast<double>(pixels);
            std::cout << name << " " << channels[c] << ": mean |diff| " << mean << ", max " << worst[c] << ", mean signed " << signedSum[c] / double(pixels) << "\n";
            EXPECT_LE(mean, 1.5) << channels[c];
            EXPECT_LE(signedSum[c] / static_cast<double>(pixels), 0.05) << channels[c] << ": ours should not be brighter";
            EXPECT_LE(worst[c], 6) << channels[c];
        }
    }
}

}  // namespace
}  // namespace zlk::image
