// Real .cube files applied to a real photo by applyColorLut and by FFmpeg's lut3d filter (trilinear).
// The two round differently: ours truncates the file's values to bytes and truncates after every
// interpolation step, FFmpeg interpolates the float values and truncates once. So ours is lower by
// about one level on average (0.7 to 1.3 per channel on these files), never higher, and at most a
// few levels lower. The bounds below allow that and nothing more: a swapped channel, a wrong axis
// order or a mis-read domain moves the means by tens of levels.
// Files whose values leave 0..1 on a coarse grid are left out: we clamp every entry before
// interpolating, FFmpeg clips after, and on a 4^3 grid that legitimately differs by up to ~40.
#include <gtest/gtest.h>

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

#include "image/image.h"
#include "lut/color_filter_lut_producer.h"
#include "lut/lut_ops.h"
#include "support/subprocess.h"
#include "utils/files.h"
#include "utils/temporary_directory.h"

extern char** environ;

namespace zlk::image {
namespace {

namespace fs = std::filesystem;
using zlk::testing::findExecutable;
using zlk::testing::runProgram;

const fs::path kData = ZLK_TEST_DATA_DIR;

Image loadBgra(const fs::path& path) {
    cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    Image image(static_cast<uint32_t>(bgra.cols), static_cast<uint32_t>(bgra.rows), ImageFormat::bgra8);
    for (int y = 0; y < bgra.rows; ++y)
        std::copy_n(bgra.ptr<uint8_t>(y), image.rowBytes(), image.row(static_cast<uint32_t>(y)));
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
        raw.write(reinterpret_cast<const char*>(photo.data()),
                  static_cast<std::streamsize>(photo.rowBytes() * photo.height()));
    }
    const std::string frameSize = std::to_string(photo.width()) + "x" + std::to_string(photo.height());

    for (const char* name :
         {"bold_red_cinema.cube", "retro_red_shadows.cube", "teal_and_orange_cinema.cube", "vintage_400_film.cube"}) {
        SCOPED_TRACE(name);
        const fs::path lutPath = kData / "luts" / name;
        fs::copy_file(lutPath, temp.get() / "lut.cube", fs::copy_options::overwrite_existing);
        fs::remove(temp.get() / "out.raw");
        const int status = runProgram(
            ffmpeg,
            {"-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", frameSize, "-i", "in.raw", "-vf",
             "lut3d=file=lut.cube:interp=trilinear", "-f", "rawvideo", "-pix_fmt", "bgra", "out.raw"},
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
            std::cout << name << " " << channels[c] << ": mean |diff| " << mean << ", max " << worst[c]
                      << ", mean signed " << signedSum[c] / double(pixels) << "\n";
            EXPECT_LE(mean, 1.5) << channels[c];
            EXPECT_LE(signedSum[c] / static_cast<double>(pixels), 0.05)
                << channels[c] << ": ours should not be brighter";
            EXPECT_LE(worst[c], 6) << channels[c];
        }
    }
}

}  // namespace
}  // namespace zlk::image
