#include "lut/low_light_fit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "lut/lut_ops.h"

namespace zlk::image {
namespace {

// Deviations at or below this (the float 1e-7) mark a flat picture.
const double kFlat = static_cast<double>(1e-7F);
// The float nearest 1 / 255: floor of the LMS values before the logarithm, and of the grey ratio.
constexpr float kLogFloor = 0.003921568859368563F;
constexpr double kLn10 = 2.302585092994046;

// Reinhard et al.'s RGB -> LMS matrix with its columns in B, G, R order (pictures store B, G, R).
const cv::Matx33f kBgrToLms(0.0402F, 0.5783F, 0.3811F,  //
                            0.0782F, 0.7244F, 0.1967F,  //
                            0.8444F, 0.1288F, 0.0241F);
// Its RGB -> LMS form, inverted for the way back.
const cv::Matx33f kRgbToLms(0.3811F, 0.5783F, 0.0402F,  //
                            0.1967F, 0.7244F, 0.0782F,  //
                            0.0241F, 0.1288F, 0.8444F);

cv::Matx33f lmsToLalphabeta() {
    const float a = static_cast<float>(1 / std::sqrt(3.0));
    const float b = static_cast<float>(1 / std::sqrt(6.0));
    const float c = static_cast<float>(1 / std::sqrt(2.0));
    return {a, a, a, b, b, -2 * b, c, -c, 0};
}

cv::Mat toLab(const cv::Mat& bgr8) {
    cv::Mat lab8;
    cv::cvtColor(bgr8, lab8, cv::COLOR_BGR2Lab);
    cv::Mat lab;
    lab8.convertTo(lab, CV_32F, 1.0 / 255);
    return lab;
}

cv::Mat toLalphabeta(const cv::Mat& bgr8) {
    cv::Mat values;
    bgr8.convertTo(values, CV_32F, 1.0 / 255);
    cv::Mat lms;
    cv::transform(values, lms, kBgrToLms);
    lms = cv::max(lms, kLogFloor);
    cv::log(lms, lms);
    lms *= static_cast<float>(1 / kLn10);
    cv::Mat out;
    cv::transform(lms, out, lmsToLalphabeta());
    return out;
}

cv::Mat fromLalphabeta(const cv::Mat& values) {
    cv::Mat inverseM2;
    cv::invert(cv::Mat(lmsToLalphabeta()), inverseM2, cv::DECOMP_LU);
    cv::Mat lms;
    cv::transform(values, lms, inverseM2);
    cv::exp(lms, lms);
    cv::pow(lms, kLn10, lms);
    cv::Mat inverseM1;
    cv::invert(cv::Mat(kRgbToLms), inverseM1, cv::DECOMP_LU);
    cv::flip(inverseM1, inverseM1, 0);  // rows R, G, B -> B, G, R
    cv::Mat bgr;
    cv::transform(lms, bgr, inverseM1);
    cv::Mat bgr8;
    bgr.convertTo(bgr8, CV_8U, 255.0);
    return bgr8;
}

cv::Mat greyOf(const cv::Mat& pixels, ImageFormat format) {
    int code = cv::COLOR_BGR2GRAY;
    switch (format) {
        case ImageFormat::bgra8: code = cv::COLOR_BGRA2GRAY; break;
        case ImageFormat::rgba8: code = cv::COLOR_RGBA2GRAY; break;
        case ImageFormat::rgb8: code = cv::COLOR_RGB2GRAY; break;
        case ImageFormat::bgr8: code = cv::COLOR_BGR2GRAY; break;
        default: throw std::invalid_argument("Unsupported pixel format");
    }
    cv::Mat grey;
    cv::cvtColor(pixels, grey, code);
    return grey;
}

void meanAndDeviation(const cv::Mat& values, std::array<double, 3>& mean, std::array<double, 3>& deviation) {
    cv::Scalar m;
    cv::Scalar s;
    cv::meanStdDev(values, m, s);
    for (int c = 0; c < 3; ++c) {
        mean[c] = m[c];
        deviation[c] = s[c];
    }
}

// The coring threshold (see coreChroma) in CIELAB chroma units per unit of brightening gain above 1
// (mean grey after / before). Chosen on the low-light network's training photos (tools/models): it
// brings the cast on grey surfaces below a brightness-matching gamma's for 0.3 dB of PSNR.
constexpr double kChromaCoringPerGain = 5.0;
// The coring threshold stops here (a gain of 5): past it the picture would lose its colour.
constexpr double kChromaCoringLimit = 20.0;

// Pulls colours near the grey axis towards it: chroma C becomes C * C^2 / (C^2 + t^2) in CIELAB
// (float, L 0..100), lightness and hue kept. Brightening a dark picture multiplies the chroma its
// grey surfaces already have - sensor noise and the tint a short exposure leaves - which shows
// as a cast. A colour of chroma 2t keeps 80 % of it, 3t 90 %.
void coreChroma(cv::Mat& bgr8, double threshold) {
    cv::Mat values;
    bgr8.convertTo(values, CV_32F, 1.0 / 255);
    cv::cvtColor(values, values, cv::COLOR_BGR2Lab);
    const auto t2 = static_cast<float>(threshold * threshold);
    for (int y = 0; y < values.rows; ++y) {
        auto* v = values.ptr<cv::Vec3f>(y);
        for (int x = 0; x < values.cols; ++x) {
            const float c2 = v[x][1] * v[x][1] + v[x][2] * v[x][2];
            const float keep = c2 / (c2 + t2);
            v[x][1] *= keep;
            v[x][2] *= keep;
        }
    }
    cv::cvtColor(values, values, cv::COLOR_Lab2BGR);
    values.convertTo(bgr8, CV_8U, 255.0);
}

bool flat(const std::array<double, 3>& deviation) {
    return std::any_of(deviation.begin(), deviation.end(), [](double d) { return d <= kFlat; });
}

}  // namespace

Image applyLowLightCurve(const Image& src, const Image& curve) {
    if (src.format() != ImageFormat::bgra8 && src.format() != ImageFormat::rgba8) {
        throw std::invalid_argument("Unsupported pixel format");
    }
    if (curve.format() != ImageFormat::rgb32f) throw std::invalid_argument("Unsupported curve format");
    Image scaled;
    const Image* alpha = &curve;
    if (!(curve.size() == src.size())) {
        if (!curve.empty() && !src.empty()) {
            resizeImage(curve, scaled, src.size(), Interpolation::linear);
            alpha = &scaled;
        }
        if (!(alpha->size() == src.size())) throw std::invalid_argument("source and curve must be same size");
    }
    // Byte offsets of the red, green and blue values within a pixel.
    const int offset[3] = {src.format() == ImageFormat::bgra8 ? 2 : 0, 1, src.format() == ImageFormat::bgra8 ? 0 : 2};
    Image out(src.size(), src.format());
    for (uint32_t y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        const float* a = reinterpret_cast<const float*>(alpha->row(y));
        uint8_t* o = out.row(y);
        for (uint32_t x = 0; x < src.width(); ++x, in += 4, o += 4, a += 3) {
            for (int c = 0; c < 3; ++c) {
                float v = static_cast<float>(in[offset[c]]) / 255.0F;
                for (int round = 0; round < kLowLightCurveRounds; ++round) v = v + a[c] * (v - v * v);
                o[offset[c]] = cv::saturate_cast<uint8_t>(v * 255.0F);
            }
            o[3] = in[3];
        }
    }
    return out;
}

ColourStats computeColourStats(const Image& image) {
    const cv::Mat pixels = asMat(image);
    cv::Scalar m;
    cv::Scalar s;
    cv::Mat grey;
    greyOf(pixels, image.format()).convertTo(grey, CV_32F, 1.0 / 255);
    ColourStats stats;
    cv::meanStdDev(grey, m, s);
    stats.greyMean = m[0];
    stats.greyDeviation = s[0];
    cv::Mat bgr;
    switch (image.format()) {
        case ImageFormat::bgra8: cv::cvtColor(pixels, bgr, cv::COLOR_BGRA2BGR); break;
        case ImageFormat::rgba8: cv::cvtColor(pixels, bgr, cv::COLOR_RGBA2BGR); break;
        case ImageFormat::rgb8: cv::cvtColor(pixels, bgr, cv::COLOR_RGB2BGR); break;
        default: bgr = pixels; break;
    }
    meanAndDeviation(toLab(bgr), stats.labMean, stats.labDeviation);
    meanAndDeviation(toLalphabeta(bgr), stats.lalphabetaMean, stats.lalphabetaDeviation);
    return stats;
}

Image transferColourStats(const Image& points, const ColourStats& before, const ColourStats& after, ColourSpace space,
                          double strength) {
    if (points.format() != ImageFormat::bgr8) throw std::invalid_argument("Unsupported pixel format");
    const cv::Mat bgr = asMat(points);
    cv::Mat values = space == ColourSpace::lab ? toLab(bgr) : toLalphabeta(bgr);
    const bool lab = space == ColourSpace::lab;
    const auto& meanBefore = lab ? before.labMean : before.lalphabetaMean;
    const auto& devBefore = lab ? before.labDeviation : before.lalphabetaDeviation;
    const auto& meanAfter = lab ? after.labMean : after.lalphabetaMean;
    const auto& devAfter = lab ? after.labDeviation : after.lalphabetaDeviation;
    const double colourWeight = std::min(1.0 / 3, strength / 3);
    const double weight[3] = {strength, colourWeight, colourWeight};
    // Lightness moves from the old mean to the new one. The two colour channels are scaled about
    // the value every grey has in the space (white's), not about the picture's mean colour: scaled
    // about a warm picture's mean, a grey would come out blue, a cast the brightening never made.
    const cv::Mat white(1, 1, CV_8UC3, cv::Scalar::all(255));
    const cv::Mat neutral = lab ? toLab(white) : toLalphabeta(white);
    double centre[3];
    double target[3];
    double factor[3];
    for (int c = 0; c < 3; ++c) {
        centre[c] = c == 0 ? meanBefore[c] : neutral.at<cv::Vec3f>(0, 0)[c];
        target[c] = c == 0 ? weight[c] * meanAfter[c] + (1 - weight[c]) * meanBefore[c] : centre[c];
        factor[c] = (weight[c] * devAfter[c] + (1 - weight[c]) * devBefore[c]) / devBefore[c];
    }
    for (int y = 0; y < values.rows; ++y) {
        auto* v = values.ptr<cv::Vec3f>(y);
        for (int x = 0; x < values.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                v[x][c] = static_cast<float>((v[x][c] - centre[c]) * factor[c] + target[c]);
            }
        }
    }
    cv::Mat back;
    if (lab) {
        cv::Mat lab8;
        values.convertTo(lab8, CV_8U, 255.0);
        cv::cvtColor(lab8, back, cv::COLOR_Lab2BGR);
    } else {
        back = fromLalphabeta(values);
    }
    Image out(points.size(), ImageFormat::bgr8);
    back.copyTo(asMat(out));
    return out;
}

void fitLowLightLut(const ColourStats& before, const ColourStats& after, ColorLUT& lut, LutSize size, double strength) {
    if (flat(before.labDeviation) || flat(before.lalphabetaDeviation) || flat(after.labDeviation) ||
        flat(after.lalphabetaDeviation)) {
        lut = ColorLUT();
        return;
    }
    const uint64_t count = size.entryCount();
    Image points(static_cast<uint32_t>(count), 1, ImageFormat::bgr8);
    fillIdentityLut(points.data(), size, ImageFormat::bgr8);
    const Image a = transferColourStats(points, before, after, ColourSpace::lab, strength);
    const Image b = transferColourStats(points, before, after, ColourSpace::lalphabeta, strength);
    cv::Mat y0;
    cv::cvtColor(asMat(points), y0, cv::COLOR_BGR2GRAY);
    cv::Mat p;
    cv::addWeighted(asMat(a), 0.6, asMat(b), 0.4, 0, p);

    if (before.greyDeviation > kFlat && after.greyDeviation > kFlat) {
        cv::Mat greyP;
        cv::cvtColor(p, greyP, cv::COLOR_BGR2GRAY);
        const double k = strength;
        const double spread = (before.greyDeviation * (1 - k) + after.greyDeviation * k) / before.greyDeviation;
        const double centre = k * after.greyMean + (1 - k) * before.greyMean;
        const auto* g0 = y0.ptr<uint8_t>(0);
        const auto* gp = greyP.ptr<uint8_t>(0);
        auto* px = p.ptr<cv::Vec3b>(0);
        const double keep = static_cast<double>(0.9F);
        const double mix = static_cast<double>(0.1F);
        for (uint64_t i = 0; i < count; ++i) {
            const double yp = std::max(gp[i] / 255.0, static_cast<double>(kLogFloor));
            const double target = std::max(0.0, (g0[i] / 255.0 - before.greyMean) * spread + centre);
            for (int c = 0; c < 3; ++c) {
                const uint8_t matched = cv::saturate_cast<uint8_t>(255.0 * (px[i][c] / 255.0) / yp * target);
                px[i][c] = cv::saturate_cast<uint8_t>(matched * keep + g0[i] * mix);
            }
        }
    }

    // The coring follows the brightening: none when the grey mean is kept (an unchanged picture
    // gives the identity), more the more the picture is brightened.
    if (before.greyMean > kFlat) {
        const double centre = strength * after.greyMean + (1 - strength) * before.greyMean;
        const double threshold =
            std::min(kChromaCoringLimit, kChromaCoringPerGain * std::max(0.0, centre / before.greyMean - 1));
        if (threshold > 0) coreChroma(p, threshold);
    }

    lut.ensure(size, ImageFormat::rgba8);
    cv::Mat entries(1, static_cast<int>(count), CV_8UC4, lut.data());
    cv::cvtColor(p, entries, cv::COLOR_BGR2RGBA);
}

}  // namespace zlk::image
