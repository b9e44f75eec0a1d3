// The shipped networks on real media: segmentation quality on the chroma-key stills (IoU against
// keyed masks) and face counts and positions on photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "image/image_ops.h"
#include "ml/factory.h"

namespace zlk {
namespace {

namespace fs = std::filesystem;

const fs::path kData = ZLK_TEST_DATA_DIR;

image::Image readBgra(const fs::path& path) {
    const cv::Mat decoded = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (decoded.empty()) return {};
    image::Image bgra(static_cast<uint32_t>(decoded.cols), static_cast<uint32_t>(decoded.rows),
                      image::ImageFormat::bgra8);
    cv::Mat target = image::asMat(bgra);
    cv::cvtColor(decoded, target, cv::COLOR_BGR2BGRA);
    return bgra;
}

// Intersection over union of person pixels, trimap "don't care" (128) pixels left out.
double personIoU(const cv::Mat& matte, const cv::Mat& mask, const cv::Mat& trimap) {
    int64_t intersection = 0;
    int64_t unionCount = 0;
    for (int y = 0; y < matte.rows; ++y) {
        for (int x = 0; x < matte.cols; ++x) {
            if (trimap.at<uint8_t>(y, x) == 128) continue;
            const bool predicted = matte.at<uint8_t>(y, x) >= 128;
            const bool truth = mask.at<uint8_t>(y, x) >= 128;
            intersection += predicted && truth;
            unionCount += predicted || truth;
        }
    }
    return unionCount == 0 ? 1.0 : static_cast<double>(intersection) / static_cast<double>(unionCount);
}

// The first matte of a new landscape producer of the preset (no previous matte to blend with): the
// frame scaled to the model's input with `down`, the matte scaled back to the frame with bilinear.
// Empty when the factory gives no producer.
image::Image firstMatte(ml::Factory& factory, int32_t preset, const image::Image& frame, image::Interpolation down) {
    const auto producer = factory.createMatteProducer(preset, 0, false);
    EXPECT_NE(producer, nullptr);
    if (!producer) return {};
    const image::Image input = image::resizeImage(frame, producer->inputSize(), down);
    image::Image matte(producer->outputSize(), image::ImageFormat::gray8);
    producer->produce(input.data(), static_cast<size_t>(input.stride()), matte.data(),
                      static_cast<size_t>(matte.stride()));
    return image::resizeImage(matte, frame.size(), image::Interpolation::linear);
}

// Mean IoU of a preset's landscape producer over every still; a new producer per still, so each
// matte is the network's first (no previous matte to blend with).
double meanIoU(int32_t preset) {
    ml::Factory factory;
    const fs::path root = kData / "segmentation" / "grid_chromakey";
    std::vector<fs::path> stills;
    for (const auto& entry : fs::directory_iterator(root / "images")) stills.push_back(entry.path());
    std::sort(stills.begin(), stills.end());
    EXPECT_GE(stills.size(), 20u);

    double total = 0;
    for (const fs::path& still : stills) {
        const image::Image frame = readBgra(still);
        const cv::Mat mask = cv::imread((root / "masks" / still.filename()).string(), cv::IMREAD_GRAYSCALE);
        const cv::Mat trimap = cv::imread((root / "trimaps" / still.filename()).string(), cv::IMREAD_GRAYSCALE);
        EXPECT_FALSE(frame.empty() || mask.empty() || trimap.empty()) << still;

        const image::Image scaled = firstMatte(factory, preset, frame, image::Interpolation::linear);
        if (scaled.empty()) return 0;
        total += personIoU(image::asMat(scaled), mask, trimap);
    }
    return total / static_cast<double>(stills.size());
}

TEST(SegmentationQuality, EveryPresetSeparatesThePerson) {
    // Preset 1 is the default; the others are speed/quality tiers around it.
    const double required[] = {0.85, 0.90, 0.85, 0.85};
    for (int32_t preset = 0; preset < 4; ++preset) {
        const double iou = meanIoU(preset);
        std::printf("preset %d: mean IoU %.4f\n", preset, iou);
        RecordProperty("iou_preset_" + std::to_string(preset), std::to_string(iou));
        EXPECT_GE(iou, required[preset]) << "preset " << preset;
    }
}

// The chroma-key stills laid over a busy photo (the coffee cup on its wooden table) in a 640x360
// frame, the speaker enlarged and partly out of frame, on the left for even stills and on the
// right for odd ones: the case where the segmentation network is most easily thrown, losing the
// person or taking the cup for part of them. Laid over by the mask (the band round the outline,
// where its blue fringe stays, is left out of the score). A new producer per still; the frame is
// scaled to the model's input with area averaging and the matte back with bilinear, as the CPU
// engine does.
double meanIoUOverBusyBackground(int32_t preset) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    const cv::Mat photo = cv::imread((kData / "images" / "skimage_coffee_600x400.png").string(), cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty());
    if (photo.empty()) return 0;
    cv::Mat background;
    cv::resize(photo, background, {kWidth, kWidth * photo.rows / photo.cols}, 0, 0, cv::INTER_AREA);
    background = background(cv::Rect(0, (background.rows - kHeight) / 2, kWidth, kHeight));

    ml::Factory factory;
    const fs::path root = kData / "segmentation" / "grid_chromakey";
    std::vector<fs::path> stills;
    for (const auto& entry : fs::directory_iterator(root / "images")) stills.push_back(entry.path());
    std::sort(stills.begin(), stills.end());
    double total = 0;
    for (size_t i = 0; i < stills.size(); ++i) {
        // The first rows and the right border of these frames are not picture.
        const cv::Rect picture(0, 3, 352, 285);
        const auto load = [&](const fs::path& path, int flags, int interpolation) {
            cv::Mat out;
            cv::resize(cv::imread(path.string(), flags)(picture), out, {447, 362}, 0, 0, interpolation);
            return out;
        };
        const cv::Mat speaker = load(stills[i], cv::IMREAD_COLOR, cv::INTER_LINEAR);
        const cv::Mat mask = load(root / "masks" / stills[i].filename(), cv::IMREAD_GRAYSCALE, cv::INTER_NEAREST);
        const cv::Mat trimap = load(root / "trimaps" / stills[i].filename(), cv::IMREAD_GRAYSCALE, cv::INTER_NEAREST);
        // 90 columns of the speaker's frame beyond the left or right edge, the bottom row cut.
        const int left = i % 2 == 0 ? -90 : kWidth - speaker.cols + 90;
        const cv::Rect inFrame(std::max(left, 0), 0, speaker.cols - 90, kHeight);
        const cv::Rect ofSpeaker(std::max(-left, 0), 0, speaker.cols - 90, kHeight);

        cv::Mat composite = background.clone();
        speaker(ofSpeaker).copyTo(composite(inFrame), mask(ofSpeaker));
        cv::Mat truthMask(kHeight, kWidth, CV_8U, cv::Scalar(0));
        cv::Mat truthTrimap(kHeight, kWidth, CV_8U, cv::Scalar(0));
        mask(ofSpeaker).copyTo(truthMask(inFrame));
        trimap(ofSpeaker).copyTo(truthTrimap(inFrame));

        image::Image frame(kWidth, kHeight, image::ImageFormat::bgra8);
        cv::Mat target = image::asMat(frame);
        cv::cvtColor(composite, target, cv::COLOR_BGR2BGRA);
        const image::Image scaled = firstMatte(factory, preset, frame, image::Interpolation::area);
        if (scaled.empty()) return 0;
        total += personIoU(image::asMat(scaled), truthMask, truthTrimap);
    }
    return total / static_cast<double>(stills.size());
}

TEST(SegmentationQuality, PresetsKeepTheirOrderOverABusyBackground) {
    // Each preset is at least as good as the next faster one (within noise). The network run at
    // 336x192 on its own scored 0.47 here, at 192x112 0.78: a preset 0 or 1 below 0.82 has lost
    // people at the edges or taken the cup for one.
    const double required[] = {0.82, 0.82, 0.74, 0.74};
    double previous = 1.0;
    for (int32_t preset = 0; preset < 4; ++preset) {
        const double iou = meanIoUOverBusyBackground(preset);
        std::printf("preset %d over the coffee cup, at the frame edges: mean IoU %.4f\n", preset, iou);
        RecordProperty("iou_busy_preset_" + std::to_string(preset), std::to_string(iou));
        EXPECT_GE(iou, required[preset]) << "preset " << preset;
        EXPECT_LE(iou, previous + 0.005) << "preset " << preset << " does better than the one before it";
        previous = iou;
    }
}

struct Face {
    double x, y, width, height;

    bool contains(double px, double py) const { return x <= px && px <= x + width && y <= py && py <= y + height; }
};

// Faces in a photo, in its own pixels: the photo is scaled (linear, as the engines do) to fit the
// detector's input, centred between black bands, and the boxes are mapped back.
std::vector<Face> detectFaces(ml::IObjectDetector& detector, const image::Image& photo) {
    const image::USize input = detector.inputSize();
    const image::USize fitted = image::fitSize(photo.size(), input);
    const image::Image scaled = image::resizeImage(photo, fitted, image::Interpolation::linear);
    image::Image canvas(input, image::ImageFormat::bgra8);
    const uint32_t left = (input.width - fitted.width) / 2;
    const uint32_t top = (input.height - fitted.height) / 2;
    image::copyPlane(scaled.data(), scaled.stride(), canvas.row(top) + left * 4, canvas.stride(), scaled.rowBytes(),
                     scaled.height());
    const double scale = static_cast<double>(photo.width()) / fitted.width;
    std::vector<Face> faces;
    for (const ml::Detection& d : detector.detect(canvas.data(), static_cast<size_t>(canvas.stride()))) {
        faces.push_back({(d.x - left) * scale, (d.y - top) * scale, d.width * scale, d.height * scale});
    }
    return faces;
}

TEST(FaceDetection, FindsEachFaceOnThePhotos) {
    ml::Factory factory;
    const auto detector = factory.createObjectDetector(1);
    ASSERT_NE(detector, nullptr);
    // Each photo with the middle of each face in it (between the eyes and the mouth), found by eye.
    struct Photo {
        const char* file;
        std::vector<std::pair<double, double>> faces;
    };
    const Photo photos[] = {
        {"grace_hopper_517x606.jpg", {{264, 240}}},
        {"whitehouse_obama_portrait_910x1137.jpg", {{492, 252}}},
        {"whitehouse_obama_letterboxed_1920x1080.jpg", {{992, 258}}},
        {"whitehouse_obama_podium_626x1200.jpg", {{330, 440}}},
        {"astronaut_eileen_collins_512.png", {{224, 122}}},
        {"cameraman_varshney_512_gray.png", {{230, 155}}},
        {"pillow_hopper.jpg", {{62, 54}}},
        {"whitehouse_two_people_1126x661.jpg", {{309, 124}, {864, 150}}},
    };
    for (const Photo& photo : photos) {
        const image::Image picture = readBgra(kData / "images" / photo.file);
        ASSERT_FALSE(picture.empty()) << photo.file;
        const auto faces = detectFaces(*detector, picture);
        ASSERT_EQ(faces.size(), photo.faces.size()) << photo.file;
        for (const auto& [x, y] : photo.faces) {
            const auto around = std::count_if(faces.begin(), faces.end(), [&](const Face& f) {
                // Around this face, and a face-sized box rather than one spanning the picture.
                return f.contains(x, y) && f.width < 0.5 * picture.width() && f.height < 0.5 * picture.height();
            });
            EXPECT_EQ(around, 1) << photo.file << " at " << x << ", " << y;
        }
    }
}

}  // namespace
}  // namespace zlk
