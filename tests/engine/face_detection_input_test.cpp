/*
 * Checks how a camera frame is fitted into a detector's fixed-size input and how the detector's
 * boxes are mapped back to the frame. The tests set a detector, call prepare with a frame size,
 * sometimes draw into the view it returns, then call detect; the view placed by prepare is what
 * detect later uses to convert the boxes. A fake detector returns preset boxes and keeps a copy of
 * the pixels it received, so placement, clearing and mapping can be checked without a real model.
 */
#include "engine/face_detection_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "image/image_ops.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::Rect;
using image::USize;

// Records the image it is asked to look at and answers with fixed boxes.
class FakeDetector : public ml::IObjectDetector {
public:
    FakeDetector(USize inputSize, std::vector<ml::Detection> detections)
        : inputSize_(inputSize), detections_(std::move(detections)) {}

    USize inputSize() override { return inputSize_; }

    std::vector<ml::Detection> detect(const uint8_t* bgra, size_t stride) override {
        ++calls;
        seenStride = stride;
        seen = Image(inputSize_, ImageFormat::bgra8);
        // Copied row by row because the caller's rows are `stride` bytes apart, which need not
        // match the spacing in the copy.
        for (uint32_t y = 0; y < inputSize_.height; ++y) std::memcpy(seen.row(y), bgra + stride * y, seen.rowBytes());
        return detections_;
    }

    int calls = 0;
    size_t seenStride = 0;
    Image seen;

private:
    USize inputSize_;
    std::vector<ml::Detection> detections_;
};

// Pixel position of the view inside the input image, from its data pointer.
struct Placement {
    uint32_t x;
    uint32_t y;
};

// Works only while the view points into the input image's own memory, and the stride must not be
// zero because it is the divisor. With 320-pixel rows (1280 bytes), an offset of 38400 gives y =
// 30 and x = 0, while an offset of 368 gives y = 0 and x = 368 / 4 = 92.
Placement placementOf(const FaceDetectionInput& input) {
    const auto offset = static_cast<uint64_t>(input.contentView().data() - input.inputImage().data());
    const auto stride = static_cast<uint64_t>(input.inputImage().stride());
    return {static_cast<uint32_t>(offset % stride / 4), static_cast<uint32_t>(offset / stride)};
}

Image solid(USize size, uint8_t b, uint8_t g, uint8_t r) {
    Image image(size, ImageFormat::bgra8);
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = image.row(y) + x * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    return image;
}

// Compares every channel including alpha, so opaque black fails. Row padding is not looked at, and
// an image without rows passes.
bool allZero(const Image& image) {
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint64_t i = 0; i < image.rowBytes(); ++i)
            if (image.row(y)[i] != 0) return false;
    return true;
}

TEST(FaceDetectionInput, PrepareFitsTheFrameCentredInTheDetectorInput) {
    struct Case {
        USize frame;
        USize input;
        USize view;
        Placement at;
    };
    // The tighter side sets the scale and the spare space is halved. For 1280x720 into 320x240 the
    // width decides: 320 * 720 / 1280 = 180 rows, leaving (240 - 180) / 2 = 30 above.
    const Case cases[] = {
        {{1280, 720}, {320, 240}, {320, 180}, {0, 30}},
        {{720, 1280}, {320, 240}, {135, 240}, {92, 0}},  // (320 - 135) / 2 rounds down
        {{640, 480}, {320, 240}, {320, 240}, {0, 0}},
        {{1280, 720}, {320, 241}, {320, 180}, {0, 30}},  // (241 - 180) / 2 rounds down
        {{1000, 999}, {320, 240}, {240, 240}, {40, 0}},  // 240 * 1000 / 999 truncates to 240
        {{1920, 1080}, {192, 192}, {192, 108}, {0, 42}},
    };
    for (const Case& c : cases) {
        FaceDetectionInput input;
        input.setDetector(std::make_shared<FakeDetector>(c.input, std::vector<ml::Detection>{}));
        const Image& view = input.prepare(c.frame);
        SCOPED_TRACE(testing::Message() << c.frame.width << "x" << c.frame.height << " into " << c.input.width << "x"
                                        << c.input.height);
        EXPECT_EQ(input.inputImage().size(), c.input);
        EXPECT_EQ(input.inputImage().format(), ImageFormat::bgra8);
        ASSERT_EQ(view.size(), c.view);
        // The same object, not an equal copy: what a caller draws through the returned reference
        // is what detect will pass on.
        EXPECT_EQ(&view, &input.contentView());
        EXPECT_EQ(view.format(), ImageFormat::bgra8);
        // Sharing the parent's stride is what lets writes to the view land in the right rows of
        // the input image.
        EXPECT_EQ(view.stride(), input.inputImage().stride());
        const Placement at = placementOf(input);
        EXPECT_EQ(at.x, c.at.x);
        EXPECT_EQ(at.y, c.at.y);
    }
}

TEST(FaceDetectionInput, InputIsClearedOnlyWhenTheViewChanges) {
    FaceDetectionInput input;
    input.setDetector(std::make_shared<FakeDetector>(USize{320, 240}, std::vector<ml::Detection>{}));
    image::resizeImage(solid({1280, 720}, 10, 20, 30), input.prepare({1280, 720}), image::Interpolation::linear);

    // Same size again (another frame of the same shape): the picture stays until it is overwritten.
    const Image& same = input.prepare({1920, 1080});
    ASSERT_EQ(same.size(), (USize{320, 180}));
    // Byte 2 is red in BGRA, 30 in the solid picture. It survives because 1920x1080 gives the same
    // 320x180 view as 1280x720.
    EXPECT_EQ(same.row(0)[2], 30);

    // A portrait frame moves the view; the old picture must not show in the new bands.
    const Image& portrait = input.prepare({720, 1280});
    ASSERT_EQ(portrait.size(), (USize{135, 240}));
    // Nothing has been drawn since prepare, so the new view's area must be zero as well as the
    // bands.
    EXPECT_TRUE(allZero(input.inputImage()));
}

TEST(FaceDetectionInput, DetectorSeesTheLetterboxedFrame) {
    auto detector = std::make_shared<FakeDetector>(USize{320, 240}, std::vector<ml::Detection>{});
    FaceDetectionInput input;
    input.setDetector(detector);
    // Resizing a solid colour leaves its value unchanged, which allows the exact pixel comparison
    // below.
    image::resizeImage(solid({1280, 720}, 10, 20, 30), input.prepare({1280, 720}), image::Interpolation::linear);
    input.detect();

    ASSERT_EQ(detector->calls, 1);
    // The detector gets the whole input image, bands included, so the stride is that of the full
    // 320-pixel row.
    EXPECT_EQ(detector->seenStride, 320u * 4);
    const Image& seen = detector->seen;
    // Rows 30..209 hold the frame, the bands above and below are black and transparent.
    for (const uint32_t y : {0u, 29u, 210u, 239u}) EXPECT_TRUE(allZero(cropCopy(seen, 0, y, 320, 1))) << y;
    // First, middle and last row and column of the view; 209 is 30 + 180 - 1.
    for (const uint32_t y : {30u, 120u, 209u})
        for (const uint32_t x : {0u, 160u, 319u}) {
            const uint8_t* p = seen.row(y) + x * 4;
            EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{10, 20, 30, 255})) << x << "," << y;
        }
}

// Boxes in detector-input pixels come back relative to the frame: the band offset removed and
// divided by the view size. Order is kept, scores dropped.
TEST(FaceDetectionInput, DetectMapsBoxesToTheFrame) {
    struct Case {
        const char* name;
        USize frame;
        std::vector<ml::Detection> boxes;
        std::vector<Rect> faces;
    };
    // First landscape box: x = 80 / 320 = 0.25, y = (75 - 30) / 180 = 0.25, width 32 / 320 = 0.1,
    // height 45 / 180 = 0.25. The third starts in the upper band, and its negative y shows that
    // boxes are not clamped to the frame. Portrait: x = (119 - 92) / 135 = 0.2.
    const Case cases[] = {
        // View 320 x 180 at (0, 30).
        {"landscape",
         {1280, 720},
         {{80, 75, 32, 45, 0.9f}, {0, 30, 320, 180, 0.5f}, {160, 0, 16, 30, 0.7f}},
         {{0.25, 0.25, 0.1, 0.25}, {0, 0, 1, 1}, {0.5, -30.0 / 180, 0.05, 30.0 / 180}}},
        // View 135 x 240 at (92, 0).
        {"portrait", {720, 1280}, {{119, 48, 13.5f, 24, 0.8f}}, {{0.2, 0.2, 0.1, 0.1}}},
        {"no faces", {1280, 720}, {}, {}},
    };
    for (const Case& c : cases) {
        FaceDetectionInput input;
        input.setDetector(std::make_shared<FakeDetector>(USize{320, 240}, c.boxes));
        // Needed before detect, as it sets the offset and size used for the mapping. No pixels are
        // drawn because the fake's answer does not depend on them.
        input.prepare(c.frame);
        const std::vector<Rect> faces = input.detect();
        SCOPED_TRACE(c.name);
        ASSERT_EQ(faces.size(), c.faces.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            EXPECT_NEAR(faces[i].x, c.faces[i].x, 1e-9) << i;
            EXPECT_NEAR(faces[i].y, c.faces[i].y, 1e-9) << i;
            EXPECT_NEAR(faces[i].width, c.faces[i].width, 1e-9) << i;
            EXPECT_NEAR(faces[i].height, c.faces[i].height, 1e-9) << i;
        }
    }
}

TEST(FaceDetectionInput, ChangingTheDetectorResetsTheInput) {
    FaceDetectionInput input;
    // Without a detector there is nothing to fill and nothing is found.
    EXPECT_TRUE(input.prepare({1280, 720}).empty());
    EXPECT_TRUE(input.detect().empty());

    auto first = std::make_shared<FakeDetector>(USize{320, 240}, std::vector<ml::Detection>{{0, 30, 320, 180, 1}});
    input.setDetector(first);
    // Places a view for the first detector, so that the swap below has something to reset.
    input.prepare({1280, 720});

    // A detector with another input size: a new input image, and the view is placed afresh.
    auto second = std::make_shared<FakeDetector>(USize{192, 192}, std::vector<ml::Detection>{{0, 42, 192, 108, 1}});
    input.setDetector(second);
    EXPECT_EQ(input.inputImage().size(), (USize{192, 192}));
    // The new input exists as soon as the detector is set, but the view stays empty until prepare
    // is told a frame size.
    EXPECT_EQ(input.contentView().size(), (USize{0, 0}));
    EXPECT_EQ(input.prepare({1280, 720}).size(), (USize{192, 108}));
    const std::vector<Rect> faces = input.detect();
    ASSERT_EQ(faces.size(), 1u);
    // The second detector's box covers exactly its own view, 192x108 at (0, 42), so it maps to the
    // whole frame. An offset or size left from the first detector would give a different
    // rectangle.
    EXPECT_EQ(faces[0], (Rect{0, 0, 1, 1}));
    EXPECT_EQ(first->calls, 0);
    EXPECT_EQ(second->calls, 1);

    input.setDetector(nullptr);
    EXPECT_EQ(input.detector(), nullptr);
    EXPECT_TRUE(input.inputImage().empty());
    EXPECT_TRUE(input.contentView().empty());
    EXPECT_TRUE(input.prepare({1280, 720}).empty());
    EXPECT_TRUE(input.detect().empty());
    // Still the one call from before: with the detector removed, detect returns no faces without
    // running the old one.
    EXPECT_EQ(second->calls, 1);
}

}  // namespace
}  // namespace zlk
