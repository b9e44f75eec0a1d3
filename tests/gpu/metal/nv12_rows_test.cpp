// The NV12 byte rows: the AVX2 rows give the plain rows' bytes, and the kernels give the same
// bytes through the byte rows (R8 luma, RG8 chroma, 4-byte colour) as through float texels
// (the planes held in 4-byte textures), on both the plain and the AVX2 rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/metal/shader_fixture.h"
#include "gpu/metal/shaders/nv12_rows.h"
#include "support/cpu_paths.h"
#include "support/row_check.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;
namespace rows = shaders::rows;
using testing_support::expectRowsMatch;
using testing_support::forEachWidth;
using testing_support::kAvx2;
using testing_support::RowOutputs;
using testing_support::RowVariants;

// Random bytes with runs of 0 and 255 mixed in, so clamping at both ends and transparent pixels
// (alpha 0) and partly transparent ones all occur.
Bytes testBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) {
        const uint32_t r = random();
        b = r % 7 == 0 ? 0 : r % 7 == 1 ? 255 : uint8_t(r >> 8);
    }
    return bytes;
}

const RowVariants<decltype(&rows::nv12DecodeRow_C)> kDecodeRows = {{"C", rows::nv12DecodeRow_C},
                                                                   {"AVX2", rows::nv12DecodeRow_AVX2, kAvx2}};
const RowVariants<decltype(&rows::nv12EncodeRows_C)> kEncodeRows = {{"C", rows::nv12EncodeRows_C},
                                                                    {"AVX2", rows::nv12EncodeRows_AVX2, kAvx2}};

// Widths: every tail short of a few steps (8 pixels decoding, 16 encoding), odd and even, and a
// whole 720p row and one pixel less; both ranges and both memory orders.
template <class Body>
void forEachRowCase(Body&& body) {
    auto each = [&](uint32_t width, std::mt19937& random) {
        for (const bool videoRange : {false, true})
            for (const bool bgra : {false, true})
                body(width, videoRange, bgra, uint32_t(random()),
                     "width " + std::to_string(width) + (videoRange ? " video" : " full") + (bgra ? " bgra" : " rgba"));
    };
    forEachWidth(1, 50, {1}, each);
    forEachWidth(1279, 1280, {1}, each);
}

TEST(Nv12Rows, VectorDecodeGivesThePlainRowsBytes) {
    forEachRowCase([](uint32_t width, bool videoRange, bool bgra, uint32_t seed, const std::string& what) {
        const uint32_t pairs = (width + 1) / 2;
        const Bytes luma = testBytes(width, seed), chroma = testBytes(2 * size_t{pairs}, seed + 1);
        expectRowsMatch(
            kDecodeRows,
            [&](auto row, RowOutputs& out) {
                row({luma.data(), chroma.data(), out.take<uint8_t>(4 * size_t{width}), width, videoRange, bgra});
            },
            what);
    });
}

TEST(Nv12Rows, VectorEncodeGivesThePlainRowsBytes) {
    forEachRowCase([](uint32_t width, bool videoRange, bool bgra, uint32_t seed, const std::string& what) {
        const uint32_t pairs = (width + 1) / 2;
        const Bytes top = testBytes(4 * size_t{width}, seed), bottom = testBytes(4 * size_t{width}, seed + 1);
        for (const bool twoRows : {true, false}) {
            expectRowsMatch(
                kEncodeRows,
                [&](auto row, RowOutputs& out) {
                    uint8_t* luma = out.take<uint8_t>((twoRows ? 2 : 1) * size_t{width});
                    uint8_t* chroma = out.take<uint8_t>(2 * size_t{pairs});
                    row(rows::Nv12EncodeRows{{top.data(), twoRows ? bottom.data() : nullptr},
                                             {luma, twoRows ? luma + width : nullptr},
                                             chroma,
                                             width,
                                             videoRange,
                                             bgra});
                },
                what + (twoRows ? ", two rows" : ", one row"));
        }
    });
}

// Reordered float operations change a byte only for a few inputs in millions, so a row of random
// pixels would miss them: decoding is checked on every (Y, Cb, Cr), encoding on a whole picture.
TEST(Nv12RowsEverywhere, AvxDecodeGivesThePlainRowsBytesForEveryInput) {
    if (!testing_support::processorHasAvx2()) GTEST_SKIP() << "no AVX2 here";
    Bytes luma(256), chroma(256), plain(4 * 256), fast(4 * 256);
    for (uint32_t i = 0; i < 256; ++i) luma[i] = uint8_t(i);
    for (const bool videoRange : {false, true}) {
        uint32_t differing = 0;
        for (uint32_t pair = 0; pair < 65536; ++pair) {
            for (uint32_t i = 0; i < 256; i += 2) chroma[i] = uint8_t(pair), chroma[i + 1] = uint8_t(pair >> 8);
            rows::nv12DecodeRow_C({luma.data(), chroma.data(), plain.data(), 256, videoRange, false});
            rows::nv12DecodeRow_AVX2({luma.data(), chroma.data(), fast.data(), 256, videoRange, false});
            if (plain != fast && differing++ == 0)
                ADD_FAILURE() << "Cb " << (pair & 255) << ", Cr " << (pair >> 8) << (videoRange ? ", video" : ", full");
        }
        EXPECT_EQ(differing, 0u) << "chroma pairs with a differing pixel" << (videoRange ? ", video" : ", full");
    }
}

TEST(Nv12RowsEverywhere, AvxEncodeGivesThePlainRowsBytesOnAWholePicture) {
    if (!testing_support::processorHasAvx2()) GTEST_SKIP() << "no AVX2 here";
    constexpr uint32_t width = 1280, height = 720;
    const Bytes colour = testBytes(4 * size_t{width} * height, 8);
    for (const bool videoRange : {false, true}) {
        Bytes plainLuma(2 * width), fastLuma(2 * width), plainChroma(width), fastChroma(width);
        uint32_t differing = 0;
        for (uint32_t y = 0; y < height; y += 2) {
            const uint8_t* top = colour.data() + 4 * size_t{width} * y;
            auto encodeRows = [&](Bytes& luma, Bytes& chroma) {
                return rows::Nv12EncodeRows{
                    {top, top + 4 * width}, {luma.data(), luma.data() + width}, chroma.data(), width, videoRange, true};
            };
            rows::nv12EncodeRows_C(encodeRows(plainLuma, plainChroma));
            rows::nv12EncodeRows_AVX2(encodeRows(fastLuma, fastChroma));
            differing += plainLuma != fastLuma || plainChroma != fastChroma;
        }
        EXPECT_EQ(differing, 0u) << "block rows with a differing byte" << (videoRange ? ", video" : ", full");
    }
}

// The kernels on 8-bit planes against the same planes in 4-byte textures, whose texels take the
// float path: luma in r, chroma in r and g.
struct KernelCase {
    const char* name;
    uint32_t width, height;
    PixelFormat colour;
    bool videoRange;
    uint32_t chromaWidth = 0;  // when not 0: a chroma texture narrower than the picture's chroma (encoding)
};

// 1100 pixels need three spans of chroma positions per row (256 each), the last one partial.
const KernelCase kKernelCases[] = {
    {"one_pixel_full_rgba", 1, 1, PixelFormat::rgba8Unorm, false},
    {"odd_video_bgra", 37, 5, PixelFormat::bgra8Unorm, true},
    {"three_spans_full_bgra", 1100, 3, PixelFormat::bgra8Unorm, false},
    {"three_spans_video_rgba", 1099, 4, PixelFormat::rgba8Unorm, true},
    {"narrow_chroma_video_rgba", 41, 6, PixelFormat::rgba8Unorm, true, 12},
};

class Nv12KernelPaths : public ShaderTest, public testing::WithParamInterface<KernelCase> {
protected:
    void TearDown() override { utils::capVectorLevel(cap_); }

    // Runs the byte rows at `level` from now on (the fixture puts the cap back).
    void runRowsAt(utils::VectorLevel level) {
        const utils::VectorLevel previous = utils::capVectorLevel(level);
        if (!capped_) cap_ = previous, capped_ = true;
    }

    // The levels the byte rows run at here: plain, and AVX2 where the processor has it.
    static std::vector<utils::VectorLevel> levels() {
        std::vector<utils::VectorLevel> out{utils::VectorLevel::c};
        if (testing_support::processorHasAvx2()) out.push_back(utils::VectorLevel::avx2);
        return out;
    }

    // One channel (or two) of each texel of a 4-byte texture: r, or r and g.
    static Bytes channels(const Bytes& texels, size_t count) {
        Bytes out;
        for (size_t i = 0; i < texels.size(); i += 4) out.insert(out.end(), &texels[i], &texels[i] + count);
        return out;
    }

    // Packed planes of one or two channels spread into 4-byte texels (the rest 0, alpha 255).
    static Bytes asTexels(const Bytes& packed, size_t count) {
        Bytes out;
        for (size_t i = 0; i < packed.size(); i += count) {
            Bytes texel{0, 0, 0, 255};
            std::memcpy(texel.data(), &packed[i], count);
            out.insert(out.end(), texel.begin(), texel.end());
        }
        return out;
    }

    static uint32_t chromaWidth(const KernelCase& c) { return c.chromaWidth ? c.chromaWidth : (c.width + 1) / 2; }

private:
    utils::VectorLevel cap_ = utils::VectorLevel::avx2;
    bool capped_ = false;
};

TEST_P(Nv12KernelPaths, DecodeGivesTheFloatPathsBytes) {
    const KernelCase& c = GetParam();
    // Decoding reads every chroma sample of its grid, so its chroma texture is always whole.
    const uint32_t cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    const Bytes luma = testBytes(size_t{c.width} * c.height, 5), chroma = testBytes(2 * size_t{cw} * ch, 6);
    const char* kernel = c.videoRange ? "bt601_nv12VToRGBX" : "nv12ToRGBX";
    auto decode = [&](PixelFormat lumaFormat, const Bytes& lumaBytes, PixelFormat chromaFormat,
                      const Bytes& chromaBytes) {
        auto y = texture(lumaFormat, c.width, c.height, lumaBytes);
        auto uv = texture(chromaFormat, cw, ch, chromaBytes);
        auto dst = texture(c.colour, c.width, c.height);
        // The grid of the picture's chroma, as the converter dispatches it, whatever the texture holds.
        run(kernel, {(c.width + 1) / 2, ch, 1}, [&](auto& e) {
            e.setTexture(y, 0);
            e.setTexture(uv, 1);
            e.setTexture(dst, 2);
        });
        return bytes(*dst);
    };
    const Bytes expected =
        decode(PixelFormat::rgba8Unorm, asTexels(luma, 1), PixelFormat::rgba8Unorm, asTexels(chroma, 2));
    for (const utils::VectorLevel level : levels()) {
        runRowsAt(level);
        EXPECT_EQ(decode(PixelFormat::r8Unorm, luma, PixelFormat::rg8Unorm, chroma), expected)
            << "vector level " << int(level);
    }
}

TEST_P(Nv12KernelPaths, EncodeGivesTheFloatPathsBytes) {
    const KernelCase& c = GetParam();
    const uint32_t cw = chromaWidth(c), ch = (c.height + 1) / 2;
    const Bytes colour = testBytes(4 * size_t{c.width} * c.height, 7);
    const char* kernel = c.videoRange ? "bt601_rgbxToNV12" : "rgbxToNV12";
    struct Planes {
        Bytes luma, chroma;
    };
    auto encode = [&](PixelFormat lumaFormat, PixelFormat chromaFormat) {
        auto src = texture(c.colour, c.width, c.height, colour);
        auto y = texture(lumaFormat, c.width, c.height);
        auto uv = texture(chromaFormat, cw, ch);
        run(kernel, {(c.width + 1) / 2, ch, 1}, [&](auto& e) {
            e.setTexture(src, 0);
            e.setTexture(y, 1);
            e.setTexture(uv, 2);
        });
        return Planes{bytes(*y), bytes(*uv)};
    };
    const Planes floats = encode(PixelFormat::rgba8Unorm, PixelFormat::rgba8Unorm);
    const Bytes expectedLuma = channels(floats.luma, 1), expectedChroma = channels(floats.chroma, 2);
    for (const utils::VectorLevel level : levels()) {
        runRowsAt(level);
        const Planes planes = encode(PixelFormat::r8Unorm, PixelFormat::rg8Unorm);
        EXPECT_EQ(planes.luma, expectedLuma) << "vector level " << int(level);
        EXPECT_EQ(planes.chroma, expectedChroma) << "vector level " << int(level);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Nv12KernelPaths, testing::ValuesIn(kKernelCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace zlk::gpu::metal::test
