#include "image/guided_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "image/guided_filter_rows.h"
#include "image/resizer.h"
#include "support/cpu_paths.h"
#include "support/image_fixtures.h"
#include "support/row_check.h"
#include "utils/cpu_features.h"

namespace zlk::image {
namespace {

namespace rows = guided_filter_rows;
using testing::filled;
using testing::randomImage;
using testing::samePixels;
using testing_support::expectRowsMatch;
using testing_support::processorHasAvx2;
using testing_support::RowOutputs;
using testing_support::RowVariants;

// Widths around the vector steps (8 and 16 pixels) and a frame-sized one: every tail length.
const uint32_t kRowWidths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 100, 641};

TEST(GuidedFilterRows, LumaRowsAgree) {
    const RowVariants<decltype(&rows::lumaRow_C)> variants = {{"C", rows::lumaRow_C},
                                                              {"AVX2", rows::lumaRow_AVX2, testing_support::kAvx2}};
    for (const uint32_t width : kRowWidths) {
        const Image bgra = randomImage(width, 1, ImageFormat::bgra8, width, /*saturated=*/true);
        expectRowsMatch(
            variants, [&](auto row, RowOutputs& out) { row(bgra.row(0), out.take<uint8_t>(width), width); },
            "width " + std::to_string(width));
    }
    // White stays white and black black: the weights add up to 256.
    const uint8_t white[4] = {255, 255, 255, 255}, black[4] = {0, 0, 0, 255};
    uint8_t grey = 0;
    rows::lumaRow_C(white, &grey, 1);
    EXPECT_EQ(grey, 255);
    rows::lumaRow_C(black, &grey, 1);
    EXPECT_EQ(grey, 0);
}

// Window sums as the filter makes them: n pixels of a guide and a matte that follows it in part.
struct WindowSums {
    std::vector<int32_t> i, p, ii, ip;
};

WindowSums randomWindowSums(uint32_t width, int32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    WindowSums sums;
    for (uint32_t x = 0; x < width; ++x) {
        int32_t si = 0, sp = 0, sii = 0, sip = 0;
        // Every fourth window is flat (variance 0), the rest mix edges, texture and noise.
        const bool flat = x % 4 == 0;
        const int32_t level = static_cast<int32_t>(random() % 256);
        for (int32_t k = 0; k < count; ++k) {
            const int32_t i = flat ? level : static_cast<int32_t>(random() % 256);
            const int32_t p = random() % 3 == 0 ? static_cast<int32_t>(random() % 256) : (i > 128 ? 255 : 0);
            si += i, sp += p, sii += i * i, sip += i * p;
        }
        sums.i.push_back(si), sums.p.push_back(sp), sums.ii.push_back(sii), sums.ip.push_back(sip);
    }
    return sums;
}

TEST(GuidedFilterRows, CoefficientRowsAgree) {
    const RowVariants<decltype(&rows::coefficientsRow_C)> variants = {
        {"C", rows::coefficientsRow_C}, {"AVX2", rows::coefficientsRow_AVX2, testing_support::kAvx2}};
    for (const int32_t radius : {0, 1, 4, 7}) {
        const int32_t count = (2 * radius + 1) * (2 * radius + 1);
        for (const uint32_t width : kRowWidths) {
            const WindowSums sums = randomWindowSums(width, count, width * 31 + static_cast<uint32_t>(radius));
            for (const float eps : {1.0f, 65.0f, 2000.0f}) {
                expectRowsMatch(
                    variants,
                    [&](auto row, RowOutputs& out) {
                        row(sums.i.data(), sums.p.data(), sums.ii.data(), sums.ip.data(),
                            1.0f / static_cast<float>(count), eps, out.take<int32_t>(width), out.take<int32_t>(width),
                            width);
                    },
                    "width " + std::to_string(width) + " radius " + std::to_string(radius) + " eps " +
                        std::to_string(eps));
            }
        }
    }
}

TEST(GuidedFilterRows, CoefficientsOfKnownWindows) {
    // A window whose matte is the guide itself fits a = var / (var + eps), b = mean (1 - a).
    // Guide values 0 and 200 in equal parts (n = 2): mean 100, var 10000; eps 100 -> a = 100/101.
    const int32_t sumI = 200, sumP = 200, sumII = 40000, sumIP = 40000;
    int32_t slope = 0, offset = 0;
    rows::coefficientsRow_C(&sumI, &sumP, &sumII, &sumIP, 0.5f, 100.0f, &slope, &offset, 1);
    EXPECT_EQ(slope, std::lround(4096.0 * 100.0 / 101.0));         // 4055
    EXPECT_EQ(offset, std::lround(16.0 * 100.0 * (1.0 / 101.0)));  // 16
    // A flat window (var 0) keeps its mean matte: a = 0, b = mean p = 77.
    const int32_t flatI = 2 * 90, flatP = 2 * 77, flatII = 2 * 8100, flatIP = 2 * 90 * 77;
    rows::coefficientsRow_C(&flatI, &flatP, &flatII, &flatIP, 0.5f, 65.0f, &slope, &offset, 1);
    EXPECT_EQ(slope, 0);
    EXPECT_EQ(offset, 77 * 16);
}

TEST(GuidedFilterRows, ApplyRowsAgree) {
    const RowVariants<decltype(&rows::applyRow_C)> variants = {{"C", rows::applyRow_C},
                                                               {"AVX2", rows::applyRow_AVX2, testing_support::kAvx2}};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> slopes(-3.0f, 3.0f), offsets(-400.0f, 600.0f);
    for (const uint32_t width : kRowWidths) {
        for (const uint32_t coarse : {1u, (width + 1) / 2, width}) {
            std::vector<float> slope(coarse + 1), offset(coarse + 1);
            for (uint32_t x = 0; x < coarse; ++x) slope[x] = slopes(random), offset[x] = offsets(random);
            slope[coarse] = slope[coarse - 1], offset[coarse] = offset[coarse - 1];
            std::vector<int32_t> left(width);
            std::vector<float> weight(width);
            for (uint32_t x = 0; x < width; ++x) {
                const float position = std::clamp((x + 0.5f) * static_cast<float>(coarse) / width - 0.5f, 0.0f,
                                                  static_cast<float>(coarse - 1));
                left[x] = static_cast<int32_t>(position);
                weight[x] = position - static_cast<float>(left[x]);
            }
            const Image guide = randomImage(width, 1, ImageFormat::gray8, width + coarse, true);
            expectRowsMatch(
                variants,
                [&](auto row, RowOutputs& out) {
                    row(slope.data(), offset.data(), left.data(), weight.data(), guide.row(0), out.take<uint8_t>(width),
                        width);
                },
                "width " + std::to_string(width) + " coarse " + std::to_string(coarse));
        }
    }
}

// A person (bright, right of column 45) in front of a dark background, with a little noise, and the
// matte a network at an eighth of the size would give: the 8 x 8 block averages of the true matte.
struct EdgeFixture {
    static constexpr uint32_t kWidth = 96, kHeight = 64, kEdge = 45;
    Image guide{kWidth, kHeight, ImageFormat::bgra8};
    Image truth{kWidth, kHeight, ImageFormat::gray8};
    Image blocky{kWidth / 8, kHeight / 8, ImageFormat::gray8};

    EdgeFixture() {
        std::mt19937 random(3);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const bool person = x >= kEdge;
                const uint8_t level = static_cast<uint8_t>((person ? 190 : 50) + static_cast<int>(random() % 7) - 3);
                uint8_t* p = guide.row(y) + 4 * x;
                p[0] = p[1] = p[2] = level, p[3] = 255;
                truth.row(y)[x] = person ? 255 : 0;
            }
        for (uint32_t y = 0; y < blocky.height(); ++y)
            for (uint32_t x = 0; x < blocky.width(); ++x) {
                uint32_t sum = 0;
                for (uint32_t dy = 0; dy < 8; ++dy)
                    for (uint32_t dx = 0; dx < 8; ++dx) sum += truth.row(8 * y + dy)[8 * x + dx];
                blocky.row(y)[x] = static_cast<uint8_t>((sum + 32) / 64);
            }
    }
};

// Mean |a - b| over the columns within 8 pixels of the edge, where the two mattes differ.
double edgeBandError(const Image& a, const Image& b) {
    double sum = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = EdgeFixture::kEdge - 8; x < EdgeFixture::kEdge + 8; ++x)
            sum += std::abs(int{a.row(y)[x]} - int{b.row(y)[x]});
    return sum / (16.0 * a.height());
}

TEST(GuidedMatteFilter, PullsABlockyMatteOntoTheGuidesEdge) {
    const EdgeFixture fixture;
    // What the engines did without refinement: the small matte scaled up bilinearly, a ramp 16
    // pixels wide centred on the edge.
    Image scaled;
    Resizer().resize(fixture.blocky, scaled, fixture.truth.size(), Interpolation::linear);

    // Windows of 9 coarse pixels (18 output pixels) take in the whole ramp.
    GuidedMatteFilter filter;
    filter.setParameters(4, 65.0f);
    Image refined;
    filter.apply(fixture.guide, fixture.blocky, refined);
    ASSERT_EQ(refined.size(), fixture.truth.size());

    // Measured: 60.8 before, 37.0 after. What is left are low tails either side of the step, which
    // the engines' edge curve (0..48 -> 0, 207..255 -> 255) removes.
    const double before = edgeBandError(scaled, fixture.truth);
    const double after = edgeBandError(refined, fixture.truth);
    EXPECT_LT(after, 0.7 * before) << "before " << before << ", after " << after;
    // The step sits where the guide's does, on every row: below 64 one pixel left of it, above
    // 191 on it; the scaled matte is near 128 at both.
    for (uint32_t y = 0; y < EdgeFixture::kHeight; ++y) {
        EXPECT_LT(refined.row(y)[EdgeFixture::kEdge - 1], 64) << "row " << y;
        EXPECT_GT(refined.row(y)[EdgeFixture::kEdge], 191) << "row " << y;
    }
}

TEST(GuidedMatteFilter, AFlatGuideKeepsTheMatte) {
    const Image guide = filled(64, 48, 120, 120, 120, 255);
    GuidedMatteFilter filter;
    filter.setParameters(3, 65.0f);
    Image refined;
    // Constant mattes come back exactly.
    for (const uint8_t level : {0, 1, 128, 254, 255}) {
        Image matte(32, 24, ImageFormat::gray8);
        for (uint32_t y = 0; y < matte.height(); ++y) std::fill_n(matte.row(y), matte.width(), level);
        filter.apply(guide, matte, refined);
        for (uint32_t y = 0; y < refined.height(); ++y)
            for (uint32_t x = 0; x < refined.width(); ++x)
                ASSERT_EQ(refined.row(y)[x], level) << x << "," << y << " level " << int{level};
    }
    // A ramp stays a ramp: with nothing in the guide to follow, the filter is a plain average, and
    // averages of a straight line lie on it (away from the borders, which repeat the edge pixels).
    Image ramp(64, 48, ImageFormat::gray8);
    for (uint32_t y = 0; y < ramp.height(); ++y)
        for (uint32_t x = 0; x < ramp.width(); ++x) ramp.row(y)[x] = static_cast<uint8_t>(4 * x);
    filter.apply(guide, ramp, refined);
    for (uint32_t y = 0; y < refined.height(); ++y)
        for (uint32_t x = 16; x < 48; ++x) ASSERT_NEAR(refined.row(y)[x], ramp.row(y)[x], 2) << x << "," << y;
}

TEST(GuidedMatteFilter, AnySizeOfGuideAndMatte) {
    struct Case {
        USize guide, matte;
    };
    // Tiny, odd, single rows and columns, portrait, and a guide smaller than the matte.
    const Case cases[] = {{{1, 1}, {256, 144}},     {{2, 2}, {1, 1}},        {{1, 9}, {3, 2}},      {{9, 1}, {2, 3}},
                          {{7, 3}, {16, 9}},        {{8, 8}, {8, 8}},        {{9, 17}, {144, 256}}, {{33, 64}, {5, 7}},
                          {{360, 640}, {144, 256}}, {{641, 359}, {256, 144}}};
    GuidedMatteFilter filter;
    for (const Case& c : cases) {
        const Image guide = randomImage(c.guide.width, c.guide.height, ImageFormat::bgra8, c.guide.width);
        const Image matte = randomImage(c.matte.width, c.matte.height, ImageFormat::gray8, c.matte.height, true);
        for (const int32_t radius : {1, GuidedMatteFilter::kMaxRadius}) {
            filter.setParameters(radius, 65.0f);
            Image refined;
            filter.apply(guide, matte, refined);
            EXPECT_EQ(refined.size(), c.guide) << c.guide.width << "x" << c.guide.height;
            EXPECT_EQ(refined.format(), ImageFormat::gray8);
        }
    }
}

TEST(GuidedMatteFilter, RefusesEmptyOrWrongImages) {
    GuidedMatteFilter filter;
    Image refined;
    const Image guide = filled(4, 4, 1, 2, 3, 255);
    const Image matte(4, 4, ImageFormat::gray8);
    EXPECT_THROW(filter.apply(Image(), matte, refined), std::invalid_argument);
    EXPECT_THROW(filter.apply(guide, Image(), refined), std::invalid_argument);
    EXPECT_THROW(filter.apply(matte, matte, refined), std::invalid_argument);  // a grey guide
    EXPECT_THROW(filter.apply(guide, guide, refined), std::invalid_argument);  // a colour matte
}

TEST(GuidedMatteFilter, VectorAndPlainPathsGiveTheSameMatte) {
    if (!processorHasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    for (const USize size : {USize{640, 360}, USize{101, 57}, USize{36, 64}}) {
        const Image guide = randomImage(size.width, size.height, ImageFormat::bgra8, size.width);
        Image matte(size.width / 3 + 1, size.height / 3 + 1, ImageFormat::gray8);
        for (uint32_t y = 0; y < matte.height(); ++y)
            for (uint32_t x = 0; x < matte.width(); ++x) matte.row(y)[x] = x * 2 > matte.width() ? 255 : 0;
        GuidedMatteFilter filter;
        Image vector, plain;
        const utils::VectorLevel previous = utils::capVectorLevel(utils::VectorLevel::avx2);
        filter.apply(guide, matte, vector);
        utils::capVectorLevel(utils::VectorLevel::c);
        filter.apply(guide, matte, plain);
        utils::capVectorLevel(previous);
        EXPECT_TRUE(samePixels(vector, plain)) << size.width << "x" << size.height;
    }
}

}  // namespace
}  // namespace zlk::image
