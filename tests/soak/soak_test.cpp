// Thousands of 1280x720 frames through the public interface, as a long call would send them, while
// effects switch on and off at random, the background picture changes and is released, colour
// tables and reference frames come and go, and BGRA and NV12 frames alternate. Checked on every
// frame: the result code is one the operation documents, a result has the input's size and format,
// and after warm-up the resident memory stays flat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zlk/zlk.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;

// 0 when ZLK_SOAK_FRAMES is not set: the soak runs only when asked for (./run soak, CI).
int64_t soakFrames() {
    const char* frames = std::getenv("ZLK_SOAK_FRAMES");
    return frames != nullptr ? std::max<int64_t>(std::atoll(frames), 100) : 0;
}

// Resident memory in MiB, from /proc.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Owned {
    zlk::IRelease* object = nullptr;
    void reset(zlk::IRelease* next = nullptr) {
        if (object != nullptr) object->release();
        object = next;
    }
    ~Owned() { reset(); }
};

// A picture that moves from frame to frame: a gradient with a bright block (the "person") that
// walks across it, so the matte, the zoom and the tables all see changing content.
void paintBgra(std::vector<uint8_t>& pixels, int64_t frame) {
    const uint32_t blockX = static_cast<uint32_t>(frame * 7 % (kWidth - 200));
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(y) * kWidth * 4;
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool block = x >= blockX && x < blockX + 200 && y >= 200 && y < 600;
            row[4 * x + 0] = block ? 200 : static_cast<uint8_t>(x / 5);
            row[4 * x + 1] = block ? 180 : static_cast<uint8_t>(y / 3);
            row[4 * x + 2] = block ? 160 : static_cast<uint8_t>((x + y + frame) / 8);
            row[4 * x + 3] = 255;
        }
    }
}

// On each engine. The GPU engine runs on the CPU stand-in for a GPU and is many times slower, so it
// gets a quarter of the frames, and it switches its own effects (denoise, beautification) too.
class Soak : public ::testing::TestWithParam<zlk::Backend> {};

TEST_P(Soak, ThousandsOf720pFramesWithEffectsSwitchingAtRandom) {
    const bool gpu = GetParam() == zlk::Backend::gpu;
    const int64_t frames = gpu ? soakFrames() / 4 : soakFrames();
    if (frames == 0) GTEST_SKIP() << "set ZLK_SOAK_FRAMES (./run soak) to run the soak";
    std::mt19937 random(20261216);
    Owned sdk;
    auto* factory = zlk::createSDKFactory();
    ASSERT_NE(factory, nullptr);
    sdk.reset(factory);
    zlk::IFrameFactory* frameFactory = factory->newFrameFactory();
    Owned framesOwner;
    framesOwner.reset(frameFactory);
    zlk::IPipeline* pipeline = factory->newPipeline();
    Owned pipelineOwner;
    pipelineOwner.reset(pipeline);
    zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
    configuration->setBackend(static_cast<int32_t>(GetParam()));
    ASSERT_EQ(pipeline->setConfiguration(configuration), zlk::ResultCode::ok);
    configuration->release();

    const std::string luts = ZLK_TEST_DATA_DIR "/luts/";
    const std::vector<std::string> tables = {luts + "teal_and_orange_cinema.cube", luts + "cold_shadows.cube",
                                             luts + "bold_red_cinema_resolve_17.cube",
                                             luts + "refused/opencolorio_iridas_1d.cube", luts + "missing.cube"};
    const std::vector<std::string> pictures = {ZLK_SAMPLES_DIR "/background_gradient_960x640.png",
                                               ZLK_TEST_DATA_DIR "/images/whitehouse_obama_podium_626x1200.jpg",
                                               ZLK_TEST_DATA_DIR "/images/cameraman_varshney_512_gray.png"};

    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> nv12(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128);
    Owned controller;
    Owned background;
    Owned reference;
    const auto documented = [](zlk::ResultCode code) {
        return code == zlk::ResultCode::ok || code == zlk::ResultCode::invalidArgument ||
               code == zlk::ResultCode::nothingToProcess || code == zlk::ResultCode::failed ||
               code == zlk::ResultCode::outOfMemory;
    };

    // Warm-up: every effect on at once, with the largest background and a colour table, so that
    // every work buffer and table has been allocated at its largest before memory is watched.
    {
        zlk::IReplacementController* made = nullptr;
        ASSERT_EQ(pipeline->enableReplaceBackground(&made), zlk::ResultCode::ok);
        controller.reset(made);
        zlk::IFrame* picture = frameFactory->imageWithContentOfFile(pictures[1].c_str());
        ASSERT_NE(picture, nullptr);
        made->setBackground(picture);
        background.reset(picture);
        ASSERT_EQ(pipeline->enableBlurBackground(0.5F), zlk::ResultCode::ok);
        ASSERT_EQ(pipeline->enableColorCorrectionWithLutFile(tables[0].c_str()), zlk::ResultCode::ok);
        ASSERT_EQ(pipeline->enableSmartZoom(), zlk::ResultCode::ok);
        ASSERT_EQ(pipeline->enableSharpening(), zlk::ResultCode::ok);
        if (gpu) {
            ASSERT_EQ(pipeline->enableDenoiseBackground(), zlk::ResultCode::ok);
            ASSERT_EQ(pipeline->enableBeautification(), zlk::ResultCode::ok);
        }
    }
    int64_t processed = 0;
    int64_t nothing = 0;
    int64_t badCodes = 0;
    int64_t badFrames = 0;
    double warmMiB = 0;
    double lowMiB = 1e12;
    double highMiB = 0;
    const int64_t warmUp = std::min<int64_t>(frames / 5, 60);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t frame = 0; frame < frames; ++frame) {
        // After the warm-up, about every 25 frames, one change of the settings.
        if (frame > warmUp && random() % 25 == 0) {
            zlk::ResultCode code = zlk::ResultCode::ok;
            switch (random() % (gpu ? 12 : 10)) {
                case 0: code = pipeline->enableBlurBackground(static_cast<float>(random() % 100) / 100.0F); break;
                case 1: pipeline->disableBlurBackground(); break;
                case 2: {
                    zlk::IReplacementController* made = nullptr;
                    code = pipeline->enableReplaceBackground(&made);
                    controller.reset(made);
                    break;
                }
                case 3: {
                    // A new background, or none; the old picture is released at once.
                    zlk::IFrame* picture =
                        random() % 3 == 0
                            ? nullptr
                            : frameFactory->imageWithContentOfFile(pictures[random() % pictures.size()].c_str());
                    if (controller.object != nullptr)
                        static_cast<zlk::IReplacementController*>(controller.object)->setBackground(picture);
                    background.reset(picture);
                    break;
                }
                case 4:
                    pipeline->disableReplaceBackground();
                    controller.reset();
                    break;
                case 5:
                    code = pipeline->enableColorCorrectionWithLutFile(tables[random() % tables.size()].c_str());
                    break;
                case 6: pipeline->disableColorCorrection(); break;
                case 7: {
                    zlk::IFrame* picture =
                        frameFactory->imageWithContentOfFile(pictures[random() % pictures.size()].c_str());
                    code = pipeline->enableColorCorrectionWithReferance(picture);
                    reference.reset(picture);  // the pipeline keeps what it needs
                    break;
                }
                case 8:
                    code = random() % 2 ? pipeline->enableSmartZoom()
                                        : (pipeline->disableSmartZoom(), zlk::ResultCode::ok);
                    break;
                case 9:
                    code = pipeline->enableSharpening();
                    pipeline->setSharpeningPower(static_cast<float>(random() % 100) / 100.0F);
                    if (random() % 2) pipeline->disableSharpening();
                    break;
                case 10:
                    code = random() % 2 ? pipeline->enableDenoiseBackground()
                                        : (pipeline->disableDenoiseBackground(), zlk::ResultCode::ok);
                    pipeline->setDenoiseWithFace(random() % 2 == 0);
                    break;
                case 11:
                    code = random() % 2 ? pipeline->enableBeautification()
                                        : (pipeline->disableBeautification(), zlk::ResultCode::ok);
                    break;
            }
            if (!documented(code)) ++badCodes;
        }

        const bool useNv12 = frame % 2 == 1;
        paintBgra(bgra, frame);
        zlk::IFrame* input = useNv12 ? frameFactory->newNV12Frame(nv12.data(), kWidth, nv12.data() + kWidth * kHeight,
                                                                  kWidth, kWidth, kHeight, false)
                                     : frameFactory->newBGRAFrame(bgra.data(), kWidth * 4, kWidth, kHeight, false);
        ASSERT_NE(input, nullptr);
        zlk::ResultCode code = zlk::ResultCode::failed;
        zlk::IFrame* output = pipeline->process(input, &code);
        if (code == zlk::ResultCode::ok) {
            const zlk::MediaFormat expected = useNv12 ? zlk::MediaFormat::nv12 : zlk::MediaFormat::bgra;
            if (output == nullptr || output->width() != kWidth || output->height() != kHeight ||
                output->format() != expected)
                ++badFrames;
            ++processed;
        } else if (code == zlk::ResultCode::nothingToProcess && output == nullptr) {
            ++nothing;  // no effect on at the moment
        } else {
            ++badCodes;
        }
        if (output != nullptr) output->release();
        input->release();

        const double resident = residentMiB();
        if (frame <= warmUp) warmMiB = std::max(warmMiB, resident);
        if (frame > warmUp) {
            lowMiB = std::min(lowMiB, resident);
            highMiB = std::max(highMiB, resident);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "soak (%s engine): %lld frames (%lld processed, %lld with no effect on) in %.1f s, %.1f fps; resident memory "
        "after warm-up %.1f..%.1f MiB (at most %.1f during warm-up)\n",
        gpu ? "gpu" : "cpu", static_cast<long long>(frames), static_cast<long long>(processed),
        static_cast<long long>(nothing), seconds, static_cast<double>(frames) / seconds, lowMiB, highMiB, warmMiB);
    EXPECT_EQ(badCodes, 0);
    EXPECT_EQ(badFrames, 0);
    EXPECT_GT(processed, frames / 4);
    // Flat: nothing after the warm-up needs more than it did. A leak of one output frame (3.5 MiB)
    // per hundred frames would exceed this margin within any run of 1500 frames or more. Under
    // AddressSanitizer freed blocks wait in its quarantine (256 MiB), so resident memory says
    // nothing there; its leak check at exit does the job instead.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(highMiB - warmMiB, 48.0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Engines, Soak, ::testing::Values(zlk::Backend::cpu, zlk::Backend::gpu),
                         [](const ::testing::TestParamInfo<zlk::Backend>& param) {
                             return std::string(param.param == zlk::Backend::cpu ? "cpu" : "gpu");
                         });

}  // namespace
