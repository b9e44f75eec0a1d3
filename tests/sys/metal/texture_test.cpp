// Textures: owned and over the caller's memory, CPU transfers, and what the device refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "sys/metal/test_kernels.h"

namespace zlk::sys::metal {
namespace {

// std::iota counts up in uint8_t, so values would wrap to 0 after 255. The calls here stay below
// that: sequence(16, 100) gives 100 to 115 and sequence(108, 0) gives 0 to 107, which keeps every
// byte of a pattern distinct.
std::vector<uint8_t> sequence(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A caller's BGRA image of 5x3 texels whose rows are 7 texels apart: 8 padding bytes per row that
// no texture operation may touch.
struct PaddedImage {
    static constexpr uint32_t width = 5, height = 3;
    static constexpr size_t stride = 7 * 4;
    static constexpr uint8_t padding = 0xEE;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(stride * height, padding);

    // The coordinates are not checked. Texel (4, 2), the last one, starts at byte 2 * 28 + 4 * 4 =
    // 72.
    uint8_t* texel(uint32_t x, uint32_t y) { return bytes.data() + y * stride + x * 4; }
    bool paddingIntact() const {
        // Looks at bytes 20 to 27 of each row only, so it can be asked at any moment, whatever the
        // texels hold by then.
        for (uint32_t y = 0; y < height; ++y)
            for (size_t i = width * 4; i < stride; ++i)
                if (bytes[y * stride + i] != padding) return false;
        return true;
    }
};

TEST(Texture, OverExternalMemoryKernelsReadAndWriteTheCallersBytesNeverThePadding) {
    auto device = CpuDevice::create(2);
    auto queue = device->newCommandQueue();
    const auto descriptor =
        TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, PaddedImage::width, PaddedImage::height);
    PaddedImage source, destination;
    // The largest value is 16 * 2 + 4 * 4 + 3 = 51, so no source byte equals the 0xEE that fills
    // the destination: a texel the kernel skipped cannot compare equal by chance.
    for (uint32_t y = 0; y < PaddedImage::height; ++y)
        for (uint32_t x = 0; x < PaddedImage::width; ++x)
            for (uint32_t c = 0; c < 4; ++c) source.texel(x, y)[c] = static_cast<uint8_t>(16 * y + 4 * x + c);
    // Both textures point into the vectors of the two images, which therefore must not be resized
    // and must outlive the textures. Declaring the images first ensures the second. The empty
    // callback means nobody is told of the release.
    auto input = device->newTextureWithBytesNoCopy(descriptor, source.bytes.data(), PaddedImage::stride, {});
    auto output = device->newTextureWithBytesNoCopy(descriptor, destination.bytes.data(), PaddedImage::stride, {});
    ASSERT_TRUE(input && output);
    EXPECT_TRUE(output->wrapsExternalMemory());

    test::runOnce(*queue, test::pipeline(test::copyColor8), {PaddedImage::width, PaddedImage::height, 1},
                  [&](ComputeCommandEncoder& e) {
                      e.setTexture(input, 0);
                      e.setTexture(output, 1);
                  });
    for (uint32_t y = 0; y < PaddedImage::height; ++y)
        for (uint32_t x = 0; x < PaddedImage::width; ++x)
            ASSERT_EQ(std::memcmp(destination.texel(x, y), source.texel(x, y), 4), 0) << x << "," << y;
    EXPECT_TRUE(destination.paddingIntact());
    EXPECT_TRUE(source.paddingIntact());

    // CPU transfers go through the same stride: a 2x2 region at (3, 1).
    const std::vector<uint8_t> patch = sequence(2 * 2 * 4, 100);
    // The patch has rows of 8 bytes while the memory behind the texture has rows of 28, so the two
    // strides have to be applied separately. The region ends at x = 5 and y = 3, the very edge of
    // the image, where one texel too many would land in the padding.
    output->replaceRegion(Region::make2D(3, 1, 2, 2), 0, patch.data(), 2 * 4);
    EXPECT_EQ(destination.texel(3, 1)[0], 100);
    // The last byte of the last texel of the region: patch offset 1 * 8 + 1 * 4 + 3 = 15, hence
    // 100 + 15.
    EXPECT_EQ(destination.texel(4, 2)[3], 115);
    EXPECT_TRUE(destination.paddingIntact());
    std::vector<uint8_t> back(patch.size());
    output->getBytes(back.data(), 2 * 4, Region::make2D(3, 1, 2, 2), 0);
    EXPECT_EQ(back, patch);
}

TEST(Texture, ExternalMemoryIsReleasedOnceWhenTheLastHolderGoes) {
    auto device = CpuDevice::create(1);
    auto queue = device->newCommandQueue();
    std::vector<uint8_t> pixels(4 * 4 * 4);
    int releases = 0;
    // The callback counts through a reference, so a second release would show as 2 and a forgotten
    // one as 0.
    auto texture = device->newTextureWithBytesNoCopy(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 4),
                                                     pixels.data(), 16, [&] { ++releases; });
    ASSERT_TRUE(texture);
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    const Color8 red{255, 0, 0, 255};
    encoder.setComputePipelineState(test::pipeline(test::fill));
    encoder.setTexture(texture, 0);
    encoder.setBytes(&red, sizeof red, 0);
    encoder.dispatchThreads({4, 4, 1}, {4, 4, 1});
    encoder.endEncoding();
    texture.reset();  // the encoded dispatch still holds it
    EXPECT_EQ(releases, 0);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // The command buffer object is still alive here, so completion itself has to drop the
    // reference taken by the dispatch.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(pixels[0], 255);
    // The vector started as zeros. The first byte is the red of the first texel and this one the
    // alpha of the last, so the fill reached both ends of the memory.
    EXPECT_EQ(pixels[pixels.size() - 1], 255);
}

TEST(Texture, RegionTransfersRoundTripIn2DAnd3D) {
    auto device = CpuDevice::create(1);
    auto flat = device->newCpuTexture(TextureDescriptor::texture2D(PixelFormat::rg8Unorm, 9, 4));
    ASSERT_TRUE(flat);
    // A row needs only 9 * 2 = 18 bytes. The texture pads its own rows to a multiple of 64, so
    // transfers must convert between that stride and the caller's.
    EXPECT_EQ(flat->bytesPerRow() % 64, 0u);
    const auto rows = sequence(3 * 10, 1);  // 3 rows of 4 texels (8 bytes) 10 bytes apart
    // Columns 5 to 8 and rows 1 to 3 touch the right and bottom edges of the 9x4 texture.
    flat->replaceRegion(Region::make2D(5, 1, 4, 3), 0, rows.data(), 10);
    std::vector<uint8_t> back(rows.size(), 0);
    flat->getBytes(back.data(), 10, Region::make2D(5, 1, 4, 3), 0);
    // Only 8 of every 10 bytes belong to the region; the other two are the gap between the
    // caller's rows and are not compared.
    for (size_t y = 0; y < 3; ++y)
        EXPECT_TRUE(std::equal(rows.begin() + y * 10, rows.begin() + y * 10 + 8, back.begin() + y * 10)) << y;
    std::vector<uint8_t> untouched(2 * 9);
    flat->getBytes(untouched.data(), 18, Region::make2D(0, 0, 9, 1), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(18, 0)) << "row 0 was outside the region";

    // The helper describes a 2D texture, so both the type and the depth have to be changed to get
    // a 3x3x3 volume.
    TextureDescriptor cube = TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 3, 3);
    cube.textureType = TextureType::type3D;
    cube.depth = 3;
    auto lut = device->newCpuTexture(cube);
    ASSERT_TRUE(lut);
    const auto entries = sequence(3 * 3 * 3 * 4, 0);
    // A row is 3 * 4 = 12 bytes and an image 3 * 12 = 36, so the entries are packed without gaps.
    lut->replaceRegion(Region::make3D(0, 0, 0, 3, 3, 3), 0, 0, entries.data(), 12, 36);
    std::vector<uint8_t> copied(entries.size());
    lut->getBytes(copied.data(), 12, 36, Region::make3D(0, 0, 0, 3, 3, 3), 0, 0);
    EXPECT_EQ(copied, entries);
    // Kernels see the same layout: image 2, row 1, texel 2 is entry 2 * 9 + 1 * 3 + 2 = 23.
    Color8 entry;
    readRow(*lut, 2, 1, 1, &entry, 2);
    // Entry 23 starts at byte 23 * 4 = 92, and the sequence began at 0, so each byte equals its
    // own offset.
    EXPECT_EQ(entry, (Color8{92, 93, 94, 95}));
}

TEST(Texture, CpuTransfersOutsideTheRulesAreRefused) {
    auto device = CpuDevice::create(1);
    TextureDescriptor privateDescriptor = TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, 4, 4);
    privateDescriptor.storageMode = StorageMode::privateStorage;
    auto privateTexture = device->newTexture(privateDescriptor);
    auto shared = device->newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, 4, 4));
    ASSERT_TRUE(privateTexture && shared);
    // Twice what a 4x4 texture needs, so a call that was wrongly accepted would still stay inside
    // this memory.
    std::vector<uint8_t> bytes(4 * 4 * 4 * 2);
    EXPECT_THROW(privateTexture->replaceRegion(Region::make2D(0, 0, 4, 4), 0, bytes.data(), 16), std::logic_error);
    EXPECT_THROW(privateTexture->getBytes(bytes.data(), 16, Region::make2D(0, 0, 4, 4), 0), std::logic_error);
    // Starts at column 1 and is 4 wide, so it ends at 5 in a texture of width 4.
    EXPECT_THROW(shared->replaceRegion(Region::make2D(1, 0, 4, 4), 0, bytes.data(), 16), std::logic_error);
    // A row of four texels is 16 bytes, so a stride of 15 would make rows overlap.
    EXPECT_THROW(shared->replaceRegion(Region::make2D(0, 0, 4, 4), 0, bytes.data(), 15), std::logic_error);
    EXPECT_THROW(shared->replaceRegion(Region::make2D(0, 0, 4, 4), 1, bytes.data(), 16), std::logic_error);
    // Rows 3 and 4 are asked for, but the last row is 3.
    EXPECT_THROW(shared->getBytes(bytes.data(), 16, Region::make2D(0, 3, 4, 2), 0), std::logic_error);
}

TEST(Texture, InvalidDescriptorsMakeNoTexture) {
    auto device = CpuDevice::create(1);
    auto valid = [] { return TextureDescriptor::texture2D(PixelFormat::r8Unorm, 4, 4); };
    // Each entry starts out valid and has one field spoiled below, so a refusal can only come from
    // that field.
    std::vector<TextureDescriptor> invalid(6, valid());
    invalid[0].pixelFormat = PixelFormat::invalid;
    invalid[1].width = 0;
    invalid[2].height = 0;
    invalid[3].depth = 2;  // a 2D texture has one image
    invalid[4].mipmapLevelCount = 2;
    invalid[5].arrayLength = 3;
    for (size_t i = 0; i < invalid.size(); ++i) EXPECT_FALSE(device->newTexture(invalid[i])) << i;
    // The unspoiled descriptor must work, or the refusals above would prove nothing.
    EXPECT_TRUE(device->newTexture(valid()));

    uint8_t bytes[64] = {};
    TextureDescriptor privateStorage = valid();
    privateStorage.storageMode = StorageMode::privateStorage;
    TextureDescriptor volume = valid();
    volume.textureType = TextureType::type3D;
    EXPECT_FALSE(device->newTextureWithBytesNoCopy(valid(), bytes, 3, {})) << "stride shorter than a row";
    EXPECT_FALSE(device->newTextureWithBytesNoCopy(privateStorage, bytes, 4, {}));
    EXPECT_FALSE(device->newTextureWithBytesNoCopy(volume, bytes, 4, {}));
    EXPECT_FALSE(device->newTextureWithBytesNoCopy(valid(), nullptr, 4, {}));
    // The same memory and stride as in the refused calls, now with a plain 2D shared descriptor.
    EXPECT_TRUE(device->newTextureWithBytesNoCopy(valid(), bytes, 4, {}));
}

TEST(Buffer, PrivateStorageHasNoCpuContents) {
    auto device = CpuDevice::create(1);
    const uint32_t values[2] = {7, 9};
    auto shared = device->newBuffer(values, sizeof values, ResourceOptions::storageModeShared);
    auto privateBuffer = device->newBuffer(1040, ResourceOptions::storageModePrivate);
    ASSERT_TRUE(shared && privateBuffer);
    EXPECT_EQ(static_cast<const uint32_t*>(shared->contents())[1], 9u);
    EXPECT_EQ(privateBuffer->contents(), nullptr);
    // The length is reported as requested even though the contents cannot be reached from the CPU.
    EXPECT_EQ(privateBuffer->length(), 1040u);
    EXPECT_FALSE(device->newBuffer(0, ResourceOptions::storageModeShared));
}

}  // namespace
}  // namespace zlk::sys::metal
