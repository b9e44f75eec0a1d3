// The recursive bilateral passes: the row recursion worked out by hand, then what the column
// passes do to pictures: flat areas and a zero spatial extent unchanged, noise reduced where the
// weight is 1 (denoise: the background; beautification: skin inside the person) and nothing
// touched elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/metal/shader_fixture.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;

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
        return device_->newBuffer(size_t{w} * h * sizeof(shaders::BilateralTexel), mtl::ResourceOptions::storageModeShared);
    }

    // Both passes of `verticalKernel` over a w x h picture with the same block for rows and columns.
    Bytes filter(const char* verticalKernel, uint32_t w, uint32_t h, const Bytes& picture, uint8_t maskValue,
                 const RecursiveBilateralParams& params) {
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

}  // namespace
}  // namespace zlk::gpu::metal::test
