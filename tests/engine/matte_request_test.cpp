#include "engine/matte_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "support/image_fixtures.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;
using image::testing::samePixels;

// Draws a filled centred ellipse (255 inside, 0 outside) or, with a single dot, one white pixel
// at the centre; remembers what it was given.
class FakeMatteProducer : public ml::IMatteProducer {
public:
    FakeMatteProducer(USize input, USize output, bool dot = false) : input_(input), output_(output), dot_(dot) {}
    USize inputSize() override { return input_; }
    USize outputSize() override { return output_; }
    void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) override {
        ++calls;
        lastInput = bgra;
        lastInputStride = bgraStride;
        cv::Mat out(static_cast<int>(output_.height), static_cast<int>(output_.width), CV_8UC1, matte, matteStride);
        out.setTo(0);
        const cv::Point centre(static_cast<int>(output_.width / 2), static_cast<int>(output_.height / 2));
        if (dot_)
            out.at<uint8_t>(centre) = 255;
        else
            cv::ellipse(out, centre,
                        cv::Size(static_cast<int>(output_.width / 4), static_cast<int>(output_.height / 3)), 0, 0, 360,
                        cv::Scalar(255), cv::FILLED);
    }

    void setPreviousMatte(const uint8_t* matte, size_t matteStride) override {
        seed = Image(output_, ImageFormat::gray8);
        for (uint32_t y = 0; y < output_.height; ++y) std::copy_n(matte + y * matteStride, output_.width, seed.row(y));
        ++seeds;
    }

    int calls = 0;
    const uint8_t* lastInput = nullptr;
    size_t lastInputStride = 0;
    int seeds = 0;
    Image seed;  // the last previous matte it was given

private:
    USize input_, output_;
    bool dot_;
};

TEST(MatteRequest, ChoosesTheNetworkByAspect) {
    const auto landscape = std::make_shared<FakeMatteProducer>(USize{256, 144}, USize{256, 144});
    const auto portrait = std::make_shared<FakeMatteProducer>(USize{256, 256}, USize{256, 256});
    struct Case {
        bool landscapeSet, portraitSet;
        USize frame, expected;
    };
    const USize wide{256, 144}, square{256, 256};
    // Narrower than 17:10 goes to the square network: 4:3, 1:1, 16:10 and every portrait frame.
    const Case cases[] = {
        {true, true, {720, 1280}, square},   {true, true, {1280, 720}, wide},   {true, true, {640, 480}, square},
        {true, true, {500, 500}, square},    {true, true, {1280, 800}, square}, {true, true, {1699, 1000}, square},
        {true, true, {1700, 1000}, wide},    {true, true, {1, 720}, square},    {true, true, {720, 1}, wide},
        {true, true, {0, 0}, wide},          {true, false, {640, 480}, wide},   {false, true, {1280, 720}, square},
        {false, false, {720, 1280}, {0, 0}},
    };
    for (const Case& c : cases) {
        MatteRequest request;
        if (c.landscapeSet) request.setProducer(landscape, 0);
        if (c.portraitSet) request.setProducer(portrait, 1);
        EXPECT_EQ(request.inputSize(c.frame), c.expected) << c.frame.width << "x" << c.frame.height;
    }
    // A limit of 1:1 sends only portrait frames to the square network; an empty limit is ignored.
    MatteRequest limited;
    limited.setProducer(landscape, 0);
    limited.setProducer(portrait, 1);
    limited.setSquareLimit({1, 1});
    limited.setSquareLimit({0, 5});
    EXPECT_EQ(limited.squareLimit(), (USize{1, 1}));
    EXPECT_EQ(limited.inputSize({640, 480}), wide);
    EXPECT_EQ(limited.inputSize({500, 500}), wide);
    EXPECT_EQ(limited.inputSize({499, 500}), square);

    // request runs the chosen producer.
    MatteRequest request;
    request.setProducer(landscape, 7);  // any index but 1 is the landscape slot
    request.setProducer(portrait, 1);
    Image input(256, 256, ImageFormat::bgra8), matte;
    request.request(input, {640, 480}, matte);
    EXPECT_EQ(portrait->calls, 1);
    EXPECT_EQ(landscape->calls, 0);
    EXPECT_EQ(portrait->lastInput, input.data());
    EXPECT_EQ(portrait->lastInputStride, 256u * 4);
}

TEST(MatteRequest, FailuresLeaveTheMatteAlone) {
    const auto producer = std::make_shared<FakeMatteProducer>(USize{256, 256}, USize{256, 256});
    struct Case {
        bool withProducer;
        Image input;
        std::string message;
    };
    Case cases[] = {
        {false, Image(256, 256, ImageFormat::bgra8), "No producer"},
        {true, Image(256, 144, ImageFormat::bgra8), "Invalid input size"},
        {true, Image(256, 256, ImageFormat::rgba8), "Invalid input format"},
    };
    for (Case& c : cases) {
        MatteRequest request;
        if (c.withProducer) request.setProducer(producer, 0);
        Image matte = image::testing::randomImage(5, 4, ImageFormat::gray8, 1);
        const Image before = matte;
        try {
            request.request(c.input, {1280, 720}, matte);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::logic_error& error) {  // invalid_argument is a logic_error too
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&error) != nullptr, c.withProducer) << c.message;
        }
        EXPECT_TRUE(samePixels(matte, before)) << c.message;
    }
    EXPECT_EQ(producer->calls, 0);
}

// The network that takes over after a change of shape (or of producer) starts from the matte the
// other one made, scaled to its own size; staying with one network hands nothing over.
TEST(MatteRequest, TheNetworkTakingOverStartsFromTheLastMatte) {
    const auto landscape = std::make_shared<FakeMatteProducer>(USize{32, 18}, USize{32, 18});
    const auto square = std::make_shared<FakeMatteProducer>(USize{24, 24}, USize{24, 24});
    MatteRequest request;
    request.setProducer(landscape, 0);
    request.setProducer(square, 1);
    request.setRegionTracking(false);  // the whole frame every time: only the shape changes the network
    Image matte, input;
    const auto run = [&](USize frame) {
        const Image picture = image::testing::randomImage(frame.width, frame.height, ImageFormat::bgra8, 3);
        request.shrinkForModel(picture, request.modelRegion(picture.size()), input);
        request.request(input, frame, matte);
    };
    // What a producer's raw ellipse looks like scaled to the other one's size.
    const auto scaledRaw = [](FakeMatteProducer& from, USize to) {
        Image raw(from.outputSize(), ImageFormat::gray8);
        const int calls = from.calls;
        from.produce(nullptr, 0, raw.data(), static_cast<size_t>(raw.stride()));
        from.calls = calls;
        cv::Mat scaled;
        cv::resize(image::asMat(raw), scaled, cv::Size(static_cast<int>(to.width), static_cast<int>(to.height)), 0, 0,
                   cv::INTER_LINEAR);
        return scaled;
    };

    run({640, 480});
    run({640, 480});
    EXPECT_EQ(square->seeds, 0);  // the first matte starts from nothing, the second from its own
    run({1280, 720});
    ASSERT_EQ(landscape->seeds, 1);
    EXPECT_LE(cv::norm(image::asMat(landscape->seed), scaledRaw(*square, {32, 18}), cv::NORM_INF), 1.0);
    run({1280, 720});
    run({480, 480});
    ASSERT_EQ(square->seeds, 1);
    EXPECT_LE(cv::norm(image::asMat(square->seed), scaledRaw(*landscape, {24, 24}), cv::NORM_INF), 1.0);
    EXPECT_EQ(landscape->seeds, 1);

    // A new producer in the slot (another preset) continues the matte too.
    const auto next = std::make_shared<FakeMatteProducer>(USize{40, 20}, USize{40, 20});
    request.setProducer(next, 1);
    run({480, 480});
    EXPECT_EQ(next->seeds, 1);
}

// Shapes the network never sees in practice, and a different one every frame: the matte always has
// the chosen network's size, and each change of network hands the matte over once.
TEST(MatteRequest, OddShapesAndASizeChangeEveryFrame) {
    const auto landscape = std::make_shared<FakeMatteProducer>(USize{32, 18}, USize{32, 18});
    const auto square = std::make_shared<FakeMatteProducer>(USize{24, 24}, USize{24, 24});
    MatteRequest request;
    request.setProducer(landscape, 0);
    request.setProducer(square, 1);
    // The network's choice for each whole frame; the second look on a region is tested on its own.
    request.setSecondLook(false);
    struct Case {
        USize frame, matte;
    };
    const Case cases[] = {{{1, 720}, {24, 24}}, {{720, 1}, {32, 18}},  {{1, 1}, {24, 24}},     {{1280, 720}, {32, 18}},
                          {{3, 2}, {24, 24}},   {{4000, 1}, {32, 18}}, {{640, 480}, {24, 24}}, {{17, 10}, {32, 18}}};
    Image input, matte;
    int switches = 0;
    USize previous{};
    for (const Case& c : cases) {
        const Image picture = image::testing::randomImage(c.frame.width, c.frame.height, ImageFormat::bgra8, 5);
        request.shrinkForModel(picture, request.modelRegion(picture.size()), input);
        ASSERT_EQ(input.size(), request.inputSize(c.frame));
        request.request(input, c.frame, matte);
        EXPECT_EQ(matte.size(), c.matte) << c.frame.width << "x" << c.frame.height;
        if (previous.nonEmpty() && previous != c.matte) ++switches;
        previous = c.matte;
    }
    EXPECT_EQ(landscape->seeds + square->seeds, switches);
}

// The shrink both engines share: the frame averaged over each input pixel's area; an RGBA frame
// gives the same bytes as the BGRA one; other formats are refused and no producer means no input.
TEST(MatteRequest, ShrinksTheFrameByAreaForBothChannelOrders) {
    MatteRequest request;
    Image input = image::testing::randomImage(3, 3, ImageFormat::gray8, 1);
    const Image bgra = image::testing::randomImage(130, 97, ImageFormat::bgra8, 11);
    request.shrinkForModel(bgra, PixelRect::whole(bgra.size()), input);
    EXPECT_TRUE(input.empty());

    request.setProducer(std::make_shared<FakeMatteProducer>(USize{32, 24}, USize{32, 24}), 1);
    request.shrinkForModel(bgra, PixelRect::whole(bgra.size()), input);
    ASSERT_EQ(input.size(), (USize{32, 24}));
    ASSERT_EQ(input.format(), ImageFormat::bgra8);
    cv::Mat expected;
    cv::resize(image::asMat(bgra), expected, cv::Size(32, 24), 0, 0, cv::INTER_AREA);
    EXPECT_LE(cv::norm(image::asMat(input), expected, cv::NORM_INF), 1.0);

    Image rgba(bgra.size(), ImageFormat::rgba8);
    cv::cvtColor(image::asMat(bgra), image::asMat(rgba), cv::COLOR_BGRA2RGBA);
    Image fromRgba;
    request.shrinkForModel(rgba, PixelRect::whole(rgba.size()), fromRgba);
    EXPECT_TRUE(samePixels(fromRgba, input));

    EXPECT_THROW(request.shrinkForModel(Image(8, 8, ImageFormat::gray8), PixelRect::whole({8, 8}), input),
                 std::invalid_argument);
}

TEST(MatteRequest, SmoothsWithOneBoxPass) {
    // One white pixel spreads one pixel each way: the 3 x 3 square round it holds round(255 / 9) = 28
    // and nothing else is touched.
    static_assert(MattePostProcessor::kPasses == 1);
    MatteRequest request;
    request.setProducer(std::make_shared<FakeMatteProducer>(USize{32, 24}, USize{21, 21}, true), 0);
    Image input(32, 24, ImageFormat::bgra8);
    Image matte(3, 3, ImageFormat::bgra8);  // wrong size and format: replaced
    request.request(input, {640, 480}, matte);
    ASSERT_EQ(matte.size(), (USize{21, 21}));
    ASSERT_EQ(matte.format(), ImageFormat::gray8);
    for (uint32_t y = 0; y < 21; ++y)
        for (uint32_t x = 0; x < 21; ++x) {
            const bool inside = x >= 9 && x <= 11 && y >= 9 && y <= 11;
            EXPECT_EQ(matte.row(y)[x], inside ? 28 : 0) << x << "," << y;
        }
}

TEST(MatteRequest, SmoothedEllipseEqualsSeparateBlurs) {
    const auto producer = std::make_shared<FakeMatteProducer>(USize{256, 144}, USize{256, 144});
    MatteRequest request;
    request.setProducer(producer, 0);
    request.setRegionTracking(false);  // the same model input twice
    Image input(256, 144, ImageFormat::bgra8), matte;
    request.request(input, {1280, 720}, matte);

    // The producer's raw ellipse blurred kPasses times, each pass into a fresh image.
    Image raw(256, 144, ImageFormat::gray8);
    producer->produce(input.data(), 256 * 4, raw.data(), 256);
    cv::Mat expected = image::asMat(raw).clone();
    for (int pass = 0; pass < MattePostProcessor::kPasses; ++pass) {
        cv::Mat next;
        cv::blur(expected, next, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        expected = next;
    }
    EXPECT_EQ(cv::norm(image::asMat(matte), expected, cv::NORM_INF), 0.0);
    // Inside stays person, far outside background, the edge is soft.
    EXPECT_EQ(matte.row(72)[128], 255);
    EXPECT_EQ(matte.row(2)[2], 0);
    EXPECT_GT(matte.row(72)[128 - 64], 0);
    EXPECT_LT(matte.row(72)[128 - 64], 255);

    // A second frame reuses the matte's memory.
    const uint8_t* memory = matte.data();
    request.request(input, {1280, 720}, matte);
    EXPECT_EQ(matte.data(), memory);
}

TEST(MatteRequest, GuideSizeFollowsTheFrameUpTo640Pixels) {
    MatteRequest request;
    request.setProducer(std::make_shared<FakeMatteProducer>(USize{256, 144}, USize{256, 144}), 0);
    EXPECT_EQ(request.guideSize({1280, 720}), (USize{0, 0}));  // refinement off
    request.setRefinement(true);
    struct Case {
        USize frame, guide;
    };
    const Case cases[] = {{{1280, 720}, {640, 360}}, {{720, 1280}, {360, 640}}, {{1920, 1080}, {640, 360}},
                          {{640, 360}, {640, 360}},  {{321, 123}, {321, 123}},  {{1, 1}, {1, 1}},
                          {{3000, 1}, {640, 1}},     {{0, 0}, {0, 0}}};
    for (const Case& c : cases)
        EXPECT_EQ(request.guideSize(c.frame), c.guide) << c.frame.width << "x" << c.frame.height;
    MatteRequest withoutProducer;
    withoutProducer.setRefinement(true);
    EXPECT_EQ(withoutProducer.guideSize({1280, 720}), (USize{0, 0}));
}

TEST(MatteRequest, RefinesOnTheGuideOnlyWhenSwitchedOn) {
    // The fake's ellipse over a guide with a bright square inside it. Off, the request gives the
    // smoothed matte as before and leaves `refined` alone; on, it gives both.
    const auto producer = std::make_shared<FakeMatteProducer>(USize{64, 36}, USize{64, 36});
    Image guide = image::testing::filled(160, 90, 30, 30, 30, 255);
    for (uint32_t y = 20; y < 70; ++y)
        for (uint32_t x = 50; x < 110; ++x) std::fill_n(guide.row(y) + 4 * x, 3, uint8_t{220});
    const Image input(64, 36, ImageFormat::bgra8);

    MatteRequest plain;
    plain.setProducer(producer, 0);
    Image expected;
    plain.request(input, {1280, 720}, expected);

    MatteRequest request;
    request.setProducer(producer, 0);
    request.setRegionTracking(false);  // the same model input every time
    Image matte, refined = image::testing::randomImage(3, 2, ImageFormat::gray8, 9);
    const Image untouched = refined;
    EXPECT_FALSE(request.request(input, {1280, 720}, matte, guide, refined));
    EXPECT_TRUE(samePixels(matte, expected));
    EXPECT_TRUE(samePixels(refined, untouched));

    request.setRefinement(true);
    EXPECT_TRUE(request.request(input, {1280, 720}, matte, guide, refined));
    EXPECT_TRUE(samePixels(matte, expected));  // the smoothed matte is still given
    ASSERT_EQ(refined.size(), guide.size());
    // Inside the bright square and the ellipse: person. Outside both: background.
    EXPECT_GT(refined.row(45)[80], 200);
    EXPECT_LT(refined.row(5)[5], 20);
    EXPECT_FALSE(request.request(input, {1280, 720}, matte, Image(), refined));  // no guide, no refinement
}

// Segments by content, as a network does: person wherever the input's green is at least 128.
// Remembers the last previous matte it was handed.
class GreenMatte : public ml::IMatteProducer {
public:
    explicit GreenMatte(USize size) : size_(size) {}
    USize inputSize() override { return size_; }
    USize outputSize() override { return size_; }
    void produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) override {
        ++calls;
        input = Image(size_, ImageFormat::bgra8);
        for (uint32_t y = 0; y < size_.height; ++y) {
            std::copy_n(bgra + y * bgraStride, size_t{size_.width} * 4, input.row(y));
            for (uint32_t x = 0; x < size_.width; ++x)
                matte[y * matteStride + x] = bgra[y * bgraStride + 4 * x + 1] >= 128 ? 255 : 0;
        }
    }
    void setPreviousMatte(const uint8_t* matte, size_t matteStride) override {
        ++seeds;
        seed = Image(size_, ImageFormat::gray8);
        for (uint32_t y = 0; y < size_.height; ++y) std::copy_n(matte + y * matteStride, size_.width, seed.row(y));
    }
    Image seed, input;
    int calls = 0;
    int seeds = 0;

private:
    USize size_;
};

// A black frame with green people.
Image people(USize frame, const std::vector<PixelRect>& persons) {
    Image picture(frame, ImageFormat::bgra8);
    picture.clear();
    for (const PixelRect& person : persons)
        for (uint32_t y = person.y; y < person.y + person.height; ++y)
            for (uint32_t x = person.x; x < person.x + person.width; ++x) picture.row(y)[4 * x + 1] = 255;
    return picture;
}

bool contains(const PixelRect& outer, const PixelRect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Both networks (a wide one and a square one) behind one request, frame after frame as an engine
// drives it: the region it plans, its shrink, the matte.
struct Follower {
    Follower() {
        request.setProducer(landscape, 0);
        request.setProducer(square, 1);
    }
    PixelRect step(const Image& frame) {
        const PixelRect region = request.modelRegion(frame.size());
        request.shrinkForModel(frame, region, input);
        request.request(input, frame.size(), matte);
        return region;
    }
    // The matte value at a frame pixel: the matte covers the frame at whatever size it has.
    int at(USize frame, uint32_t x, uint32_t y) const {
        return matte.row(y * matte.height() / frame.height)[x * matte.width() / frame.width];
    }
    // How far inside a person of `region` the matte is sure to be 255: three network pixels (the
    // box pass and the scaling soften the outline over about two).
    double sureInside(const PixelRect& region) const {
        const USize network = request.regionInputSize(region);
        return 3.0 * std::max(double(region.width) / network.width, double(region.height) / network.height);
    }
    std::shared_ptr<GreenMatte> landscape = std::make_shared<GreenMatte>(USize{128, 72});
    std::shared_ptr<GreenMatte> square = std::make_shared<GreenMatte>(USize{96, 96});
    MatteRequest request;
    Image input, matte;
};

// After one whole frame the network is given a region round a single person, at its network's
// aspect and inside the frame, and the matte, at the frame's size, keeps the person and is
// background outside the region. No person, two people, a person (nearly) filling the frame and
// lines of one pixel keep the whole frame.
TEST(MatteRequest, GivesTheNetworkARegionRoundOnePerson) {
    struct Case {
        const char* name;
        USize frame;
        std::vector<PixelRect> persons;
        bool region;
    };
    const Case cases[] = {
        {"one person, 16:9", {1280, 720}, {{560, 200, 160, 400}}, true},
        {"one person, 4:3", {640, 480}, {{260, 120, 120, 300}}, true},
        {"cut by the frame's bottom", {1280, 720}, {{500, 300, 200, 420}}, true},
        {"at a frame corner", {1280, 720}, {{0, 0, 120, 200}}, true},
        {"at the opposite corner", {1280, 720}, {{1160, 520, 120, 200}}, true},
        {"no person", {1280, 720}, {}, false},
        {"two people", {1280, 720}, {{200, 200, 100, 300}, {900, 200, 100, 300}}, false},
        {"filling the frame", {1280, 720}, {{0, 0, 1280, 720}}, false},
        {"nearly filling it", {1280, 720}, {{40, 20, 1200, 700}}, false},
        {"a column", {1, 720}, {{0, 300, 1, 100}}, false},
        {"a row", {720, 1}, {{300, 0, 100, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Follower follower;
        const Image frame = people(c.frame, c.persons);
        EXPECT_EQ(follower.step(frame), PixelRect::whole(c.frame));
        const PixelRect region = follower.step(frame);
        if (!c.region) {
            EXPECT_EQ(region, PixelRect::whole(c.frame));
            continue;
        }
        ASSERT_NE(region, PixelRect::whole(c.frame));
        ASSERT_TRUE(contains(PixelRect::whole(c.frame), region));
        const PixelRect& person = c.persons.front();
        EXPECT_TRUE(contains(region, person));
        // The region has the aspect of the network it goes to: both cases' people go to the square one.
        EXPECT_NEAR(double(region.width) / region.height, 1.0, 0.01);
        EXPECT_EQ(follower.input.size(), (USize{96, 96}));
        ASSERT_EQ(follower.matte.size(), c.frame);
        const double in = follower.sureInside(region);
        for (uint32_t y = 0; y < c.frame.height; y += 7)
            for (uint32_t x = 0; x < c.frame.width; x += 7) {
                const bool inside = x >= person.x + in && x + in < person.x + person.width && y >= person.y + in &&
                                    y + in < person.y + person.height;
                const bool outside = !contains(region, {x, y, 1, 1});
                if (inside) {
                    ASSERT_EQ(follower.at(c.frame, x, y), 255) << x << "," << y;
                }
                if (outside) {
                    ASSERT_EQ(follower.at(c.frame, x, y), 0) << x << "," << y;
                }
            }
    }
}

// A person moving 6 pixels a frame: the region stays put while it holds them and moves on before
// they reach its edge, so no frame's matte cuts them and the region moves now and then, not on
// every frame. A person leaping out of the region is cut in that one frame; the next frame is the
// whole frame, then a region round them again.
TEST(MatteRequest, TheRegionHoldsStillAndFollowsAMovingPerson) {
    const USize frame{1280, 720};
    Follower follower;
    PixelRect last{};
    int moves = 0;
    for (uint32_t t = 0; t < 60; ++t) {
        const PixelRect person{300 + 6 * t, 240, 140, 380};
        const PixelRect region = follower.step(people(frame, {person}));
        if (t > 1 && region != last) ++moves;
        last = region;
        const auto in = static_cast<uint32_t>(std::ceil(follower.sureInside(region)));
        for (uint32_t y = person.y + in; y + in < person.y + person.height; y += 5)
            for (uint32_t x = person.x + in; x + in < person.x + person.width; x += 5)
                ASSERT_EQ(follower.at(frame, x, y), 255) << "frame " << t << " at " << x << "," << y;
    }
    EXPECT_GE(moves, 1);
    EXPECT_LE(moves, 12);

    const PixelRect leapt{100, 240, 140, 380};
    EXPECT_EQ(follower.step(people(frame, {leapt})), last);
    EXPECT_EQ(follower.step(people(frame, {leapt})), PixelRect::whole(frame));
    EXPECT_TRUE(contains(follower.step(people(frame, {leapt})), leapt));
}

// A network shown a new region starts from the last matte as it lies on that region: the person
// where they are in it, background where the old region did not reach.
TEST(MatteRequest, ARegionMoveHandsTheMatteOver) {
    const USize frame{1280, 720};
    Follower follower;
    const PixelRect person{300, 240, 140, 380};
    follower.step(people(frame, {person}));
    const PixelRect first = follower.step(people(frame, {person}));
    ASSERT_NE(first, PixelRect::whole(frame));
    // A step to the right that keeps the person inside the region but near its edge: the region
    // is planned anew.
    const PixelRect moved{400, 240, 140, 380};
    follower.step(people(frame, {moved}));
    const PixelRect second = follower.step(people(frame, {moved}));
    ASSERT_NE(second, first);
    ASSERT_TRUE(contains(first, moved));
    const Image& seed = follower.square->seed;
    ASSERT_EQ(seed.size(), (USize{96, 96}));
    // Seed pixel centres on the frame; the last matte had the person at `moved`, within `first`.
    for (uint32_t v = 0; v < 96; ++v)
        for (uint32_t u = 0; u < 96; ++u) {
            const double x = second.x + (u + 0.5) * second.width / 96;
            const double y = second.y + (v + 0.5) * second.height / 96;
            const double px = first.width / 96.0, py = first.height / 96.0;  // one matte pixel
            const bool onPerson = x > moved.x + 2 * px && x < moved.x + moved.width - 2 * px && y > moved.y + 2 * py &&
                                  y < moved.y + moved.height - 2 * py;
            const bool away = x < moved.x - 2 * px || x > moved.x + moved.width + 2 * px || y < moved.y - 2 * py ||
                              x < first.x || x >= first.x + first.width;
            if (onPerson) {
                ASSERT_EQ(seed.row(v)[u], 255) << u << "," << v;
            }
            if (away) {
                ASSERT_EQ(seed.row(v)[u], 0) << u << "," << v;
            }
        }
}

// The frame that places a region (here the first) is given to the network once more, on that
// region: its matte is the region's, the same as the next frame's on the same picture, and the
// square network is left as a frame on that region leaves it (seeded once, on taking over), so the
// next frame goes on from there without another hand-over. An input that is not the request's own
// whole-frame shrink, a frame without a person, and the second look switched off run the network
// once.
TEST(MatteRequest, TheFrameThatPlacesARegionSeesItAtOnce) {
    const USize size{1280, 720};
    const Image frame = people(size, {{560, 200, 160, 400}});
    Follower follower;
    EXPECT_EQ(follower.step(frame), PixelRect::whole(size));
    EXPECT_EQ(follower.landscape->calls, 1);
    EXPECT_EQ(follower.square->calls, 1);
    EXPECT_EQ(follower.square->seeds, 1);
    ASSERT_EQ(follower.matte.size(), size);
    const PixelRect region = follower.request.modelRegion(size);
    ASSERT_NE(region, PixelRect::whole(size));
    Image expected;
    follower.request.shrinkForModel(frame, region, expected);
    EXPECT_TRUE(image::testing::samePixels(follower.square->input, expected));
    const Image first = follower.matte;

    EXPECT_EQ(follower.step(frame), region);
    EXPECT_EQ(follower.square->calls, 2);
    EXPECT_EQ(follower.square->seeds, 1);
    EXPECT_EQ(follower.landscape->calls, 1);
    EXPECT_TRUE(image::testing::samePixels(follower.matte, first));

    struct Case {
        const char* name;
        bool copyInput;
        bool secondLook;
        std::vector<PixelRect> persons;
    };
    const Case once[] = {{"a copy of the input", true, true, {{560, 200, 160, 400}}},
                         {"no person", false, true, {}},
                         {"second look off", false, false, {{560, 200, 160, 400}}}};
    for (const Case& c : once) {
        SCOPED_TRACE(c.name);
        Follower fresh;
        fresh.request.setSecondLook(c.secondLook);
        const Image picture = people(size, c.persons);
        fresh.request.shrinkForModel(picture, PixelRect::whole(size), fresh.input);
        const Image copy = fresh.input;
        fresh.request.request(c.copyInput ? copy : fresh.input, size, fresh.matte);
        EXPECT_EQ(fresh.landscape->calls + fresh.square->calls, 1);
        EXPECT_EQ(fresh.matte.size(), (USize{128, 72}));
    }
}

// A region is planned for frames of one size: a frame of another size, every frame, takes the
// whole frame and gets a matte of the network's size; regions off, always the whole frame.
TEST(MatteRequest, NoRegionCarriesIntoAFrameOfAnotherSize) {
    Follower follower;
    const USize sizes[] = {{1280, 720}, {1280, 720}, {640, 360}, {1280, 720}, {960, 720}, {1, 1}, {1280, 720}};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const USize frame = sizes[i];
        const bool sameAsBefore = i > 0 && sizes[i - 1] == frame;
        const uint32_t w = std::max(1u, frame.width / 8), h = std::max(1u, frame.height / 2);
        const PixelRect region = follower.step(people(frame, {{frame.width / 2, frame.height / 4, w, h}}));
        EXPECT_EQ(region == PixelRect::whole(frame), !sameAsBefore) << i;
    }
    follower.request.setRegionTracking(false);
    const Image frame = people({1280, 720}, {{600, 200, 100, 300}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(follower.step(frame), PixelRect::whole({1280, 720}));
}

// The shrink of a region is the resizer's area shrink of that part of the frame; a region outside
// the frame or without pixels is refused.
TEST(MatteRequest, ShrinksARegionOfTheFrame) {
    MatteRequest request;
    request.setProducer(std::make_shared<FakeMatteProducer>(USize{32, 18}, USize{32, 18}), 0);
    request.setProducer(std::make_shared<FakeMatteProducer>(USize{24, 24}, USize{24, 24}), 1);
    const Image frame = image::testing::randomImage(200, 120, ImageFormat::bgra8, 21);
    const PixelRect regions[] = {{0, 0, 200, 120}, {37, 11, 90, 90}, {150, 60, 50, 60}, {0, 0, 1, 1}, {199, 119, 1, 1}};
    for (const PixelRect& r : regions) {
        Image input;
        request.shrinkForModel(frame, r, input);
        ASSERT_EQ(input.size(), request.regionInputSize(r));
        Image expected;
        image::Resizer().resize(frame.subImage({double(r.x), double(r.y), double(r.width), double(r.height)}), expected,
                                input.size(), image::Interpolation::area);
        EXPECT_TRUE(samePixels(input, expected)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    const PixelRect bad[] = {
        {0, 0, 0, 10}, {0, 0, 201, 120}, {150, 0, 51, 10}, {0, 119, 10, 2}, {4294967295u, 0, 2, 2}};
    Image input;
    for (const PixelRect& r : bad)
        EXPECT_THROW(request.shrinkForModel(frame, r, input), std::invalid_argument) << r.x << "," << r.width;
}

// The smoothing's own box passes against cv::blur on random mattes of odd and tiny sizes, read
// from padded rows and written into a padded view (whose padding must survive).
TEST(MattePostProcessor, EqualsOpenCvBlurs) {
    const USize sizes[] = {{1, 1}, {1, 5}, {6, 1}, {2, 2}, {3, 7}, {37, 19}, {256, 144}};
    uint32_t seed = 70;
    MattePostProcessor smoother;  // one instance: its work memory shrinks and grows between sizes
    for (const USize size : sizes) {
        const auto raw = image::testing::randomPadded(size.width, size.height, ImageFormat::gray8, 3, ++seed);
        cv::Mat expected = image::asMat(raw.image).clone();
        for (int pass = 0; pass < MattePostProcessor::kPasses; ++pass) {
            cv::Mat next;
            cv::blur(expected, next, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
            expected = next;
        }
        auto out = image::testing::randomPadded(size.width, size.height, ImageFormat::gray8, 5, ++seed);
        const std::vector<uint8_t> storageBefore = out.storage;
        smoother.apply(raw.image, out.image);
        const auto label = std::to_string(size.width) + "x" + std::to_string(size.height);
        EXPECT_EQ(cv::norm(image::asMat(out.image), expected, cv::NORM_INF), 0.0) << label;
        for (uint32_t y = 0; y < size.height; ++y)
            for (int64_t i = size.width; i < out.image.stride(); ++i) {
                const size_t at = static_cast<size_t>(out.image.stride() * y + i);
                ASSERT_EQ(out.storage[at], storageBefore[at]) << label << " padding of row " << y;
            }
    }
}

}  // namespace
}  // namespace zlk
