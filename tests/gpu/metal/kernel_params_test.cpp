// The numbers the host hands the kernels: parameter blocks byte for byte, the Kawase radii, the
// bilateral blocks, the background's cover size and the dispatch geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/metal/kernel_params.h"

namespace zlk::gpu::metal {
namespace {

using image::USize;

// Takes the object's raw bytes, padding included, so Block must be trivially copyable. The result
// is sizeof block long, which is how the table's blockSize checks the struct's real size.
template <class Block>
std::vector<uint8_t> bytesOf(const Block& block) {
    std::vector<uint8_t> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    return bytes;
}

enum class Kind { f32, u32, i32 };

struct FieldCase {
    const char* field;
    std::vector<uint8_t> block;
    size_t blockSize;
    size_t offset;
    Kind kind;
    double expected;
};

class ParameterBlockBytes : public testing::TestWithParam<FieldCase> {};

// Reads by byte offset, not by member name: two swapped members of one type would still compile
// and keep the size, but their values would turn up at the wrong offsets.
TEST_P(ParameterBlockBytes, FieldAtItsOffset) {
    const FieldCase& c = GetParam();
    ASSERT_EQ(c.block.size(), c.blockSize);
    // Fatal, since the memcpy calls below would otherwise read past the end of the vector.
    ASSERT_LE(c.offset + 4, c.block.size());
    switch (c.kind) {
        case Kind::f32: {
            float value;
            std::memcpy(&value, c.block.data() + c.offset, 4);
            // The tolerance is relative above 1 and a flat 1e-6 below it: for 1 / 1280 = 0.00078
            // that allows about 0.13 percent.
            EXPECT_NEAR(value, c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)));
            break;
        }
        case Kind::u32: {
            uint32_t value;
            std::memcpy(&value, c.block.data() + c.offset, 4);
            EXPECT_EQ(value, uint32_t(c.expected));
            break;
        }
        case Kind::i32: {
            int32_t value;
            std::memcpy(&value, c.block.data() + c.offset, 4);
            EXPECT_EQ(value, int32_t(c.expected));
            break;
        }
    }
}

// Zeroed first, so bytes that fillLUTParams leaves alone have a known value. The three table sizes
// differ, which exposes a mixed-up axis: translate.y must be 0.5 / 17 and scale.z (9 - 1) / 9.
LUTParams lutBlock() {
    LUTParams params{};
    fillLUTParams(params, {1280, 720}, {33, 17, 9}, 0.7f);
    return params;
}

// Spatial sigma, range sigma and skin tone. The sigmas are scaled by a pass's extent before they
// enter the weights; 0.48 reaches the block unchanged.
const BilateralFilterParams kBeautification{0.035, 0.1, 0.48};

// 1080 x 1920 frame, 1920 x 1080 background: cover size (3413, 1920); 1080 / 3413 = 0.316437.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ParameterBlockBytes,
    testing::Values(
        FieldCase{"replace.posScale.y", bytesOf(replaceBackgroundParams({1080, 1920}, {1920, 1080})), 24, 4, Kind::f32,
                  1.0 / 1920},
        FieldCase{"replace.bgUVScale.x", bytesOf(replaceBackgroundParams({1080, 1920}, {1920, 1080})), 24, 8, Kind::f32,
                  1080.0 / 3413},
        FieldCase{"replace.bgUVScale.y", bytesOf(replaceBackgroundParams({1080, 1920}, {1920, 1080})), 24, 12,
                  Kind::f32, 1.0},
        FieldCase{"replace.bgUVOffset.x", bytesOf(replaceBackgroundParams({1080, 1920}, {1920, 1080})), 24, 16,
                  Kind::f32, (1 - 1080.0 / 3413) / 2},
        FieldCase{"kawase.texel.x", bytesOf(kawaseParams({1280, 720}, 22.0f)), 16, 0, Kind::f32, 1.0 / 1280},
        FieldCase{"kawase.offset.y", bytesOf(kawaseParams({1280, 720}, 22.0f)), 16, 12, Kind::f32, 22.5 / 720},
        FieldCase{"bilateral.invAlpha", bytesOf(bilateralParams(kBeautification, {1280, 720}, 1280)), 1040, 0,
                  Kind::f32, std::exp(-std::sqrt(2.0) / (255 * 0.0448))},
        FieldCase{"bilateral.width", bytesOf(bilateralParams(kBeautification, {1280, 720}, 1280)), 1040, 4, Kind::u32,
                  1280},
        FieldCase{"bilateral.height", bytesOf(bilateralParams(kBeautification, {1280, 720}, 1280)), 1040, 8, Kind::u32,
                  720},
        FieldCase{"bilateral.skinTone", bytesOf(bilateralParams(kBeautification, {1280, 720}, 1280)), 1040, 12,
                  Kind::f32, 0.48},
        FieldCase{"bilateral.alphaTable[255]", bytesOf(bilateralParams(kBeautification, {1280, 720}, 1280)), 1040,
                  16 + 255 * 4, Kind::f32,
                  std::exp(-std::sqrt(2.0) / (255 * 0.0448)) * std::exp(-255.0 / (255 * 0.1168))},
        FieldCase{"lut.translate.y", bytesOf(lutBlock()), 64, 4, Kind::f32, 0.5 / 17},
        FieldCase{"lut.scale.z", bytesOf(lutBlock()), 64, 24, Kind::f32, 8.0 / 9},
        FieldCase{"lut.pos.x", bytesOf(lutBlock()), 64, 32, Kind::f32, 0.5 / 1280},
        FieldCase{"lut.pos.w", bytesOf(lutBlock()), 64, 44, Kind::f32, 1.0 / 720},
        FieldCase{"lut.intensity", bytesOf(lutBlock()), 64, 48, Kind::f32, 0.7},
        FieldCase{"scale.area.z", bytesOf(linearScaleParams({640, 360}, {1280, 720}, nullptr)), 16, 8, Kind::f32,
                  1.0 / 640},
        FieldCase{"scale.area.y", bytesOf(linearScaleParams({640, 360}, {1280, 720}, nullptr)), 16, 4, Kind::f32,
                  0.5 / 360},
        FieldCase{"sharpen.step.x", bytesOf(sharpeningParams({1280, 720}, {1280, 720}, nullptr, 1.3f)), 24, 0,
                  Kind::f32, 1.0 / 1280},
        FieldCase{"sharpen.offset.y", bytesOf(sharpeningParams({1280, 720}, {1280, 720}, nullptr, 1.3f)), 24, 12,
                  Kind::f32, 0.5 / 720},
        FieldCase{"sharpen.sharpness", bytesOf(sharpeningParams({1280, 720}, {1280, 720}, nullptr, 1.3f)), 24, 16,
                  Kind::f32, 1.3},
        FieldCase{"sharpen.padding", bytesOf(sharpeningParams({1280, 720}, {1280, 720}, nullptr, 1.3f)), 24, 20,
                  Kind::i32, 0},
        FieldCase{"rotate.srcSize.x", bytesOf(rotateParams({4, 2})), 8, 0, Kind::u32, 3},
        FieldCase{"rotate.srcSize.y", bytesOf(rotateParams({4, 2})), 8, 4, Kind::u32, 1}),
    [](const auto& instance) {
        // gtest takes only letters, digits and underscores in a test name, so
        // bilateral.alphaTable[255] becomes bilateral_alphaTable_255_. Fields that differ only in
        // punctuation would collide, and duplicate names are rejected.
        std::string name = instance.param.field;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Pass p of n gets base * (n - p) / n: 22 falls by 22 / 5 = 4.4 a pass, and the last of the five
// still has 4.4, not 0.
TEST(KawaseRadii, FivePassesShrinkingFromTheBaseRadius) {
    // cbrt(1280 * 720) * 15 / 67 = 97.32 * 0.22388 = 21.79 -> 22 at power 1.
    const float base = kawaseBaseRadius({1280, 720}, 1.0f);
    EXPECT_EQ(base, 22.0f);
    const float expected[] = {22.0f, 17.6f, 13.2f, 8.8f, 4.4f};
    for (int32_t pass = 0; pass < 5; ++pass) EXPECT_NEAR(kawasePassRadius(base, 5, pass), expected[pass], 1e-5f);
    // Power 0: radius 0 for every pass, an offset of half a texel.
    EXPECT_EQ(kawaseBaseRadius({1280, 720}, 0.0f), 0.0f);
    EXPECT_EQ(kawasePassRadius(0.0f, 5, 4), 0.0f);
    // The offset is (radius + 0.5) * texel size, the rule that also gives 22.5 / 720 for radius 22
    // in the table above.
    EXPECT_FLOAT_EQ(kawaseParams({1280, 720}, 0.0f).sampleOffset.x, 0.5f / 1280);
    // Half power: roundf(21.79 * 0.5) = 11.
    EXPECT_EQ(kawaseBaseRadius({1280, 720}, 0.5f), 11.0f);
}

// The third argument is the length of the line a pass runs along: 1280 for rows, 720 for columns.
// It scales the spatial sigma by extent / 1000 and the range sigma by 1 + 0.6 * (extent / 1000 -
// 1), so the two passes need separate blocks.
TEST(BilateralBlock, BeautificationDefaultsAt720p) {
    // Rows: s = 0.035 * 1280 / 1000 = 0.0448, alpha = exp(-sqrt 2 / 11.424) = 0.8836,
    // r = 0.1 + 0.6 * (0.128 - 0.1) = 0.1168. Columns: s = 0.0252, r = 0.1 + 0.6 * (0.072 - 0.1) = 0.0832.
    const auto rows = bilateralParams(kBeautification, {1280, 720}, 1280);
    EXPECT_NEAR(rows.invAlpha, 0.8836, 1e-4);
    // Entry d is alpha * exp(-d / (255 * r)), so entry 0 is alpha itself, the weight between equal
    // colours.
    EXPECT_FLOAT_EQ(rows.alphaTable[0], rows.invAlpha);
    EXPECT_NEAR(rows.alphaTable[10], 0.8836 * std::exp(-10.0 / (255 * 0.1168)), 1e-4);
    const auto columns = bilateralParams(kBeautification, {1280, 720}, 720);
    // The shorter extent narrows the spread and lowers alpha: exp(-1.4142 / 6.426) = 0.802,
    // against 0.884 for rows.
    EXPECT_NEAR(columns.invAlpha, std::exp(-std::sqrt(2.0) / (255 * 0.0252)), 1e-6);
    EXPECT_NEAR(columns.alphaTable[10], columns.invAlpha * std::exp(-10.0 / (255 * 0.0832)), 1e-6);
    // The extent changes only the weights: the block for columns still carries the frame's own
    // width and height.
    EXPECT_EQ(columns.width, 1280u);
    EXPECT_EQ(columns.height, 720u);
}

TEST(BilateralBlock, DegenerateSigmas) {
    // Spatial sigma 0: no extent, alpha 0 and an all-zero table, for either dimension.
    for (uint32_t extent : {1280u, 720u}) {
        const auto block = bilateralParams({0.0, 0.1, 0.48}, {1280, 720}, extent);
        EXPECT_EQ(block.invAlpha, 0.0f);
        for (float weight : block.alphaTable) EXPECT_EQ(weight, 0.0f);
    }
    // Range sigma 0: only equal colours are followed (weight alpha at difference 0, none beyond),
    // where exp(-0 / 0) would put NaN in the table.
    const auto block = bilateralParams({0.0165, 0.0, 0.0}, {1280, 720}, 1280);
    // s = 0.0165 * 1280 / 1000 = 0.02112, so alpha = exp(-1.4142 / 5.3856) = 0.769: a zero range
    // sigma must not disturb the spatial part.
    EXPECT_GT(block.invAlpha, 0.0f);
    EXPECT_EQ(block.alphaTable[0], block.invAlpha);
    // Entry 1 is the smallest difference two 8-bit values can have, so a 0 here already stops the
    // filter at any change of colour.
    EXPECT_EQ(block.alphaTable[1], 0.0f);
}

struct CoverCase {
    USize destination, background, expected;
};

class CoverSize : public testing::TestWithParam<CoverCase> {};

// The result may be larger than the frame in one dimension but not smaller in either. A background
// of the frame's own aspect sits on the boundary between the two branches: d = 720 * 1920 / 1080 =
// 1280, exactly W, and the size must come back as the frame's.
TEST_P(CoverSize, TheBackgroundsAspectCoveringTheFrame) {
    const CoverCase& c = GetParam();
    EXPECT_EQ(coverSize(c.destination, c.background), c.expected);
}

// d = H * BW / BH; (d, H) when d >= W, else (W, BH * W / BW).
INSTANTIATE_TEST_SUITE_P(Cases, CoverSize,
                         testing::Values(CoverCase{{1080, 1920}, {1920, 1080}, {3413, 1920}},  // 1920 * 1920 / 1080
                                         CoverCase{{1280, 720}, {1920, 1080}, {1280, 720}},
                                         CoverCase{{1280, 720}, {1000, 1000}, {1280, 1280}},  // d = 720 < 1280
                                         CoverCase{{1280, 720}, {0, 0}, {1280, 720}}));  // no background: no division

struct GeometryCase {
    const char* name;
    DispatchSize actual;
    sys::metal::Size grid, group;
};

class DispatchGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(DispatchGeometry, GridAndGroup) {
    const GeometryCase& c = GetParam();
    EXPECT_EQ(c.actual.grid, c.grid);
    EXPECT_EQ(c.actual.group, c.group);
}

// The row filter gets one thread per row (1 x 720) and the column filter one per column, so a
// thread has a whole line to itself. Groups of 64 or 16 x 16 shrink to the grid where it is
// smaller, as in 40 x 1 and 5 x 3. NV12 blocks cover 2 x 2 pixels, rounded up: 5 x 3 gives (5 + 1)
// / 2 = 3 by (3 + 1) / 2 = 2.
INSTANTIATE_TEST_SUITE_P(
    Kernels, DispatchGeometry,
    testing::Values(GeometryCase{"perPixel", perPixel({1280, 720}), {1280, 720, 1}, {16, 16, 1}},
                    GeometryCase{"perPixelClampedSmall", perPixelClamped({5, 3}), {5, 3, 1}, {5, 3, 1}},
                    GeometryCase{"bilateralRows", bilateralRows({1280, 720}), {1, 720, 1}, {1, 64, 1}},
                    GeometryCase{"bilateralColumns", bilateralColumns({1280, 720}), {1280, 1, 1}, {64, 1, 1}},
                    GeometryCase{"bilateralColumnsNarrow", bilateralColumns({40, 30}), {40, 1, 1}, {40, 1, 1}},
                    GeometryCase{"nv12", nv12Blocks({1280, 720}), {640, 360, 1}, {16, 16, 1}},
                    // Odd sizes: the last column and row get a block of their own.
                    GeometryCase{"nv12Odd", nv12Blocks({5, 3}), {3, 2, 1}, {3, 2, 1}},
                    GeometryCase{"nv12OnePixel", nv12Blocks({1, 1}), {1, 1, 1}, {1, 1, 1}}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(CropParams, CentresOfTheCropsPixels) {
    // A 2 x 2 crop at (2, 0) of a 4 x 2 source to a 2 x 2 destination is a copy of the crop: the
    // first destination centre is source pixel 2's centre, (2 + 0.5) / 4, and the step one pixel.
    const image::Rect crop{2, 0, 2, 2};
    // The arguments are destination, source, crop. Coordinates are normalised by the whole source,
    // 4 wide, and not by the crop: the step is crop width / destination width / source width = 2 /
    // 2 / 4.
    const LinearScaleParams area = linearScaleParams({2, 2}, {4, 2}, &crop);
    EXPECT_FLOAT_EQ(area.area.x, 2.5f / 4);
    EXPECT_FLOAT_EQ(area.area.z, 1.0f / 4);
    const SharpeningParams sharpen = sharpeningParams({2, 2}, {4, 2}, &crop, 1.0f);
    EXPECT_FLOAT_EQ(sharpen.offset.x, 2.5f / 4);
    EXPECT_FLOAT_EQ(sharpen.step.x, 1.0f / 4);
    EXPECT_FLOAT_EQ(sharpen.offset.y, 0.5f / 2);
}

}  // namespace
}  // namespace zlk::gpu::metal
