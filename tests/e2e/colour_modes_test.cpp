// The four colour modes and low light through the public interface on both engines, with the
// shipped networks and palette, on real photos: tables are made in the background while frames keep
// flowing, and each mode moves the picture the way it should.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <zlk/zlk.h>

namespace zlk {
namespace {

namespace fs = std::filesystem;
const fs::path kData = ZLK_TEST_DATA_DIR;

// Interface objects are given back through release(), not delete.
struct Releaser {
    void operator()(IRelease* object) const {
        if (object != nullptr) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// GoogleTest builds a new fixture for each test and engine, so each run has its own pipeline and
// no mode carries over from another test.
class ColourModes : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // This is a copy of the defaults: the change reaches the pipeline through
        // setConfiguration, and the copy is released here afterwards.
        IPipelineConfiguration* configuration = pipeline_->copyDefaultConfiguration();
        configuration->setBackend(static_cast<int32_t>(GetParam()));
        ASSERT_EQ(pipeline_->setConfiguration(configuration), ResultCode::ok);
        configuration->release();
    }

    // The gain multiplies all three colours, clipped at 255, before an alpha of 255 is added: 0.3
    // turns 200 into 60.
    static cv::Mat photo(const std::string& name, double gain = 1.0) {
        cv::Mat bgr = cv::imread((kData / "images" / name).string(), cv::IMREAD_COLOR);
        bgr.convertTo(bgr, CV_8U, gain);
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        return bgra;
    }

    // Hands over the Mat's own memory and stride. The tests declare the Mat before its frame, so
    // the pixels outlive the frame.
    Owned<IFrame> frameOf(cv::Mat& bgra) {
        return Owned<IFrame>(frames_->newBGRAFrame(bgra.data, static_cast<uint32_t>(bgra.step),
                                                   static_cast<uint32_t>(bgra.cols), static_cast<uint32_t>(bgra.rows),
                                                   false));
    }

    // One processed frame as BGRA.
    cv::Mat process(IFrame* frame) {
        // Starts as failed, so a call that leaves the code unset does not pass for ok.
        ResultCode code = ResultCode::failed;
        Owned<IFrame> output(pipeline_->process(frame, &code));
        EXPECT_EQ(code, ResultCode::ok);
        if (!output) return {};
        ILockedFrameData* locked = output->lock(LockAccess::read);
        const cv::Mat view(static_cast<int>(output->height()), static_cast<int>(output->width()), CV_8UC4,
                           locked->dataPointerOfPlanar(0), static_cast<size_t>(locked->bytesPerLineOfPlanar(0)));
        // The view points into the locked memory, so the pixels are copied out before the lock is
        // released.
        cv::Mat copy = view.clone();
        locked->release();
        return copy;
    }

    // Processes frames until `done` holds for the output (30 s at most); returns that output. Counts
    // the frames that came out meanwhile.
    cv::Mat processUntil(IFrame* frame, const std::function<bool(const cv::Mat&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            cv::Mat out = process(frame);
            ++framesOut_;
            // A lost frame ends the wait at once, and the condition is not called with an empty
            // picture. Callers get an empty result for this as well as for the timeout.
            if (out.empty() || done(out)) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }

    static cv::Scalar means(const cv::Mat& bgra) { return cv::mean(bgra); }
    // Mean absolute difference per byte, alpha included: 8 levels in each colour and none in alpha
    // give 8 * 3 / 4 = 6.
    static double change(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1) / a.total() / 4; }

    // The SDK object has to be declared first, since it makes the other two. Destruction runs the
    // other way round, with the pipeline going first.
    Owned<ISDKFactory> sdk_{createSDKFactory()};
    Owned<IFrameFactory> frames_{sdk_->newFrameFactory()};
    Owned<IPipeline> pipeline_{sdk_->newPipeline()};
    int framesOut_ = 0;
};

TEST_P(ColourModes, CubeFileTableArrivesWhileFramesFlow) {
    cv::Mat input = photo("grace_hopper_517x606.jpg");
    Owned<IFrame> frame = frameOf(input);
    ASSERT_EQ(
        pipeline_->enableColorCorrectionWithLutFile((kData / "luts" / "teal_and_orange_cinema.cube").string().c_str()),
        ResultCode::ok);
    // The table is made in the background, which may finish before the first frame or after it:
    // the first frame shows either no table or the whole table, never a frame lost or half done.
    const cv::Mat first = process(frame.get());
    // A mean change above 2 is taken as the sign that the table is in use. If the first frame was
    // already graded, this returns on its first round.
    const cv::Mat out = processUntil(frame.get(), [&](const cv::Mat& o) { return change(o, input) > 2; });
    ASSERT_FALSE(out.empty()) << "no table within 30 s";
    // The first frame has to match one of the two pictures almost exactly; a partly filled table
    // would differ from both.
    EXPECT_TRUE(change(first, input) < 0.01 || change(first, out) < 0.01)
        << "first frame: " << change(first, input) << " from the input, " << change(first, out)
        << " from the graded frame";
}

TEST_P(ColourModes, ReferencePictureMovesTheColourBalanceTowardsIt) {
    cv::Mat input = photo("whitehouse_two_people_1126x661.jpg");
    cv::Mat reference = photo("astronaut_eileen_collins_512.png");
    Owned<IFrame> frame = frameOf(input);
    Owned<IFrame> referenceFrame = frameOf(reference);
    ASSERT_EQ(pipeline_->enableColorCorrectionWithReferance(referenceFrame.get()), ResultCode::ok);
    referenceFrame.reset();  // the pipeline keeps what it needs
    const cv::Mat out = processUntil(frame.get(), [&](const cv::Mat& o) { return change(o, input) > 2; });
    ASSERT_FALSE(out.empty()) << "no table within 30 s";
    // The astronaut photo is bluish: blue minus red grows towards its value.
    const cv::Scalar target = means(reference), before = means(input), after = means(out);
    // The distance to the reference's blue minus red must fall below 60 % of what it was. With -10
    // before and a target of 20 the distance is 30, so the output must come within 18 of the
    // target.
    EXPECT_LT(std::abs((after[0] - after[2]) - (target[0] - target[2])),
              0.6 * std::abs((before[0] - before[2]) - (target[0] - target[2])));
}

TEST_P(ColourModes, AutomaticCorrectionReducesACast) {
    cv::Mat input = photo("grace_hopper_517x606.jpg");
    cv::Mat channels[4];
    cv::split(input, channels);
    // Channels are in the order B, G, R, A. A grey of 100 becomes red 115 and blue 80, and red
    // clips at 255.
    channels[2].convertTo(channels[2], CV_8U, 1.15);  // a red cast
    channels[0].convertTo(channels[0], CV_8U, 0.8);
    cv::merge(channels, 4, input);
    Owned<IFrame> frame = frameOf(input);
    ASSERT_EQ(pipeline_->enableColorCorrection(), ResultCode::ok);
    const cv::Mat out = processUntil(frame.get(), [&](const cv::Mat& o) { return change(o, input) > 2; });
    ASSERT_FALSE(out.empty()) << "no table within 30 s";
    const cv::Scalar before = means(input), after = means(out);
    EXPECT_LT(after[2] - after[0], before[2] - before[0]) << "red minus blue shrinks";
}

TEST_P(ColourModes, LowLightBrightensADarkPhotoAndTogetherWithAutomatic) {
    for (const bool automatic : {false, true}) {
        cv::Mat input = photo("whitehouse_two_people_1126x661.jpg", 0.3);
        Owned<IFrame> frame = frameOf(input);
        ASSERT_EQ(pipeline_->enableLowLightAdjustment(), ResultCode::ok);
        if (automatic) {
            ASSERT_EQ(pipeline_->enableColorCorrection(), ResultCode::ok);
        }
        pipeline_->setLowLightAdjustmentPower(1.0F);
        // The green mean stands for brightness: from 30 in the darkened photo it has to rise above
        // 45.
        const double dark = cv::mean(input)[1];
        const cv::Mat out = processUntil(frame.get(), [&](const cv::Mat& o) { return cv::mean(o)[1] > 1.5 * dark; });
        ASSERT_FALSE(out.empty()) << "not brightened within 30 s; automatic " << automatic;
        const cv::Scalar m = means(out);
        EXPECT_LT(std::abs(m[2] - m[0]), 25) << "no strong tint";
        // Both rounds share one pipeline, so the modes are switched off here and the second round
        // turns on what it needs itself.
        pipeline_->disableLowLightAdjustment();
        pipeline_->disableColorCorrection();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ColourModes, ::testing::Values(Backend::cpu, Backend::gpu),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                             // Puts the engine's name at the end of each test name, so a failure
                             // tells which one it was.
                             return std::string(param.param == Backend::cpu ? "cpu" : "gpu");
                         });

}  // namespace
}  // namespace zlk
