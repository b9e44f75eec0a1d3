// The fast row kernels against the plain ones, byte for byte, on random images and tables.
#include "lut/lut_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lut/lut_ops.h"
#include "lut_test_util.h"
#include "support/row_check.h"

namespace zlk::image::lut_rows {
namespace {

using test::randomBytes;
using test::randomLut;
using testing_support::expectRowsMatch;
using testing_support::kAvx2;
using testing_support::RowOutputs;
using testing_support::RowVariants;

struct Padded {
    std::vector<uint8_t> memory;
    Image image;
};

// A random image whose rows are `padding` bytes longer than its pixels and start one byte into the
// block, so rows are not 4-byte aligned.
Padded paddedRandomImage(uint32_t width, uint32_t height, uint32_t padding, ImageFormat format, std::mt19937& rng) {
    Padded p;
    const int64_t stride = int64_t{width} * 4 + padding;
    p.memory = randomBytes(static_cast<uint64_t>(stride) * height + 1, rng);
    p.image = Image::view(p.memory.data() + 1, stride, {width, height}, format);
    return p;
}

// `cells`, when given, receives the table's interpolation cells and the parameters point at them.
ApplyParams paramsFor(const ColorLUT& lut, ImageFormat imageFormat, uint16_t j, uint16_t k,
                      std::vector<uint8_t>* cells = nullptr) {
    ApplyParams params;
    params.table = lut.data();
    params.tableBytes = lut.byteCount();
    params.size = lut.size();
    params.entry = channelLayout(lut.format());
    params.pixel = channelLayout(imageFormat);
    params.sourceWeight = j;
    params.tableWeight = k;
    params.direct = lut.size() == LutSize{256, 256, 256};
    if (cells != nullptr && interpolationCellsFit(lut.size())) {
        cells->resize(interpolationCellBytes(lut.size()));
        buildInterpolationCells(lut.data(), lut.size(), params.entry, cells->data());
        params.cells = cells->data();
    }
    return params;
}

// The gather row for every table; the cells row for the tables it takes.
RowVariants<decltype(&applyRow_C)> applyRowsFor(const ColorLUT& lut) {
    RowVariants<decltype(&applyRow_C)> rows = {{"C", applyRow_C}, {"AVX2", applyRow_AVX2, kAvx2}};
    if (interpolationCellsFit(lut.size())) rows.push_back({"AVX2 cells", applyCellsRow_AVX2, kAvx2});
    return rows;
}

void expectApplyRowsMatch(const ColorLUT& lut, std::mt19937& rng) {
    const auto rows = applyRowsFor(lut);
    std::vector<uint8_t> cells;
    // 300 crosses the cells row's chunks of 128 pixels.
    const uint32_t widths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 101, 300};
    const uint16_t weights[][2] = {{0, 256}, {256, 0}, {179, 76}, {128, 128}};
    for (ImageFormat format : {ImageFormat::bgra8, ImageFormat::rgba8}) {
        for (uint32_t width : widths) {
            const auto w = weights[width % 4];
            const ApplyParams params = paramsFor(lut, format, w[0], w[1], &cells);
            Padded src = paddedRandomImage(width, 3, width % 5, format, rng);
            for (uint32_t y = 0; y < 3; ++y) {
                const std::string what = "width " + std::to_string(width) + " row " + std::to_string(y) + " table " +
                                         std::to_string(lut.dim0()) + "x" + std::to_string(lut.dim1()) + "x" +
                                         std::to_string(lut.dim2()) + " format " + std::to_string(int(lut.format()));
                expectRowsMatch(
                    rows,
                    [&](auto row, RowOutputs& out) {
                        row(src.image.row(y), out.take<uint8_t>(width * 4), width, params);
                    },
                    what);
                // In place, as applyColorLut(src, src, ...) runs it.
                const std::vector<uint8_t> pixels(src.image.row(y), src.image.row(y) + width * 4);
                expectRowsMatch(
                    rows,
                    [&](auto row, RowOutputs& out) {
                        uint8_t* inPlace = out.take(pixels);
                        row(inPlace, inPlace, width, params);
                    },
                    what + ", in place");
            }
        }
    }
}

TEST(ApplyRowAvx2, MatchesReferenceOnRandomTablesAndImages) {
    std::mt19937 rng(11);
    const LutSize sizes[] = {{2, 2, 2}, {1, 1, 1}, {5, 7, 3}, {1, 4, 9}, {17, 17, 17}, {33, 33, 33}, {64, 2, 5}};
    for (LutSize size : sizes) {
        for (ImageFormat format : {ImageFormat::bgra8, ImageFormat::rgba8, ImageFormat::rgb8, ImageFormat::bgr8}) {
            if (size == LutSize{1, 1, 1} && format == ImageFormat::rgb8) continue;  // 3 bytes: not vectorised
            expectApplyRowsMatch(randomLut(size, format, rng), rng);
        }
    }
}

TEST(ApplyRowAvx2, MatchesReferenceForFullSizeTables) {
    std::mt19937 rng(12);
    for (ImageFormat format : {ImageFormat::rgb8, ImageFormat::bgra8}) {
        ColorLUT lut = randomLut({256, 256, 256}, format, rng);
        expectApplyRowsMatch(lut, rng);
        // White reads the very last entry, whose 4-byte read must not pass the table's end.
        const ApplyParams params = paramsFor(lut, ImageFormat::bgra8, 0, 256);
        const std::vector<uint8_t> white(9 * 4, 255);
        expectRowsMatch(
            applyRowsFor(lut),
            [&](auto row, RowOutputs& out) { row(white.data(), out.take<uint8_t>(white.size()), 9, params); }, "white");
    }
}

// The cells row finds the coordinate v / 255 without dividing: every byte value on every axis, for
// axis lengths whose coordinates land on whole numbers at some v (D - 1 = 17, 51, 15, 255 share a
// factor with 255) and for ones where they never do between the ends (32, 4).
TEST(ApplyCellsRowAvx2, EveryByteValueOnEveryAxis) {
    std::mt19937 rng(16);
    const LutSize sizes[] = {{33, 33, 33}, {5, 18, 52}, {256, 2, 16}, {1, 4, 9}};
    std::vector<uint8_t> pixels(256 * 4);
    for (uint32_t i = 0; i < 256; ++i) {
        pixels[4 * i] = static_cast<uint8_t>(i);
        pixels[4 * i + 1] = static_cast<uint8_t>(255 - i);
        pixels[4 * i + 2] = static_cast<uint8_t>(i * 7);
        pixels[4 * i + 3] = static_cast<uint8_t>(i ^ 0x5a);
    }
    for (LutSize size : sizes) {
        const ColorLUT lut = randomLut(size, ImageFormat::rgba8, rng);
        std::vector<uint8_t> cells;
        const ApplyParams params = paramsFor(lut, ImageFormat::bgra8, 77, 179, &cells);
        expectRowsMatch(
            applyRowsFor(lut),
            [&](auto row, RowOutputs& out) { row(pixels.data(), out.take<uint8_t>(pixels.size()), 256, params); },
            "table " + std::to_string(size.dim0) + "x" + std::to_string(size.dim1) + "x" + std::to_string(size.dim2));
    }
}

TEST(ApplyColorLutDispatch, PaddedImagesGiveTheReferenceResult) {
    std::mt19937 rng(13);
    const ColorLUT lut = randomLut({33, 33, 33}, ImageFormat::rgba8, rng);
    Padded src = paddedRandomImage(517, 6, 12, ImageFormat::bgra8, rng);
    Padded dst = paddedRandomImage(517, 6, 20, ImageFormat::bgra8, rng);
    const std::vector<uint8_t> before(dst.memory);
    applyColorLut(src.image, dst.image, lut, 0.75f);
    const ApplyParams params = paramsFor(lut, ImageFormat::bgra8, 64, 192);
    for (uint32_t y = 0; y < 6; ++y) {
        std::vector<uint8_t> expected(517 * 4);
        applyRow_C(src.image.row(y), expected.data(), 517, params);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.image.row(y))) << "row " << y;
        // The row padding is not written.
        const auto offset = static_cast<size_t>(dst.image.row(y) - dst.memory.data()) + expected.size();
        ASSERT_TRUE(std::equal(dst.memory.begin() + offset, dst.memory.begin() + offset + 20, before.begin() + offset));
    }
}

// applyColorLut keeps the cells of the tables it applied last: a table changed in place, or a third
// table taking a kept one's place, must be looked up as it is now.
TEST(ApplyColorLutDispatch, TablesChangedBetweenCallsAreLookedUpAsTheyAreNow) {
    std::mt19937 rng(17);
    Image src = test::randomImage(40, 3, ImageFormat::bgra8, rng);
    std::fill(src.row(0), src.row(0) + 8, uint8_t{255});  // white reads the last entry
    ColorLUT tables[3] = {randomLut({33, 33, 33}, ImageFormat::rgba8, rng),
                          randomLut({33, 33, 33}, ImageFormat::rgba8, rng),
                          randomLut({9, 9, 9}, ImageFormat::bgr8, rng)};
    const auto expectReference = [&](const ColorLUT& lut, const std::string& what) {
        Image dst;
        applyColorLut(src, dst, lut, 1.0f);
        const ApplyParams params = paramsFor(lut, ImageFormat::bgra8, 0, 256);
        std::vector<uint8_t> expected(40 * 4);
        for (uint32_t y = 0; y < 3; ++y) {
            applyRow_C(src.row(y), expected.data(), 40, params);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.row(y))) << what << ", row " << y;
        }
    };
    for (int round = 0; round < 2; ++round)
        for (int t = 0; t < 3; ++t) expectReference(tables[t], "table " + std::to_string(t));
    // Every entry of table 0 changed in place, at the same address; then only its last byte of red.
    for (uint64_t i = 0; i < tables[0].byteCount(); ++i)
        tables[0].data()[i] = static_cast<uint8_t>(255 - tables[0].data()[i]);
    expectReference(tables[0], "table 0 inverted in place");
    tables[0].data()[tables[0].byteCount() - 4] ^= 0x80;
    expectReference(tables[0], "table 0, last entry changed");
}

// Both resampling paths (row by row, and slice by slice when expanding) against the per-entry row.
TEST(ResampleRowColumns, MatchesPerEntryReference) {
    std::mt19937 rng(14);
    struct Case {
        LutSize from;
        LutSize to;
        ImageFormat source;
        ImageFormat target;
    };
    const Case cases[] = {
        {{33, 33, 33}, {256, 3, 2}, ImageFormat::rgba8, ImageFormat::rgb8},
        {{17, 5, 9}, {40, 40, 40}, ImageFormat::bgr8, ImageFormat::bgra8},
        {{2, 2, 2}, {7, 1, 5}, ImageFormat::bgra8, ImageFormat::rgba8},
        {{1, 3, 1}, {4, 4, 4}, ImageFormat::rgb8, ImageFormat::bgr8},
        {{64, 64, 64}, {33, 33, 33}, ImageFormat::rgba8, ImageFormat::rgba8},
        {{33, 33, 33}, {70, 64, 90}, ImageFormat::rgba8, ImageFormat::rgb8},  // expanded slice by slice
        {{33, 33, 33}, {256, 9, 40}, ImageFormat::rgba8, ImageFormat::rgb8},  // the same, x in 16-byte windows
    };
    for (const Case& c : cases) {
        const ColorLUT src = randomLut(c.from, c.source, rng);
        ColorLUT dst;
        resampleColorLut(src, dst, c.to, c.target);
        ResampleParams params{src.data(), src.size(), channelLayout(c.source), channelLayout(c.target)};
        const auto axis = [](uint32_t s, uint32_t t) {
            std::vector<float> v(t);
            for (uint32_t i = 0; i < t; ++i)
                v[i] = static_cast<float>(s - 1) *
                       (static_cast<float>(i) * (1.0f / static_cast<float>(std::max(1u, t - 1))));
            return v;
        };
        const auto xs = axis(c.from.dim0, c.to.dim0);
        const auto ys = axis(c.from.dim1, c.to.dim1);
        const auto zs = axis(c.from.dim2, c.to.dim2);
        const uint64_t rowBytes = uint64_t{c.to.dim0} * params.target.bytes;
        std::vector<uint8_t> expected(rowBytes);
        for (uint32_t z = 0; z < c.to.dim2; ++z) {
            for (uint32_t y = 0; y < c.to.dim1; ++y) {
                resampleRow_C(xs.data(), ys[y], zs[z], c.to.dim0, expected.data(), params);
                const uint8_t* actual = dst.data() + (uint64_t{z} * c.to.dim1 + y) * rowBytes;
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), actual)) << "row " << y << " slice " << z;
            }
        }
    }
}

// The x step of slice-by-slice expansion: the shuffled 16-byte windows against the per-byte row,
// over widths whose rows end mid-window, both channel orders, and an alpha the source lacks.
TEST(XStepRowAvx2, MatchesReferenceOnRandomColumns) {
    const RowVariants<decltype(&xStepRow_C)> variants = {{"C", xStepRow_C}, {"AVX2", xStepRow_AVX2, kAvx2}};
    std::mt19937 rng(15);
    struct Case {
        uint32_t from;
        uint32_t to;
        ImageFormat source;
        ImageFormat target;
        bool windows;  // whether the vector row runs at all
    };
    const Case cases[] = {
        {33, 256, ImageFormat::rgba8, ImageFormat::rgb8, true},   // the CPU engine's expansion
        {33, 255, ImageFormat::bgra8, ImageFormat::rgb8, true},   // 765 bytes: a 13-byte tail
        {17, 40, ImageFormat::bgr8, ImageFormat::bgra8, false},   // alpha 255 read far from the colours
        {33, 70, ImageFormat::rgba8, ImageFormat::bgr8, false},   // five entries in 16 bytes: too sparse
        {2, 7, ImageFormat::rgb8, ImageFormat::rgb8, true},       // 21 bytes
        {64, 33, ImageFormat::rgba8, ImageFormat::rgba8, false},  // shrinking: entries too far apart
        {1, 5, ImageFormat::rgba8, ImageFormat::rgb8, false},     // 15 bytes: tail only
    };
    for (const Case& c : cases) {
        ResampleParams params{nullptr, {c.from, 2, 2}, channelLayout(c.source), channelLayout(c.target)};
        std::vector<float> xs(c.to);
        for (uint32_t i = 0; i < c.to; ++i)
            xs[i] = static_cast<float>(c.from - 1) *
                    (static_cast<float>(i) * (1.0f / static_cast<float>(std::max(1u, c.to - 1))));
        const XStepPlan plan = planXStep(xs.data(), c.to, params);
        EXPECT_EQ(!plan.windowStart.empty(), c.windows) << c.from << " -> " << c.to;
        const uint64_t rowBytes = uint64_t{c.from} * static_cast<uint64_t>(params.source.bytes);
        for (int round = 0; round < 4; ++round) {
            std::vector<uint8_t> column = randomBytes(rowBytes + 1 + kColumnPadding, rng);
            column[rowBytes] = 255;
            expectRowsMatch(
                variants, [&](auto row, RowOutputs& out) { row(column.data(), plan, out.take<uint8_t>(plan.bytes)); },
                std::to_string(c.from) + " -> " + std::to_string(c.to));
        }
    }
}

TEST(LerpBytesAvx2, MatchesReferenceForEveryPairOfBytes) {
    const RowVariants<decltype(&lerpBytes_C)> variants = {{"C", lerpBytes_C}, {"AVX2", lerpBytes_AVX2, kAvx2}};
    std::vector<uint8_t> a(65536 + 5), b(65536 + 5);  // every (a, b) pair, and a tail shorter than a step
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(i >> 8);
    for (const float f : {0.0F, 0.128F, 0.5F, 0.99999F, 1.0F}) {
        expectRowsMatch(
            variants,
            [&](auto row, RowOutputs& out) { row(a.data(), b.data(), f, out.take<uint8_t>(a.size()), a.size()); },
            "weight " + std::to_string(f));
    }
}

}  // namespace
}  // namespace zlk::image::lut_rows
