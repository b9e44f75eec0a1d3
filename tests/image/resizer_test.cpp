#include "image/resizer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_ops.h"

namespace zlk::image {
namespace {

// Random pixels in a region of a larger image, so rows are padded and don't start at a block start.
struct Framed {
    Image whole;
    Image region;
};

Framed framedRandom(USize size, ImageFormat format, uint32_t seed) {
    Framed framed;
    framed.whole = Image(size.width + 3, size.height + 2, format);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < framed.whole.height(); ++y)
        for (uint64_t x = 0; x < framed.whole.rowBytes(); ++x) framed.whole.row(y)[x] = static_cast<uint8_t>(random());
    framed.region = framed.whole.subImage({1, 1, static_cast<double>(size.width), static_cast<double>(size.height)});
    return framed;
}

std::string describe(USize from, USize to, ImageFormat format, Interpolation interpolation) {
    std::ostringstream text;
    text << from.width << "x" << from.height << " -> " << to.width << "x" << to.height << " format "
         << static_cast<int>(format) << (interpolation == Interpolation::area ? " area" : " linear");
    return text.str();
}

// Bytes after every destination row; a multiple of four so float rows stay aligned.
constexpr uint32_t kPadding = 8;

// Scales with a Resizer into a padded view and with resizeImage into a fresh image; the two must
// agree on every byte.
void expectSameAsLibrary(Resizer& resizer, const Image& source, USize to, Interpolation interpolation) {
    const std::string what = describe(source.size(), to, source.format(), interpolation);
    Image expected;
    resizeImage(source, expected, to, interpolation);

    const uint32_t pixelBytes = bytesPerPixel(source.format());
    std::vector<uint8_t> memory((to.width * pixelBytes + kPadding) * to.height, 0xA5);
    Image actual = Image::view(memory.data(), to.width * pixelBytes + kPadding, to, source.format());
    resizer.resize(source, actual, interpolation);
    ASSERT_EQ(actual.data(), memory.data()) << what << ": the view was replaced";
    for (uint32_t y = 0; y < to.height; ++y)
        for (uint64_t x = 0; x < expected.rowBytes(); ++x)
            ASSERT_EQ(actual.row(y)[x], expected.row(y)[x]) << what << " at byte " << x << " of row " << y;
    for (uint32_t y = 0; y < to.height; ++y)
        EXPECT_EQ(memory[y * (to.width * pixelBytes + kPadding) + to.width * pixelBytes], 0xA5) << what << ": padding written";
}

TEST(Resizer, MatchesTheLibraryOnTheEngineSizes) {
    struct Case {
        USize from, to;
        ImageFormat format;
        Interpolation interpolation;
    };
    const Case cases[] = {
        // Frames down to the segmentation inputs: whole 5 x 5 blocks, and fractional cells.
        {{1280, 720}, {256, 144}, ImageFormat::bgra8, Interpolation::area},
        {{1280, 720}, {336, 192}, ImageFormat::bgra8, Interpolation::area},
        {{1280, 720}, {192, 112}, ImageFormat::bgra8, Interpolation::area},
        {{1280, 720}, {160, 96}, ImageFormat::bgra8, Interpolation::area},
        {{720, 1280}, {176, 224}, ImageFormat::rgba8, Interpolation::area},
        {{1280, 720}, {640, 360}, ImageFormat::bgra8, Interpolation::area},
        // Exact halving with bilinear weights is the 2 x 2 average.
        {{1280, 720}, {640, 360}, ImageFormat::bgra8, Interpolation::linear},
        {{300, 200}, {100, 50}, ImageFormat::gray8, Interpolation::area},
        // The blurred layer and the matte back up to the frame.
        {{256, 144}, {1280, 720}, ImageFormat::bgra8, Interpolation::linear},
        {{256, 144}, {1280, 720}, ImageFormat::gray8, Interpolation::linear},
        {{336, 192}, {1280, 720}, ImageFormat::gray8, Interpolation::linear},
        // Smart zoom: a crop to its sub-pixel size, then to the frame; face detection input.
        {{640, 360}, {641, 361}, ImageFormat::bgra8, Interpolation::linear},
        {{853, 480}, {1280, 720}, ImageFormat::bgra8, Interpolation::linear},
        {{1280, 720}, {320, 240}, ImageFormat::bgra8, Interpolation::linear},
        // Shapes at the edges of the tables: one pixel, one row or column, three channels.
        {{1, 1}, {7, 3}, ImageFormat::gray8, Interpolation::linear},
        {{7, 1}, {1, 5}, ImageFormat::bgra8, Interpolation::linear},
        {{5, 9}, {5, 4}, ImageFormat::bgra8, Interpolation::linear},
        {{37, 23}, {101, 55}, ImageFormat::rgb8, Interpolation::linear},
        {{101, 55}, {37, 23}, ImageFormat::bgr8, Interpolation::linear},
        {{101, 55}, {37, 23}, ImageFormat::rgb8, Interpolation::area},
        // Handed to the library: area enlargement, equal sizes, float pixels.
        {{90, 60}, {200, 120}, ImageFormat::bgra8, Interpolation::area},
        {{64, 48}, {64, 48}, ImageFormat::bgra8, Interpolation::linear},
        {{20, 10}, {7, 5}, ImageFormat::rgb32f, Interpolation::linear},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const Framed source = framedRandom(c.from, c.format, seed++);
        Resizer resizer;
        expectSameAsLibrary(resizer, source.region, c.to, c.interpolation);
    }
}

TEST(Resizer, MatchesTheLibraryOnRandomSizes) {
    // Small random sizes reach every remainder of the vector loops and every edge rule.
    std::mt19937 random(7);
    const ImageFormat formats[] = {ImageFormat::gray8, ImageFormat::bgra8, ImageFormat::rgb8};
    for (int round = 0; round < 400; ++round) {
        const auto upTo = [&](uint32_t limit) { return 1 + static_cast<uint32_t>(random() % limit); };
        const USize from{upTo(70), upTo(50)};
        const USize to{upTo(70), upTo(50)};
        const ImageFormat format = formats[random() % 3];
        const Interpolation interpolation = random() % 2 ? Interpolation::area : Interpolation::linear;
        const Framed source = framedRandom(from, format, static_cast<uint32_t>(round));
        Resizer resizer;
        expectSameAsLibrary(resizer, source.region, to, interpolation);
    }
}

TEST(Resizer, KeepsNothingOfThePreviousCallButItsTables) {
    // One resizer through a sequence of sizes, methods and sources; a table or row left over from
    // an earlier call would show as a difference.
    struct Step {
        USize from, to;
        ImageFormat format;
        Interpolation interpolation;
        uint32_t seed;
    };
    const Step steps[] = {
        {{256, 144}, {1280, 720}, ImageFormat::bgra8, Interpolation::linear, 1},
        {{256, 144}, {1280, 720}, ImageFormat::bgra8, Interpolation::linear, 2},
        {{256, 144}, {1280, 720}, ImageFormat::gray8, Interpolation::linear, 3},
        {{1280, 720}, {256, 144}, ImageFormat::gray8, Interpolation::area, 4},
        {{1280, 720}, {336, 192}, ImageFormat::gray8, Interpolation::area, 5},
        {{1280, 720}, {336, 192}, ImageFormat::gray8, Interpolation::linear, 6},
        {{1280, 720}, {336, 192}, ImageFormat::gray8, Interpolation::linear, 7},
        {{1280, 720}, {640, 360}, ImageFormat::bgra8, Interpolation::area, 8},
        {{257, 144}, {1280, 720}, ImageFormat::bgra8, Interpolation::linear, 9},
    };
    Resizer resizer;
    for (const Step& step : steps) {
        const Framed source = framedRandom(step.from, step.format, step.seed);
        expectSameAsLibrary(resizer, source.region, step.to, step.interpolation);
    }
}

TEST(Resizer, ReplacesADestinationOfAnotherShapeAndKeepsTheLibraryErrors) {
    const Framed source = framedRandom({40, 30}, ImageFormat::bgra8, 3);
    Resizer resizer;
    Image destination(10, 10, ImageFormat::gray8);
    resizer.resize(source.region, destination, {20, 15}, Interpolation::area);
    EXPECT_EQ(destination.size(), (USize{20, 15}));
    EXPECT_EQ(destination.format(), ImageFormat::bgra8);
    EXPECT_TRUE(destination.owning());

    Image empty;
    EXPECT_ANY_THROW(resizer.resize(empty, destination, {20, 15}, Interpolation::linear));
    EXPECT_ANY_THROW(resizer.resize(source.region, destination, {0, 15}, Interpolation::linear));
}

}  // namespace
}  // namespace zlk::image
