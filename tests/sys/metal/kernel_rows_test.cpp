// The kernel-side texel access: unorm conversions, channel order per format, and bilinear sampling
// against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/row_check.h"
#include "sys/metal/test_kernels.h"

namespace zlk::sys::metal {
namespace {

std::shared_ptr<CpuTexture> makeTexture(CpuDevice& device, PixelFormat format, uint32_t width, uint32_t height,
                                        const std::vector<uint8_t>& texels) {
    auto texture = device.newCpuTexture(TextureDescriptor::texture2D(format, width, height));
    const size_t rowBytes = width * bytesPerPixel(format);
    texture->replaceRegion(Region::make2D(0, 0, width, height), 0, texels.data(), rowBytes);
    return texture;
}

TEST(KernelRows, UnormWriteRoundsToNearestAndClamps) {
    struct Case {
        float value;
        uint8_t expected;
    };
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 255},
        {-0.25f, 0},
        {7.0f, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0},
        {0.5f, 128},              // 127.5 rounds up
        {100.49f / 255.0f, 100},  // just below a half
        {100.51f / 255.0f, 101},  // just above
        {0.4f / 255.0f, 0},
        {0.6f / 255.0f, 1},
        {254.6f / 255.0f, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(unorm8(c.value), c.expected) << c.value;
}

TEST(KernelRows, EveryByteSurvivesReadThenWriteInEveryFormat) {
    auto device = CpuDevice::create(1);
    for (PixelFormat format :
         {PixelFormat::r8Unorm, PixelFormat::rg8Unorm, PixelFormat::rgba8Unorm, PixelFormat::bgra8Unorm}) {
        const uint32_t width = static_cast<uint32_t>(256 / bytesPerPixel(format));
        std::vector<uint8_t> all(256);
        for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
        auto source = makeTexture(*device, format, width, 1, all);
        auto viaFloat = device->newCpuTexture(TextureDescriptor::texture2D(format, width, 1));
        auto viaBytes = device->newCpuTexture(TextureDescriptor::texture2D(format, width, 1));
        std::vector<Color> colours(width);
        std::vector<Color8> bytes(width);
        readRow(*source, 0, 0, width, colours.data());
        writeRow(*viaFloat, 0, 0, width, colours.data());
        readRow(*source, 0, 0, width, bytes.data());
        writeRow(*viaBytes, 0, 0, width, bytes.data());
        std::vector<uint8_t> back(256);
        viaFloat->getBytes(back.data(), 256, Region::make2D(0, 0, width, 1), 0);
        EXPECT_EQ(back, all) << "float path, format " << static_cast<int>(format);
        viaBytes->getBytes(back.data(), 256, Region::make2D(0, 0, width, 1), 0);
        EXPECT_EQ(back, all) << "byte path, format " << static_cast<int>(format);
    }
}

TEST(KernelRows, ChannelsReadAsRgbaWhateverTheMemoryOrder) {
    auto device = CpuDevice::create(1);
    struct Case {
        PixelFormat format;
        std::vector<uint8_t> texel;
        Color8 expected;
    };
    const Case cases[] = {
        {PixelFormat::bgra8Unorm, {10, 20, 30, 40}, {30, 20, 10, 40}},
        {PixelFormat::rgba8Unorm, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {PixelFormat::rg8Unorm, {10, 20}, {10, 20, 0, 255}},
        {PixelFormat::r8Unorm, {10}, {10, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        auto texture = makeTexture(*device, c.format, 1, 1, c.texel);
        Color8 bytes;
        readRow(*texture, 0, 0, 1, &bytes);
        EXPECT_EQ(bytes, c.expected) << static_cast<int>(c.format);
        const Color colour = read(*texture, 0, 0);
        EXPECT_EQ(unorm8(colour.r), c.expected.r);
        EXPECT_EQ(unorm8(colour.b), c.expected.b);
        EXPECT_EQ(unorm8(colour.a), c.expected.a);
        // Writing (r, g, b, a) puts each channel back where the format keeps it.
        auto target = device->newCpuTexture(TextureDescriptor::texture2D(c.format, 1, 1));
        write(*target, colour, 0, 0);
        std::vector<uint8_t> stored(c.texel.size());
        target->getBytes(stored.data(), stored.size(), Region::make2D(0, 0, 1, 1), 0);
        EXPECT_EQ(stored, c.texel);
    }
}

// A 4x2 R8 texture:   0 100 200  40
//                    60 160  20 255
// Texel coordinate t = u * 4 - 0.5 across, s = v * 2 - 0.5 down, each clamped to the edge texels.
TEST(KernelRows, BilinearSampleWithNormalisedCoordinatesAndClampToEdge) {
    auto device = CpuDevice::create(1);
    auto texture = makeTexture(*device, PixelFormat::r8Unorm, 4, 2, {0, 100, 200, 40, 60, 160, 20, 255});
    struct Case {
        float u, v;
        float expected;  // on the 0..255 scale
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {0.125f, 0.25f, 0},    // centre of texel (0, 0)
        {0.25f, 0.25f, 50},    // t = 0.5: (0 + 100) / 2
        {0.25f, 0.5f, 80},     // s = 0.5 as well: (50 + 110) / 2
        {0.8125f, 0.25f, 80},  // t = 2.75: 200 + (40 - 200) * 0.75
        {0.375f, 0.75f, 160},  // t = 1, s = 1: texel (1, 1) exactly
        {0.0f, 0.0f, 0},       // t = -0.5, s = -0.5: clamped to texel (0, 0)
        {-3.0f, -3.0f, 0},     // far outside: still the corner
        {1.0f, 1.0f, 255},     // t = 3.5, s = 1.5: clamped to texel (3, 1)
        {1.5f, 0.25f, 40},     // right of the texture on row 0
        {0.5f, -1.0f, 150},    // above the texture: row 0, t = 1.5: (100 + 200) / 2
        {0.5f, 0.5f, 120},     // t = 1.5, s = 0.5: (150 + 90) / 2
        {nan, nan, 0},         // not a number: texel (0, 0)
    };
    for (const Case& c : cases) {
        const Color s = sample(*texture, c.u, c.v);
        EXPECT_NEAR(s.r * 255.0f, c.expected, 1e-3f) << c.u << ", " << c.v;
        EXPECT_EQ(s.g, 0.0f);
        EXPECT_EQ(s.a, 1.0f);
    }

    // A row of samples from u = -0.25 in steps of 0.125 gives what sampling one by one gives.
    Color row[12];
    sampleRow(*texture, -0.25f, 0.6f, 0.125f, 12, row);
    for (int i = 0; i < 12; ++i) {
        const Color one = sample(*texture, -0.25f + float(i) * 0.125f, 0.6f);
        EXPECT_EQ(row[i].r, one.r) << i;
    }
    // i = 4 is u = 0.25 (t = 0.5) and v = 0.6 gives s = 0.7: row 0 gives 50, row 1 gives 110,
    // 50 + 60 * 0.7 = 92.
    EXPECT_NEAR(row[4].r * 255.0f, 92.0f, 1e-3f);
}

TEST(KernelRows, SamplingBgraMixesEachChannelInRgbaOrder) {
    auto device = CpuDevice::create(1);
    // Texels (B, G, R, A): (0, 10, 200, 255) and (100, 30, 0, 55).
    auto texture = makeTexture(*device, PixelFormat::bgra8Unorm, 2, 1, {0, 10, 200, 255, 100, 30, 0, 55});
    const Color mid = sample(*texture, 0.5f, 0.5f);  // t = 0.5: the mean of the two texels
    EXPECT_NEAR(mid.r * 255.0f, 100.0f, 1e-3f);
    EXPECT_NEAR(mid.g * 255.0f, 20.0f, 1e-3f);
    EXPECT_NEAR(mid.b * 255.0f, 50.0f, 1e-3f);
    EXPECT_NEAR(mid.a * 255.0f, 155.0f, 1e-3f);
}

TEST(KernelRows, TrilinearSampleOfA3DTexture) {
    auto device = CpuDevice::create(1);
    TextureDescriptor descriptor = TextureDescriptor::texture2D(PixelFormat::r8Unorm, 2, 2);
    descriptor.textureType = TextureType::type3D;
    descriptor.depth = 2;
    auto texture = device->newCpuTexture(descriptor);
    const uint8_t values[8] = {0, 10, 20, 30, 40, 50, 60, 250};  // x fastest, then y, then z
    texture->replaceRegion(Region::make3D(0, 0, 0, 2, 2, 2), 0, 0, values, 2, 4);
    EXPECT_NEAR(sample(*texture, 0.5f, 0.5f, 0.5f).r * 255.0f, 57.5f, 1e-3f);     // the mean of all eight
    EXPECT_NEAR(sample(*texture, 0.75f, 0.75f, 0.25f).r * 255.0f, 30.0f, 1e-3f);  // texel (1, 1, 0)
    EXPECT_NEAR(sample(*texture, 0.25f, 0.25f, 0.5f).r * 255.0f, 20.0f, 1e-3f);   // between (0,0,0) and (0,0,1)
    EXPECT_NEAR(sample(*texture, 2.0f, 2.0f, 2.0f).r * 255.0f, 250.0f, 1e-3f);    // clamped to the far corner
}

using testing_support::expectRowsMatch;
using testing_support::forEachWidth;
using testing_support::kAvx2;
using testing_support::kSse2;
using testing_support::randomBytes;
using testing_support::RowOutputs;
using testing_support::RowVariants;

const RowVariants<decltype(&rows::readColorRow_C)> kReadRows = {{"C", rows::readColorRow_C},
                                                                {"SSE2", rows::readColorRow_SSE2, kSse2}};
const RowVariants<decltype(&rows::writeColorRow_C)> kWriteRows = {{"C", rows::writeColorRow_C},
                                                                  {"SSE2", rows::writeColorRow_SSE2, kSse2}};
const RowVariants<decltype(&rows::sampleColorRow_C)> kSampleRows = {{"C", rows::sampleColorRow_C},
                                                                    {"SSE2", rows::sampleColorRow_SSE2, kSse2}};
// The blocked first-channel row is no vector row but takes the same shortcuts as one.
const RowVariants<decltype(&rows::sampleChannelRow_C)> kChannelRows = {{"C", rows::sampleChannelRow_C},
                                                                       {"Blocked", rows::sampleChannelRow_Blocked}};
const RowVariants<decltype(&rows::sampleVolumeColorRow_C)> kVolumeRows = {
    {"C", rows::sampleVolumeColorRow_C},
    {"SSE2", rows::sampleVolumeColorRow_SSE2, kSse2},
    {"AVX2", rows::sampleVolumeColorRow_AVX2, kAvx2}};

// The vector rows against the plain ones, bit for bit, over every tail length and unaligned texel
// pointers, in both memory orders.
TEST(KernelRows, VectorRowsMatchThePlainRowsBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    forEachWidth(0, 260, {11, 12}, [&](uint32_t count, std::mt19937& random) {
        const auto bytes = randomBytes(4 * count + 3, random);
        // Colours for writing: in range, out of range, ties and the special values.
        std::uniform_real_distribution<float> spread(-0.2f, 1.2f);
        std::vector<Color> colours(count + 2);
        for (Color& c : colours) c = {spread(random), spread(random), spread(random), spread(random)};
        colours[count % 5] = {nan, -nan, inf, -inf};
        colours[count / 2] = {0.5f, -0.0f, 127.5f / 255.0f, 1.0f};
        for (bool bgra : {false, true}) {
            for (size_t offset : {0u, 1u, 3u}) {
                const std::string what = "count " + std::to_string(count) + " bgra " + std::to_string(bgra) +
                                         " offset " + std::to_string(offset);
                expectRowsMatch(
                    kReadRows,
                    [&](auto row, RowOutputs& out) { row(bytes.data() + offset, bgra, count, out.take<Color>(count)); },
                    "read, " + what);
                expectRowsMatch(
                    kWriteRows,
                    [&](auto row, RowOutputs& out) {
                        row(out.take<uint8_t>(4 * count + offset) + offset, bgra, count, colours.data());
                    },
                    "write, " + what);
            }
        }
    });

    auto device = CpuDevice::create(1);
    std::mt19937 random(11);
    const auto bytes = randomBytes(37 * 5 * 4, random);
    for (PixelFormat format : {PixelFormat::bgra8Unorm, PixelFormat::rgba8Unorm}) {
        auto texture = makeTexture(*device, format, 37, 5, bytes);
        std::uniform_real_distribution<float> position(-0.3f, 1.3f), step(-0.05f, 0.05f);
        for (uint32_t count = 1; count <= 101; ++count) {
            const float u = position(random), v = position(random), du = step(random);
            expectRowsMatch(
                kSampleRows, [&](auto row, RowOutputs& out) { row(*texture, u, v, du, count, out.take<Color>(count)); },
                "sample " + std::to_string(u) + " " + std::to_string(v) + " " + std::to_string(du));
        }
        expectRowsMatch(
            kSampleRows, [&](auto row, RowOutputs& out) { row(*texture, nan, nan, 0.1f, 3, out.take<Color>(3)); },
            "sample at NaN");
    }
}

// The sampling rows take shortcuts: the rows are mixed once per column of a block of 256 samples,
// samples between the clamped ends of a row stepping forward skip the clamping, a row at one texel
// per sample runs with one weight, and a weight of 0 skips its mix. Each row is held against the sample-by-sample
// reference, bit for bit: the colour rows (SSE2) and the first-channel rows of every format, which must also equal the
// colour rows' red.
TEST(KernelRows, SamplingRowsMatchTheReferenceOnEveryPath) {
    constexpr uint32_t width = 300, height = 4;
    std::mt19937 random(5);
    std::vector<uint8_t> bytes(width * height * 4);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const float texel = 1.0f / float(width), rowV = 1.0f / float(height);
    struct Case {
        const char* what;
        float u, v, du;
        uint32_t count;
    };
    const Case cases[] = {
        {"1:1 at texel centres, one row", 0.5f * texel, 1.5f * rowV, texel, 300},
        {"1:1 between texels, rows mixed", 0.25f * texel, 1.8f * rowV, texel, 300},
        {"1:1 from left of the edge, past the right one", -20.3f * texel, 0.7f * rowV, texel, 400},
        {"1:1 over several blocks", 3.7f * texel, 2.2f * rowV, texel, 700},
        {"1:1 entirely left of the texture", -900.0f * texel, 0.5f * rowV, texel, 260},
        {"1:1 entirely right of the texture", 2.0f, 3.9f * rowV, texel, 5},
        {"backwards one texel a step", 0.9f, 1.1f * rowV, -texel, 280},
        {"zoom, 0.75 texel a step", 0.1f, 2.6f * rowV, 0.75f * texel, 350},
        {"1.7 texels a step from left of the edge past the right one", -6.2f * texel, 1.3f * rowV, 1.7f * texel, 220},
        {"0.3 texel a step from left of the edge", -11.9f * texel, 0.9f * rowV, 0.3f * texel, 257},
        {"two texels a step: the widest mixed once", 0.0f, 1.0f * rowV, 2.0f * texel, 256},
        {"five texels a step: sampled one by one", 0.3f, 0.4f * rowV, 5.0f * texel, 300},
        {"below the last row", 0.4f, 3.0f, texel, 17},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.5f, texel, 9},
        {"far beyond any edge", -1e9f, 1e9f, 1e6f, 7},
    };
    auto device = CpuDevice::create(1);
    for (PixelFormat format :
         {PixelFormat::bgra8Unorm, PixelFormat::rgba8Unorm, PixelFormat::rg8Unorm, PixelFormat::r8Unorm}) {
        auto texture =
            makeTexture(*device, format, width, height,
                        std::vector<uint8_t>(bytes.begin(), bytes.begin() + width * height * bytesPerPixel(format)));
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + ", format " + std::to_string(static_cast<int>(format));
            expectRowsMatch(
                kChannelRows,
                [&](auto row, RowOutputs& out) { row(*texture, c.u, c.v, c.du, c.count, out.take<float>(c.count), 0); },
                what);
            std::vector<Color> colours(c.count);
            std::vector<float> plain(c.count), reds(c.count);
            rows::sampleChannelRow_C(*texture, c.u, c.v, c.du, c.count, plain.data());
            // A part of the row: the same samples as the whole row's at those positions.
            for (const uint32_t first : {1u, c.count / 3}) {
                const uint32_t n = std::min(c.count - first, 259u);
                std::vector<float> partPlain(n), partBlocked(n);
                rows::sampleChannelRow_C(*texture, c.u, c.v, c.du, n, partPlain.data(), first);
                rows::sampleChannelRow_Blocked(*texture, c.u, c.v, c.du, n, partBlocked.data(), first);
                EXPECT_EQ(std::memcmp(partPlain.data(), plain.data() + first, n * sizeof(float)), 0)
                    << c.what << " from " << first << ", format " << static_cast<int>(format);
                EXPECT_EQ(std::memcmp(partBlocked.data(), plain.data() + first, n * sizeof(float)), 0)
                    << c.what << " from " << first << ", format " << static_cast<int>(format);
            }
            sampleRow(*texture, c.u, c.v, c.du, c.count, colours.data());
            for (uint32_t i = 0; i < c.count; ++i) reds[i] = colours[i].r;
            EXPECT_EQ(std::memcmp(plain.data(), reds.data(), c.count * sizeof(float)), 0)
                << "red of the colour row: " << c.what << ", format " << static_cast<int>(format);
            if (bytesPerPixel(format) != 4) continue;
            expectRowsMatch(
                kSampleRows,
                [&](auto row, RowOutputs& out) { row(*texture, c.u, c.v, c.du, c.count, out.take<Color>(c.count)); },
                what);
        }
    }
}

// Positions are fixed point, so a 1:1 row's samples share one weight exactly where stepping in
// float would drift: every sample of the row equals the one sampled alone at its texel.
TEST(KernelRows, ARowAtOneTexelASampleKeepsOneWeight) {
    auto device = CpuDevice::create(1);
    constexpr uint32_t width = 1280;
    std::vector<uint8_t> ramp(width);
    for (uint32_t i = 0; i < width; ++i) ramp[i] = static_cast<uint8_t>(i * 7);
    auto texture = makeTexture(*device, PixelFormat::r8Unorm, width, 1, ramp);
    const float du = 1.0f / float(width);
    std::vector<float> row(width);
    // A quarter texel right of every centre: each sample is a quarter of the way to the next texel.
    sampleChannelRow(*texture, 0.75f * du, 0.5f, du, width, row.data());
    for (uint32_t i = 0; i + 1 < width; ++i) {
        const float a = ramp[i], b = ramp[i + 1];
        ASSERT_EQ(row[i], (a + (b - a) * 0.25f) * (1.0f / 255.0f)) << i;
    }
    EXPECT_EQ(row[width - 1], float(ramp[width - 1]) * (1.0f / 255.0f));  // the last texel stands for itself
}

// Colour-table lookups: the vector trilinear rows against the plain one and sample() one by one, bit for bit, in both
// memory orders, at coordinates inside, outside, on texel centres and NaN.
TEST(KernelRows, VolumeRowsMatchTrilinearSamplesBitForBit) {
    auto device = CpuDevice::create(1);
    constexpr uint32_t size = 5;
    std::mt19937 random(17);
    std::vector<uint8_t> texels(size * size * size * 4);
    for (uint8_t& b : texels) b = static_cast<uint8_t>(random());
    std::uniform_real_distribution<float> position(-0.2f, 1.2f);
    constexpr uint32_t count = 203;
    std::vector<float> u(count), v(count), w(count);
    for (uint32_t i = 0; i < count; ++i) {
        u[i] = position(random);
        v[i] = position(random);
        w[i] = position(random);
    }
    u[0] = v[0] = w[0] = std::numeric_limits<float>::quiet_NaN();
    u[1] = v[1] = w[1] = 0.5f / float(size);  // texel (0, 0, 0)
    u[2] = 1.0f;
    for (PixelFormat format : {PixelFormat::bgra8Unorm, PixelFormat::rgba8Unorm}) {
        TextureDescriptor descriptor = TextureDescriptor::texture2D(format, size, size);
        descriptor.textureType = TextureType::type3D;
        descriptor.depth = size;
        auto texture = device->newCpuTexture(descriptor);
        texture->replaceRegion(Region::make3D(0, 0, 0, size, size, size), 0, 0, texels.data(), size * 4,
                               size * size * 4);
        for (uint32_t n = 0; n <= count; n += n < 9 ? 1 : 97)
            expectRowsMatch(
                kVolumeRows,
                [&](auto row, RowOutputs& out) { row(*texture, u.data(), v.data(), w.data(), n, out.take<Color>(n)); },
                std::to_string(n) + " samples, format " + std::to_string(static_cast<int>(format)));
        std::vector<Color> row(count);
        sampleVolumeRow(*texture, u.data(), v.data(), w.data(), count, row.data());
        for (uint32_t i = 0; i < count; ++i) {
            const Color one = sample(*texture, u[i], v[i], w[i]);
            ASSERT_EQ(std::memcmp(&one, &row[i], sizeof(Color)), 0) << i << ", format " << static_cast<int>(format);
        }
    }
}

}  // namespace
}  // namespace zlk::sys::metal
