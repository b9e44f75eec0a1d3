// NV12 decoding and encoding, full and video range: known colours worked out from the BT.601
// matrix, chroma from the block's mean, alpha premultiplied, and odd sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "gpu/metal/shader_fixture.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;

class Nv12 : public ShaderTest {
protected:
    // Decodes a w x h NV12 picture of one luma value and one chroma pair.
    std::shared_ptr<mtl::Texture> decode(const char* kernel, uint32_t w, uint32_t h, uint8_t y, uint8_t cb,
                                         uint8_t cr) {
        const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        auto luma = filled(PixelFormat::r8Unorm, w, h, {y});
        auto chroma = filled(PixelFormat::rg8Unorm, cw, ch, {cb, cr});
        auto dst = texture(PixelFormat::rgba8Unorm, w, h);
        run(kernel, {cw, ch, 1}, [&](auto& e) {
            e.setTexture(luma, 0);
            e.setTexture(chroma, 1);
            e.setTexture(dst, 2);
        });
        return dst;
    }

    struct Planes {
        std::shared_ptr<mtl::Texture> luma, chroma;
    };

    Planes encode(const char* kernel, uint32_t w, uint32_t h, const Bytes& rgba) {
        const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        auto src = texture(PixelFormat::rgba8Unorm, w, h, rgba);
        Planes planes{texture(PixelFormat::r8Unorm, w, h), texture(PixelFormat::rg8Unorm, cw, ch)};
        run(kernel, {cw, ch, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setTexture(planes.luma, 1);
            e.setTexture(planes.chroma, 2);
        });
        return planes;
    }
};

struct DecodeCase {
    const char* kernel;
    uint8_t y, cb, cr;
    Bytes expected;
};

class Nv12Decode : public Nv12, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Nv12Decode, KnownColours) {
    const DecodeCase& c = GetParam();
    auto dst = decode(c.kernel, 2, 2, c.y, c.cb, c.cr);
    EXPECT_EQ(bytes(*dst), (Bytes{c.expected[0], c.expected[1], c.expected[2], 255, c.expected[0], c.expected[1],
                                  c.expected[2], 255, c.expected[0], c.expected[1], c.expected[2], 255, c.expected[0],
                                  c.expected[1], c.expected[2], 255}));
}

// Full range (128, 128, 255): v = 1 - 128/255 = 0.49804; R = 0.50196 + 1.402344 v > 1 -> 255;
// G = 0.50196 - 0.343994 * 0.00196 - 0.713867 v = 0.14575 -> 37; B = 0.50196 + 1.772461 * 0.00196
// = 0.50544 -> 129. Full-range chroma 128 is 0.00196 above neutral: on black, R = 1.402344 *
// 0.00196 * 255 = 0.70 -> 1, B = 0.89 -> 1, G below 0 -> 0. Video range: 16 is black, 235 white, (81, 90, 240) BT.601
// red.
INSTANTIATE_TEST_SUITE_P(Colours, Nv12Decode,
                         testing::Values(DecodeCase{"nv12ToRGBX", 128, 128, 255, {255, 37, 129}},
                                         DecodeCase{"nv12ToRGBX", 0, 128, 128, {1, 0, 1}},
                                         DecodeCase{"bt601_nv12VToRGBX", 16, 128, 128, {0, 0, 0}},
                                         DecodeCase{"bt601_nv12VToRGBX", 235, 128, 128, {255, 255, 255}},
                                         DecodeCase{"bt601_nv12VToRGBX", 81, 90, 240, {255, 0, 0}}));

TEST_F(Nv12, MidGreyEncodesToMidLumaAndNeutralChroma) {
    const Bytes grey{128, 128, 128, 255, 128, 128, 128, 255, 128, 128, 128, 255, 128, 128, 128, 255};
    Planes full = encode("rgbxToNV12", 2, 2, grey);
    EXPECT_EQ(bytes(*full.luma), (Bytes{128, 128, 128, 128}));
    EXPECT_EQ(bytes(*full.chroma), (Bytes{128, 128}));
    // Video range: Y = 0.50196 * 0.858887 + 0.062744 = 0.49386 -> 125.9; chroma 0.5 * 0.878418 +
    // 0.062744 = 0.50195 -> 128.
    Planes video = encode("bt601_rgbxToNV12", 2, 2, grey);
    EXPECT_EQ(bytes(*video.luma), (Bytes{126, 126, 126, 126}));
    EXPECT_EQ(bytes(*video.chroma), (Bytes{128, 128}));
}

TEST_F(Nv12, ChromaIsTheBlocksMeanOfPremultipliedColours) {
    // Red on the left, blue on the right; the right column's lower pixel is transparent white,
    // which counts as black.
    const Bytes block{255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 255, 0};
    Planes planes = encode("rgbxToNV12", 2, 2, block);
    // Luma: red 0.299072 * 255 = 76.3, blue 0.114014 * 255 = 29.1, transparent 0.
    EXPECT_EQ(bytes(*planes.luma), (Bytes{76, 29, 76, 0}));
    // Mean (0.5, 0, 0.25): Cb = -0.168701 * 0.5 + 0.5 * 0.25 + 0.5 = 0.54065 -> 137.9;
    // Cr = 0.5 * 0.5 - 0.081299 * 0.25 + 0.5 = 0.72968 -> 186.1.
    EXPECT_EQ(bytes(*planes.chroma), (Bytes{138, 186}));
}

TEST_F(Nv12, OddSizesAreCoveredToTheLastRowAndColumn) {
    // 5 x 3 with a grid of 3 x 2 chroma samples: every pixel is decoded (alpha 255 everywhere).
    auto dst = decode("bt601_nv12VToRGBX", 5, 3, 235, 128, 128);
    EXPECT_EQ(bytes(*dst), Bytes(5 * 3 * 4, 255));

    // Encoding writes every luma pixel, and the clipped blocks' chroma from the pixels they have.
    Bytes colours;
    for (int i = 0; i < 15; ++i) colours.insert(colours.end(), {255, 0, 0, 255});
    Planes planes = encode("rgbxToNV12", 5, 3, colours);
    EXPECT_EQ(bytes(*planes.luma), Bytes(15, 76));
    const Bytes redChroma = {84, 255};  // Cb = 0.5 - 0.168701 = 0.33130 -> 84.48; Cr = 1
    EXPECT_EQ(texel(*planes.chroma, 2, 1), redChroma);
    EXPECT_EQ(texel(*planes.chroma, 0, 0), redChroma);
}

TEST_F(Nv12, EncodeThenDecodeKeepsColoursInBothRanges) {
    const Bytes colours[] = {{30, 60, 90}, {240, 200, 10}, {128, 0, 255}, {12, 250, 130}};
    for (const auto& [encoder, decoder] :
         {std::pair{"rgbxToNV12", "nv12ToRGBX"}, std::pair{"bt601_rgbxToNV12", "bt601_nv12VToRGBX"}}) {
        for (const Bytes& c : colours) {
            Bytes block;
            for (int i = 0; i < 4; ++i) block.insert(block.end(), {c[0], c[1], c[2], 255});
            Planes planes = encode(encoder, 2, 2, block);
            const Bytes yuv = texel(*planes.luma, 0, 0), uv = texel(*planes.chroma, 0, 0);
            const Bytes back = texel(*decode(decoder, 2, 2, yuv[0], uv[0], uv[1]), 1, 1);
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_LE(std::abs(back[ch] - c[ch]), 3) << encoder << " channel " << ch << " of " << int(c[0]);
        }
    }
}

}  // namespace
}  // namespace zlk::gpu::metal::test
