/*
 * Checks applying a table to an image, resampling a table to another size or entry format, and
 * filling an identity table. Expected bytes come from formulas written out here, from hand-worked
 * numbers, or from a second call that must agree. The random generators have fixed seeds, so a
 * failing case can be repeated. The channel layout test for applyColorLut gets its tables through
 * resampleColorLut, so an error in resampling can show up there too.
 */
#include "lut/lut_ops.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "image/image_ops.h"
#include "lut/lut_rows.h"
#include "lut_test_util.h"

namespace zlk::image {
namespace {

using test::identityLut;
using test::lutBytes;
using test::pixelBytes;
using test::randomImage;
using test::randomLut;

// Passes only if the call throws std::invalid_argument with exactly this text. An exception of
// another type is not caught here and fails the test by leaving it.
template <typename Call>
void expectInvalidArgument(Call call, const std::string& message) {
    try {
        call();
        // Reached only when the call returned normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Tables may have 3-byte or 4-byte entries, but applyColorLut takes only the two 4-byte image
// formats.
const ImageFormat kLutFormats[] = {ImageFormat::bgra8, ImageFormat::rgba8, ImageFormat::rgb8, ImageFormat::bgr8};
const ImageFormat kImageFormats[] = {ImageFormat::bgra8, ImageFormat::rgba8};

// The same logical table in another entry format: red, green, blue (and alpha) matched by meaning.
ColorLUT convertEntries(const ColorLUT& lut, ImageFormat format) {
    // Keeping the size puts the grid points of both tables in the same places, so only the channel
    // order and the presence of alpha change.
    ColorLUT out;
    resampleColorLut(lut, out, lut.size(), format);
    return out;
}

TEST(ApplyColorLut, IdentityTablesAtPowerOneKeepTheImage) {
    std::mt19937 rng(1);
    // With 2 levels per axis nearly every colour is interpolated between 0 and 255; with 256 each
    // byte value has its own entry. Both routes must give back the exact input bytes.
    for (uint32_t n : {2u, 256u}) {
        for (ImageFormat lutFormat : {ImageFormat::bgra8, ImageFormat::rgb8, ImageFormat::bgr8}) {
            const ColorLUT lut = identityLut({n, n, n}, lutFormat);
            for (ImageFormat format : kImageFormats) {
                const Image src = randomImage(67, 9, format, rng);
                Image dst;
                applyColorLut(src, dst, lut, 1.0f);
                EXPECT_EQ(pixelBytes(dst), pixelBytes(src)) << "n=" << n << " lut format " << int(lutFormat);
            }
        }
    }
}

TEST(ApplyColorLut, PowerZeroReturnsTheSourceAndPowersOutsideZeroToOneAreLimited) {
    std::mt19937 rng(2);
    const ColorLUT lut = randomLut({17, 17, 17}, ImageFormat::rgba8, rng);
    const Image src = randomImage(33, 5, ImageFormat::bgra8, rng);
    Image atZero, belowZero, atOne, aboveOne;
    applyColorLut(src, atZero, lut, 0.0f);
    applyColorLut(src, belowZero, lut, -3.0f);
    applyColorLut(src, atOne, lut, 1.0f);
    applyColorLut(src, aboveOne, lut, 2.5f);
    EXPECT_EQ(pixelBytes(atZero), pixelBytes(src));
    EXPECT_EQ(pixelBytes(belowZero), pixelBytes(src));
    EXPECT_EQ(pixelBytes(aboveOne), pixelBytes(atOne));
    // Guards the comparisons above: if the table had no effect at all, they would hold trivially.
    EXPECT_NE(pixelBytes(atOne), pixelBytes(src));
}

TEST(ApplyColorLut, FullSizeTableIsLookedUpDirectlyAndBlendedWithTruncation) {
    std::mt19937 rng(3);
    const ColorLUT lut = randomLut({256, 256, 256}, ImageFormat::rgb8, rng);
    const Image src = randomImage(41, 3, ImageFormat::rgba8, rng);
    for (float power : {1.0f, 0.3f}) {
        Image dst;
        applyColorLut(src, dst, lut, power);
        // power 0.3: J = int(0.7 * 256) = 179, K = int(0.3 * 256) = 76.
        const uint32_t j = power == 1.0f ? 0 : 179;
        // The weights are in 256ths, so 256 returns the entry unchanged after the shift. At power
        // 0.3 both weights are truncated and add up to 255, so white blended with white gives (255
        // * 179 + 255 * 76) >> 8 = 254.
        const uint32_t k = power == 1.0f ? 256 : 76;
        for (uint32_t y = 0; y < src.height(); ++y) {
            for (uint32_t x = 0; x < src.width(); ++x) {
                const uint8_t* s = src.row(y) + x * 4;
                const uint8_t* d = dst.row(y) + x * 4;
                // Red is the fastest axis, then green, then blue. The source is rgba8, so s[0],
                // s[1] and s[2] are already in that order, and each entry takes 3 bytes.
                const uint8_t* e = lut.data() + (s[0] + 256u * s[1] + 65536u * s[2]) * 3u;
                for (int c = 0; c < 3; ++c) ASSERT_EQ(d[c], (s[c] * j + e[c] * k) >> 8) << x << "," << y;
                // Alpha bypasses both the table and the blend.
                ASSERT_EQ(d[3], s[3]);
            }
        }
    }
}

TEST(ApplyColorLut, InterpolationTruncatesAfterEveryStep) {
    // 2 x 2 x 2 table, red bytes at entries (x, y, z) in storage order; green and blue are 0.
    const uint8_t red[8] = {0, 50, 100, 200, 10, 250, 30, 40};
    // Entry i sits at x + 2 * y + 4 * z, so 0 and 100 are neighbours in y. The numbers below blend
    // along y first, then x, then z.
    ColorLUT lut({2, 2, 2}, ImageFormat::rgb8);
    for (int i = 0; i < 8; ++i) {
        lut.data()[i * 3] = red[i];
        lut.data()[i * 3 + 1] = 0;
        lut.data()[i * 3 + 2] = 0;
    }
    Image src(1, 1, ImageFormat::rgba8);
    // Equal channels give the same fraction on all three axes. With two entries per axis the
    // coordinate is simply value / 255.
    src.data()[0] = src.data()[1] = src.data()[2] = 128;
    src.data()[3] = 77;
    Image dst;
    applyColorLut(src, dst, lut, 1.0f);
    // f = 128 / 255 = 0.50196; slice 0: a = int(50.2) = 50, b = int(125.3) = 125, int(87.6) = 87;
    // slice 1: a = int(20.04) = 20, b = int(144.6) = 144, int(82.2) = 82; result int(84.5) = 84.
    // (Rounding at every step would give 85.)
    EXPECT_EQ(dst.data()[0], 84);
    EXPECT_EQ(dst.data()[1], 0);
    // The table has no alpha, so the pixel's own 77 must come through.
    EXPECT_EQ(dst.data()[3], 77);
}

TEST(ApplyColorLut, ChannelsAreMatchedByMeaningForEveryLayout) {
    std::mt19937 rng(4);
    const ColorLUT base = randomLut({9, 5, 7}, ImageFormat::rgba8, rng);
    // Both images hold the same colours in different byte orders. Results are compared in bgra8,
    // so a table or pixel channel read from the wrong byte shows as a difference.
    const Image bgra = randomImage(29, 4, ImageFormat::bgra8, rng);
    Image rgba;
    convertImageFormat(bgra, rgba, ImageFormat::rgba8);
    Image expected;
    // A power between 0 and 1 gives the source pixel a share in the result too, so its channel
    // order is tested along with the table's.
    applyColorLut(bgra, expected, base, 0.6f);
    for (ImageFormat lutFormat : kLutFormats) {
        const ColorLUT lut = convertEntries(base, lutFormat);
        Image fromBgra, fromRgba, backToBgra;
        applyColorLut(bgra, fromBgra, lut, 0.6f);
        applyColorLut(rgba, fromRgba, lut, 0.6f);
        convertImageFormat(fromRgba, backToBgra, ImageFormat::bgra8);
        EXPECT_EQ(pixelBytes(fromBgra), pixelBytes(expected)) << int(lutFormat);
        EXPECT_EQ(pixelBytes(backToBgra), pixelBytes(expected)) << int(lutFormat);
    }
}

TEST(ApplyColorLut, EmptyTableCopiesAndDestinationFollowsTheSource) {
    std::mt19937 rng(5);
    const Image src = randomImage(10, 4, ImageFormat::rgba8, rng);
    // Starts with the wrong size and format on purpose: even when there is no table to apply, the
    // destination must be reshaped to match the source.
    Image dst(3, 3, ImageFormat::gray8);
    applyColorLut(src, dst, ColorLUT(), 1.0f);
    EXPECT_EQ(dst.size(), src.size());
    EXPECT_EQ(dst.format(), ImageFormat::rgba8);
    EXPECT_EQ(pixelBytes(dst), pixelBytes(src));
}

TEST(ApplyColorLut, RejectsUnsupportedFormats) {
    std::mt19937 rng(6);
    const ColorLUT lut = identityLut({2, 2, 2}, ImageFormat::rgb8);
    // This table has entries, so it cannot pass as the empty table that merely copies the image.
    const ColorLUT grayLut(LutSize{2, 2, 2}, ImageFormat::gray8);
    for (ImageFormat format : {ImageFormat::gray8, ImageFormat::rgb8, ImageFormat::bgr8}) {
        const Image src = randomImage(4, 4, format, rng);
        Image dst;
        expectInvalidArgument([&] { applyColorLut(src, dst, lut, 1.0f); }, "Unsupported format");
    }
    const Image src = randomImage(4, 4, ImageFormat::bgra8, rng);
    Image dst;
    expectInvalidArgument([&] { applyColorLut(src, dst, grayLut, 1.0f); }, "Unsupported LUT format");
}

TEST(ResampleColorLut, ExpandingTo256KeepsTheCornersAndMatchesTheLookup) {
    std::mt19937 rng(7);
    const ColorLUT src = randomLut({33, 33, 33}, ImageFormat::rgba8, rng);
    ColorLUT dst;
    resampleColorLut(src, dst, {256, 256, 256}, ImageFormat::rgb8);
    ASSERT_EQ(dst.size(), (LutSize{256, 256, 256}));
    ASSERT_EQ(dst.format(), ImageFormat::rgb8);
    const uint8_t* first = src.data();
    // The last of the 33 * 33 * 33 entries, at 4 bytes each. Both ends of each axis must land
    // exactly on a source entry, with no interpolation.
    const uint8_t* last = src.data() + (33 * 33 * 33 - 1) * 4;
    const uint8_t* dstLast = dst.data() + (256ull * 256 * 256 - 1) * 3;
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(dst.data()[c], first[c]);
        EXPECT_EQ(dstLast[c], last[c]);
    }
    // An interior entry is the trilinear sample at (32 * (i * (1 / 255))) along each axis.
    const uint32_t r = 100, g = 7, b = 201;
    // Four bytes because the sampler is given 4-byte entries; only the three colours exist in the
    // rgb8 result.
    uint8_t expected[4];
    const float step = 1.0f / 255.0f;
    // The coordinates are about 12.55, 0.88 and 25.22, so each axis has a fraction to interpolate.
    // They are computed by multiplying with the step, as the values are truncated later and a
    // slightly different float could change a byte.
    lut_rows::sampleTrilinear(src.data(), src.size(), 4, 32.0f * (float(r) * step), 32.0f * (float(g) * step),
                              32.0f * (float(b) * step), expected);
    const uint8_t* entry = dst.data() + (r + 256u * g + 65536u * b) * 3u;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(entry[c], expected[c]);
}

TEST(ResampleColorLut, ConvertsEntryFormatsByMeaning) {
    std::mt19937 rng(8);
    struct Case {
        ImageFormat from;
        ImageFormat to;
    };
    // The four cases cover alpha that is dropped, moved along with the colours, added, and absent
    // on both sides.
    for (const Case& c : {Case{ImageFormat::rgba8, ImageFormat::bgr8}, Case{ImageFormat::bgra8, ImageFormat::rgba8},
                          Case{ImageFormat::rgb8, ImageFormat::bgra8}, Case{ImageFormat::bgr8, ImageFormat::rgb8}}) {
        const ColorLUT src = randomLut({5, 3, 4}, c.from, rng);
        ColorLUT dst;
        resampleColorLut(src, dst, src.size(), c.to);
        // Dims 5, 3, 4 give exact grid positions, so every entry is copied.
        ASSERT_EQ(dst.size(), src.size());
        const auto from = lut_rows::channelLayout(c.from);
        const auto to = lut_rows::channelLayout(c.to);
        for (uint64_t i = 0; i < src.size().entryCount(); ++i) {
            const uint8_t* s = src.data() + i * from.bytes;
            const uint8_t* d = dst.data() + i * to.bytes;
            ASSERT_EQ(d[to.red], s[from.red]);
            ASSERT_EQ(d[to.green], s[from.green]);
            ASSERT_EQ(d[to.blue], s[from.blue]);
            // A negative alpha offset marks a layout without alpha. A target that has alpha gets
            // the source's value, or 255 when the source has none.
            if (to.alpha >= 0) {
                ASSERT_EQ(d[to.alpha], from.alpha >= 0 ? s[from.alpha] : 255);
            }
        }
    }
}

TEST(ResampleColorLut, TargetDefaultsAndInPlaceViews) {
    std::mt19937 rng(9);
    const ColorLUT src = randomLut({4, 4, 4}, ImageFormat::rgba8, rng);

    ColorLUT untouched;
    resampleColorLut(src, untouched);  // no size, empty destination: nothing to do
    EXPECT_TRUE(untouched.empty());
    ColorLUT fromEmpty = identityLut({2, 2, 2}, ImageFormat::bgr8);
    // An empty source leaves the destination as it was, even though a new size and format are
    // requested.
    resampleColorLut(ColorLUT(), fromEmpty, {8, 8, 8}, ImageFormat::rgb8);
    EXPECT_EQ(fromEmpty.size(), (LutSize{2, 2, 2}));

    ColorLUT keepsFormat({2, 2, 2}, ImageFormat::bgr8);  // no size: src's size, dst's format
    resampleColorLut(src, keepsFormat);
    EXPECT_EQ(keepsFormat.size(), src.size());
    EXPECT_EQ(keepsFormat.format(), ImageFormat::bgr8);

    std::vector<uint8_t> memory(8 * 8 * 8 * 3);
    // The view already has the requested size and format, so the result must be written into the
    // caller's memory instead of a new buffer.
    ColorLUT view = ColorLUT::view(memory.data(), {8, 8, 8}, ImageFormat::rgb8);
    resampleColorLut(src, view, {8, 8, 8}, ImageFormat::rgb8);
    EXPECT_EQ(view.data(), memory.data());
    ColorLUT owned;
    resampleColorLut(src, owned, {8, 8, 8}, ImageFormat::rgb8);
    // The unchanged pointer alone would not prove that anything was written, so the bytes are
    // compared with those of an owning table.
    EXPECT_EQ(memory, lutBytes(owned));
}

TEST(ResampleColorLut, RejectsNonTableFormats) {
    std::mt19937 rng(10);
    const ColorLUT src = randomLut({2, 2, 2}, ImageFormat::rgb8, rng);
    ColorLUT gray(LutSize{2, 2, 2}, ImageFormat::gray8);
    ColorLUT dst;
    // A gray target is reported with the same text as a gray source.
    expectInvalidArgument([&] { resampleColorLut(src, dst, {2, 2, 2}, ImageFormat::gray8); }, "Unsupported src format");
    expectInvalidArgument([&] { resampleColorLut(gray, dst, {2, 2, 2}, ImageFormat::rgb8); }, "Unsupported src format");
}

TEST(FillIdentityLut, WritesLevelsInEachLayout) {
    ColorLUT bgr({33, 33, 33}, ImageFormat::bgr8);
    // Levels are truncated: entry 1 of 33 is 255 / 32 = 7.97, stored as 7. Red is the fastest axis
    // and the last byte in bgr8, so the 7 appears in the third byte of that entry.
    fillIdentityLut(bgr.data(), bgr.size(), ImageFormat::bgr8);
    const uint8_t* d = bgr.data();
    EXPECT_EQ((std::vector<int>{d[0], d[1], d[2]}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ((std::vector<int>{d[3], d[4], d[5]}), (std::vector<int>{0, 0, 7}));  // B, G, R of entry 1
    const uint8_t* last = d + bgr.byteCount() - 3;
    EXPECT_EQ((std::vector<int>{last[0], last[1], last[2]}), (std::vector<int>{255, 255, 255}));
    // Entry (r=3, g=1, b=2) of a 4 x 1 x 3 rgba8 table: 3 * 255 / 3, a single green level, 2 * 255 / 2.
    ColorLUT rgba({4, 1, 3}, ImageFormat::rgba8);
    fillIdentityLut(rgba.data(), rgba.size(), ImageFormat::rgba8);
    // Index 3 + 4 * (0 + 1 * 2) = 11 is the last of the 12 entries. Green has one level, which is
    // 0 even in this corner, and alpha is filled with 255.
    const uint8_t* e = rgba.data() + (3 + 4 * (0 + 1 * 2)) * 4;
    EXPECT_EQ((std::vector<int>{e[0], e[1], e[2], e[3]}), (std::vector<int>{255, 0, 255, 255}));
}

TEST(FillIdentityLut, IgnoresNothingToWriteAndRejectsOtherFormats) {
    std::vector<uint8_t> bytes(12, 9);
    // A zero dimension and a null pointer both make the call return without writing or throwing,
    // so the 9s must survive.
    fillIdentityLut(bytes.data(), {0, 2, 2}, ImageFormat::rgb8);
    fillIdentityLut(nullptr, {2, 2, 2}, ImageFormat::rgb8);
    EXPECT_EQ(bytes, std::vector<uint8_t>(12, 9));
    // The size is not zero here, so there is an entry to write and the format is what gets
    // refused.
    expectInvalidArgument(
        [&] {
            fillIdentityLut(bytes.data(), {1, 1, 1}, ImageFormat::gray8);
        },
        "Unsupported pixel Format");
}

}  // namespace
}  // namespace zlk::image
