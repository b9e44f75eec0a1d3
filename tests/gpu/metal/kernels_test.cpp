// Compositing, blur, geometry, colour-table and sharpening kernels, one position at a time against
// values worked out by hand from their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/metal/shader_fixture.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/kawase_rows.h"
#include "gpu/metal/shaders/mask_bounds_rows.h"
#include "gpu/metal/shaders/rcas_rows.h"
#include "support/row_check.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;
using testing_support::expectRowsMatch;
using testing_support::RowOutputs;
using testing_support::RowVariants;

// --- removal and replacement ---

struct RemovalCase {
    uint8_t mask;
    uint8_t alpha;  // of the source's 200
};

class RemoveBackground : public ShaderTest, public testing::WithParamInterface<RemovalCase> {};

// alpha = 200 * smooth3(mask / 255): smooth3(1) = 1, smooth3(0) = 0, smooth3(128 / 255) = 0.50662
// (the curve's slope at 0.5 is 1.5^3, so 0.50196 -> 0.5 + 0.00196 * 3.375), 200 * 0.50662 = 101.3.
TEST_P(RemoveBackground, TheSmoothedMatteBecomesTheAlpha) {
    const RemovalCase c = GetParam();
    auto src = filled(PixelFormat::rgba8Unorm, 3, 2, {10, 20, 30, 200});
    auto mask = filled(PixelFormat::r8Unorm, 3, 2, {c.mask});
    auto dst = texture(PixelFormat::rgba8Unorm, 3, 2);
    run("removeBackground", {3, 2, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(mask, 1);
        e.setTexture(dst, 2);
    });
    EXPECT_EQ(texel(*dst, 2, 1), (Bytes{10, 20, 30, c.alpha}));
}

INSTANTIATE_TEST_SUITE_P(Masks, RemoveBackground,
                         testing::Values(RemovalCase{255, 200}, RemovalCase{0, 0}, RemovalCase{128, 101}));

struct ReplacementCase {
    const char* name;
    uint8_t mask;
    Bytes background;
    Bytes expected;
};

class ReplaceBackground : public ShaderTest, public testing::WithParamInterface<ReplacementCase> {};

TEST_P(ReplaceBackground, SourceOverBackgroundWithTheMatte) {
    const ReplacementCase& c = GetParam();
    auto src = filled(PixelFormat::rgba8Unorm, 2, 2, {200, 100, 50, 255});
    auto bg = filled(PixelFormat::bgra8Unorm, 4, 4, c.background);
    auto mask = filled(PixelFormat::r8Unorm, 2, 2, {c.mask});
    auto dst = texture(PixelFormat::rgba8Unorm, 2, 2);
    const ReplaceBackgroundParams params{{0.5f, 0.5f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
    run("replaceBackground", {2, 2, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(bg, 1);
        e.setTexture(mask, 2);
        e.setTexture(dst, 3);
        e.setBytes(&params, sizeof params, 0);
    });
    EXPECT_EQ(texel(*dst, 1, 1), c.expected);
}

// fa = smooth3(m) * 1; A = bg.a * (1 - fa) + fa; C = (f * fa + bg * bg.a * (1 - fa)) / max(A, 1e-6).
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceBackground,
    testing::Values(
        // Person: the source.
        ReplacementCase{"person", 255, {255, 0, 0, 255}, {200, 100, 50, 255}},
        // Background: the background (stored B, G, R, A: blue).
        ReplacementCase{"background", 0, {255, 0, 0, 255}, {0, 0, 255, 255}},
        // fa = 0.50662: r = 200 * 0.50662 = 101.3, g = 50.66, b = 50 * 0.50662 + 255 * 0.49338 = 151.1.
        ReplacementCase{"edge", 128, {255, 0, 0, 255}, {101, 51, 151, 255}},
        // A transparent background where the matte is 0: nothing, not 0 / 0.
        ReplacementCase{"nothing", 0, {255, 0, 0, 0}, {0, 0, 0, 0}},
        // ... and where it is faint (fa = smooth3(64 / 255) = 0.012674): the source's colour with
        // alpha 255 * 0.012674 = 3.2, un-premultiplied.
        ReplacementCase{"faint", 64, {255, 0, 0, 0}, {200, 100, 50, 3}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --- Kawase blur ---

// A 4 x 4 R8 picture with value 10 * (4y + x).
Bytes ramp4x4() {
    Bytes values;
    for (uint8_t i = 0; i < 16; ++i) values.push_back(uint8_t(10 * i));
    return values;
}

// Offsets of one texel: r = 0.5 gives (r + 0.5) / 4 = 0.25, so every tap is a texel centre.
constexpr KawaseParams kOneTexel{{0.25f, 0.25f}, {0.25f, 0.25f}};

TEST_F(ShaderTest, KawaseBlurAveragesTheFourDiagonalTapsClampedAtTheEdges) {
    auto src = texture(PixelFormat::r8Unorm, 4, 4, ramp4x4());
    auto dst = texture(PixelFormat::r8Unorm, 4, 4);
    run("kawaseBlur", {4, 4, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(dst, 1);
        e.setBytes(&kOneTexel, sizeof kOneTexel, 0);
    });
    // (1, 1): taps (0,0) (2,0) (0,2) (2,2) = 0, 20, 80, 100 -> 50.
    EXPECT_EQ(texel(*dst, 1, 1), Bytes{50});
    // (0, 0): taps left and above clamp to the edge: (0,0) (1,0) (0,1) (1,1) = 0, 10, 40, 50 -> 25.
    EXPECT_EQ(texel(*dst, 0, 0), Bytes{25});
    // (3, 3): (2,2) (3,2) (2,3) (3,3) = 100, 110, 140, 150 -> 125.
    EXPECT_EQ(texel(*dst, 3, 3), Bytes{125});
}

TEST_F(ShaderTest, MaskedKawaseBlurNeverMixesThePersonIntoTheBackground) {
    auto src = texture(PixelFormat::r8Unorm, 4, 4, ramp4x4());
    // Column 3 is the person; (0, 3) is at 0.5, which counts as the person too.
    Bytes maskBytes(16, 0);
    for (int y = 0; y < 4; ++y) maskBytes[4 * y + 3] = 255;
    maskBytes[12] = 128;
    auto mask = texture(PixelFormat::r8Unorm, 4, 4, maskBytes);
    auto dst = texture(PixelFormat::r8Unorm, 4, 4);
    run("kawaseBlurWithMask", {4, 4, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(mask, 1);
        e.setTexture(dst, 2);
        e.setBytes(&kOneTexel, sizeof kOneTexel, 0);
    });
    EXPECT_EQ(texel(*dst, 3, 1), Bytes{70});   // person: copied
    EXPECT_EQ(texel(*dst, 0, 3), Bytes{120});  // mask 0.5: copied
    // (2, 1): taps (1,0) (3,0) (1,2) (3,2); the two on the person become the centre's 60:
    // (10 + 60 + 90 + 60) / 4 = 55.
    EXPECT_EQ(texel(*dst, 2, 1), Bytes{55});
    // (1, 1): all four taps on the background, as the unmasked blur: 50.
    EXPECT_EQ(texel(*dst, 1, 1), Bytes{50});
}

// Kawase taps are bilinear samples summed exactly (1/256-texel weights), so the fast row must give
// the plain row's bytes wherever the taps fall: inside, clamped at every edge, far apart, and on a
// source larger than the destination.
struct KawaseRowCase {
    const char* name;
    PixelFormat format;
    uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
    float radius;  // in destination pixels
};

class KawaseRows : public ShaderTest, public testing::WithParamInterface<KawaseRowCase> {};

TEST_P(KawaseRows, TheFastRowGivesThePlainRowsBytes) {
    const RowVariants<decltype(&shaders::rows::kawaseMeanRow_C)> variants = {
        {"C", shaders::rows::kawaseMeanRow_C}, {"AVX2", shaders::rows::kawaseMeanRow_AVX2, testing_support::kAvx2}};
    const KawaseRowCase& c = GetParam();
    std::mt19937 random(11);
    Bytes texels(size_t{c.srcWidth} * c.srcHeight * 4);
    for (uint8_t& b : texels) b = uint8_t(random());
    auto src = texture(c.format, c.srcWidth, c.srcHeight, texels);
    const float texelX = 1.0f / float(c.dstWidth), texelY = 1.0f / float(c.dstHeight);
    const float ox = (c.radius + 0.5f) * texelX, oy = (c.radius + 0.5f) * texelY;
    for (uint32_t y : {0u, 1u, c.dstHeight / 2, c.dstHeight - 1}) {
        for (uint32_t x = 0; x < c.dstWidth; x += 256) {
            // Whole spans, and odd pieces of them.
            for (uint32_t count : {std::min(256u, c.dstWidth - x), std::min(7u, c.dstWidth - x), 1u}) {
                const auto taps = shaders::rows::kawaseTaps(cpu(src), texelX, texelY, ox, oy, x, y, count);
                expectRowsMatch(
                    variants,
                    [&](auto row, RowOutputs& out) { row(cpu(src), taps, out.take<sys::metal::Color8>(count)); },
                    "position " + std::to_string(x) + ", " + std::to_string(y) + ", a span of " +
                        std::to_string(count));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Taps, KawaseRows,
    testing::Values(KawaseRowCase{"bgra_720p_first_pass", PixelFormat::bgra8Unorm, 1280, 40, 1280, 40, 22.0f},
                    KawaseRowCase{"rgba_last_pass", PixelFormat::rgba8Unorm, 1280, 40, 1280, 40, 4.4f},
                    KawaseRowCase{"texel_centres", PixelFormat::bgra8Unorm, 300, 9, 300, 9, 0.5f},
                    KawaseRowCase{"reach_beyond_the_picture", PixelFormat::rgba8Unorm, 61, 5, 61, 5, 40.3f},
                    KawaseRowCase{"taps_too_far_apart_for_one_pass", PixelFormat::bgra8Unorm, 2000, 3, 2000, 3, 700.0f},
                    KawaseRowCase{"larger_source", PixelFormat::bgra8Unorm, 515, 33, 300, 20, 3.7f}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Whole spans take shortcuts (on the person: copied; every tap in the background: the plain
// mean) chosen from the mask's texels; each position must still come out as its own mask samples
// decide. The mask steps through values on both sides of the threshold (101 / 255 below,
// 102 / 255 above) and has a soft edge, so a shortcut taken wrongly shows.
TEST_F(ShaderTest, MaskedKawaseBlurShortcutsDecideAsTheMaskSamplesDo) {
    constexpr uint32_t width = 240, height = 120, maskWidth = 60, maskHeight = 30;
    std::mt19937 random(5);
    Bytes texels(size_t{width} * height * 4);
    for (uint8_t& b : texels) b = uint8_t(random());
    auto src = texture(PixelFormat::bgra8Unorm, width, height, texels);
    // Bands of four mask rows, each one value, then rows with a soft edge across.
    Bytes maskBytes(size_t{maskWidth} * maskHeight, 0);
    const uint8_t bands[] = {0, 101, 100, 102, 103, 255};
    for (uint32_t y = 0; y < maskHeight; ++y)
        for (uint32_t x = 0; x < maskWidth; ++x)
            maskBytes[y * maskWidth + x] = y < 24 ? bands[y / 4] : uint8_t(std::min(255u, x * 9));
    auto mask = texture(PixelFormat::r8Unorm, maskWidth, maskHeight, maskBytes);
    auto dst = texture(PixelFormat::bgra8Unorm, width, height);
    const KawaseParams params{{1.0f / width, 1.0f / height}, {6.8f / width, 6.8f / height}};
    run("kawaseBlurWithMask", {width, height, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(mask, 1);
        e.setTexture(dst, 2);
        e.setBytes(&params, sizeof params, 0);
    });

    using shaders::rows::Sum4;
    const float threshold = 0.39990234f, du = params.texelSize.x, ox = params.sampleOffset.x,
                oy = params.sampleOffset.y;
    uint32_t copied = 0, mixed = 0, plain = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const float u = 0.5f * du, v = (float(y) + 0.5f) * params.texelSize.y;
        const auto taps = shaders::rows::kawaseTaps(cpu(src), du, params.texelSize.y, ox, oy, 0, y, width);
        float centre[width], tap[4][width];
        sys::metal::sampleChannelRow(cpu(mask), u, v, du, width, centre);
        const float dx[4] = {-ox, ox, -ox, ox}, dy[4] = {-oy, -oy, oy, oy};
        for (int k = 0; k < 4; ++k) sys::metal::sampleChannelRow(cpu(mask), u + dx[k], v + dy[k], du, width, tap[k]);
        for (uint32_t x = 0; x < width; ++x) {
            const Sum4 c = shaders::rows::sampleSum(cpu(src), taps.columnCentre.at(x), taps.rowCentre);
            const shaders::rows::AxisTap columns[2] = {taps.columnMinus.at(x), taps.columnPlus.at(x)};
            const shaders::rows::AxisTap rows[2] = {taps.rowMinus, taps.rowPlus};
            uint32_t sum[4] = {};
            bool anyOnPerson = false;
            for (int k = 0; k < 4; ++k) {
                const bool onPerson = tap[k][x] >= threshold;
                anyOnPerson |= onPerson;
                const Sum4 s = onPerson ? c : shaders::rows::sampleSum(cpu(src), columns[k & 1], rows[k >> 1]);
                for (int ch = 0; ch < 4; ++ch) sum[ch] += s.c[ch];
            }
            Bytes expected(4);
            // Texels are stored B, G, R, A; sums are in r, g, b, a order.
            const int order[4] = {2, 1, 0, 3};
            for (int ch = 0; ch < 4; ++ch)
                expected[order[ch]] =
                    centre[x] > threshold ? shaders::rows::meanOfOne(c.c[ch]) : shaders::rows::meanOfFour(sum[ch]);
            (centre[x] > threshold ? copied : anyOnPerson ? mixed : plain) += 1;
            ASSERT_EQ(texel(*dst, x, y), expected) << "position " << x << ", " << y;
        }
    }
    // Every kind of position occurs.
    EXPECT_GT(copied, 0u);
    EXPECT_GT(mixed, 0u);
    EXPECT_GT(plain, 0u);
}

// --- geometry ---

// A w x h R8 picture whose texels all differ.
Bytes distinct(uint32_t w, uint32_t h) {
    Bytes values;
    for (uint32_t i = 0; i < w * h; ++i) values.push_back(uint8_t(7 * i + 1));
    return values;
}

class Rotation : public ShaderTest {
protected:
    std::shared_ptr<mtl::Texture> rotate(const std::shared_ptr<mtl::Texture>& src, int degrees) {
        const bool quarter = degrees != 180;
        auto dst =
            texture(src->pixelFormat(), quarter ? src->height() : src->width(), quarter ? src->width() : src->height());
        const RotateParams params{{src->width() - 1, src->height() - 1}};
        run("rotate" + std::to_string(degrees), {src->width(), src->height(), 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setTexture(dst, 1);
            e.setBytes(&params, sizeof params, 0);
        });
        return dst;
    }
};

TEST_F(Rotation, QuarterTurnClockwiseOfA4x2Source) {
    auto src = texture(PixelFormat::r8Unorm, 4, 2, distinct(4, 2));
    auto dst = rotate(src, 90);
    ASSERT_EQ(dst->width(), 2u);
    EXPECT_EQ(texel(*dst, 1, 0), texel(*src, 0, 0));
    EXPECT_EQ(texel(*dst, 0, 3), texel(*src, 3, 1));
    EXPECT_EQ(texel(*dst, 0, 0), texel(*src, 0, 1));  // the bottom-left corner comes to the top left
}

TEST_F(Rotation, TurnsComposeAndUndoEachOtherOnOddSizes) {
    auto src = texture(PixelFormat::bgra8Unorm, 5, 3);
    Bytes colours;
    for (uint8_t i = 0; i < 15; ++i) colours.insert(colours.end(), {i, uint8_t(i + 100), uint8_t(3 * i), 255});
    src->replaceRegion(mtl::Region::make2D(0, 0, 5, 3), 0, colours.data(), 20);
    EXPECT_EQ(bytes(*rotate(rotate(src, 90), 270)), colours);
    EXPECT_EQ(bytes(*rotate(rotate(src, 270), 90)), colours);
    EXPECT_EQ(bytes(*rotate(rotate(src, 180), 180)), colours);
    EXPECT_EQ(bytes(*rotate(rotate(src, 90), 90)), bytes(*rotate(src, 180)));
}

TEST_F(ShaderTest, LinearScaleSamplesAtAreaOriginPlusPositionTimesStep) {
    auto src = texture(PixelFormat::r8Unorm, 4, 2, {0, 40, 80, 120, 20, 60, 100, 140});
    // Half size: area = (0.5 / 2, 0.5 / 1, 1 / 2, 1 / 1); position 0 samples texel (0.5, 0.5), the
    // mean of the 2 x 2 block: (0 + 40 + 20 + 60) / 4 = 30; position 1 (2.5, 0.5): 110.
    auto half = texture(PixelFormat::r8Unorm, 2, 1);
    const LinearScaleParams halve{{0.25f, 0.5f, 0.5f, 1.0f}};
    run("linearScale", {2, 1, 1}, [&](auto& e) {
        e.setTexture(src, 0);
        e.setTexture(half, 1);
        e.setBytes(&halve, sizeof halve, 0);
    });
    EXPECT_EQ(bytes(*half), (Bytes{30, 110}));

    // Same size (5 x 3, odd): the half-texel origin makes it a copy.
    auto odd = texture(PixelFormat::r8Unorm, 5, 3, distinct(5, 3));
    auto copy = texture(PixelFormat::r8Unorm, 5, 3);
    const LinearScaleParams same{{0.5f / 5, 0.5f / 3, 1.0f / 5, 1.0f / 3}};
    run("linearScale", {5, 3, 1}, [&](auto& e) {
        e.setTexture(odd, 0);
        e.setTexture(copy, 1);
        e.setBytes(&same, sizeof same, 0);
    });
    EXPECT_EQ(bytes(*copy), distinct(5, 3));
}

// --- colour tables ---

class ColourTables : public ShaderTest {
protected:
    // A 2 x 2 x 2 table that inverts every channel; trilinear interpolation makes it exact between
    // the corners.
    std::shared_ptr<mtl::Texture> invertTable() {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 2, 2);
        descriptor.textureType = mtl::TextureType::type3D;
        descriptor.depth = 2;
        auto table = device_->newTexture(descriptor);
        Bytes entries;
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < 2; ++g)
                for (int r = 0; r < 2; ++r)
                    entries.insert(entries.end(),
                                   {uint8_t(255 * (1 - r)), uint8_t(255 * (1 - g)), uint8_t(255 * (1 - b)), 255});
        table->replaceRegion(mtl::Region::make3D(0, 0, 0, 2, 2, 2), 0, 0, entries.data(), 8, 16);
        return table;
    }

    // The host's block for a 2-entry table on a 3 x 1 destination: translate 0.5 / 2, scale 1 / 2.
    static LUTParams block(float intensity) {
        return {{0.25f, 0.25f, 0.25f, 0.0f}, {0.5f, 0.5f, 0.5f, 0.0f}, {0.5f / 3, 0.5f, 1.0f / 3, 1.0f}, intensity, {}};
    }

    Bytes apply(const std::string& kernel, std::vector<LUTParams> blocks) {
        auto src = texture(PixelFormat::rgba8Unorm, 3, 1, {200, 100, 0, 77, 0, 0, 0, 255, 255, 255, 255, 255});
        auto dst = texture(PixelFormat::rgba8Unorm, 3, 1);
        auto table0 = invertTable(), table1 = invertTable();
        run(kernel, {3, 1, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setTexture(dst, 1);
            e.setTexture(table0, 2);
            e.setTexture(table1, 3);
            for (uint32_t i = 0; i < blocks.size(); ++i) e.setBytes(&blocks[i], sizeof(LUTParams), i);
        });
        return texel(*dst, 0, 0);
    }
};

TEST_F(ColourTables, NoneOneAndTwoTablesInOrder) {
    EXPECT_EQ(apply("applyNoColor3DLUT", {block(1.0f)}), (Bytes{200, 100, 0, 77}));
    // 255 - c, alpha kept.
    EXPECT_EQ(apply("apply1XColor3DLUT", {block(1.0f)}), (Bytes{55, 155, 255, 77}));
    // mix(c, 255 - c, 0.25): 200 - 145 / 4 = 163.75, 100 + 55 / 4 = 113.75, 255 / 4 = 63.75.
    EXPECT_EQ(apply("apply1XColor3DLUT", {block(0.25f)}), (Bytes{164, 114, 64, 77}));
    // Inverting twice restores the colour.
    EXPECT_EQ(apply("apply2xColor3DLUT", {block(1.0f), block(1.0f)}), (Bytes{200, 100, 0, 77}));
    // The second table works on the first's result c1 = (55, 155, 255): mix(c1, 255 - c1, 0.25) =
    // (55 + 36.25, 155 - 13.75, 255 - 63.75).
    EXPECT_EQ(apply("apply2xColor3DLUT", {block(1.0f), block(0.25f)}), (Bytes{91, 141, 191, 77}));
}

// --- RCAS ---

// Taps at texel centres of a 3 x 3 picture: step 1/3, offset half a texel.
constexpr SharpeningParams kSharpenAtCentres{{1.0f / 3, 1.0f / 3}, {0.5f / 3, 0.5f / 3}, 1.0f, 0};

struct SharpenCase {
    const char* name;
    uint8_t ring;    // the four neighbours and the corners, grey
    uint8_t centre;  // grey
    uint8_t mask;    // masked kernel only
    uint8_t expected;
};

class Sharpening : public ShaderTest, public testing::WithParamInterface<SharpenCase> {
protected:
    Bytes sharpenCentre(bool masked) {
        const SharpenCase& c = GetParam();
        Bytes picture;
        for (int i = 0; i < 9; ++i) {
            const uint8_t v = i == 4 ? c.centre : c.ring;
            picture.insert(picture.end(), {v, v, v, 255});
        }
        auto src = texture(PixelFormat::bgra8Unorm, 3, 3, picture);
        auto mask = filled(PixelFormat::r8Unorm, 3, 3, {c.mask});
        auto dst = texture(PixelFormat::bgra8Unorm, 3, 3);
        run(masked ? "rcasSharpeningMasked" : "rcasSharpening", {3, 3, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            if (masked) e.setTexture(mask, 1);
            e.setTexture(dst, masked ? 2 : 1);
            e.setBytes(&kSharpenAtCentres, sizeof kSharpenAtCentres, 0);
        });
        return texel(*dst, 1, 1);
    }
};

TEST_P(Sharpening, CentrePixel) {
    const SharpenCase& c = GetParam();
    EXPECT_EQ(sharpenCentre(c.mask != 255), (Bytes{c.expected, c.expected, c.expected, 255}));
}

// The lifted centre: ring 0.4, centre 0.6. Luma 2c: ring 0.8, centre 1.2, range 0.4,
// q = |0.8 - 1.2| / 0.4 = 1, nz = 0.5. Per channel mn = mx = 0.4: hitMin = 0.4 / 1.6 = 0.25,
// hitMax = 0.6 / (1.6 - 4) = -0.25, lobe = max(-0.25, -0.25) -> limited to -0.1875, * nz * k
// = -0.09375 k. k = 1: (-0.09375 * 1.6 + 0.6) / (1 - 0.375) = 0.72 -> 183.6. Masked at 0.6
// (153): k = 0.6, lobe = -0.05625: (0.6 - 0.09) / 0.775 = 0.65806 -> 167.8.
// Flat, black and white areas are 0 / 0 in q, hitMin or hitMax: they come out unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, Sharpening,
                         testing::Values(SharpenCase{"lifted", 102, 153, 255, 184},
                                         SharpenCase{"liftedHalfMasked", 102, 153, 153, 168},
                                         SharpenCase{"liftedOutsideMask", 102, 153, 0, 153},
                                         SharpenCase{"flat", 90, 90, 255, 90}, SharpenCase{"black", 0, 0, 255, 0},
                                         SharpenCase{"white", 255, 255, 255, 255},
                                         SharpenCase{"blackRingWhiteCentre", 0, 255, 255, 255},
                                         SharpenCase{"whiteRingBlackCentre", 255, 0, 255, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The four-pixel RCAS against the pixel-by-pixel one, bit for bit: random rings and the rings
// whose quotients are 0 / 0 or whose lobe is zero, at strengths 0 .. 1 and every tail length.
TEST(RcasRows, VectorRowMatchesThePlainRowBitForBit) {
    using sys::metal::Color;
    const RowVariants<decltype(&shaders::rows::rcasRow_C)> variants = {
        {"C", shaders::rows::rcasRow_C}, {"SSE2", shaders::rows::rcasRow_SSE2, testing_support::kSse2}};
    const Color black{0, 0, 0, 1}, white{1, 1, 1, 1}, grey{0.5f, 0.5f, 0.5f, 1};
    // A flat ring, an all-black and an all-white ring, black and white together, and a zero strength.
    const Color rings[][5] = {{grey, grey, grey, grey, grey},
                              {black, black, grey, black, black},
                              {white, white, grey, white, white},
                              {black, white, grey, white, black},
                              {{0, 1, 0.5f, 1}, {1, 0, 0.5f, 1}, grey, {0, 0, 1, 1}, {1, 1, 0, 1}}};
    testing_support::forEachWidth(1, 67, {3, 4}, [&](uint32_t count, std::mt19937& random) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<Color> taps[5];
        for (auto& tap : taps) {
            tap.resize(count);
            for (Color& c : tap) c = {unit(random), unit(random), unit(random), unit(random)};
        }
        std::vector<float> k(count);
        for (float& v : k) v = unit(random);
        // The special rings from a position that moves through the lanes as the width grows.
        const uint32_t start = count % 4;
        for (uint32_t r = 0; start + r < count && r < std::size(rings); ++r)
            for (uint32_t t = 0; t < 5; ++t) taps[t][start + r] = rings[r][t];
        k[(start + 1) % count] = 0.0f;
        k[(start + 2) % count] = 1.0f;
        expectRowsMatch(
            variants,
            [&](auto row, RowOutputs& out) {
                row(taps[0].data(), taps[1].data(), taps[2].data(), taps[3].data(), taps[4].data(), k.data(), count,
                    out.take<Color>(count));
            },
            std::to_string(count) + " pixels");
    });
}

// The byte bounds of mask columns: texel rows folded into per-column bounds (R8 masks sixteen
// columns at a time, wider texels one by one) and a range of columns reduced to one bound, with
// the bytes just past the range, which the vector row reads, not counted.
TEST(MaskBoundsRows, VectorRowsMatchThePlainRows) {
    namespace rows = shaders::rows;
    const RowVariants<decltype(&rows::foldColumnBoundsRow_C)> folds = {
        {"C", rows::foldColumnBoundsRow_C}, {"SSE2", rows::foldColumnBoundsRow_SSE2, testing_support::kSse2}};
    const RowVariants<decltype(&rows::widenBoundsRow_C)> widens = {
        {"C", rows::widenBoundsRow_C}, {"SSE2", rows::widenBoundsRow_SSE2, testing_support::kSse2}};
    testing_support::forEachWidth(0, 70, {1, 2}, [&](uint32_t n, std::mt19937& random) {
        for (const size_t stride : {1u, 2u, 4u}) {
            const Bytes row = testing_support::randomBytes(n * stride, random);
            const Bytes min = testing_support::randomBytes(n, random), max = testing_support::randomBytes(n, random);
            expectRowsMatch(
                folds, [&](auto fold, RowOutputs& out) { fold(row.data(), stride, n, out.take(min), out.take(max)); },
                std::to_string(n) + " columns, stride " + std::to_string(stride));
        }
        // Past n: bytes that would lower the minimum and raise the maximum if they were counted.
        Bytes low = testing_support::randomBytes(n, random), high = testing_support::randomBytes(n, random);
        low.resize(n + 15, 0);
        high.resize(n + 15, 255);
        for (const uint8_t start : {uint8_t{255}, uint8_t{128}}) {
            const uint8_t bounds[2] = {start, uint8_t(255 - start)};
            expectRowsMatch(
                widens,
                [&](auto widen, RowOutputs& out) {
                    uint8_t* b = out.take<uint8_t>(2, bounds);
                    widen(low.data(), high.data(), n, b[0], b[1]);
                },
                std::to_string(n) + " columns from " + std::to_string(start));
        }
    });
}

}  // namespace
}  // namespace zlk::gpu::metal::test
