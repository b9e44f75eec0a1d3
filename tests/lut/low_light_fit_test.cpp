#include "lut/low_light_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "lut/lut_ops.h"

namespace zlk::image {
namespace {

Image curveOf(uint32_t width, uint32_t height, float red, float green, float blue) {
    Image curve(width, height, ImageFormat::rgb32f);
    for (uint32_t y = 0; y < height; ++y) {
        auto* p = reinterpret_cast<float*>(curve.row(y));
        for (uint32_t x = 0; x < width; ++x, p += 3) p[0] = red, p[1] = green, p[2] = blue;
    }
    return curve;
}

Image flatImage(uint32_t width, uint32_t height, ImageFormat format, std::array<uint8_t, 4> pixel) {
    Image image(width, height, format);
    for (uint64_t i = 0; i < uint64_t{width} * height; ++i) std::copy(pixel.begin(), pixel.end(), image.data() + 4 * i);
    return image;
}

Image photoBgra(const std::string& name) {
    const cv::Mat bgr = cv::imread(std::string(ZLK_TEST_DATA_DIR) + "/images/" + name, cv::IMREAD_COLOR);
    Image out(static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows), ImageFormat::bgra8);
    cv::cvtColor(bgr, asMat(out), cv::COLOR_BGR2BGRA);
    return out;
}

uint8_t curveByte(uint8_t value, float alpha) {
    float x = value / 255.0F;
    for (int i = 0; i < kLowLightCurveRounds; ++i) x = x + alpha * (x - x * x);
    return cv::saturate_cast<uint8_t>(x * 255.0F);
}

TEST(ApplyLowLightCurve, EachChannelFollowsItsOwnAlphaInEitherByteOrder) {
    struct Case {
        ImageFormat format;
        float red, green, blue;
    };
    for (const Case& c : {Case{ImageFormat::bgra8, 0, 0, 0}, Case{ImageFormat::bgra8, 1, 0.5F, -0.5F},
                          Case{ImageFormat::rgba8, 1, 0.5F, -0.5F}}) {
        const bool bgra = c.format == ImageFormat::bgra8;
        // Bytes in memory order; red is 128 in both formats.
        const Image src = flatImage(
            5, 3, c.format, bgra ? std::array<uint8_t, 4>{40, 90, 128, 17} : std::array<uint8_t, 4>{128, 90, 40, 17});
        const Image out = applyLowLightCurve(src, curveOf(5, 3, c.red, c.green, c.blue));
        ASSERT_EQ(out.format(), c.format);
        const uint8_t* p = out.row(2) + 4 * 4;
        EXPECT_EQ(p[bgra ? 2 : 0], curveByte(128, c.red));
        EXPECT_EQ(p[1], curveByte(90, c.green));
        EXPECT_EQ(p[bgra ? 0 : 2], curveByte(40, c.blue));
        EXPECT_EQ(p[3], 17) << "alpha is kept";
    }
    // One round with alpha 1 takes 0.5 to 0.75; nine rounds take it to within a byte of white.
    EXPECT_EQ(curveByte(128, 1), 255);
}

TEST(ApplyLowLightCurve, ASmallerCurveIsScaledToThePicture) {
    const Image src = flatImage(8, 6, ImageFormat::bgra8, {60, 60, 60, 255});
    const Image out = applyLowLightCurve(src, curveOf(2, 2, 0.4F, 0.4F, 0.4F));
    for (uint32_t i = 0; i < 48; ++i) ASSERT_EQ(out.data()[4 * i], curveByte(60, 0.4F));
}

TEST(ApplyLowLightCurve, RefusesFormatsItCannotUse) {
    const auto message = [](auto call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const Image curve = curveOf(4, 4, 0, 0, 0);
    EXPECT_EQ(message([&] { applyLowLightCurve(Image(4, 4, ImageFormat::gray8), curve); }), "Unsupported pixel format");
    EXPECT_EQ(message([&] { applyLowLightCurve(Image(4, 4, ImageFormat::bgra8), Image(4, 4, ImageFormat::bgra8)); }),
              "Unsupported curve format");
    EXPECT_EQ(message([&] { applyLowLightCurve(Image(4, 4, ImageFormat::bgra8), Image(0, 0, ImageFormat::rgb32f)); }),
              "source and curve must be same size");
    EXPECT_EQ(message([&] { computeColourStats(Image(4, 4, ImageFormat::gray8)); }), "Unsupported pixel format");
}

TEST(ColourStats, AFlatPictureHasItsColourAndNoSpread) {
    const ColourStats stats = computeColourStats(flatImage(6, 4, ImageFormat::bgra8, {128, 128, 128, 255}));
    EXPECT_NEAR(stats.greyMean, 128 / 255.0, 1e-6);
    EXPECT_NEAR(stats.labMean[1], 128 / 255.0, 1e-6);  // a and b of a grey are the 8-bit offset 128
    EXPECT_NEAR(stats.labMean[2], 128 / 255.0, 1e-6);
    EXPECT_NEAR(stats.lalphabetaMean[1], 0, 1e-3);  // equal L, M, S: no colour opponent
    for (const double d : {stats.labDeviation[0], stats.lalphabetaDeviation[2], stats.greyDeviation})
        EXPECT_NEAR(d, 0, 1e-6);
}

// Largest and mean difference between a table applied to a picture and the reference result.
std::pair<int, double> difference(const Image& a, const Image& b) {
    int worst = 0;
    double sum = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(a.row(y)[4 * x + c] - b.row(y)[4 * x + c]);
                worst = std::max(worst, d);
                sum += d;
            }
    return {worst, sum / (3.0 * a.width() * a.height())};
}

TEST(FitLowLightLut, UnchangedStatisticsGiveNearlyTheIdentity) {
    const Image photo = photoBgra("grace_hopper_517x606.jpg");
    const ColourStats stats = computeColourStats(photo);
    ColorLUT lut;
    fitLowLightLut(stats, stats, lut, {33, 33, 33}, 1.0);
    ASSERT_EQ(lut.size(), (LutSize{33, 33, 33}));
    ASSERT_EQ(lut.format(), ImageFormat::rgba8);
    Image out;
    applyColorLut(photo, out, lut, 1.0F);
    const auto [worst, mean] = difference(out, photo);
    EXPECT_LT(mean, 3.0);  // the fit mixes a tenth of the grey into every colour
    EXPECT_LT(worst, 40);
}

TEST(FitLowLightLut, RecoversABrighteningCurveAppliedToAPhoto) {
    // A darkened photo brightened by a known curve: the table fitted from the statistics alone
    // reproduces most of the curve's change. Not all of it: the fit's grey is an affine map of the
    // input grey (the curve is not) with a tenth of the input grey mixed back in.
    Image dark = photoBgra("whitehouse_two_people_1126x661.jpg");
    asMat(dark) *= 0.35;
    for (const float alpha : {0.1F, 0.3F}) {
        const Image bright = applyLowLightCurve(dark, curveOf(dark.width(), dark.height(), alpha, alpha, alpha));
        ColorLUT lut;
        fitLowLightLut(computeColourStats(dark), computeColourStats(bright), lut, {33, 33, 33}, 1.0);
        Image out;
        applyColorLut(dark, out, lut, 1.0F);
        const double left = difference(out, bright).second;
        const double change = difference(dark, bright).second;
        EXPECT_LT(left, 0.25 * change) << alpha;
    }
}

// CIELAB (float) of `colours` (B, G, R bytes) after `lut`.
std::vector<cv::Vec3f> labThrough(const ColorLUT& lut, const std::vector<cv::Vec3b>& colours) {
    Image picture(static_cast<uint32_t>(colours.size()), 1, ImageFormat::bgra8);
    for (size_t i = 0; i < colours.size(); ++i) {
        for (int c = 0; c < 3; ++c) picture.data()[4 * i + c] = colours[i][c];
        picture.data()[4 * i + 3] = 255;
    }
    Image out;
    applyColorLut(picture, out, lut, 1.0F);
    cv::Mat bgr;
    cv::cvtColor(asMat(out), bgr, cv::COLOR_BGRA2BGR);
    bgr.convertTo(bgr, CV_32F, 1.0 / 255);
    cv::Mat lab;
    cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
    return std::vector<cv::Vec3f>(lab.begin<cv::Vec3f>(), lab.end<cv::Vec3f>());
}

float chroma(const cv::Vec3f& lab) { return std::hypot(lab[1], lab[2]); }

// A warm, dark photo brightened by one curve for all channels (which keeps greys grey).
ColorLUT tableForWarmDarkPhoto() {
    Image dark = photoBgra("whitehouse_two_people_1126x661.jpg");
    cv::Mat pixels = asMat(dark);
    cv::multiply(pixels, cv::Scalar(0.85 * 0.35, 0.35, 1.15 * 0.35, 1), pixels);
    const Image bright = applyLowLightCurve(dark, curveOf(dark.width(), dark.height(), 0.3F, 0.3F, 0.3F));
    ColorLUT lut;
    fitLowLightLut(computeColourStats(dark), computeColourStats(bright), lut, {33, 33, 33}, 1.0);
    return lut;
}

TEST(FitLowLightLut, GreysStayGreyInAWarmPicture) {
    // The colour channels are scaled about grey; scaled about the picture's warm mean colour they
    // pushed every grey towards blue (|b| up to 4 here).
    const ColorLUT lut = tableForWarmDarkPhoto();
    ASSERT_FALSE(lut.empty());
    std::vector<cv::Vec3b> greys;
    for (int v = 24; v <= 232; v += 16) greys.emplace_back(v, v, v);
    for (const cv::Vec3f& lab : labThrough(lut, greys)) {
        EXPECT_LT(std::abs(lab[1]), 1.0F) << "L " << lab[0];
        EXPECT_LT(std::abs(lab[2]), 1.0F) << "L " << lab[0];
    }
}

TEST(FitLowLightLut, BrighteningPullsNearGreysToGreyAndKeepsStrongColours) {
    // Brightening multiplies the chroma a dark grey surface already has (noise, the darkening's
    // tint): without the coring these near-greys came out with up to 1.6 times their chroma. Colours
    // far from grey keep more than half of theirs (here, lightness 25 -> 75, 54-70 %; 73-79 %
    // without the coring).
    const ColorLUT lut = tableForWarmDarkPhoto();
    ASSERT_FALSE(lut.empty());
    struct Case {
        cv::Vec3b colour;  // B, G, R
        bool nearGrey;
    };
    const Case cases[] = {{{50, 54, 60}, true},   {{66, 60, 58}, true},   {{44, 50, 46}, true},
                          {{30, 40, 120}, false}, {{110, 60, 30}, false}, {{40, 100, 50}, false}};
    std::vector<cv::Vec3b> colours;
    for (const Case& c : cases) colours.push_back(c.colour);
    cv::Mat input(1, static_cast<int>(colours.size()), CV_8UC3, colours.data());
    cv::Mat inputLab;
    input.convertTo(inputLab, CV_32F, 1.0 / 255);
    cv::cvtColor(inputLab, inputLab, cv::COLOR_BGR2Lab);
    const std::vector<cv::Vec3f> out = labThrough(lut, colours);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const float before = chroma(inputLab.at<cv::Vec3f>(0, static_cast<int>(i)));
        const float after = chroma(out[i]);
        EXPECT_GT(out[i][0], inputLab.at<cv::Vec3f>(0, static_cast<int>(i))[0] + 10) << i;  // brightened
        if (cases[i].nearGrey) {
            EXPECT_LT(after, before) << i;
        } else {
            EXPECT_GT(after, 0.5F * before) << i;
        }
    }
}

TEST(FitLowLightLut, DegeneratePicturesGiveAnEmptyOrValidTable) {
    struct Case {
        const char* name;
        Image picture;
        bool empty;
    };
    Image twoColours = flatImage(2, 1, ImageFormat::bgra8, {10, 20, 30, 255});
    std::fill_n(twoColours.data() + 4, 3, uint8_t{100});
    Case cases[] = {{"black", flatImage(64, 48, ImageFormat::bgra8, {0, 0, 0, 255}), true},
                    {"one colour", flatImage(64, 48, ImageFormat::bgra8, {40, 90, 200, 255}), true},
                    {"two pixels", std::move(twoColours), false}};
    for (Case& c : cases) {
        const Image bright = applyLowLightCurve(c.picture, curveOf(1, 1, 0.2F, 0.2F, 0.2F));
        ColorLUT lut = ColorLUT({2, 2, 2}, ImageFormat::rgba8);  // an old table is replaced either way
        fitLowLightLut(computeColourStats(c.picture), computeColourStats(bright), lut, {33, 33, 33}, 1.0);
        EXPECT_EQ(lut.empty(), c.empty) << c.name;
        if (!c.empty) {
            EXPECT_EQ(lut.size(), (LutSize{33, 33, 33})) << c.name;
            // Brighter than the identity at mid grey, and black stays dark.
            const uint8_t* grey = lut.data() + 4 * (16 + 33 * 16 + 1089 * 16);
            EXPECT_GT(grey[1], 128) << c.name;
            EXPECT_LT(lut.data()[1], 64) << c.name;
        }
    }
}

}  // namespace
}  // namespace zlk::image
