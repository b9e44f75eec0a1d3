// zlkfx run as a user runs it: a process with arguments, its exit status and messages, and the
// files it writes decoded and checked for what each effect must do.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSamples = ZLK_SAMPLES_DIR;
const fs::path kPhoto = kSamples / "grace_hopper_517x606.jpg";
const fs::path kClip = kSamples / "grid_bbaf2n_360x288.mpg";
const fs::path kTestData = ZLK_TEST_DATA_DIR;

// Where the face is in the sample photo (eyes, nose and mouth), found by eye.
const cv::Rect kFace(170, 180, 180, 170);
// The inside of the face, clear of hair and background.
const cv::Rect kInnerFace(210, 190, 100, 130);
// Background corners of the sample photo: the flag on the left and blue backdrop on the right.
const cv::Rect kFlag(0, 20, 70, 200);
const cv::Rect kBackdrop(430, 20, 80, 200);

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

ToolRun runCommand(const std::string& program, const std::vector<std::string>& arguments) {
    std::string command = quoted(program);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    // Never a terminal: zlkfx would ask there before replacing a file.
    command += " </dev/null 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer{};
    while (size_t read = fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), read);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

ToolRun zlkfx(const std::vector<std::string>& arguments) { return runCommand(ZLKFX_PATH, arguments); }

class ZlkfxTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::path(ZLK_CLI_WORK_DIR) / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

cv::Mat photoBgr() { return cv::imread(kPhoto.string(), cv::IMREAD_COLOR); }

double meanAbsDiff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar mean = cv::mean(diff);
    return (mean[0] + mean[1] + mean[2]) / 3;
}

// Variance of the Laplacian: how much fine detail a region has.
double detail(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::Mat laplacian;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::Laplacian(gray, laplacian, CV_64F);
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

// --- Photos: each effect the cpu engine has ------------------------------------------------------

TEST_F(ZlkfxTest, BlurSoftensTheBackgroundAndKeepsTheFace) {
    const ToolRun run =
        zlkfx({"--blur=0.8", kPhoto.string(), "-o", path("blur.png"), "--compare", path("compare.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat in = photoBgr();
    const cv::Mat out = cv::imread(path("blur.png"));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_LT(detail(out(kFlag)), 0.3 * detail(in(kFlag)));
    EXPECT_LT(meanAbsDiff(out(kInnerFace), in(kInnerFace)), 3.0);
    // The comparison shows both pictures side by side.
    const cv::Mat compare = cv::imread(path("compare.png"));
    ASSERT_FALSE(compare.empty());
    EXPECT_GT(compare.cols, 2 * in.cols * compare.rows / (in.rows + 80));
}

TEST_F(ZlkfxTest, ReplacementPutsThePictureBehindThePerson) {
    // A flat magenta picture makes the replaced background easy to recognise.
    cv::imwrite(path("magenta.png"), cv::Mat(300, 400, CV_8UC3, cv::Scalar(255, 0, 255)));
    const ToolRun run = zlkfx({"--replace", path("magenta.png"), kPhoto.string(), "-o", path("replaced.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat in = photoBgr();
    const cv::Mat out = cv::imread(path("replaced.png"));
    ASSERT_EQ(out.size(), in.size());
    const cv::Scalar magenta(255, 0, 255);
    EXPECT_LT(meanAbsDiff(out(kBackdrop), cv::Mat(kBackdrop.size(), CV_8UC3, magenta)), 10.0);
    EXPECT_LT(meanAbsDiff(out(kInnerFace), in(kInnerFace)), 3.0);
}

TEST_F(ZlkfxTest, RemovalWritesTransparentBackgroundPixels) {
    const ToolRun run = zlkfx({"--remove", kPhoto.string(), "-o", path("cutout.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat out = cv::imread(path("cutout.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(out.type(), CV_8UC4);
    ASSERT_EQ(out.size(), photoBgr().size());
    cv::Mat alpha;
    cv::extractChannel(out, alpha, 3);
    EXPECT_LT(cv::mean(alpha(kBackdrop))[0], 20.0);
    EXPECT_LT(cv::mean(alpha(kFlag))[0], 20.0);
    EXPECT_GT(cv::mean(alpha(kInnerFace))[0], 240.0);
}

TEST_F(ZlkfxTest, SmartZoomMagnifiesAndKeepsTheFace) {
    const ToolRun run = zlkfx({"--zoom=0.8", kPhoto.string(), "-o", path("zoom.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat in = photoBgr();
    const cv::Mat out = cv::imread(path("zoom.png"));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_GT(meanAbsDiff(out, in), 10.0);
    // The face of the input, magnified, is somewhere in the output: search over scales.
    double bestScore = -1;
    double bestScale = 0;
    for (double scale = 1.0; scale <= 2.6; scale += 0.05) {
        cv::Mat face;
        cv::resize(in(kFace), face, {}, scale, scale, cv::INTER_LINEAR);
        if (face.cols > out.cols || face.rows > out.rows) break;
        cv::Mat scores;
        cv::matchTemplate(out, face, scores, cv::TM_CCOEFF_NORMED);
        double score = 0;
        cv::minMaxLoc(scores, nullptr, &score);
        if (score > bestScore) {
            bestScore = score;
            bestScale = scale;
        }
    }
    EXPECT_GT(bestScore, 0.85);
    EXPECT_GT(bestScale, 1.2);
}

TEST_F(ZlkfxTest, CubeFileChangesColoursAsTheTableSays) {
    // A 2³ table that swaps red and blue: linear, so interpolation reproduces it exactly.
    std::ofstream cube(path("swap.cube"));
    cube << "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube << b << ' ' << g << ' ' << r << '\n';
    cube.close();
    const ToolRun run = zlkfx({"--color", path("swap.cube"), kPhoto.string(), "-o", path("swapped.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat in = photoBgr();
    const cv::Mat out = cv::imread(path("swapped.png"));
    ASSERT_EQ(out.size(), in.size());
    cv::Mat expected;
    cv::cvtColor(in, expected, cv::COLOR_BGR2RGB);
    EXPECT_LT(meanAbsDiff(out, expected), 1.5);
    EXPECT_GT(meanAbsDiff(out, in), 10.0);
}

TEST_F(ZlkfxTest, AutomaticReferenceAndLowLightColourChangeThePhoto) {
    const std::string reference = (kTestData / "images" / "astronaut_eileen_collins_512.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {"--color", "auto"}, {"--color", reference}, {"--low-light=1"}};
    const cv::Mat in = photoBgr();
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> args = cases[i];
        const std::string out = path("colour" + std::to_string(i) + ".png");
        args.insert(args.end(), {kPhoto.string(), "-o", out});
        const ToolRun run = zlkfx(args);
        ASSERT_EQ(run.status, 0) << cases[i][0] << ": " << run.output;
        const cv::Mat result = cv::imread(out);
        ASSERT_EQ(result.size(), in.size());
        EXPECT_GT(meanAbsDiff(result, in), 1.0) << cases[i][0];
    }
}

TEST_F(ZlkfxTest, SharpeningAddsDetail) {
    const ToolRun run = zlkfx({"--sharpen=1", kPhoto.string(), "-o", path("sharp.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat in = photoBgr();
    const cv::Mat out = cv::imread(path("sharp.png"));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_GT(detail(out), 1.2 * detail(in));
}

TEST_F(ZlkfxTest, Nv12FramesGiveTheSamePictureAsBgra) {
    ASSERT_EQ(zlkfx({"--blur", kPhoto.string(), "-o", path("bgra.png")}).status, 0);
    const ToolRun run = zlkfx({"--blur", "--format", "nv12", kPhoto.string(), "-o", path("nv12.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat bgra = cv::imread(path("bgra.png"));
    const cv::Mat nv12 = cv::imread(path("nv12.png"));
    // NV12 needs even sizes: 517x606 loses its last column.
    ASSERT_EQ(nv12.size(), cv::Size(516, 606));
    EXPECT_GT(cv::PSNR(nv12, bgra(cv::Rect(0, 0, 516, 606))), 30.0);
}

// The tool's NV12 is limited range and is labelled so: a colour table sees the picture's own
// colours, as from BGRA (read as full range, the table would be applied to a flattened picture).
TEST_F(ZlkfxTest, Nv12FramesReachAColourTableWithTheirOwnColours) {
    const std::string cube = (kSamples / "teal_and_orange_cinema.cube").string();
    ASSERT_EQ(zlkfx({"--color", cube, kPhoto.string(), "-o", path("bgra.png")}).status, 0);
    const ToolRun run = zlkfx({"--color", cube, "--format", "nv12", kPhoto.string(), "-o", path("nv12.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat bgra = cv::imread(path("bgra.png"))(cv::Rect(0, 0, 516, 606));
    const cv::Mat nv12 = cv::imread(path("nv12.png"));
    EXPECT_GT(cv::PSNR(nv12, bgra), 33.0);  // 34.7; read as full range 31.5
}

// RGBA goes in as pixel buffers; the library reads the same pixels as from BGRA memory.
TEST_F(ZlkfxTest, RgbaPixelBuffersGiveTheSamePictureAsBgra) {
    ASSERT_EQ(zlkfx({"--blur", "--sharpen", kPhoto.string(), "-o", path("bgra_sharp.png")}).status, 0);
    const ToolRun run = zlkfx({"--blur", "--sharpen", "--format", "rgba", kPhoto.string(), "-o", path("rgba.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat bgra = cv::imread(path("bgra_sharp.png"));
    const cv::Mat rgba = cv::imread(path("rgba.png"));
    ASSERT_EQ(rgba.size(), bgra.size());
    EXPECT_EQ(cv::norm(rgba, bgra, cv::NORM_INF), 0.0);
}

// The gpu engine: the blur keeps the face as on the cpu engine, and its own effects change only
// what they should (denoise: the background; beautification: skin inside the person).
TEST_F(ZlkfxTest, GpuEngineBlursDenoisesAndBeautifies) {
    const cv::Mat in = photoBgr();
    const ToolRun blur = zlkfx({"--backend", "gpu", "--blur=0.8", kPhoto.string(), "-o", path("blur.png")});
    ASSERT_EQ(blur.status, 0) << blur.output;
    const cv::Mat blurred = cv::imread(path("blur.png"));
    ASSERT_EQ(blurred.size(), in.size());
    EXPECT_LT(detail(blurred(kFlag)), 0.3 * detail(in(kFlag)));
    EXPECT_LT(meanAbsDiff(blurred(kInnerFace), in(kInnerFace)), 3.0);

    const ToolRun denoise = zlkfx({"-b", "gpu", "--denoise=1", kPhoto.string(), "-o", path("denoise.png")});
    ASSERT_EQ(denoise.status, 0) << denoise.output;
    const cv::Mat denoised = cv::imread(path("denoise.png"));
    EXPECT_LT(detail(denoised(kFlag)), detail(in(kFlag)));
    EXPECT_LT(meanAbsDiff(denoised(kInnerFace), in(kInnerFace)), 1.0);

    const ToolRun beautify = zlkfx({"-b", "gpu", "--beautify=1", kPhoto.string(), "-o", path("beautify.png")});
    ASSERT_EQ(beautify.status, 0) << beautify.output;
    const cv::Mat beautified = cv::imread(path("beautify.png"));
    EXPECT_LT(detail(beautified(kInnerFace)), detail(in(kInnerFace)));
    EXPECT_LT(meanAbsDiff(beautified(kFlag), in(kFlag)), 1.0);
}

TEST_F(ZlkfxTest, ContactSheetShowsEveryAvailableEffect) {
    const ToolRun run = zlkfx({"--contact-sheet", path("sheet.jpg"), "--replace",
                               (kSamples / "background_gradient_960x640.png").string(), "--color",
                               (kSamples / "teal_and_orange_cinema.cube").string(), kPhoto.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("contact sheet (9 effects)"), std::string::npos) << run.output;
    // Each tile names the engine that made it: the one asked for, but the gpu's own effects on
    // the gpu engine.
    for (const char* line : {"sheet: blur 0.5 on the cpu engine\n", "sheet: low light 0.6 on the cpu engine\n",
                             "sheet: denoise 0.5 on the gpu engine (the cpu engine does not have it)\n",
                             "sheet: beautification 0.41 on the gpu engine (the cpu engine does not have it)\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    EXPECT_FALSE(cv::imread(path("sheet.jpg")).empty());
}

// --- Videos and image sequences ------------------------------------------------------------------

struct VideoInfo {
    int frames = 0;
    double fps = 0;
    cv::Size size;
};

VideoInfo readVideo(const std::string& file) {
    VideoInfo info;
    cv::VideoCapture capture(file, cv::CAP_FFMPEG);
    info.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame)) {
        info.size = frame.size();
        ++info.frames;
    }
    return info;
}

TEST_F(ZlkfxTest, ClipKeepsFrameCountRateAndSize) {
    const ToolRun run = zlkfx({"--blur", "--zoom", "--color", (kSamples / "teal_and_orange_cinema.cube").string(),
                               "--stats", kClip.string(), "-o", path("clip.mp4")});
    ASSERT_EQ(run.status, 0) << run.output;
    const VideoInfo in = readVideo(kClip.string());
    const VideoInfo out = readVideo(path("clip.mp4"));
    EXPECT_EQ(out.frames, in.frames);
    EXPECT_DOUBLE_EQ(out.fps, in.fps);
    EXPECT_EQ(out.size, in.size);
    EXPECT_NE(run.output.find("p99"), std::string::npos) << run.output;
    // The decoder's and encoder's threads count in the process's CPU time, not in the caller's.
    EXPECT_NE(run.output.find("per-frame CPU time of the calling thread over"), std::string::npos) << run.output;
}

// --version prints the versions alone: naming the compute device would load the Vulkan driver
// (lavapipe brings LLVM), five times the rest of the start-up. --stats says where the work ran:
// the engine, with its device.
TEST_F(ZlkfxTest, VersionAndStatsNameTheComputeDevice) {
    const auto withDevice = [](const char* device, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {std::string("ZLK_COMPUTE_DEVICE=") + device, ZLKFX_PATH});
        return runCommand("env", arguments);
    };
    ToolRun run = zlkfx({"--version"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("(libzlk "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("compute device"), std::string::npos) << run.output;

    run = withDevice("cpu", {"--sharpen", "--backend", "gpu", "--stats", kPhoto.string(), "-o", path("gpu.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("gpu engine on zlk CPU compute device (ZLK_COMPUTE_DEVICE=cpu)\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("p50"), std::string::npos) << run.output;
    run = zlkfx({"--sharpen", "--stats", kPhoto.string(), "-o", path("cpu.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("cpu engine\n"), std::string::npos) << run.output;
}

// -q leaves only errors and warnings; --loglevel prints the library's own messages from a level up,
// as they come, and not below it.
TEST_F(ZlkfxTest, QuietAndLogLevelPrintWhatIsAskedFor) {
    const std::string photo = kPhoto.string();
    const std::string refusedCube = (kTestData / "luts/refused/opencolorio_iridas_1d.cube").string();
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {{"-q", "--sharpen", photo, "-o", path("quiet.png")}, 0, {}, {"zlkfx:"}},
        {{"-q", "--sharpen", "--max-frames", "3", kClip.string(), "-o", path("quiet.mp4")}, 0, {}, {"zlkfx:"}},
        {{"--loglevel", "info", "-b", "gpu", "--sharpen", photo, "-o", path("info.png")},
         0,
         {"zlkfx: library info: Compute device: zlk CPU compute device (ZLK_COMPUTE_DEVICE=cpu)\n"},
         {}},
        {{"-q", "--loglevel", "warning", "-b", "gpu", "--sharpen", photo, "-o", path("warning.png")},
         0,
         {},
         {"zlkfx:"}},
        // Quiet keeps the refusal; the library's own line comes as it is logged, before it.
        {{"-q", "--loglevel", "error", "--color", refusedCube, photo, "-o", path("refused.png")},
         3,
         {"zlkfx: library error: ", "1D tables are not supported"},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"ZLK_COMPUTE_DEVICE=cpu", ZLKFX_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = runCommand("env", arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.front() << "\n" << run.output;
        for (const std::string& text : c.present) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        for (const std::string& text : c.absent) EXPECT_EQ(run.output.find(text), std::string::npos) << run.output;
    }
}

// The library ignores a value of its variables that it does not know; zlkfx says so. --help (and
// the manual page written from it) names both variables and what -b gpu costs without a GPU.
TEST_F(ZlkfxTest, EnvironmentValuesTheLibraryIgnoresAreWarnedAbout) {
    const struct {
        std::vector<std::string> settings;
        std::vector<std::string> warnings;  // none expected when empty
    } cases[] = {
        {{"ZLK_COMPUTE_DEVICE=bogus"},
         {"zlkfx: warning: ZLK_COMPUTE_DEVICE=bogus is not a value the library knows (cpu|vulkan)"}},
        {{"ZLK_CPU_FLAGS=avx512"}, {"zlkfx: warning: ZLK_CPU_FLAGS=avx512 is not a value the library knows"}},
        {{"ZLK_COMPUTE_DEVICE=GPU", "ZLK_CPU_FLAGS=C"}, {"ZLK_COMPUTE_DEVICE=GPU is not", "ZLK_CPU_FLAGS=C is not"}},
        {{"ZLK_COMPUTE_DEVICE=vulkan", "ZLK_CPU_FLAGS=sse2"}, {}},
        {{"ZLK_COMPUTE_DEVICE=cpu", "ZLK_CPU_FLAGS=c"}, {}},
        {{"ZLK_COMPUTE_DEVICE=", "ZLK_CPU_FLAGS="}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"-u", "ZLK_COMPUTE_DEVICE", "-u", "ZLK_CPU_FLAGS"};
        arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
        arguments.insert(arguments.end(), {ZLKFX_PATH, "--version"});
        const ToolRun run = runCommand("env", arguments);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const std::string& warning : c.warnings)
            EXPECT_NE(run.output.find(warning), std::string::npos) << run.output;
        if (c.warnings.empty()) {
            EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
        }
    }
    const ToolRun help = zlkfx({"--help"});
    ASSERT_EQ(help.status, 0) << help.output;
    for (const char* text : {"\nEnvironment: ZLK_COMPUTE_DEVICE chooses", "ZLK_CPU_FLAGS caps",
                             "-b gpu on a machine without a GPU runs on the CPU stand-in, about 12 times"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
}

TEST_F(ZlkfxTest, RemovalOnAClipWritesPngFramesWithAlpha) {
    const ToolRun run = zlkfx({"--remove", "--max-frames", "4", kClip.string(), "-o", path("frames")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("PNG frames with alpha"), std::string::npos) << run.output;
    for (const char* name : {"000001.png", "000004.png"}) {
        const cv::Mat frame = cv::imread(path("frames/") + name, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(frame.type(), CV_8UC4) << name;
        cv::Mat alpha;
        cv::extractChannel(frame, alpha, 3);
        EXPECT_LT(alpha.at<uint8_t>(5, 5), 20) << name;  // the backdrop's corner
    }
    EXPECT_FALSE(fs::exists(path("frames/000005.png")));
}

std::vector<std::string> filesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Pictures come out under their own names and in their own formats, each the result of its own
// input (one of them is the photo mirrored); what is not a picture is left out.
TEST_F(ZlkfxTest, PicturesKeepTheirNames) {
    const cv::Mat photo = photoBgr();
    cv::Mat flipped;
    cv::flip(photo, flipped, 1);
    fs::create_directories(path("in"));
    cv::imwrite(path("in/frame10.png"), photo);
    cv::imwrite(path("in/frame2.png"), flipped);
    cv::imwrite(path("in/portrait.jpg"), photo);
    std::ofstream(path("in/notes.txt")) << "not a picture";
    const ToolRun run = zlkfx({"--sharpen", path("in"), "-o", path("out")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("wrote 3 pictures into " + path("out") + ", under their own names"), std::string::npos)
        << run.output;
    EXPECT_EQ(filesIn(path("out")), (std::vector<std::string>{"frame10.png", "frame2.png", "portrait.jpg"}));
    const cv::Mat mirrored = cv::imread(path("out/frame2.png"));
    ASSERT_EQ(mirrored.size(), photo.size());
    EXPECT_LT(meanAbsDiff(mirrored, flipped), meanAbsDiff(mirrored, photo));
    EXPECT_LT(meanAbsDiff(cv::imread(path("out/frame10.png")), photo),
              meanAbsDiff(cv::imread(path("out/frame10.png")), flipped));

    // One photo into an existing directory keeps its name too.
    fs::create_directories(path("single"));
    const ToolRun single = zlkfx({"--blur", kPhoto.string(), "-o", path("single")});
    ASSERT_EQ(single.status, 0) << single.output;
    EXPECT_NE(single.output.find("wrote " + path("single") + "/" + kPhoto.filename().string()), std::string::npos)
        << single.output;
    EXPECT_EQ(filesIn(path("single")), std::vector<std::string>{kPhoto.filename().string()});
}

// With alpha, a format that has none becomes PNG; two inputs that would then share a name do not
// overwrite each other (a.jpg comes first in name order and takes a.png).
TEST_F(ZlkfxTest, RemovalWritesNamedPicturesAsPngWithoutOverwriting) {
    const cv::Mat photo = photoBgr();
    cv::Mat flipped;
    cv::flip(photo, flipped, 1);
    fs::create_directories(path("in"));
    cv::imwrite(path("in/a.jpg"), photo);
    cv::imwrite(path("in/a.png"), flipped);
    const ToolRun run = zlkfx({"--remove", path("in"), "-o", path("out")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("2 pictures with alpha"), std::string::npos) << run.output;
    ASSERT_EQ(filesIn(path("out")), (std::vector<std::string>{"a-2.png", "a.png"}));
    const cv::Mat fromJpeg = cv::imread(path("out/a.png"), cv::IMREAD_UNCHANGED);
    const cv::Mat fromPng = cv::imread(path("out/a-2.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fromJpeg.type(), CV_8UC4);
    ASSERT_EQ(fromPng.type(), CV_8UC4);
    cv::Mat bgr;
    cv::cvtColor(fromPng, bgr, cv::COLOR_BGRA2BGR);
    // The mirrored photo's face is on the other side: compare where the person is in both.
    const cv::Rect mirroredFace(photo.cols - kInnerFace.x - kInnerFace.width, kInnerFace.y, kInnerFace.width,
                                kInnerFace.height);
    EXPECT_LT(meanAbsDiff(bgr(mirroredFace), flipped(mirroredFace)), 5.0);
    cv::cvtColor(fromJpeg, bgr, cv::COLOR_BGRA2BGR);
    EXPECT_LT(meanAbsDiff(bgr(kInnerFace), photo(kInnerFace)), 5.0);
}

// A stretch of garbage in the middle of a clip: the frames after it are still processed, and the
// tool says the video was damaged and exits with 1 instead of reporting a whole video. The MPEG
// program stream's reader skips the garbage by itself (the frames inside it vanish without a
// packet the decoder could refuse); the decoder patches the frame that pointed into it, and that
// frame is what the tool counts.
TEST_F(ZlkfxTest, DamagedClipSkipsWhatCannotBeDecodedAndSaysSo) {
    std::ifstream in(kClip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 random(1);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 100 * 1024; ++i) bytes[i] = static_cast<char>(random());
    std::ofstream(path("damaged.mpg"), std::ios::binary) << bytes;

    const ToolRun run = zlkfx({"--sharpen", path("damaged.mpg"), "-o", path("out.mp4")});
    EXPECT_EQ(run.status, 1) << run.output;
    const VideoInfo in75 = readVideo(kClip.string());
    const VideoInfo out = readVideo(path("out.mp4"));
    ASSERT_GT(out.frames, in75.frames / 2) << run.output;  // frames after the damage were kept
    ASSERT_LT(out.frames, in75.frames);
    EXPECT_NE(
        run.output.find("1 frame of " + path("damaged.mpg") + " was damaged and is written as the decoder patched it"),
        std::string::npos)
        << run.output;
}

// --- Video files as FFmpeg's own tools see them: timestamps, sizes, sound, damage ---------------
// The fixtures are made here with the ffmpeg command-line tool, a few frames each.

// Makes a file with `ffmpeg -y ARGUMENTS`; false (with its messages) when it could not.
::testing::AssertionResult ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"-v", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ToolRun run = runCommand("ffmpeg", all);
    if (run.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ffmpeg failed (" << run.status << "): " << run.output;
}

// The presentation times of a file's video frames, in seconds, in the order they are shown.
std::vector<double> frameTimes(const std::string& file) {
    const ToolRun run = runCommand("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "frame=pts_time", "-of", "csv=p=0", file});
    std::vector<double> times;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front()))) times.push_back(std::stod(line));
    return times;
}

// The kinds of a file's streams, in order: "video", "audio"...
std::vector<std::string> streamTypes(const std::string& file) {
    const ToolRun run =
        runCommand("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file});
    std::vector<std::string> types;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) types.push_back(line);
    return types;
}

// How long a file's first sound stream lasts, in seconds, as its container says.
double soundDuration(const std::string& file) {
    const ToolRun run = runCommand("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=duration", "-of", "csv=p=0", file});
    return run.output.empty() || !std::isdigit(static_cast<unsigned char>(run.output.front())) ? -1
                                                                                               : std::stod(run.output);
}

// One digest of every packet of a file's sound, copied out as stored.
std::string soundDigest(const std::string& file) {
    return runCommand("ffmpeg", {"-v", "error", "-i", file, "-map", "0:a", "-c", "copy", "-f", "md5", "-"}).output;
}

// Six frames 40 ms apart, five seconds of nothing, six more: a screen recording that stood still.
// Every frame is there and keeps its time.
TEST_F(ZlkfxTest, VariableFrameRateKeepsEveryFrameAtItsTime) {
    ASSERT_TRUE(
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "12", "-vf",
                "setpts='(N+125*gte(N,6))/25/TB'", "-fps_mode", "passthrough", "-c:v", "mjpeg", path("gap.mkv")}));
    const std::vector<double> in = frameTimes(path("gap.mkv"));
    ASSERT_EQ(in.size(), 12U);
    ASSERT_GT(in[6] - in[5], 4.9);

    const ToolRun run = zlkfx({"--sharpen", path("gap.mkv"), "-o", path("out.mp4")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("could not be decoded"), std::string::npos) << run.output;
    const std::vector<double> out = frameTimes(path("out.mp4"));
    ASSERT_EQ(out.size(), in.size()) << run.output;
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i] - out[0], in[i] - in[0], 0.001) << "frame " << i;
}

// A transport stream whose picture grows from 320x240 to 640x360 halfway (red, then blue): the
// output keeps the first size and the later frames are the new picture, fitted in proportion
// between black bars, not copies of the last frame before the change.
TEST_F(ZlkfxTest, SizeChangeMidStreamIsFittedIntoTheFirstSize) {
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=red:size=320x240:rate=25", "-frames:v", "12", "-c:v", "libx264",
                        "-preset", "ultrafast", path("small.ts")}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=blue:size=640x360:rate=25", "-frames:v", "12", "-c:v", "libx264",
                        "-preset", "ultrafast", "-output_ts_offset", "0.48", path("large.ts")}));
    {
        std::ofstream joined(path("switch.ts"), std::ios::binary);
        joined << std::ifstream(path("small.ts"), std::ios::binary).rdbuf()
               << std::ifstream(path("large.ts"), std::ios::binary).rdbuf();
    }
    const ToolRun run = zlkfx({"--sharpen", path("switch.ts"), "-o", path("out.mp4")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("changes size at frame 13, from 320x240 to 640x360"), std::string::npos) << run.output;

    cv::VideoCapture capture(path("out.mp4"), cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
    ASSERT_EQ(frames.size(), 24U) << run.output;
    ASSERT_EQ(frames.front().size(), cv::Size(320, 240));
    const cv::Rect centre(140, 100, 40, 40);
    const cv::Scalar first = cv::mean(frames.front()(centre));
    const cv::Scalar last = cv::mean(frames.back()(centre));
    EXPECT_GT(first[2], 200.0);  // red
    EXPECT_LT(first[0], 60.0);
    EXPECT_GT(last[0], 200.0);  // blue
    EXPECT_LT(last[2], 60.0);
    // 640x360 in 320x240 is 320x180: 30 rows of bar above and below.
    EXPECT_LT(cv::mean(frames.back()(cv::Rect(0, 0, 320, 25)))[0], 20.0);
    EXPECT_LT(cv::mean(frames.back()(cv::Rect(0, 215, 320, 25)))[0], 20.0);
}

// The sound is copied packet for packet when the container can hold it (AAC in MP4); WebM cannot,
// and the tool says so in one line and writes the picture alone.
TEST_F(ZlkfxTest, SoundIsCopiedUnchangedOrLeftOutWithALine) {
    ASSERT_TRUE(
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "mjpeg", "-c:a", "aac", path("talk.mkv")}));
    const std::string sound = soundDigest(path("talk.mkv"));
    ASSERT_NE(sound.find("MD5="), std::string::npos) << sound;

    const ToolRun kept = zlkfx({"--sharpen", path("talk.mkv"), "-o", path("talk.mp4")});
    ASSERT_EQ(kept.status, 0) << kept.output;
    EXPECT_NE(kept.output.find("and the sound (aac, copied)"), std::string::npos) << kept.output;
    EXPECT_EQ(streamTypes(path("talk.mp4")), (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(soundDigest(path("talk.mp4")), sound);
    EXPECT_EQ(frameTimes(path("talk.mp4")).size(), 25U);

    // A video cut short keeps the sound under its frames: ten frames, 0.4 s, and the AAC packet
    // (21 ms) that is playing when they end.
    const ToolRun cut = zlkfx({"--sharpen", "--max-frames", "10", path("talk.mkv"), "-o", path("cut.mp4")});
    ASSERT_EQ(cut.status, 0) << cut.output;
    EXPECT_NEAR(soundDuration(path("cut.mp4")), 0.41, 0.025) << cut.output;

    const ToolRun dropped = zlkfx({"--sharpen", path("talk.mkv"), "-o", path("talk.webm")});
    ASSERT_EQ(dropped.status, 0) << dropped.output;
    EXPECT_NE(dropped.output.find("zlkfx: the sound (aac) is left out: .webm files cannot hold it (try .mkv)\n"),
              std::string::npos)
        << dropped.output;
    EXPECT_EQ(streamTypes(path("talk.webm")), std::vector<std::string>{"video"});
}

// One packet of twelve the decoder refuses (its JPEG wiped): it is the one frame lost, the others
// are written, and the status says the output is not whole.
TEST_F(ZlkfxTest, PacketTheDecoderRefusesIsTheFrameLost) {
    ASSERT_TRUE(ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "12", "-c:v", "mjpeg", path("clip.mkv")}));
    std::ifstream in(path("clip.mkv"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t sixth = std::string::npos;
    for (int i = 0; i < 6; ++i) {
        sixth = bytes.find("\xFF\xD8\xFF", i == 0 ? 0 : sixth + 1);
        ASSERT_NE(sixth, std::string::npos) << "JPEG " << i;
    }
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sixth), 1000, '\0');
    std::ofstream(path("wiped.mkv"), std::ios::binary) << bytes;

    const ToolRun run = zlkfx({"--sharpen", path("wiped.mkv"), "-o", path("out.mp4")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("1 frame of " + path("wiped.mkv") +
                              " could not be decoded and was left out; the 11 that could are written"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(frameTimes(path("out.mp4")).size(), 11U);
}

// --- Files zlkfx must never destroy -------------------------------------------------------------

std::string fileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Numbered frames already in the directory are outputs that exist: refused without -y, and what is
// not a frame's name (five digits, letters) is no output at all.
TEST_F(ZlkfxTest, NumberedFramesThatExistAreReplacedOnlyWithY) {
    fs::create_directories(path("frames"));
    for (const char* name : {"000002.png", "12345.png", "abcdef.png"}) std::ofstream(path("frames/") + name) << "x";
    ToolRun run = zlkfx({"--remove", "--max-frames", "2", kClip.string(), "-o", path("frames")});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("/frames/000002.png exists: give -y"), std::string::npos) << run.output;
    run = zlkfx({"-y", "--remove", "--max-frames", "2", kClip.string(), "-o", path("frames")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(cv::imread(path("frames/000002.png"), cv::IMREAD_UNCHANGED).type(), CV_8UC4);
    EXPECT_EQ(fileBytes(path("frames/12345.png")), "x");
}

// Names in `directory` that are zlkfx's temporary files.
std::vector<std::string> temporaryFilesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().find(".zlkfx-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// A small clip of `frames` frames made with ffmpeg.
::testing::AssertionResult makeClip(const std::string& file, int frames, const std::string& size = "160x120") {
    return ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", std::to_string(frames),
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file});
}

// An output that is one of the run's inputs, however it is named, is refused before anything is
// opened, and the input is left as it was.
TEST_F(ZlkfxTest, OutputThatIsAnInputIsRefused) {
    ASSERT_TRUE(makeClip(path("a.mp4"), 10));
    fs::copy_file(kPhoto, path("a.jpg"));
    fs::create_symlink("a.mp4", path("link.mp4"));
    fs::create_hard_link(path("a.mp4"), path("hard.mp4"));
    fs::create_symlink("a.jpg", path("link.jpg"));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"the video itself", {"--blur", path("a.mp4"), "-o", path("a.mp4")}},
        {"through ./", {"--blur", path("a.mp4"), "-o", (dir_ / "." / "a.mp4").string()}},
        {"through a symlink", {"--blur", path("a.mp4"), "-o", path("link.mp4")}},
        {"through a hard link", {"--blur", path("a.mp4"), "-o", path("hard.mp4")}},
        {"the photo itself, with -y", {"-y", "--sharpen", path("a.jpg"), "-o", path("a.jpg")}},
        {"the photo through a symlink", {"--sharpen", path("a.jpg"), "-o", path("link.jpg")}},
        {"the comparison", {"--sharpen", path("a.jpg"), "-o", path("o.png"), "--compare", path("link.jpg")}},
        {"the background", {"--replace", path("a.jpg"), kPhoto.string(), "-o", path("link.jpg")}},
    };
    const std::string video = fileBytes(path("a.mp4"));
    const std::string picture = fileBytes(path("a.jpg"));
    for (const Case& c : cases) {
        const ToolRun run = zlkfx(c.arguments);
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find("would overwrite an input of this run"), std::string::npos) << c.name << run.output;
        EXPECT_EQ(fileBytes(path("a.mp4")), video) << c.name;
        EXPECT_EQ(fileBytes(path("a.jpg")), picture) << c.name;
        EXPECT_FALSE(fs::exists(path("o.png"))) << c.name;
        EXPECT_TRUE(temporaryFilesIn(dir_).empty()) << c.name;
    }
}

// A link planted where zlkfx chooses the output's name is never written through: without -y the
// run is refused with the hint, -n keeps it, and -y replaces the link itself.
TEST_F(ZlkfxTest, LinkAtAChosenOutputNameIsNeverFollowed) {
    fs::copy_file(kPhoto, path("a.jpg"));
    std::ofstream(path("victim.txt")) << "precious";
    fs::create_symlink("victim.txt", path("a.zlk.jpg"));
    fs::create_directories(path("in"));
    fs::copy_file(kPhoto, path("in/b.jpg"));
    fs::create_directories(path("out"));
    fs::create_symlink("../victim.txt", path("out/b.jpg"));

    for (const auto& arguments : {std::vector<std::string>{"--sharpen", path("a.jpg")},
                                  std::vector<std::string>{"--sharpen", path("in"), "-o", path("out")}}) {
        ToolRun run = zlkfx(arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("exists: give -y to replace it (or -n to keep outputs that exist)"),
                  std::string::npos)
            << run.output;
        std::vector<std::string> keep = arguments;
        keep.insert(keep.begin(), "-n");
        run = zlkfx(keep);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("-n keeps it: nothing was written"), std::string::npos) << run.output;
        EXPECT_EQ(fileBytes(path("victim.txt")), "precious");
    }
    EXPECT_TRUE(fs::is_symlink(path("a.zlk.jpg")));
    EXPECT_TRUE(fs::is_symlink(path("out/b.jpg")));

    ToolRun run = zlkfx({"-y", "--sharpen", path("a.jpg")});
    ASSERT_EQ(run.status, 0) << run.output;
    run = zlkfx({"-y", "--sharpen", path("in"), "-o", path("out")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fileBytes(path("victim.txt")), "precious");
    for (const char* written : {"a.zlk.jpg", "out/b.jpg"}) {
        EXPECT_FALSE(fs::is_symlink(path(written))) << written;
        EXPECT_EQ(cv::imread(path(written)).size(), photoBgr().size()) << written;
    }
    EXPECT_TRUE(temporaryFilesIn(dir_).empty());
}

// zlkfx started in the background, for signals; its messages go to a file.
struct Background {
    pid_t pid = -1;
    std::string log;
    int wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

Background startZlkfx(const std::vector<std::string>& arguments, const std::string& log) {
    Background started;
    started.log = log;
    started.pid = fork();
    if (started.pid == 0) {
        std::vector<char*> argv{const_cast<char*>(ZLKFX_PATH)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "r", stdin);
        std::freopen(log.c_str(), "w", stdout);
        dup2(fileno(stdout), STDERR_FILENO);
        execv(ZLKFX_PATH, argv.data());
        _exit(127);
    }
    return started;
}

// Waits (up to 30 s) until zlkfx has begun writing into `directory`: its signal handling is set up.
bool waitForTemporaryFile(const fs::path& directory) {
    for (int i = 0; i < 3000; ++i) {
        if (!temporaryFilesIn(directory).empty()) return true;
        usleep(10000);
    }
    return false;
}

// SIGINT lets the frame in flight finish and closes a playable video under the output's name,
// with a status that says the run was interrupted; a second signal leaves no output and no
// temporary file, and the file an earlier run wrote there is untouched.
TEST_F(ZlkfxTest, InterruptedRunLeavesACompleteFileOrNothing) {
    ASSERT_TRUE(makeClip(path("long.mp4"), 750, "320x240"));
    Background run = startZlkfx({"--blur", path("long.mp4"), "-o", path("o.mp4")}, path("log1.txt"));
    ASSERT_TRUE(waitForTemporaryFile(dir_));
    usleep(300000);
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(), 130) << fileBytes(run.log);
    EXPECT_NE(fileBytes(run.log).find("interrupted by SIGINT after"), std::string::npos) << fileBytes(run.log);
    const std::vector<double> times = frameTimes(path("o.mp4"));
    EXPECT_GT(times.size(), 0U);
    EXPECT_LT(times.size(), 750U);
    EXPECT_TRUE(temporaryFilesIn(dir_).empty());

    const std::string before = fileBytes(path("o.mp4"));
    run = startZlkfx({"-y", "--blur", path("long.mp4"), "-o", path("o.mp4")}, path("log2.txt"));
    ASSERT_TRUE(waitForTemporaryFile(dir_));
    // Two signals of one kind may arrive as one: a SIGINT and a SIGTERM, taken in either order.
    kill(run.pid, SIGINT);
    kill(run.pid, SIGTERM);
    const int status = run.wait();
    EXPECT_TRUE(status == 130 || status == 143) << status << ": " << fileBytes(run.log);
    EXPECT_NE(fileBytes(run.log).find("a second signal: stopped at once"), std::string::npos) << fileBytes(run.log);
    EXPECT_EQ(fileBytes(path("o.mp4")), before);
    EXPECT_TRUE(temporaryFilesIn(dir_).empty());
}

// A phone video's display matrix: the frames are turned upright before the effects and written
// upright, with no matrix left to turn them again. FFmpeg's own decoder, which honours the matrix,
// gives the reference picture.
TEST_F(ZlkfxTest, DisplayMatrixIsHonoured) {
    ASSERT_TRUE(makeClip(path("landscape.mp4"), 5, "160x96"));
    ASSERT_TRUE(
        ffmpeg({"-i", path("landscape.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("rotated.mp4")}));
    const ToolRun run = zlkfx({"--sharpen=0", path("rotated.mp4"), "-o", path("out.mp4")});
    ASSERT_EQ(run.status, 0) << run.output;
    const ToolRun matrix =
        runCommand("ffprobe", {"-v", "error", "-show_entries", "stream_side_data=displaymatrix", path("out.mp4")});
    EXPECT_EQ(matrix.output.find("displaymatrix"), std::string::npos) << matrix.output;
    ASSERT_TRUE(ffmpeg({"-i", path("rotated.mp4"), "-frames:v", "1", path("upright.png")}));
    ASSERT_TRUE(ffmpeg({"-i", path("out.mp4"), "-frames:v", "1", path("written.png")}));
    const cv::Mat upright = cv::imread(path("upright.png"));
    const cv::Mat written = cv::imread(path("written.png"));
    ASSERT_EQ(upright.size(), cv::Size(96, 160));
    ASSERT_EQ(written.size(), upright.size());
    EXPECT_GT(cv::PSNR(written, upright), 25.0);
}

// A table that changes nothing is a table all the same: the run waits only until the library has
// installed it, and writes the video.
TEST_F(ZlkfxTest, IdentityCubeTableIsWritten) {
    ASSERT_TRUE(makeClip(path("clip.mp4"), 3));
    std::ofstream(path("identity_2pt.cube"))
        << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    const ToolRun run = zlkfx({"--color", path("identity_2pt.cube"), path("clip.mp4"), "-o", path("out.mp4")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(frameTimes(path("out.mp4")).size(), 3U);
}

// Pictures are written by zlkfx's own writers: the lossless formats give the PNG's pixels exactly,
// JPEG close to them.
TEST_F(ZlkfxTest, EveryPictureFormatItWritesHoldsTheResult) {
    ASSERT_EQ(zlkfx({"--sharpen", kPhoto.string(), "-o", path("out.png")}).status, 0);
    const cv::Mat reference = cv::imread(path("out.png"));
    ASSERT_EQ(reference.size(), photoBgr().size());
    for (const char* extension : {".bmp", ".ppm", ".pnm", ".jpg", ".jpeg"}) {
        const std::string file = path(std::string("out") + extension);
        const ToolRun run = zlkfx({"--sharpen", kPhoto.string(), "-o", file});
        ASSERT_EQ(run.status, 0) << extension << ": " << run.output;
        const cv::Mat written = cv::imread(file);
        ASSERT_EQ(written.size(), reference.size()) << extension;
        if (std::string(extension).starts_with(".jp"))
            EXPECT_GT(cv::PSNR(written, reference), 38.0) << extension;
        else
            EXPECT_EQ(cv::norm(written, reference, cv::NORM_INF), 0.0) << extension;
    }
}

// --show opens its window through SDL, and says so clearly when there is no display.
TEST_F(ZlkfxTest, ShowNeedsADisplay) {
    ToolRun run = runCommand("env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER", ZLKFX_PATH,
                                     "--sharpen", "--show", kPhoto.string(), "-o", path("out.png")});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("--show needs a display to open a window on"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(path("out.png")));
    // SDL's off-screen driver, asked for by name, draws the window where no display is. It draws
    // through Mesa's software GL, which it loads and unloads again: what Mesa keeps until then is
    // reported as leaks of unnamed modules under AddressSanitizer, and is not zlkfx's.
    run = runCommand("env", {"SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0", ZLKFX_PATH, "--sharpen",
                             "--show", kPhoto.string(), "-o", path("out.png")});
    EXPECT_EQ(run.status, 0) << run.output;
}

// --- Start-up, pipes, the matte, a virtual camera --------------------------------------------------

// Runs a bash command line, with @Z for zlkfx, @PHOTO, @CLIP and @DIR (the test's directory).
ToolRun shell(std::string command, const fs::path& dir) {
    const std::pair<const char*, std::string> words[] = {{"@Z", quoted(ZLKFX_PATH)},
                                                         {"@PHOTO", quoted(kPhoto.string())},
                                                         {"@CLIP", quoted(kClip.string())},
                                                         {"@DIR", quoted(dir.string())}};
    for (const auto& [word, value] : words)
        for (size_t at = command.find(word); at != std::string::npos; at = command.find(word, at + value.size()))
            command.replace(at, std::strlen(word), value);
    return runCommand("bash", {"-c", command});
}

// FFmpeg's libraries (some hundred and twenty shared libraries) are loaded only by a run with
// video: --version and pictures start without them.
TEST_F(ZlkfxTest, FfmpegIsLoadedOnlyForVideo) {
    const struct {
        std::vector<std::string> arguments;
        bool loadsFfmpeg;
    } cases[] = {
        {{"--version"}, false},
        {{"--help"}, false},
        {{"--sharpen", kPhoto.string(), "-o", path("photo.png")}, false},
        {{"--sharpen", "--max-frames", "2", kClip.string(), "-o", path("clip.mp4")}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"LD_DEBUG=files", ZLKFX_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = runCommand("env", arguments);
        ASSERT_EQ(run.status, 0) << c.arguments.front() << ": " << run.output;
        EXPECT_EQ(run.output.find("libavcodec.so") != std::string::npos, c.loadsFfmpeg) << c.arguments.front();
    }
}

// "-" is standard input and output: a picture in the format its bytes say, written in the input's
// own format or in -f's, the same bytes a file gets.
TEST_F(ZlkfxTest, PicturesGoThroughPipes) {
    ASSERT_EQ(zlkfx({"--sharpen", kPhoto.string(), "-o", path("file.jpg")}).status, 0);
    ASSERT_EQ(zlkfx({"--sharpen", kPhoto.string(), "-o", path("file.png")}).status, 0);
    ToolRun run = shell("cat @PHOTO | @Z --sharpen - -o - > @DIR/piped.jpg", dir_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fileBytes(path("piped.jpg")), fileBytes(path("file.jpg")));
    run = shell("@Z --sharpen -f png /dev/stdin -o /dev/stdout < @PHOTO > @DIR/piped.png", dir_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fileBytes(path("piped.png")), fileBytes(path("file.png")));
    // The matte through a pipe, and a photo whose name says nothing of its format.
    fs::copy_file(kPhoto, path("photo"));
    run = shell("@Z --matte @DIR/photo -o - | @Z --sharpen - -o @DIR/matte.png", dir_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(cv::imread(path("matte.png")).size(), photoBgr().size());
}

// Video goes through pipes as YUV4MPEG2, as FFmpeg writes and reads it: the pipeline, with
// FFmpeg's encoder in place of its player.
TEST_F(ZlkfxTest, VideoGoesThroughPipesAsYuv4mpeg2) {
    const ToolRun run = shell(
        "set -o pipefail; ffmpeg -v error -i @CLIP -frames:v 12 -f yuv4mpegpipe - | @Z --blur - -o - | "
        "ffmpeg -v error -f yuv4mpegpipe -i - -c:v libx264 @DIR/out.mp4",
        dir_);
    ASSERT_EQ(run.status, 0) << run.output;
    const VideoInfo in = readVideo(kClip.string());
    const VideoInfo out = readVideo(path("out.mp4"));
    EXPECT_EQ(out.frames, 12);
    EXPECT_EQ(out.size, in.size);
    EXPECT_DOUBLE_EQ(out.fps, in.fps);
    EXPECT_NE(run.output.find("wrote 12 frames (YUV4MPEG2 4:2:0, 25 fps) to standard output"), std::string::npos)
        << run.output;
    // A .y4m file is the same stream, and reads back as it was written.
    ASSERT_EQ(zlkfx({"--sharpen", "--max-frames", "3", kClip.string(), "-o", path("clip.y4m")}).status, 0);
    ASSERT_EQ(zlkfx({"--blur", path("clip.y4m"), "-o", path("again.mp4")}).status, 0);
    EXPECT_EQ(readVideo(path("again.mp4")).frames, 3);
}

// GStreamer's YUV4MPEG2 encoder speaks to zlkfx's pipe as FFmpeg's does, in each layout it writes
// (its header puts the colour space before the size and names 4:2:0 plain "C420", with no
// siting or range). Needs gst-launch-1.0 and y4menc (gstreamer1.0-plugins-good).
TEST_F(ZlkfxTest, GStreamerYuv4mpeg2GoesThroughPipes) {
    if (runCommand("gst-inspect-1.0", {"--exists", "y4menc"}).status != 0)
        GTEST_SKIP() << "GStreamer's y4menc is not installed";
    for (const char* format : {"I420", "Y42B", "Y444"}) {
        const ToolRun run = shell(std::string("set -o pipefail; gst-launch-1.0 -q videotestsrc num-buffers=6 "
                                              "pattern=ball ! video/x-raw,format=") +
                                      format +
                                      ",width=160,height=120,framerate=25/1 ! y4menc ! fdsink fd=1 | "
                                      "@Z --blur - -o - | ffmpeg -v error -y -f yuv4mpegpipe -i - -c:v ffv1 "
                                      "@DIR/out.mkv",
                                  dir_);
        ASSERT_EQ(run.status, 0) << format << ": " << run.output;
        EXPECT_NE(run.output.find("wrote 6 frames (YUV4MPEG2 4:2:0, 25 fps) to standard output"), std::string::npos)
            << format << ": " << run.output;
        const VideoInfo out = readVideo(path("out.mkv"));
        EXPECT_EQ(out.frames, 6) << format;
        EXPECT_EQ(out.size, cv::Size(160, 120)) << format;
    }
}

// The mean of each plane (Y, U, V) of a video's frames as FFmpeg itself decodes them to 4:2:0,
// limited range; NaN when there is nothing to measure.
std::array<double, 3> meanYuv(const std::string& video, cv::Size size, const std::string& raw) {
    std::array<double, 3> means;
    means.fill(std::nan(""));
    if (!ffmpeg({"-i", video, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-color_range", "tv", raw})) return means;
    const std::string bytes = fileBytes(raw);
    const size_t luma = static_cast<size_t>(size.area());
    const size_t chroma = luma / 4;
    const size_t frame = luma + 2 * chroma;
    if (bytes.empty() || bytes.size() % frame != 0) return means;
    std::array<double, 3> sums{};
    for (size_t at = 0; at < bytes.size(); ++at) {
        const size_t offset = at % frame;
        sums[offset < luma ? 0 : offset < luma + chroma ? 1 : 2] += static_cast<unsigned char>(bytes[at]);
    }
    const double frames = static_cast<double>(bytes.size() / frame);
    return {sums[0] / (frames * luma), sums[1] / (frames * chroma), sums[2] / (frames * chroma)};
}

// A video through an effect that changes nothing (smart zoom at level 0) keeps its colours on
// every path: the file's decoder to the library's BGRA and its encoder back, and the YUV4MPEG2
// reader and writer. swscale's fast conversions took a level of luma off on the way in and a
// few tenths on the way out. The fixture is the sample portrait, whose colours are all inside
// what 8-bit RGB holds (colours outside it are clipped on any way through RGB).
TEST_F(ZlkfxTest, VideoThroughAnEffectThatChangesNothingKeepsItsColours) {
    const cv::Size size(160, 188);
    ASSERT_TRUE(ffmpeg({"-loop", "1", "-i", kPhoto.string(), "-frames:v", "3", "-vf", "scale=160:188", "-pix_fmt",
                        "yuv420p", "-color_range", "tv", path("in.y4m")}));
    ASSERT_TRUE(ffmpeg({"-i", path("in.y4m"), "-c:v", "ffv1", path("in.mkv")}));
    ASSERT_TRUE(ffmpeg({"-i", path("in.y4m"), "-c:v", "libx264", "-qp", "0", path("in.mp4")}));
    for (const char* extension : {".y4m", ".mkv", ".mp4"}) {
        const std::string in = path(std::string("in") + extension);
        const std::string out = path(std::string("out") + extension);
        const ToolRun run = zlkfx({"--zoom=0", in, "-o", out});
        ASSERT_EQ(run.status, 0) << extension << ": " << run.output;
        const std::array<double, 3> before = meanYuv(in, size, path("before.yuv"));
        const std::array<double, 3> after = meanYuv(out, size, path("after.yuv"));
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_NEAR(after[plane], before[plane], 0.5) << extension << " plane "
                                                          << "YUV"[plane];
    }
}

// The input's kind comes from what it holds, not its name: any container FFmpeg reads is a video.
TEST_F(ZlkfxTest, InputIsKnownByWhatItHolds) {
    ASSERT_EQ(zlkfx({"--sharpen", "--max-frames", "4", kClip.string(), "-o", path("clip.flv")}).status, 0);
    ASSERT_EQ(zlkfx({"--sharpen", "--max-frames", "3", kClip.string(), "-o", path("clip.y4m")}).status, 0);
    fs::rename(path("clip.y4m"), path("clip.raw"));
    fs::copy_file(kPhoto, path("photo.bin"));
    const struct {
        std::string input;
        std::string output;
        int frames;  // 0: a picture
    } cases[] = {{path("clip.flv"), path("flv.mp4"), 4},
                 {path("clip.raw"), path("raw.mp4"), 3},
                 {path("photo.bin"), path("photo.png"), 0}};
    for (const auto& c : cases) {
        const ToolRun run = zlkfx({"--blur", c.input, "-o", c.output});
        ASSERT_EQ(run.status, 0) << c.input << ": " << run.output;
        if (c.frames > 0)
            EXPECT_EQ(readVideo(c.output).frames, c.frames) << c.input;
        else
            EXPECT_EQ(cv::imread(c.output).size(), photoBgr().size()) << c.input;
    }
}

// --matte writes removal's alpha as an opaque grey picture: the same values --remove puts in alpha,
// white on the person and black on the background; on a video, a grey video.
TEST_F(ZlkfxTest, MatteIsWrittenAsGrey) {
    ASSERT_EQ(zlkfx({"--remove", kPhoto.string(), "-o", path("cutout.png")}).status, 0);
    const ToolRun run = zlkfx({"--matte", kPhoto.string(), "-o", path("matte.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const cv::Mat matte = cv::imread(path("matte.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(matte.type(), CV_8UC1);
    cv::Mat alpha;
    cv::extractChannel(cv::imread(path("cutout.png"), cv::IMREAD_UNCHANGED), alpha, 3);
    EXPECT_EQ(cv::norm(matte, alpha, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::mean(matte(kInnerFace))[0], 230.0);
    EXPECT_LT(cv::mean(matte(kBackdrop))[0], 25.0);

    ASSERT_EQ(zlkfx({"--matte", "--max-frames", "5", kClip.string(), "-o", path("matte.mp4")}).status, 0);
    cv::VideoCapture video(path("matte.mp4"));
    cv::Mat frame;
    ASSERT_TRUE(video.read(frame));
    std::vector<cv::Mat> channels;
    cv::split(frame, channels);
    EXPECT_LE(cv::norm(channels[0], channels[2], cv::NORM_INF), 4.0);
    EXPECT_EQ(readVideo(path("matte.mp4")).frames, 5);
}

// A V4L2 output device (v4l2loopback's virtual camera) takes YUYV frames through write(). The
// device here is a stand-in preloaded into zlkfx (fake_v4l2_device.c): it records the format set
// and the bytes written.
TEST_F(ZlkfxTest, VirtualCameraTakesFramesThroughV4l2) {
    const auto onDevice = [&](const char* caps, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {std::string("LD_PRELOAD=") + ZLK_FAKE_V4L2_DEVICE,
                                             "FAKE_V4L2_PATH=/dev/video42", std::string("FAKE_V4L2_CAPS=") + caps,
                                             "FAKE_V4L2_FRAMES=" + path("frames"), "FAKE_V4L2_FORMAT=" + path("format"),
                                             // The stand-in is preloaded before the sanitizers' run-time.
                                             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1", ZLKFX_PATH});
        return runCommand("env", arguments);
    };
    ToolRun run = onDevice("output", {"--sharpen", "--max-frames", "4", kClip.string(), "-o", "/dev/video42"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("sent 4 frames (360x288 YUYV) to the V4L2 output device /dev/video42"), std::string::npos)
        << run.output;
    EXPECT_EQ(fileBytes(path("format")), "360x288 YUYV 720\n");
    const std::string frames = fileBytes(path("frames"));
    ASSERT_EQ(frames.size(), 4U * 360 * 288 * 2);
    // The first frame is the one a file gets.
    ASSERT_EQ(zlkfx({"--sharpen", "--max-frames", "1", kClip.string(), "-o", path("first.y4m")}).status, 0);
    cv::VideoCapture first(path("first.y4m"));
    cv::Mat written;
    ASSERT_TRUE(first.read(written));
    const cv::Mat yuyv(288, 360, CV_8UC2, const_cast<char*>(frames.data()));
    cv::Mat sent;
    cv::cvtColor(yuyv, sent, cv::COLOR_YUV2BGR_YUYV);
    EXPECT_GT(cv::PSNR(sent, written), 30.0);

    run = onDevice("capture", {"--sharpen", kClip.string(), "-o", "/dev/video42"});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("/dev/video42 (zlkfx test camera) is not a V4L2 output device but a capture device"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("modprobe v4l2loopback"), std::string::npos) << run.output;
}

// The manual page is made from --help: each option a row of its own, each description entry
// (INPUT, Videos, Pipes...) an item rather than a run-on of the paragraph before it, the
// environment its own section, and nothing it points to that is not installed.
TEST_F(ZlkfxTest, ManualPageHasEveryOptionAndEntry) {
    const ToolRun made = runCommand(ZLK_CMAKE_COMMAND, {"-DZLKFX=" ZLKFX_PATH, "-DVERSION=0",
                                                        "-DOUTPUT=" + path("zlkfx.1"), "-P", ZLKFX_MAN_PAGE_SCRIPT});
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string page = fileBytes(path("zlkfx.1"));
    // The rows' headings: .B "\-b, \-\-backend ENGINE".
    std::vector<std::string> headings;
    std::istringstream pageLines(page);
    for (std::string line; std::getline(pageLines, line);)
        if (line.starts_with(".B \"")) headings.push_back(line);
    std::istringstream helpLines(zlkfx({"--help"}).output);
    int options = 0;
    for (std::string line; std::getline(helpLines, line);) {
        // "  -b, --backend ENGINE  ..." and "      --blur[=POWER]  ...": an option row.
        const size_t dashes = line.find("--");
        if (!(line.starts_with("  -") || line.starts_with("      --")) || dashes > 6) continue;
        const std::string name = line.substr(dashes + 2, line.find_first_of(" [", dashes) - dashes - 2);
        std::string escaped = "\\-\\-";  // roff's hyphens: \-
        for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(std::any_of(headings.begin(), headings.end(), [&](const std::string& heading) {
            const size_t at = heading.find(escaped);
            return at != std::string::npos &&
                   std::string("\" [").find(heading[at + escaped.size()]) != std::string::npos;
        })) << name;
        ++options;
    }
    EXPECT_GT(options, 25);
    for (const char* entry : {".B INPUT\n", ".B OUTPUT\n", ".B Videos\n", ".B Pipes\n", ".B Camera\n",
                              ".SH \"ENVIRONMENT\"\n", ".SH \"EXIT STATUS\"\n"})
        EXPECT_NE(page.find(entry), std::string::npos) << entry;
    EXPECT_EQ(page.find("README"), std::string::npos);
}

// Pipes that fail: a message and a status, never a crash, and nothing left behind.
struct PipeCase {
    const char* name;
    std::string command;  // see shell(); @DIR/clip.y4m is three frames of the clip
    int status;
    std::string message;
};

void PrintTo(const PipeCase& pipeCase, std::ostream* out) { *out << pipeCase.name; }

class ZlkfxPipeTest : public ZlkfxTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(ZlkfxPipeTest, FailsWithItsMessageAndStatus) {
    // Three mid-grey frames, as FFmpeg writes YUV4MPEG2.
    std::ofstream y4m(path("clip.y4m"), std::ios::binary);
    y4m << "YUV4MPEG2 W360 H288 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";
    for (int frame = 0; frame < 3; ++frame) y4m << "FRAME\n" << std::string(360 * 288 * 3 / 2, '\x80');
    y4m.close();
    const ToolRun run = shell(GetParam().command, dir_);
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("out")) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find(".zlkfx-"), std::string::npos) << entry.path();
    }
}

// One frame of the clip is 360 x 288 x 1.5 = 155520 bytes after its "FRAME\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, ZlkfxPipeTest,
    ::testing::Values(
        PipeCase{"StreamCutInsideAFrame", "head -c 200000 @DIR/clip.y4m | @Z --blur - -o @DIR/out.mp4", 1,
                 "standard input ends inside frame 2 of its YUV4MPEG2 stream (44"},
        PipeCase{"FileCutInsideAFrame",
                 "head -c 200000 @DIR/clip.y4m > @DIR/cut.y4m; @Z --blur @DIR/cut.y4m -o @DIR/out.mp4", 1,
                 "cut.y4m ends inside frame 2 of its YUV4MPEG2 stream"},
        PipeCase{"StreamCutInsideTheHeader", "printf 'YUV4MPEG2 W4 H4' | @Z --blur - -o @DIR/out.mp4", 1,
                 "standard input ends inside its header of its YUV4MPEG2 stream"},
        PipeCase{"UnsupportedColourSpace",
                 "printf 'YUV4MPEG2 W4 H4 F25:1 C420p10\\nFRAME\\n' | @Z --blur - -o @DIR/out.mp4", 1,
                 "its colour space C420p10 is not one zlkfx reads (it reads C420jpeg"},
        PipeCase{"AlphaColourSpace", "printf 'YUV4MPEG2 W4 H4 F25:1 C444alpha\\n' | @Z --blur - -o @DIR/out.mp4", 1,
                 "its colour space C444alpha is not one zlkfx reads"},
        PipeCase{"NoFrameSize", "printf 'YUV4MPEG2 F25:1\\n' | @Z --blur - -o @DIR/out.mp4", 1,
                 "its header gives no frame size"},
        PipeCase{"EmptyStandardInput", "@Z --blur - -o @DIR/out.png < /dev/null", 1, "standard input is empty"},
        PipeCase{"NeitherPictureNorStream", "echo hello | @Z --blur - -o @DIR/out.png", 1,
                 "standard input is neither a picture zlkfx reads (JPEG, PNG, BMP, WebP and PNM) nor a YUV4MPEG2"},
        PipeCase{"TiffOnStandardInput", "printf 'II*\\0abcdefgh' | @Z --blur - -o @DIR/out.png", 1,
                 "standard input is a TIFF picture, which zlkfx does not read"},
        PipeCase{"TiffFile", "printf 'MM\\0*abcdefgh' > @DIR/in.tif; @Z --blur @DIR/in.tif -o @DIR/out.png", 1,
                 "in.tif is a TIFF picture, which zlkfx does not read"},
        PipeCase{"ReaderClosesEarly", "@Z --sharpen @CLIP -o - | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}", 1,
                 "the reader of standard output closed it after"},
        PipeCase{"StandardInputWithoutOutput", "cat @PHOTO | @Z --blur -", 2, "reading standard input (-) needs -o"},
        PipeCase{"ContactSheetFromStandardInput", "cat @PHOTO | @Z --contact-sheet @DIR/out.png -", 2,
                 "--contact-sheet takes a photo file, not standard input"},
        PipeCase{"PictureFormatForAFile", "@Z --blur -f jpg @PHOTO -o @DIR/out.png", 2,
                 "-f names the format of a picture written to standard output"},
        PipeCase{"AlphaVideoToStandardOutput", "@Z --remove @CLIP -o - | cat > /dev/null; exit ${PIPESTATUS[0]}", 2,
                 "YUV4MPEG2 has no alpha"},
        PipeCase{"AlphaPictureAsJpeg", "@Z --remove -f jpg @PHOTO -o - | cat > /dev/null; exit ${PIPESTATUS[0]}", 2,
                 "has no alpha: give -f png"},
        PipeCase{"MatteWithABackground", "@Z --matte --blur @PHOTO -o @DIR/out.png", 2,
                 "--matte writes the person's matte, which --blur would not change"}),
    [](const ::testing::TestParamInfo<PipeCase>& param) { return std::string(param.param.name); });

// --- Bad input: a message and a status, never a crash or an empty output -------------------------

struct BadCase {
    const char* name;
    std::vector<std::string> arguments;  // "@OUT" is replaced by the output path, "@JUNK", "@FIFO",
                                         // "@HUGE" and "@DIR" by the files the test makes
    int status;
    std::string message;
};

void PrintTo(const BadCase& badCase, std::ostream* out) { *out << badCase.name; }

class ZlkfxBadInputTest : public ZlkfxTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ZlkfxBadInputTest, FailsWithItsMessageAndStatus) {
    std::ofstream(path("junk.jpg")) << "not an image";
    // A named pipe nobody writes to: opening it to read would wait for ever.
    ASSERT_EQ(mkfifo(path("pipe.cube").c_str(), 0600), 0);
    // A PNG whose header declares 30000 x 20000 pixels (600 megapixels) in a few hundred bytes.
    std::vector<uint8_t> png;
    cv::imencode(".png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), png);
    const uint8_t size[] = {0, 0, 0x75, 0x30, 0, 0, 0x4E, 0x20};
    std::copy(std::begin(size), std::end(size), png.begin() + 16);
    std::ofstream(path("huge.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    std::vector<std::string> arguments;
    for (std::string argument : GetParam().arguments) {
        if (argument == "@OUT")
            argument = path("out.png");
        else if (argument.starts_with("@OUT"))
            argument = path("out") + argument.substr(4);
        if (argument == "@JUNK") argument = path("junk.jpg");
        if (argument == "@FIFO") argument = path("pipe.cube");
        if (argument == "@HUGE") argument = path("huge.png");
        if (argument == "@DIR") argument = dir_.string();
        arguments.push_back(argument);
    }
    const ToolRun run = zlkfx(arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("out")) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find(".zlkfx-"), std::string::npos) << entry.path();
    }
}

const std::string photo = kPhoto.string();
const std::string refusedCube = (kTestData / "luts/refused/opencolorio_iridas_1d.cube").string();

INSTANTIATE_TEST_SUITE_P(
    Cases, ZlkfxBadInputTest,
    ::testing::Values(
        BadCase{"MissingInput", {"--blur", "/nonexistent/photo.jpg", "-o", "@OUT"}, 1, "no such file"},
        BadCase{"UndecodableInput", {"--blur", "@JUNK", "-o", "@OUT"}, 1, "cannot decode"},
        // A file that cannot be read is status 1 wherever it is named, as for --color.
        BadCase{"MissingBackground", {"--replace", "/nonexistent/bg.png", photo, "-o", "@OUT"}, 1, "no such file"},
        BadCase{"RefusedCubeFile",
                {"--color", refusedCube, photo, "-o", "@OUT"},
                3,
                "invalid argument (1): enableColorCorrectionWithLutFile: " + refusedCube +
                    ": Invalid LUT file: 1D tables are not supported"},
        BadCase{"CubeFileIsAFifo",
                {"--color", "@FIFO", photo, "-o", "@OUT"},
                1,
                "pipe.cube is a FIFO (named pipe), not a file"},
        BadCase{"BackgroundIsAFifo",
                {"--replace", "@FIFO", photo, "-o", "@OUT"},
                1,
                "pipe.cube is a FIFO (named pipe), not a file"},
        BadCase{"BackgroundIsADirectory", {"--replace", "@DIR", photo, "-o", "@OUT"}, 1, "is a directory, not a file"},
        BadCase{
            "PictureOverTheBudget",
            {"--blur", "@HUGE", "-o", "@OUT"},
            1,
            "huge.png as an image: loadImage error: Picture of 30000x20000 pixels is over the decoding budget of 100 "
            "megapixels"},
        BadCase{"UnknownOption", {"--glow", photo, "-o", "@OUT"}, 2, "unknown option '--glow'"},
        BadCase{"OutOfRange", {"--blur=1.5", photo, "-o", "@OUT"}, 2, "within 0..1"},
        // A level after a space instead of '=' would be a second input: the hint shows the spelling.
        BadCase{"LevelAfterASpace", {"--blur", "0.7", photo, "-o", "@OUT"}, 2, "as --blur=0.7 (after a space"},
        BadCase{"LevelAfterASpaceAtTheEnd", {photo, "-o", "@OUT", "--sharpen", "1"}, 2, "as --sharpen=1 (after"},
        BadCase{"LevelAfterASpaceOutOfRange", {"--zoom", "5", photo, "-o", "@OUT"}, 2, "as --zoom=5 (after"},
        BadCase{"UnknownLogLevel",
                {"--loglevel", "loud", "--blur", photo, "-o", "@OUT"},
                2,
                "--loglevel must be one of error|warning|info|debug, not 'loud'"},
        BadCase{"NoEffect", {photo, "-o", "@OUT"}, 2, "no effect chosen"},
        BadCase{
            "ParameterWithoutEffect", {"--color-power", "0.5", "--blur", photo, "-o", "@OUT"}, 2, "without --color"},
        BadCase{"GpuOnlyEffectOnCpu", {"--denoise", photo, "-o", "@OUT"}, 3, "gpu engine only): failed (3)"},
        BadCase{"RemovalWithoutAlpha", {"--remove", photo, "-o", "@OUT.jpg"}, 2, "has no alpha"},
        BadCase{"RemovalInNv12", {"--remove", "--format", "nv12", photo, "-o", "@OUT"}, 2, "NV12 has no alpha"},
        BadCase{"PhotoToVideo", {"--blur", photo, "-o", "@OUT.mp4"}, 2, "must be an image file"},
        // Formats zlkfx does not write are refused before any work, with those it does.
        BadCase{
            "UnwritablePicture", {"--blur", photo, "-o", "@OUT.webp"}, 2, "it writes png, jpg, jpeg, bmp, ppm, pnm"},
        BadCase{"UnwritableComparison",
                {"--blur", photo, "-o", "@OUT", "--compare", "@OUT.tiff"},
                2,
                "cannot write .tiff pictures; it writes png, jpg, jpeg, bmp, ppm, pnm"},
        BadCase{"UnwritableContactSheet",
                {"--contact-sheet", "@OUT.gif", photo},
                2,
                "cannot write .gif pictures; it writes png, jpg, jpeg, bmp, ppm, pnm"},
        BadCase{"OverwriteAndKeep", {"-y", "-n", "--blur", photo, "-o", "@OUT"}, 2, "contradict each other"},
        // Pictures keep their names, so their own directory is no place for the results.
        BadCase{"DirectoryIntoItself",
                {"--sharpen", "@DIR", "-o", "@DIR"},
                2,
                "the output directory is the input directory"},
        BadCase{"PhotoIntoItsOwnDirectory", {"--sharpen", "@JUNK", "-o", "@DIR"}, 2, "would overwrite the input"},
        BadCase{"CameraMissingDevice",
                {"--blur", "--camera", "/dev/video99", "-o", "@OUT.mp4"},
                1,
                "--camera /dev/video99: no such device"},
        BadCase{"CameraNotADevice", {"--blur", "--camera", "@JUNK", "-o", "@OUT.mp4"}, 1, "not a video device"},
        BadCase{"CameraNotACamera", {"--blur", "--camera", "/dev/null", "-o", "@OUT.mp4"}, 1, "cannot capture from it"},
        BadCase{"CameraAndInput",
                {"--blur", "--camera", "/dev/video99", photo, "-o", "@OUT.mp4"},
                2,
                "--camera takes no INPUT"},
        BadCase{
            "CameraWithNowhereToGo", {"--blur", "--camera", "/dev/video99"}, 2, "--camera needs -o OUTPUT or --show"},
        BadCase{"CameraToPhoto", {"--blur", "--camera", "/dev/video99", "-o", "@OUT"}, 2, "must be a video file"},
        BadCase{"CameraWithoutValue", {"--blur", "--camera"}, 2, "--camera needs a value (DEVICE)"},
        BadCase{"V4l2OutputMissing",
                {"--blur", kClip.string(), "-o", "/dev/video99"},
                1,
                "-o /dev/video99: no such device (a virtual camera is a v4l2loopback device: sudo modprobe "
                "v4l2loopback"},
        BadCase{"PhotoToV4l2Output",
                {"--blur", photo, "-o", "/dev/video99"},
                2,
                "a V4L2 output device (/dev/video99) takes video from a camera or a video file, not a picture"}),
    [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

}  // namespace
