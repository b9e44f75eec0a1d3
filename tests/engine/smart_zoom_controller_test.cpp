#include "engine/smart_zoom_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zlk {
namespace {

using image::Rect;
using image::USize;
using image::Vec2;

constexpr USize kLandscape{1280, 720};

// A face rectangle given by its centre and size.
Rect face(double centerX, double centerY, double width, double height) {
    return {centerX - width / 2, centerY - height / 2, width, height};
}

void addFace(SmartZoomController& controller, const Rect& r) {
    const Rect faces[] = {r};
    controller.addDetections(faces);
}

void addEmptyRound(SmartZoomController& controller) { controller.addDetections({}); }

// Runs enough smoothing steps for the smoothed state to reach its target to double precision.
void settle(SmartZoomController& controller) {
    for (int i = 0; i < 400; ++i) controller.update();
}

void expectRectNear(const Rect& actual, const Rect& expected, double tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.width, expected.width, tolerance);
    EXPECT_NEAR(actual.height, expected.height, tolerance);
}

TEST(SmartZoomController, NewControllerCropsTheWholeFrame) {
    SmartZoomController controller;
    EXPECT_EQ(controller.level(), 1.0);
    EXPECT_EQ(controller.cropRect(kLandscape), (Rect{0, 0, 1280, 720}));
    // Frames without detections keep it there.
    for (int i = 0; i < 10; ++i) controller.update();
    EXPECT_EQ(controller.cropRect(kLandscape), (Rect{0, 0, 1280, 720}));
    EXPECT_EQ(controller.cropRect({720, 1280}), (Rect{0, 0, 720, 1280}));
}

TEST(SmartZoomController, LevelIsClampedAndNonFiniteValuesIgnored) {
    struct Case {
        double level;
        double expected;  // starting from 0.5
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {7, 1}, {-1, 0}, {0.3, 0.3}, {0, 0}, {1, 1}, {std::nan(""), 0.5}, {inf, 0.5}, {-inf, 0.5},
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        controller.setLevel(0.5);
        controller.setLevel(c.level);
        EXPECT_EQ(controller.level(), c.expected) << c.level;
    }
}

// The wanted crop size for one face: its larger side fills level * 0.8 + 0.1 of the crop, clamped
// between a face of 10 % and the full frame. One update moves the smoothed size a ninth of the way.
TEST(SmartZoomController, WantedSizeFollowsFaceSizeAndLevel) {
    struct Case {
        Vec2 faceSize;
        double level;
        Vec2 wanted;
    };
    const Case cases[] = {
        {{0.2, 0.3}, 0.8, {0.2 / 0.74, 0.3 / 0.74}},  // limit 0.74
        {{0.45, 0.3}, 1.0, {0.5, 1.0 / 3}},           // limit 0.9
        {{0.3, 0.2}, 0.0, {1, 1}},                    // limit 0.1: any sizeable face leaves the full frame
        {{0.5, 0.2}, 0.5, {1, 1}},                    // larger side exactly at the limit 0.5
        {{0.6, 0.8}, 0.8, {1, 1}},                    // larger than the limit
        {{0.05, 0.08}, 0.8, {0.1, 0.1}},              // tiny face
        {{0.1, 0.05}, 0.8, {0.1, 0.1}},               // larger side exactly 0.1
        {{0.05, 0.08}, 0.0, {0.1, 0.1}},              // tiny face under the smallest limit
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        controller.setLevel(c.level);
        addFace(controller, face(0.5, 0.5, c.faceSize.x, c.faceSize.y));
        controller.update();
        SCOPED_TRACE(testing::Message() << c.faceSize.x << "x" << c.faceSize.y << " level " << c.level);
        EXPECT_NEAR(controller.targetSize().x, c.wanted.x, 1e-12);
        EXPECT_NEAR(controller.targetSize().y, c.wanted.y, 1e-12);
        EXPECT_NEAR(controller.smoothedSize().x, 1 - (1 - c.wanted.x) / 9, 1e-12);
        EXPECT_NEAR(controller.smoothedSize().y, 1 - (1 - c.wanted.y) / 9, 1e-12);
    }
}

TEST(SmartZoomController, LevelChangeTakesEffectOnTheNextUpdate) {
    SmartZoomController controller;
    controller.setLevel(1.0);
    addFace(controller, face(0.5, 0.5, 0.45, 0.3));
    controller.update();
    EXPECT_NEAR(controller.targetSize().x, 0.5, 1e-12);
    controller.setLevel(0.5);  // limit 0.5
    controller.update();
    EXPECT_NEAR(controller.targetSize().x, 0.9, 1e-12);
    EXPECT_NEAR(controller.targetSize().y, 0.6, 1e-12);
}

// The target moves only on axes where the wanted value is more than 0.02 away from it.
TEST(SmartZoomController, DeadZoneHoldsSmallChangesPerAxis) {
    struct Case {
        Vec2 faceCenter;
        Vec2 targetCenter;
    };
    const Case cases[] = {
        {{0.519, 0.481}, {0.5, 0.5}},    // both inside
        {{0.521, 0.519}, {0.521, 0.5}},  // only x leaves
        {{0.515, 0.47}, {0.5, 0.47}},    // only y leaves
        {{0.3, 0.8}, {0.3, 0.8}},        // both leave
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        addFace(controller, face(c.faceCenter.x, c.faceCenter.y, 0.2, 0.3));
        controller.update();
        SCOPED_TRACE(testing::Message() << c.faceCenter.x << "," << c.faceCenter.y);
        EXPECT_NEAR(controller.targetCenter().x, c.targetCenter.x, 1e-12);
        EXPECT_NEAR(controller.targetCenter().y, c.targetCenter.y, 1e-12);
    }

    // The size has the same dead zone: at level 0.8 a 0.73-wide face wants 0.9865 of the width,
    // too close to the current 1 to move, while its height moves.
    SmartZoomController controller;
    controller.setLevel(0.8);
    addFace(controller, face(0.5, 0.5, 0.73, 0.5));
    controller.update();
    EXPECT_EQ(controller.targetSize().x, 1.0);
    EXPECT_NEAR(controller.targetSize().y, 0.5 / 0.74, 1e-12);
}

TEST(SmartZoomController, DeadZoneIsMeasuredFromTheTargetNotTheSmoothedValue) {
    SmartZoomController controller;
    addFace(controller, face(0.6, 0.5, 0.2, 0.3));
    controller.update();
    ASSERT_NEAR(controller.targetCenter().x, 0.6, 1e-12);
    // Replace the history with a face 0.015 further right: the target stays, although the
    // smoothed centre is still far from both.
    for (int i = 0; i < 6; ++i) addEmptyRound(controller);
    addFace(controller, face(0.615, 0.5, 0.2, 0.3));
    controller.update();
    EXPECT_NEAR(controller.targetCenter().x, 0.6, 1e-12);
}

TEST(SmartZoomController, SmoothingCoversAFixedFractionOfTheDistancePerUpdate) {
    SmartZoomController controller;
    controller.setLevel(0.8);
    addFace(controller, face(0.8, 0.2, 0.2, 0.3));
    const Vec2 wantedSize{0.2 / 0.74, 0.3 / 0.74};
    for (int n = 1; n <= 30; ++n) {
        controller.update();
        const double remaining = std::pow(8.0 / 9.0, n);
        SCOPED_TRACE(n);
        EXPECT_NEAR(controller.smoothedCenter().x, 0.8 + (0.5 - 0.8) * remaining, 1e-12);
        EXPECT_NEAR(controller.smoothedCenter().y, 0.2 + (0.5 - 0.2) * remaining, 1e-12);
        EXPECT_NEAR(controller.smoothedSize().x, wantedSize.x + (1 - wantedSize.x) * remaining, 1e-12);
        EXPECT_NEAR(controller.smoothedSize().y, wantedSize.y + (1 - wantedSize.y) * remaining, 1e-12);
    }
}

TEST(SmartZoomController, CenterIsTheMeanOfTheHistory) {
    SmartZoomController controller;
    controller.setLevel(0.8);
    // Jittering faces: no steady trend, so all stay in the history.
    addFace(controller, face(0.40, 0.60, 0.20, 0.30));
    addFace(controller, face(0.46, 0.54, 0.22, 0.32));
    addFace(controller, face(0.43, 0.57, 0.21, 0.28));
    ASSERT_EQ(controller.history().size(), 3u);
    controller.update();
    EXPECT_NEAR(controller.targetCenter().x, 0.43, 1e-12);
    EXPECT_NEAR(controller.targetCenter().y, 0.57, 1e-12);
    EXPECT_NEAR(controller.targetSize().x, 0.21 / 0.74, 1e-12);
    EXPECT_NEAR(controller.targetSize().y, 0.30 / 0.74, 1e-12);
}

// Four rounds whose centre (on either axis) or area move the same way every step leave only the
// newest face in the history, so the crop follows a moving face without lagging behind the mean.
TEST(SmartZoomController, SteadyTrendKeepsOnlyTheNewestFace) {
    struct Case {
        const char* name;
        std::vector<Rect> rounds;
        size_t historySize;
    };
    const Case cases[] = {
        // In the moving cases the other axis and the area go up, down, up.
        {"moving right",
         {face(0.30, 0.50, 0.20, 0.3), face(0.35, 0.52, 0.21, 0.3), face(0.40, 0.49, 0.20, 0.3),
          face(0.45, 0.51, 0.21, 0.3)},
         1},
        {"moving up",
         {face(0.50, 0.60, 0.20, 0.3), face(0.52, 0.55, 0.21, 0.3), face(0.49, 0.50, 0.20, 0.3),
          face(0.51, 0.45, 0.21, 0.3)},
         1},
        // Centres jitter on both axes while the face grows.
        {"growing",
         {face(0.50, 0.50, 0.20, 0.30), face(0.52, 0.52, 0.21, 0.31), face(0.50, 0.50, 0.22, 0.32),
          face(0.52, 0.52, 0.23, 0.33)},
         1},
        // An unchanged value counts as a step down, so an identical face is a steady trend too.
        {"identical",
         {face(0.5, 0.5, 0.2, 0.3), face(0.5, 0.5, 0.2, 0.3), face(0.5, 0.5, 0.2, 0.3), face(0.5, 0.5, 0.2, 0.3)},
         1},
        // ...and a pause breaks a movement.
        {"pausing",
         {face(0.30, 0.50, 0.2, 0.30), face(0.35, 0.52, 0.2, 0.31), face(0.35, 0.49, 0.2, 0.30),
          face(0.40, 0.51, 0.2, 0.31)},
         4},
        {"jitter",
         {face(0.50, 0.50, 0.20, 0.30), face(0.52, 0.52, 0.21, 0.31), face(0.50, 0.50, 0.20, 0.30),
          face(0.52, 0.52, 0.21, 0.31)},
         4},
        {"turning back",
         {face(0.30, 0.50, 0.2, 0.30), face(0.35, 0.52, 0.2, 0.31), face(0.40, 0.50, 0.2, 0.30),
          face(0.38, 0.52, 0.2, 0.31)},
         4},
        {"three rounds right",
         {face(0.30, 0.50, 0.2, 0.3), face(0.35, 0.52, 0.2, 0.31), face(0.40, 0.50, 0.2, 0.3)},
         3},
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        for (const Rect& r : c.rounds) addFace(controller, r);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(controller.history().size(), c.historySize);
        EXPECT_EQ(controller.history().back(), c.rounds.back());
    }
}

TEST(SmartZoomController, HistoryKeepsTheLastFiveFaces) {
    // Alternating directions on every axis and in area: never a steady trend.
    const Rect rounds[] = {
        face(0.40, 0.60, 0.200, 0.30), face(0.45, 0.55, 0.210, 0.31), face(0.41, 0.59, 0.201, 0.30),
        face(0.46, 0.54, 0.211, 0.31), face(0.42, 0.58, 0.202, 0.30), face(0.47, 0.53, 0.212, 0.31),
        face(0.43, 0.57, 0.203, 0.30),
    };
    SmartZoomController controller;
    for (const Rect& r : rounds) addFace(controller, r);
    const std::deque<Rect> expected(std::begin(rounds) + 2, std::end(rounds));
    EXPECT_EQ(controller.history(), expected);
}

TEST(SmartZoomController, PicksTheLargestFaceAndTheFirstOfEqualOnes) {
    struct Case {
        const char* name;
        std::vector<Rect> faces;
        size_t picked;
    };
    const Case cases[] = {
        {"largest last", {face(0.2, 0.2, 0.1, 0.1), face(0.5, 0.5, 0.1, 0.2), face(0.7, 0.7, 0.3, 0.3)}, 2},
        {"largest first", {face(0.7, 0.7, 0.3, 0.3), face(0.2, 0.2, 0.1, 0.1)}, 0},
        // Area, not width or height, decides.
        {"wide vs tall", {face(0.3, 0.3, 0.4, 0.1), face(0.6, 0.6, 0.25, 0.25)}, 1},
        {"equal areas", {face(0.1, 0.1, 0.05, 0.05), face(0.3, 0.3, 0.2, 0.4), face(0.7, 0.7, 0.4, 0.2)}, 1},
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        controller.addDetections(c.faces);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(controller.history().size(), 1u);
        EXPECT_EQ(controller.history().back(), c.faces[c.picked]);
    }
}

// Empty rounds keep the face for five rounds in a row; the sixth clears the history.
TEST(SmartZoomController, ConsecutiveMissesClearTheHistoryFromTheSixth) {
    struct Case {
        int emptyRounds;
        size_t historySize;
    };
    const Case cases[] = {{1, 1}, {5, 1}, {6, 0}, {9, 0}};
    for (const Case& c : cases) {
        SmartZoomController controller;
        addFace(controller, face(0.3, 0.3, 0.2, 0.3));
        for (int i = 0; i < c.emptyRounds; ++i) addEmptyRound(controller);
        SCOPED_TRACE(c.emptyRounds);
        EXPECT_EQ(controller.missCount(), c.emptyRounds);
        EXPECT_EQ(controller.history().size(), c.historySize);
    }
}

TEST(SmartZoomController, AFaceResetsTheMissCount) {
    SmartZoomController controller;
    addFace(controller, face(0.3, 0.3, 0.2, 0.3));
    for (int i = 0; i < 5; ++i) addEmptyRound(controller);
    addFace(controller, face(0.32, 0.3, 0.2, 0.3));
    EXPECT_EQ(controller.missCount(), 0);
    // Five more misses are tolerated again.
    for (int i = 0; i < 5; ++i) addEmptyRound(controller);
    EXPECT_EQ(controller.history().size(), 2u);
}

TEST(SmartZoomController, LostFaceReturnsGraduallyToTheWholeFrame) {
    SmartZoomController controller;
    addFace(controller, face(0.3, 0.3, 0.2, 0.3));
    settle(controller);
    const Rect zoomed = controller.cropRect(kLandscape);
    ASSERT_LT(zoomed.width, 1280);

    for (int i = 0; i < 5; ++i) addEmptyRound(controller);
    settle(controller);
    expectRectNear(controller.cropRect(kLandscape), zoomed, 1e-9);

    addEmptyRound(controller);
    controller.update();
    EXPECT_EQ(controller.targetCenter(), (Vec2{0.5, 0.5}));
    EXPECT_EQ(controller.targetSize(), (Vec2{1, 1}));
    // One step is only part of the way back.
    const Rect step = controller.cropRect(kLandscape);
    EXPECT_GT(step.width, zoomed.width);
    EXPECT_LT(step.width, 1280);
    settle(controller);
    expectRectNear(controller.cropRect(kLandscape), {0, 0, 1280, 720}, 1e-9);
}

// The crop in pixels once the smoothed state has reached its target: grown to the frame's aspect
// ratio, centred on the face, pushed back inside the frame at the edges.
TEST(SmartZoomController, CropRectInPixels) {
    struct Case {
        const char* name;
        USize frame;
        Rect face;
        Rect crop;
    };
    // A 0.2 x 0.3 face at level 0.8 wants 0.3 / 0.74 of the frame height.
    const double h = 0.3 / 0.74;
    const Case cases[] = {
        {"centred", kLandscape, face(0.5, 0.5, 0.2, 0.3), {640 - 640 * h, 360 - 360 * h, 1280 * h, 720 * h}},
        {"off centre", kLandscape, face(0.4, 0.6, 0.2, 0.3), {512 - 640 * h, 432 - 360 * h, 1280 * h, 720 * h}},
        // 0.6 / 0.74 of the width decides; the height follows the frame's proportions.
        {"wide face",
         kLandscape,
         face(0.5, 0.5, 0.6, 0.2),
         {640 - 640 * 0.6 / 0.74, 360 - 360 * 0.6 / 0.74, 1280 * 0.6 / 0.74, 720 * 0.6 / 0.74}},
        {"top left edge", kLandscape, face(0.1, 0.1, 0.2, 0.3), {0, 0, 1280 * h, 720 * h}},
        {"bottom right edge",
         kLandscape,
         face(0.95, 0.95, 0.2, 0.3),
         {1280 - 1280 * h, 720 - 720 * h, 1280 * h, 720 * h}},
        {"portrait frame", {720, 1280}, face(0.5, 0.5, 0.2, 0.3), {360 - 360 * h, 640 - 640 * h, 720 * h, 1280 * h}},
        {"face too big", kLandscape, face(0.3, 0.3, 0.5, 0.8), {0, 0, 1280, 720}},
        {"tiny face", kLandscape, face(0.5, 0.5, 0.02, 0.03), {576, 324, 128, 72}},
    };
    for (const Case& c : cases) {
        SmartZoomController controller;
        controller.setLevel(0.8);
        addFace(controller, c.face);
        settle(controller);
        const Rect crop = controller.cropRect(c.frame);
        SCOPED_TRACE(c.name);
        expectRectNear(crop, c.crop, 1e-6);
        EXPECT_NEAR(crop.width * c.frame.height, crop.height * c.frame.width, 1e-6);
        EXPECT_GE(crop.x, 0);
        EXPECT_GE(crop.y, 0);
        EXPECT_LE(crop.x + crop.width, c.frame.width + 1e-9);
        EXPECT_LE(crop.y + crop.height, c.frame.height + 1e-9);
    }
}

TEST(SmartZoomController, CropRectOfAFrameWithoutPixelsIsEmpty) {
    SmartZoomController controller;
    addFace(controller, face(0.3, 0.3, 0.2, 0.3));
    controller.update();
    for (const USize frame : {USize{0, 0}, USize{1280, 0}, USize{0, 720}}) {
        const Rect crop = controller.cropRect(frame);
        SCOPED_TRACE(testing::Message() << frame.width << "x" << frame.height);
        EXPECT_EQ(crop.width, 0);
        EXPECT_EQ(crop.height, 0);
        EXPECT_TRUE(std::isfinite(crop.x));
        EXPECT_TRUE(std::isfinite(crop.y));
    }
}

}  // namespace
}  // namespace zlk
