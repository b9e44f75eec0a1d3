#include "image/resizer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_ops.h"
#include "image/resizer_rows.h"
#include "support/row_check.h"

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
        EXPECT_EQ(memory[y * (to.width * pixelBytes + kPadding) + to.width * pixelBytes], 0xA5)
            << what << ": padding written";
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
        // 1080p: cells of 7.5 x 7.5 pixels, so source rows and columns on the borders are shared.
        {{1920, 1080}, {256, 144}, ImageFormat::bgra8, Interpolation::area},
        {{1280, 720}, {640, 360}, ImageFormat::bgra8, Interpolation::area},
        // Exact halving with bilinear weights is the 2 x 2 average.
        {{1280, 720}, {640, 360}, ImageFormat::bgra8, Interpolation::linear},
        // The matte refinement's grey guide to its coarse grid; three channels through the same path.
        {{640, 360}, {320, 180}, ImageFormat::gray8, Interpolation::linear},
        {{74, 38}, {37, 19}, ImageFormat::rgb8, Interpolation::area},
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

// The SSE2 and AVX2 rows against the plain rows by name, on random rows of every tail length: the
// resizer tests above go through whichever the library picks (the plain rows under ZLK_CPU_FLAGS=c).
TEST(ResizerRows, VectorRowsEqualPlainRows) {
    using namespace resizer_rows;
    using testing_support::expectRowsMatch;
    using testing_support::kSse2;
    using testing_support::randomBytes;
    using testing_support::RowOutputs;
    using testing_support::RowVariants;
    const RowVariants<decltype(&horizontalRow_C<1>)> horizontal1 = {{"C", horizontalRow_C<1>},
                                                                    {"SSE2", horizontalRow_SSE2<1>, kSse2}};
    const RowVariants<decltype(&horizontalRow_C<4>)> horizontal4 = {{"C", horizontalRow_C<4>},
                                                                    {"SSE2", horizontalRow_SSE2<4>, kSse2}};
    const RowVariants<decltype(&verticalRow_C)> vertical = {
        {"C", verticalRow_C}, {"SSE2", verticalRow_SSE2, kSse2}, {"AVX2", verticalRow_AVX2, testing_support::kAvx2}};
    // The grid row pads target pixels with fewer taps than the most with weight-0 taps.
    const auto areaGrid = [](const uint8_t* in, const std::vector<AreaTap>& taps, float* out) {
        AreaGrid grid;
        makeAreaGrid(taps, grid);
        areaGridRow_AVX2(in, grid, out);
    };
    const RowVariants<decltype(&areaRow_C<4>)> area = {
        {"C", areaRow_C<4>}, {"SSE2", areaRow_SSE2, kSse2}, {"AVX2 grid", areaGrid, testing_support::kAvx2}};
    const RowVariants<decltype(&roundToBytesRow_C)> round = {{"C", roundToBytesRow_C},
                                                             {"SSE2", roundToBytesRow_SSE2, kSse2}};
    testing_support::forEachWidth(1, 72, {77, 78}, [&](uint32_t width, std::mt19937& random) {
        const std::string what = "width " + std::to_string(width);
        // Horizontal: left pixels anywhere in a source row, weight pairs summing to 2048, the last
        // few columns past the interpolated end.
        const uint32_t sourceWidth = 2 * width + 2;
        const uint32_t interpolatedEnd = width - std::min(width, 3u);
        std::vector<int16_t> weights(2 * width);
        std::vector<uint32_t> left(width);
        for (uint32_t x = 0; x < width; ++x) {
            left[x] = random() % (sourceWidth - 1);
            weights[2 * x] = static_cast<int16_t>(random() % 2049);
            weights[2 * x + 1] = static_cast<int16_t>(2048 - weights[2 * x]);
        }
        for (const uint32_t channels : {1u, 4u}) {
            const auto in = randomBytes(size_t{sourceWidth} * channels, random);
            std::vector<uint32_t> offsets(width);
            for (uint32_t x = 0; x < width; ++x) offsets[x] = left[x] * channels;
            const auto run = [&](auto row, RowOutputs& out) {
                row(in.data(), out.take<int32_t>(size_t{width} * channels), offsets.data(), weights.data(),
                    interpolatedEnd, width);
            };
            if (channels == 1)
                expectRowsMatch(horizontal1, run, "horizontal, 1 channel, " + what);
            else
                expectRowsMatch(horizontal4, run, "horizontal, 4 channels, " + what);
        }

        // Vertical: scaled rows as the horizontal step leaves them (bytes times 2048) and weight pairs
        // summing to 2048.
        std::vector<int32_t> upper(width), lower(width);
        for (uint32_t x = 0; x < width; ++x) upper[x] = (random() % 256) * 2048, lower[x] = (random() % 256) * 2048;
        const auto upperWeight = static_cast<int16_t>(random() % 2049);
        const auto lowerWeight = static_cast<int16_t>(2048 - upperWeight);
        expectRowsMatch(
            vertical,
            [&](auto row, RowOutputs& out) {
                row(upper.data(), lower.data(), upperWeight, lowerWeight, out.take<uint8_t>(width), width);
            },
            "vertical, " + what);

        // Area: one to three taps per target pixel with fractional weights.
        std::vector<AreaTap> taps;
        uint32_t source = 0;
        for (uint32_t target = 0; target < width; ++target)
            for (uint32_t tap = 0, count = 1 + random() % 3; tap < count; ++tap)
                taps.push_back({source++, target, static_cast<float>(random() % 1000) / 997.0f});
        const auto in = randomBytes(size_t{source} * 4, random);
        expectRowsMatch(
            area, [&](auto row, RowOutputs& out) { row(in.data(), taps, out.take<float>(size_t{width} * 4)); },
            "area, " + what);

        // Rounding: ties to even on both sides of every byte, and values beyond both ends.
        std::vector<float> values(width);
        for (float& value : values) value = static_cast<float>(static_cast<int>(random() % 1600) - 300) / 4.0f;
        expectRowsMatch(
            round, [&](auto row, RowOutputs& out) { row(values.data(), out.take<uint8_t>(width), width); },
            "round, " + what);
    });
}

}  // namespace
}  // namespace zlk::image
