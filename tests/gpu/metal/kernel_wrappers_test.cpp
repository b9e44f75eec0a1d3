// The host wrappers end to end through the device: creation from the embedded library, what each
// encode binds and dispatches, the texture pool and the 3D table upload.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/shader_fixture.h"
#include "sys/metal/cpu_device.h"

namespace zlk::gpu::metal::test {
namespace {

using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;

// Checks the host-side kernel wrappers by running them on the device and reading the result
// textures back as bytes. A typical test creates a wrapper from the fixture's device and library,
// makes input and output textures, encodes inside one submitted command buffer, and compares bytes
// only after that buffer has completed. Refused input is tried separately, on command buffers that
// are never committed. The texture pool test stands apart from the fixture and follows texture
// identity rather than pixels.
class Wrappers : public ShaderTest {
protected:
    // Output textures are made without bytes. The rotation test relies on such a texture reading
    // back as all zeros when nothing writes to it.
    Texture shared(PixelFormat format, uint32_t w, uint32_t h, const Bytes& bytes = {}) {
        return Texture(texture(format, w, h, bytes));
    }

    // Runs everything the callable encodes as one command buffer and blocks until it finishes, so
    // textures may be read as soon as this returns. A failed ASSERT here, or inside the callable,
    // leaves only that function; the calling test goes on.
    template <class Encode>
    void submit(Encode&& encode) {
        auto commandBuffer = queue_->commandBuffer();
        encode(*commandBuffer);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        ASSERT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::completed) << commandBuffer->error();
    }

    // A w x h BGRA picture whose texels all differ.
    static Bytes pattern(uint32_t w, uint32_t h) {
        // Values wrap modulo 256: texel 7 has blue 7 * 37 = 259, stored as 3. Since 37 is odd,
        // blue alone tells any 256 consecutive texels apart; beyond that the pattern repeats.
        Bytes bytes;
        for (uint32_t i = 0; i < w * h; ++i)
            bytes.insert(bytes.end(), {uint8_t(i * 37), uint8_t(i * 11 + 5), uint8_t(255 - i * 3), 255});
        return bytes;
    }
};

TEST_F(Wrappers, CreationNeedsTheDeviceTheLibraryAndEveryKernel) {
    EXPECT_TRUE(ShaderLibrary::load(*device_, nullptr));
    LinearScaleKernel scale;
    EXPECT_TRUE(scale.create(device_, library_));
    // The library and the device are withheld one at a time, so each refusal has a single cause.
    EXPECT_FALSE(scale.create(device_, nullptr));
    EXPECT_FALSE(scale.create(nullptr, library_));
    RecursiveBilateralFilter beautification("recursiveBilateralBeautificationVPass");
    EXPECT_TRUE(beautification.create(device_, library_));
    // Constructing with an unknown kernel name succeeds; the name is looked up in create(), which
    // reports the failure by returning false.
    RecursiveBilateralFilter unknown("recursiveBilateralSharpenVPass");
    EXPECT_FALSE(unknown.create(device_, library_));
}

TEST_F(Wrappers, Nv12ConverterPicksItsKernelByDirectionAndRange) {
    using D = NV12Converter::Direction;
    const media::FrameFormat full{MediaFormat::nv12, media::RangeType::full};
    const media::FrameFormat video{MediaFormat::nv12, media::RangeType::video};
    EXPECT_STREQ(NV12Converter(D::decode, full).kernelName(), "nv12ToRGBX");
    EXPECT_STREQ(NV12Converter(D::decode, video).kernelName(), "bt601_nv12VToRGBX");
    EXPECT_STREQ(NV12Converter(D::encode, full).kernelName(), "rgbxToNV12");
    EXPECT_STREQ(NV12Converter(D::encode, video).kernelName(), "bt601_rgbxToNV12");
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    // FAIL() returns from the test if the constructor accepts the format.
    try {
        NV12Converter(D::decode, media::FrameFormat(MediaFormat::bgra));
        FAIL() << "a BGRA format was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Only NV12 is supported");
    }
}

TEST_F(Wrappers, VideoRangeNv12RoundTripsThroughTheConverters) {
    const media::FrameFormat video{MediaFormat::nv12, media::RangeType::video};
    NV12Converter decoder(NV12Converter::Direction::decode, video), encoder(NV12Converter::Direction::encode, video);
    ASSERT_TRUE(decoder.create(device_, library_) && encoder.create(device_, library_));
    // 6 x 4: luma 40..201 in steps, near-neutral chroma (inside the gamut, so nothing clips).
    Bytes luma, chroma;
    // Chroma is at half size each way, so 24 luma samples go with 3 x 2 = 6 pairs, running from
    // (120, 136) to (125, 131).
    for (int i = 0; i < 24; ++i) luma.push_back(uint8_t(40 + i * 7));
    for (int i = 0; i < 6; ++i) chroma.insert(chroma.end(), {uint8_t(120 + i), uint8_t(136 - i)});
    Texture y = shared(PixelFormat::r8Unorm, 6, 4, luma), uv = shared(PixelFormat::rg8Unorm, 3, 2, chroma);
    Texture rgba = shared(PixelFormat::rgba8Unorm, 6, 4);
    Texture y2 = shared(PixelFormat::r8Unorm, 6, 4), uv2 = shared(PixelFormat::rg8Unorm, 3, 2);
    submit([&](mtl::CommandBuffer& cb) {
        // Both conversions share one command buffer, and the encoder reads the RGBA texture the
        // decoder writes, so the decode has to be encoded first.
        decoder.decode(cb, y, uv, rgba);
        encoder.encode(cb, rgba, y2, uv2);
    });
    const Bytes lumaBack = bytes(*y2.texture()), chromaBack = bytes(*uv2.texture());
    // The picture is rounded to 8 bits in RGBA and again on the way back, so a difference of up to
    // 2 levels is allowed.
    for (size_t i = 0; i < luma.size(); ++i) EXPECT_NEAR(lumaBack[i], luma[i], 2) << "luma " << i;
    for (size_t i = 0; i < chroma.size(); ++i) EXPECT_NEAR(chromaBack[i], chroma[i], 2) << "chroma " << i;
}

TEST_F(Wrappers, RotationByTheWrapper) {
    RotateKernels rotate;
    ASSERT_TRUE(rotate.create(device_, library_));
    Texture src = shared(PixelFormat::bgra8Unorm, 4, 2, pattern(4, 2));
    Texture quarter = shared(PixelFormat::bgra8Unorm, 2, 4);
    Texture untouched = shared(PixelFormat::bgra8Unorm, 4, 2);
    submit([&](mtl::CommandBuffer& cb) {
        rotate.encode(cb, src, quarter, 90);
        rotate.encode(cb, src, untouched, 0);  // nothing encoded
    });
    // A quarter turn clockwise takes source (x, y) to (height - 1 - y, x). With height 2, (0, 0)
    // lands on (1, 0) and (3, 1) on (0, 3); two opposite corners tell this turn from a 270 degree
    // one or a mirror image.
    EXPECT_EQ(texel(*quarter.texture(), 1, 0), texel(*src.texture(), 0, 0));
    EXPECT_EQ(texel(*quarter.texture(), 0, 3), texel(*src.texture(), 3, 1));
    EXPECT_EQ(bytes(*untouched.texture()), Bytes(4 * 2 * 4, 0));
    auto commandBuffer = queue_->commandBuffer();
    // An angle that is not a quarter turn is refused while encoding, so the buffer needs no
    // commit.
    EXPECT_THROW(rotate.encode(*commandBuffer, src, quarter, 45), std::invalid_argument);
}

TEST_F(Wrappers, ScalingACropAndSharpeningAtZeroStrengthCopyPixelsExactly) {
    // Both sample at the destination pixels' centres: a same-size crop is a copy, and RCAS at
    // strength 0 changes nothing, on a picture whose neighbours all differ.
    LinearScaleKernel scale;
    RcasSharpener sharpen;
    ASSERT_TRUE(scale.create(device_, library_) && sharpen.create(device_, library_));
    const Bytes picture = pattern(7, 5);
    Texture src = shared(PixelFormat::bgra8Unorm, 7, 5, picture);
    Texture crop = shared(PixelFormat::bgra8Unorm, 3, 2), sharpened = shared(PixelFormat::bgra8Unorm, 7, 5);
    // The crop ends exactly at the picture's bottom right corner (4 + 3 = 7, 3 + 2 = 5), so
    // sampling that strays past the edge or is off by one texel would show.
    const image::Rect rect{4, 3, 3, 2};
    submit([&](mtl::CommandBuffer& cb) {
        scale.encode(cb, src, &rect, crop);
        sharpen.encode(cb, src, nullptr, sharpened, nullptr, 0.0f);
    });
    EXPECT_EQ(bytes(*sharpened.texture()), picture);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(texel(*crop.texture(), x, y), texel(*src.texture(), 4 + x, 3 + y));
}

TEST_F(Wrappers, KawaseBlurKeepsThePersonAndFlatPictures) {
    KawaseBlur blur;
    ASSERT_TRUE(blur.create(device_, library_));
    blur.setPower(1.0f);
    Bytes picture = pattern(40, 24);
    Texture src = shared(PixelFormat::bgra8Unorm, 40, 24, picture);
    // The right half is the person.
    Bytes maskBytes(40 * 24, 0);
    // Mask value 255 marks the person and 0 the background. The edge lies at x = 20.
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 20; x < 40; ++x) maskBytes[y * 40 + x] = 255;
    Texture mask = shared(PixelFormat::r8Unorm, 40, 24, maskBytes);
    Texture dst = shared(PixelFormat::bgra8Unorm, 40, 24);
    // Every byte is 90, alpha included. Averaging equal values must give the same value, so any
    // change would mean weights that do not sum to one or a border that bleeds in.
    Texture flat = shared(PixelFormat::bgra8Unorm, 40, 24, Bytes(40 * 24 * 4, 90));
    Texture flatOut = shared(PixelFormat::bgra8Unorm, 40, 24);
    submit([&](mtl::CommandBuffer& cb) {
        ASSERT_TRUE(blur.encode(cb, src, &mask, dst));
        ASSERT_TRUE(blur.encode(cb, flat, nullptr, flatOut));
    });
    const Bytes out = bytes(*dst.texture());
    // The person must match exactly, right up to the mask's edge and in all four channels.
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 20; x < 40; ++x)
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(out[(y * 40 + x) * 4 + ch], picture[(y * 40 + x) * 4 + ch]);
    // The first 80 bytes are the 20 background texels of the top row, which the blur must have
    // changed. Without this check a plain copy would pass.
    EXPECT_NE(Bytes(out.begin(), out.begin() + 80), Bytes(picture.begin(), picture.begin() + 80));
    EXPECT_EQ(bytes(*flatOut.texture()), Bytes(40 * 24 * 4, 90));
    // With no passes encode() returns false, so a caller has to check the result before using the
    // destination.
    blur.setPasses(0);
    auto commandBuffer = queue_->commandBuffer();
    EXPECT_FALSE(blur.encode(*commandBuffer, src, nullptr, dst));
}

TEST_F(Wrappers, BilateralFilterRebuildsItsBlocksOnAParameterChange) {
    RecursiveBilateralFilter denoise("recursiveBilateralDenoiseVPass");
    ASSERT_TRUE(denoise.create(device_, library_));
    denoise.setParams({1.0, 0.2, 0});  // rows: s = 1.0 * 32 / 1000, alpha = 0.84
    Bytes noisy;
    for (uint32_t i = 0; i < 32 * 16; ++i) {
        // Grey noise between 100 and 122. As 7919 leaves 7 modulo 23, the row starts 100, 107,
        // 114, 121, 105, so neighbours always differ and smoothing has something to change.
        const uint8_t v = uint8_t(100 + (i * 7919 % 23));
        noisy.insert(noisy.end(), {v, v, v, 255});
    }
    Texture src = shared(PixelFormat::bgra8Unorm, 32, 16, noisy);
    Texture background = shared(PixelFormat::r8Unorm, 1, 1);  // a 1 x 1 mask of 0: the whole frame
    Texture smoothed = shared(PixelFormat::bgra8Unorm, 32, 16), unchanged = shared(PixelFormat::bgra8Unorm, 32, 16);
    submit([&](mtl::CommandBuffer& cb) { ASSERT_TRUE(denoise.encode(cb, src, background, smoothed)); });
    EXPECT_NE(bytes(*smoothed.texture()), noisy);
    // Spatial sigma 0 after the first frame: the new blocks take effect and leave the frame as it was.
    denoise.setParams({0.0, 0.2, 0});
    // The same filter object is used again. If it kept the constants from the first frame, this
    // output would be smoothed too and the comparison below would fail.
    submit([&](mtl::CommandBuffer& cb) { ASSERT_TRUE(denoise.encode(cb, src, background, unchanged)); });
    EXPECT_EQ(bytes(*unchanged.texture()), noisy);
    auto commandBuffer = queue_->commandBuffer();
    Texture other = shared(PixelFormat::bgra8Unorm, 16, 16);
    // The destination is 16 wide and the source 32; a size mismatch throws instead of filtering
    // part of the frame.
    EXPECT_THROW(denoise.encode(*commandBuffer, src, background, other), std::invalid_argument);
}

TEST_F(Wrappers, ColourTablesUploadReuseAndLimit) {
    Color3DLUTTexture table;
    // An empty table and a float one are both refused, and a refused set() leaves the object
    // empty.
    EXPECT_FALSE(table.set(*device_, image::ColorLUT()));
    EXPECT_FALSE(table.set(*device_, image::ColorLUT({2, 2, 2}, image::ImageFormat::rgb32f)));
    EXPECT_TRUE(table.empty());
    image::ColorLUT invert({2, 2, 2}, image::ImageFormat::bgra8);
    uint8_t* entry = invert.data();
    // Red varies fastest and blue slowest in the table's memory. Each entry holds the inverse of
    // its own position in BGRA byte order, so the first is white and the last black.
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r, entry += 4) {
                entry[0] = uint8_t(255 * (1 - b));
                entry[1] = uint8_t(255 * (1 - g));
                entry[2] = uint8_t(255 * (1 - r));
                entry[3] = 255;
            }
    ASSERT_TRUE(table.set(*device_, invert));
    const auto first = table.texture();
    ASSERT_TRUE(table.set(*device_, invert));
    EXPECT_EQ(table.texture(), first);  // same size and format: reused
    EXPECT_EQ(table.size(), (image::LutSize{2, 2, 2}));

    Color3DLUTKernels kernels;
    ASSERT_TRUE(kernels.create(device_, library_));
    Texture src = shared(PixelFormat::bgra8Unorm, 3, 1, {0, 100, 200, 255, 10, 20, 30, 255, 255, 255, 255, 255});
    Texture dst = shared(PixelFormat::bgra8Unorm, 3, 1);
    // The array has three entries, but the count passed to encode() decides how many are applied:
    // one here, three in the refusal below.
    const Color3DLUTTexture* tables[] = {&table, &table, &table};
    const float intensities[] = {1.0f, 1.0f, 1.0f};
    submit([&](mtl::CommandBuffer& cb) { kernels.encode(cb, src, dst, tables, intensities, 1); });
    // Interpolating between the two nodes of each axis gives exactly 255 - v, so 100 becomes 155
    // and 20 becomes 235. Alpha stays 255.
    EXPECT_EQ(bytes(*dst.texture()), (Bytes{255, 155, 55, 255, 245, 235, 225, 255, 0, 0, 0, 255}));

    auto commandBuffer = queue_->commandBuffer();
    try {
        kernels.encode(*commandBuffer, src, dst, tables, intensities, 3);
        FAIL() << "three tables were accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Too many color 3d luts");
    }
    // Nothing was left open: a new encoder can start.
    commandBuffer->computeCommandEncoder().endEncoding();
}

// Three-byte tables (a .cube file's rgb8, the CPU engine's expansions) are applied as their
// four-byte forms are: the same frame from an rgb8 and an rgba8 table, a bgr8 and a bgra8 one.
TEST_F(Wrappers, ThreeByteTablesApplyAsTheirFourByteForms) {
    Color3DLUTKernels kernels;
    ASSERT_TRUE(kernels.create(device_, library_));
    const Bytes picture = pattern(5, 3);
    Texture src = shared(PixelFormat::bgra8Unorm, 5, 3, picture);
    for (const auto& [three, four] : {std::pair{image::ImageFormat::rgb8, image::ImageFormat::rgba8},
                                      std::pair{image::ImageFormat::bgr8, image::ImageFormat::bgra8}}) {
        SCOPED_TRACE(static_cast<int>(three));
        image::ColorLUT narrow({3, 3, 3}, three), wide({3, 3, 3}, four);
        for (size_t i = 0; i < 27; ++i)
            for (size_t c = 0; c < 4; ++c) {
                // Both tables get the same value in the same byte position, and only the wide one
                // has a fourth byte, set to 255. Values wrap: entry 13 holds 117, 187 and 257,
                // stored as 1.
                const uint8_t value = c == 3 ? 255 : uint8_t(i * 9 + c * 70);
                if (c < 3) narrow.data()[i * 3 + c] = value;
                wide.data()[i * 4 + c] = value;
            }
        Bytes results[2];
        for (int k = 0; k < 2; ++k) {
            // A new table for each pass, so the wide upload cannot reuse the texture made for the
            // narrow one.
            Color3DLUTTexture table;
            ASSERT_TRUE(table.set(*device_, k == 0 ? narrow : wide));
            Texture dst = shared(PixelFormat::bgra8Unorm, 5, 3);
            const Color3DLUTTexture* tables[] = {&table};
            const float intensity = 1.0f;
            submit([&](mtl::CommandBuffer& cb) { kernels.encode(cb, src, dst, tables, &intensity, 1); });
            results[k] = bytes(*dst.texture());
        }
        // Equal results would prove nothing if neither table had been applied, so the picture must
        // have changed first.
        EXPECT_NE(results[1], picture) << "the table must change the picture";
        EXPECT_EQ(results[0], results[1]);
    }
}

TEST(TexturePool, ReusesReturnedTexturesUntilReset) {
    auto device = mtl::CpuDevice::create(1);
    TexturePool pool(device);
    // Holding this reference keeps the texture alive through the whole test. Its address cannot be
    // given to a new texture, which makes the pointer comparisons below reliable.
    std::shared_ptr<mtl::Texture> first;
    {
        auto texture = pool.temp({8, 4}, PixelFormat::rgba8Unorm);
        first = texture->texture();
        EXPECT_EQ(texture->size(), (image::USize{8, 4}));
        // While it is in use a second request gets another texture.
        EXPECT_NE(pool.temp({8, 4}, PixelFormat::rgba8Unorm)->texture(), first);
    }
    // Both handles have gone back by now: the second request's at the end of its statement, the
    // first at the end of the block.
    EXPECT_EQ(pool.freeCount(), 2u);
    // Two textures fit this request, and the one returned last is expected. The temporary handle
    // gives it back again at the end of the statement.
    EXPECT_EQ(pool.temp({8, 4}, PixelFormat::rgba8Unorm)->texture(), first);
    EXPECT_NE(pool.temp({8, 4}, PixelFormat::r8Unorm)->texture(), first);     // another format
    EXPECT_NE(pool.temp({4, 8}, PixelFormat::rgba8Unorm)->texture(), first);  // another size

    // Taken before the reset, so that one texture is out while the pool is emptied.
    auto inUse = pool.temp({8, 4}, PixelFormat::rgba8Unorm);
    pool.reset();
    EXPECT_EQ(pool.freeCount(), 0u);
    // This resets the handle, not the pool. A texture handed out before pool.reset() must not come
    // back to the free list afterwards.
    inUse.reset();  // released, not pooled
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_NE(pool.temp({8, 4}, PixelFormat::rgba8Unorm)->texture(), first);
    // A zero width is refused with an exception, not answered with an empty texture.
    EXPECT_THROW(pool.temp({0, 4}, PixelFormat::rgba8Unorm), std::invalid_argument);
}

}  // namespace
}  // namespace zlk::gpu::metal::test
