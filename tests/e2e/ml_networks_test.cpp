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
    image::Image bgra(static_cast<uint32_t>(decoded.cols), static_cast<uint32_t>(decoded.rows), image::ImageFormat::bgra8);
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

        const auto producer = factory.createMatteProducer(preset, 0, false);
        EXPECT_NE(producer, nullptr);
        if (!producer) return 0;
        const image::Image input = image::resizeImage(frame, producer->inputSize(), image::Interpolation::linear);
        image::Image matte(producer->outputSize(), image::ImageFormat::gray8);
        producer->produce(input.data(), static_cast<size_t>(input.stride()), matte.data(),
                          static_cast<size_t>(matte.stride()));
        const image::Image scaled = image::resizeImage(matte, frame.size(), image::Interpolation::linear);
        const double iou = personIoU(image::asMat(scaled), mask, trimap);
        total += iou;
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
