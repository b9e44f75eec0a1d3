/*
 * Checks size arithmetic, cropping, channel swaps, scaling and NV12 conversion on small images
 * whose right answer can be worked out separately: from literal values, from the floating-point
 * BT.601 formulas, or from libyuv's own encoders. Random sources come from seeded generators, so a
 * failure repeats with the same pixels. The lossy colour steps are judged by the worst byte
 * difference against a small tolerance, while copies, swaps and the libyuv comparison must match
 * byte for byte. Several tests also pin what happens to a destination that has the wrong shape,
 * padded rows or an unsupported format.
 */
#include "image/image_ops.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace zlk::image {
namespace {

// Fills pixel bytes row by row, alpha included, with the low 8 bits of successive draws. Equal
// arguments give equal images, so a test that needs different content has to pass another seed.
Image randomImage(uint32_t width, uint32_t height, ImageFormat format, uint32_t seed = 1) {
    Image image(width, height, format);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < image.rowBytes(); ++x) image.row(y)[x] = static_cast<uint8_t>(random());
    return image;
}

// Both functions keep the aspect ratio: cover lets one side overshoot the target, fit lets one
// side fall short of it.
TEST(ImageSizes, CoverAndFit) {
    struct Case {
        USize source, target, cover, fit;
    };
    // For 1080x1920 into 256x144, cover scales by the width, 1920 * 256 / 1080 = 455.1, giving
    // 256x455; fit scales by the height, 1080 * 144 / 1920 = 81, giving 81x144. A source with one
    // zero side gives 0x0 instead of a division by zero.
    const Case cases[] = {
        {{1920, 1080}, {256, 144}, {256, 144}, {256, 144}},
        {{1080, 1920}, {256, 144}, {256, 455}, {81, 144}},
        {{640, 480}, {256, 144}, {256, 192}, {192, 144}},
        {{0, 480}, {256, 144}, {0, 0}, {0, 0}},
        {{640, 0}, {256, 144}, {0, 0}, {0, 0}},
        // Large enough that a 32-bit product would wrap.
        {{100000, 100000}, {70000, 70000}, {70000, 70000}, {70000, 70000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coverSize(c.source, c.target), c.cover) << c.source.width << "x" << c.source.height;
        EXPECT_EQ(fitSize(c.source, c.target), c.fit) << c.source.width << "x" << c.source.height;
    }
    // A one-pixel-high strip covering a tall target: 5000000 x 1 would be 5e6 * 4e6 wide.
    EXPECT_THROW(coverSize({5000000, 1}, {4000, 4000000}), std::length_error);
}

TEST(ImageCrop, ClipsToTheSource) {
    const Image source = randomImage(10, 8, ImageFormat::bgra8);
    struct Case {
        uint32_t x, y, width, height;
        USize expected;
    };
    // On the 10x8 source, a 10x10 crop at (8, 6) keeps the 2x2 pixels left over. Starting at x =
    // 20 leaves no width, yet the height stays 5 because the axes are clipped independently.
    const Case cases[] = {
        {2, 3, 4, 2, {4, 2}},
        {8, 6, 10, 10, {2, 2}},
        {20, 1, 5, 5, {0, 5}},
        {0, 0, 10, 8, {10, 8}},
    };
    for (const Case& c : cases) {
        const Image crop = cropCopy(source, c.x, c.y, c.width, c.height);
        ASSERT_EQ(crop.size(), c.expected) << c.x << "," << c.y;
        // A crop without pixels has no rows to compare.
        if (crop.empty()) continue;
        EXPECT_TRUE(crop.compact());
        for (uint32_t y = 0; y < crop.height(); ++y)
            EXPECT_TRUE(std::equal(crop.row(y), crop.row(y) + crop.rowBytes(), source.row(c.y + y) + c.x * 4));
    }
}

// Bytes 0 and 2 of a pixel trade places while green and alpha stay, so 1 2 3 4 becomes 3 2 1 4.
// The swap is its own inverse, which is why converting back must restore the input.
TEST(ImageConvert, SwapsRedAndBlue) {
    Image source(2, 1, ImageFormat::bgra8);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(std::begin(bytes), std::end(bytes), source.data());
    Image rgba;
    convertImageFormat(source, rgba, ImageFormat::rgba8);
    EXPECT_EQ(rgba.format(), ImageFormat::rgba8);
    EXPECT_EQ(std::vector<uint8_t>(rgba.data(), rgba.data() + 8), (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
    Image back;
    convertImageFormat(rgba, back, ImageFormat::bgra8);
    EXPECT_TRUE(std::equal(back.data(), back.data() + 8, bytes));
}

TEST(ImageConvert, SameFormatCopiesAndOtherPairsThrowWithoutTouchingDestination) {
    const Image source = randomImage(3, 3, ImageFormat::bgra8);
    Image copy;
    convertImageFormat(source, copy, ImageFormat::bgra8);
    // 36 bytes are 3 x 3 pixels of 4 bytes.
    EXPECT_TRUE(std::equal(copy.data(), copy.data() + 36, source.data()));

    const Image gray(3, 3, ImageFormat::gray8);
    // Size and format both differ from what the conversion would produce, so a destination
    // prepared before the format check would show up in the format test below.
    Image destination(1, 1, ImageFormat::rgb8);
    try {
        convertImageFormat(gray, destination, ImageFormat::bgra8);
        // Reached when nothing was thrown; without it the test would pass silently in that case.
        ADD_FAILURE() << "gray8 -> bgra8 accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported formats");
    }
    EXPECT_EQ(destination.format(), ImageFormat::rgb8);
}

TEST(ImageResize, InterpolationModes) {
    Image source(2, 2, ImageFormat::gray8);
    const uint8_t values[] = {10, 20, 30, 41};
    std::copy(std::begin(values), std::end(values), source.data());

    Image area;
    // (10 + 20 + 30 + 41) / 4 = 25.25, which rounds to 25.
    resizeImage(source, area, 1, 1, Interpolation::area);
    EXPECT_EQ(area.data()[0], 25);  // mean of the block, rounded

    // Going from 2 to 4 pixels, target columns 0 and 1 read source column 0, and 2 and 3 read
    // column 1; rows work alike. So (3, 3) is the last source pixel and column 1 of row 0 is still
    // the first.
    const Image nearest = resizeImage(source, {4, 4}, Interpolation::nearest);
    EXPECT_EQ(nearest.row(3)[3], 41);
    EXPECT_EQ(nearest.row(0)[1], 10);

    Image linear(3, 1, ImageFormat::gray8);  // resized to its own size
    Image row(2, 1, ImageFormat::gray8);
    row.data()[0] = 0;
    row.data()[1] = 90;
    // This overload takes the target size from the destination. The middle of three pixels has its
    // centre at 1.5 * 2 / 3 - 0.5 = 0.5 in the source, halfway between 0 and 90.
    resizeImage(row, linear, Interpolation::linear);
    EXPECT_EQ(linear.size(), (USize{3, 1}));
    EXPECT_EQ(linear.data()[1], 45);
}

TEST(ImageResize, WritesIntoAMatchingViewAndRecreatesOtherwise) {
    const Image source = randomImage(8, 8, ImageFormat::bgra8);
    // Three full strides of 24 bytes plus a last row of 16 make 88; the last row needs no padding
    // after it.
    std::vector<uint8_t> memory(4 * 4 * 4 + 3 * 8, 0);  // 4x4 BGRA with 8-byte padded rows
    Image view = Image::view(memory.data(), 24, {4, 4}, ImageFormat::bgra8);
    resizeImage(source, view, 4, 4, Interpolation::area);
    EXPECT_EQ(view.data(), memory.data());
    // The pointer test alone would pass if nothing were written, so the first row must also have
    // lost its zero fill.
    EXPECT_NE(std::count(memory.begin(), memory.begin() + 16, 0), 16);

    // The size already matches but the format doesn't, and that is enough for the destination to
    // take on the source's format.
    Image gray(4, 4, ImageFormat::gray8);
    resizeImage(source, gray, 4, 4, Interpolation::area);
    EXPECT_EQ(gray.format(), ImageFormat::bgra8);
}

// BT.601 as published, in each range: limited R = 1.164(Y-16) + 1.596(V-128), etc.; full
// R = Y + 1.402(V-128), etc.
std::array<double, 3> bt601ToBgr(int y, int u, int v, YuvRange range) {
    // The result is in B, G, R order so that an index matches the byte offset in a BGRA pixel.
    // Values are left unclamped and may fall outside 0..255.
    const double d = u - 128;
    const double e = v - 128;
    if (range == YuvRange::full) return {y + 1.772 * d, y - 0.344136 * d - 0.714136 * e, y + 1.402 * e};
    // Limited luma is stretched to the full byte range: 16 gives 0 and 235 gives 1.164 * 219 =
    // 254.9.
    const double c = 1.164 * (y - 16);
    return {c + 2.018 * d, c - 0.391 * d - 0.813 * e, c + 1.596 * e};
}

TEST(Nv12, DecodesWithBt601InTheGivenRange) {
    const uint32_t width = 64, height = 32;
    std::vector<uint8_t> luma(width * height), chroma(width * height / 2);
    std::mt19937 random(7);
    for (const YuvRange range : {YuvRange::video, YuvRange::full}) {
        const bool full = range == YuvRange::full;
        // Video range limits luma to 16..235 and the chroma below to 16..240, the nominal limits
        // of that range.
        for (auto& value : luma) value = static_cast<uint8_t>(full ? random() % 256 : 16 + random() % 220);
        for (auto& value : chroma) value = static_cast<uint8_t>(full ? random() % 256 : 16 + random() % 225);

        Image bgra;
        nv12ToBgra(luma.data(), width, chroma.data(), width, width, height, range, bgra);
        ASSERT_EQ(bgra.format(), ImageFormat::bgra8);
        int worst = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // A 2 x 2 block of pixels shares one interleaved U, V pair. Pixel (5, 3) reads
                // from 1 * 64 + 2 * 2 = 68.
                const uint8_t* uv = &chroma[(y / 2) * width + (x / 2) * 2];
                const auto expected = bt601ToBgr(luma[y * width + x], uv[0], uv[1], range);
                for (int ch = 0; ch < 3; ++ch) {
                    // Random luma and chroma often describe colours outside the RGB cube, so the
                    // reference is clamped to what a byte can hold.
                    const int want = static_cast<int>(std::lround(std::clamp(expected[ch], 0.0, 255.0)));
                    worst = std::max(worst, std::abs(want - bgra.row(y)[x * 4 + ch]));
                }
                EXPECT_EQ(bgra.row(y)[x * 4 + 3], 255);
            }
        }
        EXPECT_LE(worst, 3) << "range " << int(range);  // fixed-point rounding of the coefficients
    }
}

TEST(Nv12, BlackAndWhiteLevels) {
    // Neutral chroma: 128 cancels the colour terms and leaves pure grey. Four bytes are the two U,
    // V pairs of a 4x2 frame.
    const uint8_t chroma[] = {128, 128, 128, 128};
    struct Case {
        YuvRange range;
        uint8_t black, white;
    };
    for (const Case c : {Case{YuvRange::video, 16, 235}, Case{YuvRange::full, 0, 255}}) {
        // Two rows of two black then two white pixels. Byte 12 of a decoded row is therefore the
        // blue of its last, white pixel.
        const uint8_t luma[] = {c.black, c.black, c.white, c.white, c.black, c.black, c.white, c.white};
        Image bgra;
        nv12ToBgra(luma, 4, chroma, 4, 4, 2, c.range, bgra);
        EXPECT_LE(bgra.row(0)[0], 1) << "range " << int(c.range);
        EXPECT_GE(bgra.row(1)[12], 254) << "range " << int(c.range);
        // And back: black and white encode to the range's ends.
        std::vector<uint8_t> lumaBack(8), chromaBack(4);
        bgraToNv12(bgra, lumaBack.data(), 4, chromaBack.data(), 4, c.range);
        EXPECT_NEAR(lumaBack[0], c.black, 1) << "range " << int(c.range);
        EXPECT_NEAR(lumaBack[2], c.white, 1) << "range " << int(c.range);
    }
}

TEST(Nv12, RoundTripKeepsSmoothImages) {
    // Odd sizes exercise the rounded-up chroma plane; ASan catches any access past it.
    for (const YuvRange range : {YuvRange::video, YuvRange::full})
        for (const USize size : {USize{64, 36}, USize{33, 17}}) {
            Image source(size, ImageFormat::bgra8);
            for (uint32_t y = 0; y < size.height; ++y)
                for (uint32_t x = 0; x < size.width; ++x) {
                    uint8_t* p = source.row(y) + x * 4;
                    // The ramps peak at 40 + 2 * 63 = 166 and 60 + 3 * 35 = 165, so no byte wraps.
                    // Their gentle slope keeps the loss from averaging chroma over 2 x 2 pixels
                    // small.
                    p[0] = static_cast<uint8_t>(40 + 2 * x);
                    p[1] = static_cast<uint8_t>(60 + 3 * y);
                    p[2] = 150;
                    // NV12 has no alpha, so this value can't survive; decoding must set 255, and
                    // the comparison below skips the fourth byte.
                    p[3] = 7;
                }
            // Width in bytes, rounded up to whole pairs: 33 pixels need 17 pairs or 34 bytes, and
            // 17 rows need 9 chroma rows.
            const uint32_t chromaWidth = (size.width + 1) / 2 * 2, chromaRows = (size.height + 1) / 2;
            std::vector<uint8_t> luma(size.width * size.height), chroma(chromaWidth * chromaRows);
            bgraToNv12(source, luma.data(), static_cast<int32_t>(size.width), chroma.data(),
                       static_cast<int32_t>(chromaWidth), range);
            Image back;
            nv12ToBgra(luma.data(), static_cast<int32_t>(size.width), chroma.data(), static_cast<int32_t>(chromaWidth),
                       size.width, size.height, range, back);
            int worst = 0;
            for (uint32_t y = 0; y < size.height; ++y)
                for (uint32_t x = 0; x < size.width * 4; ++x)
                    if (x % 4 != 3) worst = std::max(worst, std::abs(source.row(y)[x] - back.row(y)[x]));
            EXPECT_LE(worst, 6) << size.width << "x" << size.height << " range " << int(range);
            EXPECT_EQ(back.row(0)[3], 255);
        }
}

TEST(Nv12, ScratchEncodingEqualsLibyuvDirectEncoders) {
    // One scratch through growing and shrinking odd sizes: the bytes must be libyuv's own NV12
    // encoders', and a scratch left larger by an earlier frame must not matter.
    std::vector<uint8_t> scratch;
    uint32_t seed = 11;
    for (const USize size : {USize{64, 36}, USize{33, 17}, USize{1, 1}, USize{130, 71}, USize{7, 2}}) {
        for (const ImageFormat format : {ImageFormat::bgra8, ImageFormat::rgba8}) {
            const Image source = randomImage(size.width, size.height, format, seed++);
            // Four spare bytes per chroma row, prefilled with 0x5A in both buffers. Comparing
            // whole buffers then also covers the padding.
            const uint32_t chromaStride = (size.width + 1) / 2 * 2 + 4, chromaRows = (size.height + 1) / 2;
            std::vector<uint8_t> luma(size.width * size.height), chroma(chromaStride * chromaRows, 0x5A);
            std::vector<uint8_t> expectedLuma(luma.size()), expectedChroma(chroma.size(), 0x5A);
            const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
            // libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in memory
            // and its ABGR is R, G, B, A.
            const auto direct = format == ImageFormat::bgra8 ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12;
            direct(source.data(), static_cast<int>(source.stride()), expectedLuma.data(), width, expectedChroma.data(),
                   static_cast<int>(chromaStride), width, height);
            // Video range is used because these libyuv encoders produce limited-range BT.601.
            bgraToNv12(source, luma.data(), width, chroma.data(), static_cast<int32_t>(chromaStride), YuvRange::video,
                       scratch);
            EXPECT_EQ(luma, expectedLuma) << size.width << "x" << size.height;
            EXPECT_EQ(chroma, expectedChroma) << size.width << "x" << size.height;
        }
    }
}

TEST(Nv12, RgbaEncodesLikeBgra) {
    const Image bgra = randomImage(16, 8, ImageFormat::bgra8);
    Image rgba;
    convertImageFormat(bgra, rgba, ImageFormat::rgba8);
    for (const YuvRange range : {YuvRange::video, YuvRange::full}) {
        // A 16x8 frame takes 128 luma bytes and 4 chroma rows of 16 bytes.
        std::vector<uint8_t> lumaA(128), chromaA(64), lumaB(128), chromaB(64);
        bgraToNv12(bgra, lumaA.data(), 16, chromaA.data(), 16, range);
        bgraToNv12(rgba, lumaB.data(), 16, chromaB.data(), 16, range);
        EXPECT_EQ(lumaA, lumaB);
        EXPECT_EQ(chromaA, chromaB);
        // Three-byte pixels are refused in both ranges, with an exception instead of a misread
        // source.
        EXPECT_THROW(bgraToNv12(Image(16, 8, ImageFormat::rgb8), lumaA.data(), 16, chromaA.data(), 16, range),
                     std::runtime_error);
    }
}

}  // namespace
}  // namespace zlk::image
