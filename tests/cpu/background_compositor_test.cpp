#include "cpu/background_compositor.h"

#include <gtest/gtest.h>

#include "cpu/compositing.h"
#include "image/image_ops.h"
#include "cpu/tent_blur.h"
#include "support/image_fixtures.h"

namespace zlk::cpu {
namespace {

using image::testing::pixel;
using image::testing::randomImage;
using image::testing::samePixels;

// Column x holds blue = x (mod 256), so a crop shows where it started; with `rows`, row y holds
// green = y (mod 256) instead.
image::Image ramp(uint32_t width, uint32_t height, bool rows = false) {
    image::Image image = image::testing::filled(width, height, 0, 40, 80, 255);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (rows)
                pixel(image, x, y)[1] = static_cast<uint8_t>(y);
            else
                pixel(image, x, y)[0] = static_cast<uint8_t>(x);
        }
    return image;
}

image::Image columnRamp(uint32_t width, uint32_t height) { return ramp(width, height); }
image::Image rowRamp(uint32_t width, uint32_t height) { return ramp(width, height, true); }

TEST(BackgroundCompositor, FrameSizedBackgroundIsUsedAsIs) {
    image::Image background = randomImage(64, 36, image::ImageFormat::bgra8, 1);
    const uint8_t* memory = background.data();
    BackgroundCompositor compositor;
    EXPECT_FALSE(compositor.hasImage());
    compositor.setImage(std::move(background));
    EXPECT_TRUE(compositor.hasImage());
    EXPECT_EQ(compositor.backgroundFor(64, 36).data(), memory);
}

TEST(BackgroundCompositor, CoversTheFrameAndCropsTheCentre) {
    BackgroundCompositor compositor;
    compositor.setImage(columnRamp(40, 20));
    // A square frame: the 40 x 20 background already covers 20 x 20; the middle 20 columns remain.
    const image::Image& fitted = compositor.backgroundFor(20, 20);
    ASSERT_EQ(fitted.size(), (image::USize{20, 20}));
    EXPECT_EQ(pixel(fitted, 0, 0)[0], 10);
    EXPECT_EQ(pixel(fitted, 19, 19)[0], 29);
    // Scaled up: the same middle 20 x 20 of the picture, scaled to 40 x 40.
    const image::Image& larger = compositor.backgroundFor(40, 40);
    const image::Image expected =
        resizeImage(cropCopy(columnRamp(40, 20), 10, 0, 20, 20), {40, 40}, image::Interpolation::linear);
    EXPECT_TRUE(samePixels(larger, expected));
}

// A picture far thinner than the frame shows only its middle, and what is kept grows with the
// frame, not with the picture's aspect ratio: covering 1280 x 720 with 1 x 3000 pixels would take
// 1280 x 3840000 pixels (19 GB) before cropping.
TEST(BackgroundCompositor, ThinPicturesCostNoMoreThanTheFrame) {
    BackgroundCompositor compositor;
    compositor.setImage(rowRamp(1, 3000));
    const image::Image& fitted = compositor.backgroundFor(1280, 720);
    ASSERT_EQ(fitted.size(), (image::USize{1280, 720}));
    // The covering region of a 1 x 3000 strip for 16:9 is one pixel: row 1499 (green 1499 mod 256).
    EXPECT_EQ(pixel(fitted, 0, 0)[1], 1499 % 256);
    EXPECT_EQ(pixel(fitted, 1279, 719)[1], 1499 % 256);

    // Blurred, the strip keeps its centre at 8 x 256 wide (2048 x 144), not 256 x 768000.
    compositor.setBlur(3, 3);
    EXPECT_EQ(compositor.blurred().size(), (image::USize{256, 144 * BackgroundCompositor::kMaxBlurCover}));
    EXPECT_EQ(compositor.backgroundFor(720, 1280).size(), (image::USize{720, 1280}));

    compositor.setImage(rowRamp(3000, 1));
    EXPECT_EQ(compositor.blurred().size(), (image::USize{256 * BackgroundCompositor::kMaxBlurCover, 144}));
    compositor.setBlur(0, 0);
    EXPECT_EQ(compositor.backgroundFor(1920, 1080).size(), (image::USize{1920, 1080}));
}

TEST(BackgroundCompositor, BlursAtTheSmallSizeThenFits) {
    const image::Image background = randomImage(1920, 1080, image::ImageFormat::bgra8, 2);
    BackgroundCompositor compositor;
    compositor.setImage(image::Image(background));
    compositor.setBlur(9, 5);

    image::Image small, expectedBlur;
    resizeImage(background, small, BackgroundCompositor::kBlurSize, image::Interpolation::linear);
    tentBlur(small, expectedBlur, 9, 5);
    EXPECT_TRUE(samePixels(compositor.blurred(), expectedBlur));

    const image::Image expectedFit = resizeImage(expectedBlur, {320, 180}, image::Interpolation::linear);
    EXPECT_TRUE(samePixels(compositor.backgroundFor(320, 180), expectedFit));

    // composite: the fitted background under the foreground.
    const image::Image foreground = randomImage(320, 180, image::ImageFormat::bgra8, 3);
    image::Image out, expectedOut;
    compositor.composite(foreground, out);
    blendSourceOver(expectedFit, foreground, expectedOut);
    EXPECT_TRUE(samePixels(out, expectedOut));
}

TEST(BackgroundCompositor, RecomputesOnlyWhenInputsChange) {
    BackgroundCompositor compositor;
    compositor.setImage(randomImage(100, 50, image::ImageFormat::bgra8, 4));
    compositor.setBlur(3, 2);
    const uint8_t* fitted = compositor.backgroundFor(64, 64).data();
    const uint8_t* blurred = compositor.blurred().data();
    EXPECT_EQ(compositor.backgroundFor(64, 64).data(), fitted);
    compositor.setBlur(3, 2);  // same radii: caches stay
    EXPECT_EQ(compositor.backgroundFor(64, 64).data(), fitted);
    EXPECT_EQ(compositor.blurred().data(), blurred);

    // New radii: blurred again with them.
    compositor.setBlur(6, 2);
    image::Image expected;
    tentBlur(resizeImage(randomImage(100, 50, image::ImageFormat::bgra8, 4), {288, 144}, image::Interpolation::linear),
             expected, 6, 2);
    EXPECT_TRUE(samePixels(compositor.blurred(), expected));

    // Blur off: the unblurred background; a new image replaces everything.
    compositor.setBlur(0, 0);
    EXPECT_TRUE(samePixels(compositor.backgroundFor(100, 50), randomImage(100, 50, image::ImageFormat::bgra8, 4)));
    compositor.setImage(randomImage(100, 50, image::ImageFormat::bgra8, 5));
    EXPECT_TRUE(samePixels(compositor.backgroundFor(100, 50), randomImage(100, 50, image::ImageFormat::bgra8, 5)));
}

}  // namespace
}  // namespace zlk::cpu
