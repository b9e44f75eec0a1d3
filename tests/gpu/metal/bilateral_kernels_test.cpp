// The recursive bilateral passes: the row recursion worked out by hand, then what the column
// passes do to pictures: flat areas and a zero spatial extent unchanged, noise reduced where the
// weight is 1 (denoise: the background; beautification: skin inside the person) and nothing
// touched elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <cstring>
#include <random>
#include <string>

#include "gpu/metal/shader_fixture.h"
#include "gpu/metal/shaders/bilateral_rows.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"
#include "support/row_check.h"
#include "utils/cpu_features.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;
using testing_support::expectRowsMatch;
using testing_support::RowOutputs;
using testing_support::RowVariants;

RecursiveBilateralParams block(uint32_t width, uint32_t height, float alpha, float rangeScale, float skinTone = 0) {
    RecursiveBilateralParams params{alpha, width, height, skinTone, {}};
    for (size_t i = 0; i < kBilateralTableSize; ++i)
        params.alphaTable[i] = rangeScale > 0 ? alpha * std::exp(-float(i) / rangeScale) : 0.0f;
    return params;
}

// A w x h BGRA picture of `base` with deterministic noise of +-amplitude per channel.
Bytes noisy(uint32_t w, uint32_t h, Bytes base, int amplitude) {
    Bytes out;
    uint32_t state = 12345;
    for (uint32_t i = 0; i < w * h; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            state = state * 1103515245u + 12345u;
            const int noise = int((state >> 16) % uint32_t(2 * amplitude + 1)) - amplitude;
            out.push_back(uint8_t(std::clamp(int(base[ch]) + noise, 0, 255)));
        }
        out.push_back(255);
    }
    return out;
}

// Mean squared difference between horizontally adjacent pixels: the high-frequency energy.
double roughness(const Bytes& bgra, uint32_t w, uint32_t h) {
    double sum = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x + 1 < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const double d = double(bgra[4 * (y * w + x) + ch]) - bgra[4 * (y * w + x + 1) + ch];
                sum += d * d;
            }
    return sum / (3.0 * (w - 1) * h);
}

class Bilateral : public ShaderTest {
protected:
    std::shared_ptr<mtl::Buffer> dataBuffer(uint32_t w, uint32_t h) {
        return device_->newBuffer(size_t{w} * h * sizeof(shaders::BilateralTexel),
                                  mtl::ResourceOptions::storageModeShared);
    }

    // Both passes of `verticalKernel` over a w x h picture with the same block for rows and columns;
    // the row and column data are left in rowData / columnData when given.
    Bytes filter(const char* verticalKernel, uint32_t w, uint32_t h, const Bytes& picture, uint8_t maskValue,
                 const RecursiveBilateralParams& params, std::vector<shaders::BilateralTexel>* rowData = nullptr,
                 std::vector<shaders::BilateralTexel>* columnData = nullptr) {
        auto src = texture(PixelFormat::bgra8Unorm, w, h, picture);
        auto mask = filled(PixelFormat::r8Unorm, 3, 2, {maskValue});
        auto dst = texture(PixelFormat::bgra8Unorm, w, h);
        auto rows = dataBuffer(w, h), columns = dataBuffer(w, h);
        auto block = device_->newBuffer(&params, sizeof params, mtl::ResourceOptions::storageModeShared);
        run("recursiveBilateralHPass", {1, h, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setBuffer(rows, 0, 0);
            e.setBuffer(block, 0, 1);
        });
        run(verticalKernel, {w, 1, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setTexture(mask, 1);
            e.setTexture(dst, 2);
            e.setBuffer(rows, 0, 0);
            e.setBuffer(columns, 0, 1);
            e.setBuffer(block, 0, 2);
        });
        auto copy = [&](const mtl::Buffer& buffer, std::vector<shaders::BilateralTexel>* out) {
            if (!out) return;
            const auto* data = static_cast<const shaders::BilateralTexel*>(buffer.contents());
            out->assign(data, data + size_t{w} * h);
        };
        copy(*rows, rowData);
        copy(*columns, columnData);
        return bytes(*dst);
    }
};

// The skin test reads the transfer function from a table of the 256 texel values; it must be the
// function itself at each of them, or skin would be decided on other colours.
TEST(SkinTest, TheTexelTableIsTheTransferFunction) {
    for (int i = 0; i < 256; ++i) {
        const float c = float(i) * (1.0f / 255.0f);
        ASSERT_EQ(shaders::srgbToLinearOfTexel(c), shaders::srgbToLinear(c)) << "texel " << i;
    }
}

// The skin test skips the cube roots for colours whose X, Y, Z order rules them out; on every other
// colour (both channels of each pair of texel values, all three channels) it must decide as the
// full L*a*b* test, at skin tones where the shortcut applies and where it does not.
TEST(SkinTest, TheShortcutDecidesAsTheFullTest) {
    uint32_t skin = 0;
    for (const float skinTone : {0.48f, 0.47f, 0.4601f, 0.45f}) {
        for (int r = 0; r < 256; r += 2)
            for (int g = 1; g < 256; g += 2)
                for (int b = 0; b < 256; b += 2) {
                    const sys::metal::Color c{float(r) * (1.0f / 255.0f), float(g) * (1.0f / 255.0f),
                                              float(b) * (1.0f / 255.0f), 1.0f};
                    const bool expected = shaders::isSkinByLab(c, skinTone);
                    skin += expected;
                    ASSERT_EQ(shaders::isSkin(c, skinTone), expected)
                        << r << ", " << g << ", " << b << " at " << skinTone;
                }
    }
    EXPECT_GT(skin, 1000u);  // the colours include skin
}

TEST_F(Bilateral, RowRecursionByHand) {
    // Row (0, 255) in grey, alpha 0.5 and every table weight 0.5.
    // Right to left: x = 1: den = 0.5 + 0.5 * 1 = 1, num = 0.5 * 255 + 0.5 * 255, out 255;
    //   x = 0: den = 0.5 + 0.5 * 1 = 1, num = 0.5 * 255 + 0.5 * 0 = 127.5, out 127.5.
    // Left to right, weight 0 first: x = 0: den = 0.5, num = 0 -> 0, (127.5 + 0) / 2 = 63.75;
    //   x = 1: den = 0.5 + 0.5 * 0.5 = 0.75, num = 0.5 * 255 + 0.5 * 0 = 127.5 -> 170,
    //   (255 + 170) / 2 = 212.5. Alpha stays 255 all the way.
    RecursiveBilateralParams params{0.5f, 2, 1, 0.0f, {}};
    for (float& weight : params.alphaTable) weight = 0.5f;
    auto src = texture(PixelFormat::bgra8Unorm, 2, 1, {0, 0, 0, 255, 255, 255, 255, 255});
    auto rows = dataBuffer(2, 1);
    auto paramsBuffer = device_->newBuffer(&params, sizeof params, mtl::ResourceOptions::storageModeShared);
    run("recursiveBilateralHPass", {1, 1, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setBuffer(rows, 0, 0);
        e.setBuffer(paramsBuffer, 0, 1);
    });
    const auto* out = static_cast<const shaders::BilateralTexel*>(rows->contents());
    EXPECT_FLOAT_EQ(out[0].r, 63.75f);
    EXPECT_FLOAT_EQ(out[0].b, 63.75f);
    EXPECT_FLOAT_EQ(out[1].g, 212.5f);
    EXPECT_FLOAT_EQ(out[0].a, 255.0f);
    EXPECT_FLOAT_EQ(out[1].a, 255.0f);
}

constexpr const char* kBeautify = "recursiveBilateralBeautificationVPass";
constexpr const char* kDenoise = "recursiveBilateralDenoiseVPass";

TEST_F(Bilateral, FlatPicturesComeOutUnchanged) {
    // Wider than one span of the device, so the row pass works through several chunks.
    const uint32_t w = 301, h = 7;
    const Bytes skin = noisy(w, h, {110, 140, 200}, 0);
    const auto params = block(w, h, 0.88f, 30.0f, 0.48f);
    EXPECT_EQ(filter(kBeautify, w, h, skin, 255, params), skin);
    EXPECT_EQ(filter(kDenoise, w, h, skin, 0, params), skin);
}

TEST_F(Bilateral, ZeroSpatialExtentLeavesThePictureAsItWas) {
    // invAlpha 0 and an all-zero table: every recursion is 0 / 0, whose limit is the input.
    const uint32_t w = 17, h = 9;
    const Bytes picture = noisy(w, h, {90, 100, 110}, 30);
    EXPECT_EQ(filter(kDenoise, w, h, picture, 0, block(w, h, 0.0f, 0.0f)), picture);
    EXPECT_EQ(filter(kBeautify, w, h, noisy(w, h, {110, 140, 200}, 8), 255, block(w, h, 0.0f, 0.0f, 0.48f)),
              noisy(w, h, {110, 140, 200}, 8));
}

TEST_F(Bilateral, DenoiseSmoothsTheBackgroundAndLeavesThePerson) {
    const uint32_t w = 37, h = 23;
    const Bytes picture = noisy(w, h, {90, 100, 110}, 20);
    const auto params = block(w, h, 0.9f, 40.0f);
    const Bytes background = filter(kDenoise, w, h, picture, 0, params);
    EXPECT_LT(roughness(background, w, h), 0.5 * roughness(picture, w, h));
    EXPECT_EQ(filter(kDenoise, w, h, picture, 255, params), picture);
}

TEST_F(Bilateral, BeautificationSmoothsOnlySkinInsideThePerson) {
    const uint32_t w = 37, h = 23;
    // BGRA: skin (200, 140, 110) has Lab a 0.576, b 0.599 (>= 0.53, 0.52 at skin tone 0.48).
    const Bytes skin = noisy(w, h, {110, 140, 200}, 8);
    const auto params = block(w, h, 0.9f, 40.0f, 0.48f);
    EXPECT_LT(roughness(filter(kBeautify, w, h, skin, 255, params), w, h), 0.7 * roughness(skin, w, h));
    // Outside the person (matte below 0.55), or not skin (blue: Lab b 0.26; grey: a 0.5).
    EXPECT_EQ(filter(kBeautify, w, h, skin, 128, params), skin);
    const Bytes blue = noisy(w, h, {200, 90, 60}, 8), grey = noisy(w, h, {128, 128, 128}, 3);
    EXPECT_EQ(filter(kBeautify, w, h, blue, 255, params), blue);
    EXPECT_EQ(filter(kBeautify, w, h, grey, 255, params), grey);
}

// Both passes run several rows or columns side by side. Each row, then each column, must come out
// as one recursion alone gives it: a picture wider than a span of texels, with a row count and a
// column count that leave partial groups, against Recursion run row by row and column by column.
// The column data ends holding the smoothed picture the column pass mixes in.
TEST_F(Bilateral, RowsAndColumnsSideBySideGiveEachOnesOwnRecursion) {
    const uint32_t w = 263, h = 21;
    const Bytes picture = noisy(w, h, {90, 140, 200}, 40);
    const auto params = block(w, h, 0.88f, 20.0f, 0.48f);
    const shaders::bilateral::Weights weights{params.invAlpha, params.alphaTable};
    for (const char* kernel : {kDenoise, kBeautify}) {
        std::vector<shaders::BilateralTexel> rows, columns;
        filter(kernel, w, h, picture, 0, params, &rows, &columns);

        auto colour = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = &picture[4 * (size_t{y} * w + x)];
            // The texture reads BGRA bytes as (r, g, b, a), each byte * (1 / 255), then * 255.
            auto channel = [](uint8_t v) { return float(v) * (1.0f / 255.0f) * 255.0f; };
            return sys::metal::Color{channel(p[2]), channel(p[1]), channel(p[0]), channel(p[3])};
        };
        auto sameColour = [](const sys::metal::Color& a, const sys::metal::Color& b) {
            return std::memcmp(&a, &b, sizeof a) == 0;
        };
        std::vector<sys::metal::Color> first(std::max(w, h));
        for (uint32_t y = 0; y < h; ++y) {
            shaders::bilateral::Recursion r{};
            r.start(colour(w - 1, y));
            for (uint32_t x = w; x-- > 0;) first[x] = r.forward(colour(x, y), weights);
            r.turn();
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_TRUE(sameColour(rows[size_t{y} * w + x], r.backward(colour(x, y), first[x], weights)))
                    << kernel << ": row data at " << x << ", " << y;
        }
        for (uint32_t x = 0; x < w; ++x) {
            shaders::bilateral::Recursion r{};
            r.start(rows[size_t{h - 1} * w + x]);
            for (uint32_t y = h; y-- > 0;) first[y] = r.forward(rows[size_t{y} * w + x], weights);
            r.turn();
            for (uint32_t y = 0; y < h; ++y)
                ASSERT_TRUE(
                    sameColour(columns[size_t{y} * w + x], r.backward(rows[size_t{y} * w + x], first[y], weights)))
                    << kernel << ": smoothed colour at " << x << ", " << y;
        }
    }
}

// The vector sweeps against the plain ones, float for float, state included: lanes reading with
// different steps, span lengths around the vector width, the filters' own settings and the
// no-extent case (every den 0), on colours with repeats (equal differences) and jumps past 255.
TEST(BilateralSweeps, TheVectorSweepsGiveThePlainFloats) {
    if (utils::processorVectorLevel() < utils::VectorLevel::avx2) GTEST_SKIP() << "no AVX2 here";
    namespace bl = shaders::bilateral;
    std::mt19937 random(3);
    const uint32_t length = 300;
    std::vector<sys::metal::Color> input(bl::kLanes * length), firsts(bl::kLanes * length);
    for (auto& c : input) {
        const float base = float(random() % 6) * 60.0f;  // steps of 60: jumps up to 300
        c = {base + float(random() % 3), base + float(random() % 3), base, float(random() % 256)};
    }
    for (auto& c : firsts) c = {float(random() % 256), float(random() % 256), float(random() % 256), 255.0f};
    struct Setting {
        float alpha, rangeScale;
    };
    for (const Setting setting : {Setting{0.9163f, 25.5f}, Setting{0.97f, 11.7f}, Setting{0.0f, 0.0f}}) {
        const auto params = block(1, 1, setting.alpha, setting.rangeScale);
        const bl::Weights weights{params.invAlpha, params.alphaTable};
        for (const ptrdiff_t step : {ptrdiff_t{1}, ptrdiff_t{-1}, ptrdiff_t{bl::kLanes}}) {
            for (const uint32_t count : {1u, 7u, 8u, 9u, 256u}) {
                // Lane j's k-th colour: step kLanes interleaves the lanes, as neighbouring columns do.
                const ptrdiff_t across = step == bl::kLanes ? 1 : ptrdiff_t{length};
                const size_t origin = step == -1 ? count - 1 : 0;
                std::vector<sys::metal::Color> outPlain(input.size()), outFast(input.size());
                const bl::LanePointers<const sys::metal::Color> in{input.data() + origin, across, step},
                    first{firsts.data() + origin, across, step};
                const bl::LanePointers<sys::metal::Color> plainOut{outPlain.data() + origin, across, step},
                    fastOut{outFast.data() + origin, across, step};
                // Two full vectors, one and some plain lanes, plain lanes only.
                for (const uint32_t lanes : {bl::kLanes, 11u, 8u, 5u}) {
                    std::fill(outPlain.begin(), outPlain.end(), sys::metal::Color{});
                    std::fill(outFast.begin(), outFast.end(), sys::metal::Color{});
                    bl::Lanes plain{}, fast{};
                    bl::start(plain, in, lanes);
                    bl::start(fast, in, lanes);
                    bl::forward_C(plain, in, plainOut, count, weights, lanes);
                    bl::forward_AVX2(fast, in, fastOut, count, weights, lanes);
                    ASSERT_EQ(std::memcmp(outPlain.data(), outFast.data(), outPlain.size() * sizeof outPlain[0]), 0)
                        << "forward, alpha " << setting.alpha << ", step " << step << ", count " << count << ", lanes "
                        << lanes;
                    bl::turn(plain);
                    bl::turn(fast);
                    bl::backward_C(plain, in, first, plainOut, count, weights, lanes);
                    bl::backward_AVX2(fast, in, first, fastOut, count, weights, lanes);
                    ASSERT_EQ(std::memcmp(outPlain.data(), outFast.data(), outPlain.size() * sizeof outPlain[0]), 0)
                        << "backward, alpha " << setting.alpha << ", step " << step << ", count " << count << ", lanes "
                        << lanes;
                    ASSERT_EQ(std::memcmp(&plain, &fast, sizeof plain), 0) << "state, lanes " << lanes;
                }
            }
        }
    }
}

// The last step of the column pass, vector against plain: source channels on both sides of 0.5 and
// at it, weights 0, 1 and between, odd counts (a position left over after the pairs).
TEST(BilateralSweeps, TheVectorFinishGivesThePlainFloats) {
    namespace bl = shaders::bilateral;
    const RowVariants<decltype(&bl::finishRow_C)> variants = {{"C", bl::finishRow_C},
                                                              {"AVX2", bl::finishRow_AVX2, testing_support::kAvx2}};
    testing_support::forEachWidth(1, 40, {9, 10}, [&](uint32_t n, std::mt19937& random) {
        std::vector<sys::metal::Color> source(n), smooth(n);
        std::vector<float> weight(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto texel = [&] { return float(random() % 256) * (1.0f / 255.0f); };
            source[i] = {texel(), i % 5 == 0 ? 0.5f : texel(), texel(), texel()};
            smooth[i] = {float(random() % 25600) / 100.0f, float(random() % 25600) / 100.0f, float(random() % 256),
                         255.0f};
            weight[i] = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 1.0f : float(random() % 1000) / 1000.0f;
        }
        expectRowsMatch(
            variants, [&](auto row, RowOutputs& out) { row(out.take(source), smooth.data(), weight.data(), n); },
            "count " + std::to_string(n));
    });
}

// Beautification's weights, vector against plain: skin and non-skin texels (noise around a skin
// colour crosses the skin test's bounds), mattes on both sides of the person threshold, skin tones
// with and without the X, Y, Z shortcut, and a count that leaves a tail.
TEST(BilateralSweeps, TheVectorSkinWeightsAreThePlainOnes) {
    namespace bl = shaders::bilateral;
    const RowVariants<decltype(&bl::skinWeightsRow_C)> variants = {
        {"C", bl::skinWeightsRow_C}, {"AVX2", bl::skinWeightsRow_AVX2, testing_support::kAvx2}};
    const float person = 0.5498047f;
    uint32_t skin = 0;
    testing_support::forEachWidth(1, 40, {21, 22}, [&](uint32_t n, std::mt19937& random) {
        std::vector<sys::metal::Color> texels(n);
        std::vector<float> matte(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto channel = [&](int base) { return float(std::clamp(base + int(random() % 61) - 30, 0, 255)) / 255.0f; };
            texels[i] = i % 4 == 0 ? sys::metal::Color{channel(128), channel(128), channel(128), 1.0f}
                                   : sys::metal::Color{channel(200), channel(140), channel(110), 1.0f};
            const float matteValues[] = {0.0f, person - 1e-6f, person, 1.0f};
            matte[i] = matteValues[random() % 4];
        }
        for (const float skinTone : {0.48f, 0.45f}) {
            std::vector<float> weights(n);
            bl::skinWeightsRow_C(texels.data(), matte.data(), person, skinTone, n, weights.data());
            skin += uint32_t(std::count(weights.begin(), weights.end(), 1.0f));
            expectRowsMatch(
                variants,
                [&](auto row, RowOutputs& out) {
                    row(texels.data(), matte.data(), person, skinTone, n, out.take<float>(n));
                },
                "count " + std::to_string(n) + ", skin tone " + std::to_string(skinTone));
        }
    });
    EXPECT_GT(skin, 100u);  // the cases do reach skin
}

}  // namespace
}  // namespace zlk::gpu::metal::test
