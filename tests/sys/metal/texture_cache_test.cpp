// The texture cache: a pixel buffer's plane as a texture over the buffer's own memory.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/metal/cpu_device.h"
#include "sys/metal/texture_cache.h"
#include "zlk/pixel_buffer.h"

namespace zlk::sys::metal {
namespace {

// Wraps planes of pixel buffers in textures through a cache on the CPU device, then checks that
// both see the same memory, that the buffer lives long enough and that unsuitable requests give no
// texture. A test creates a buffer, asks the cache for a texture of one plane and later releases
// its own reference, while the texture keeps one of its own. This counter is passed as the context
// of a buffer's release callback, so the moment the caller's bytes are let go can be observed.
struct Released {
    int calls = 0;
    static void callback(void* context, const void*) { ++static_cast<Released*>(context)->calls; }
};

// The caller owns the returned reference and must release it. EXPECT is used because ASSERT cannot
// return from a function with a result, so after a failed creation the test carries on with
// whatever `buffer` holds.
CVPixelBufferRef makeBuffer(size_t width, size_t height, OSType type, bool metalCompatible) {
    CVPixelBufferAttributes attributes;
    attributes.metalCompatible = metalCompatible;
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(width, height, type, &attributes, &buffer), kCVReturnSuccess);
    return buffer;
}

TEST(TextureCache, KernelsAndTransfersUseTheBuffersPixelsAndTheTextureKeepsTheBufferAlive) {
    auto device = CpuDevice::create(1);
    auto cache = TextureCache::create(device, 3);
    ASSERT_TRUE(cache);
    // Caller bytes with padded rows, so the texture must follow the buffer's stride.
    constexpr size_t width = 3, height = 2, stride = 20;
    // Each row has 12 bytes of pixels (3 texels of 4 bytes) and 8 of padding. The buffer uses this
    // array directly, so the array and `released` must outlive it.
    uint8_t bytes[stride * height] = {};
    Released released;
    CVPixelBufferAttributes attributes;
    attributes.metalCompatible = true;
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithBytes(width, height, kCVPixelFormatType_32BGRA, bytes, stride, Released::callback,
                                           &released, &attributes, &buffer),
              kCVReturnSuccess);

    auto texture = cache->createTextureFromImage(buffer, PixelFormat::bgra8Unorm, width, height, 0);
    ASSERT_TRUE(texture);
    EXPECT_TRUE(texture->wrapsExternalMemory());
    EXPECT_EQ(dynamic_cast<CpuTexture&>(*texture).bytesPerRow(), stride);
    const uint8_t texel[4] = {1, 2, 3, 4};
    texture->replaceRegion(Region::make2D(2, 1, 1, 1), 0, texel, 4);
    // Texel (2, 1) starts at 20 + 2 * 4 = 28. Had the texture assumed tight rows of 12 bytes, the
    // write would have landed at byte 20 instead.
    EXPECT_EQ(std::memcmp(bytes + stride + 8, texel, 4), 0);

    CVPixelBufferRelease(buffer);  // the texture still holds the buffer
    EXPECT_EQ(released.calls, 0);
    // Dropping the texture must free the buffer at once, which also shows that the cache holds no
    // reference of its own to either.
    texture.reset();
    EXPECT_EQ(released.calls, 1);
}

TEST(TextureCache, BindsBothPlanesOfAnNv12Buffer) {
    auto cache = TextureCache::create(CpuDevice::create(1), 3);
    CVPixelBufferRef buffer = makeBuffer(5, 3, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true);
    auto luma = cache->createTextureFromImage(buffer, PixelFormat::r8Unorm, 5, 3, 0);
    // Chroma is half size rounded up, so a 5 by 3 image has 3 by 2 chroma samples, each a pair of
    // bytes.
    auto chroma = cache->createTextureFromImage(buffer, PixelFormat::rg8Unorm, 3, 2, 1);
    ASSERT_TRUE(luma);
    ASSERT_TRUE(chroma);
    // The base addresses may be asked for only while the buffer is locked, and the unlock must
    // pass the same flags.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    EXPECT_EQ(dynamic_cast<CpuTexture&>(*luma).row(0), CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    // Checking row 1 and not row 0 covers the plane's stride as well as its start.
    EXPECT_EQ(dynamic_cast<CpuTexture&>(*chroma).row(1),
              static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                  CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
    ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
    CVPixelBufferRelease(buffer);
}

TEST(TextureCache, RefusesWhatCannotBeBound) {
    auto cache = TextureCache::create(CpuDevice::create(1), 3);
    EXPECT_FALSE(TextureCache::create(nullptr, 3));
    // `plain` differs from `bgra` only in the compatibility flag, so its refusal can come from
    // nothing else.
    CVPixelBufferRef plain = makeBuffer(4, 4, kCVPixelFormatType_32BGRA, false);
    CVPixelBufferRef bgra = makeBuffer(4, 4, kCVPixelFormatType_32BGRA, true);
    CVPixelBufferRef nv12 = makeBuffer(4, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, true);
    struct Case {
        const char* what;
        CVPixelBufferRef buffer;
        PixelFormat format;
        size_t width, height, plane;
    };
    // The cases on `bgra` and `nv12` each break one condition. For the 4 by 4 `nv12` buffer the
    // chroma plane is 2 by 2, so a width of 3 is one too many, and its planes are 0 and 1, so
    // plane 2 does not exist.
    for (const Case& c : {Case{"null buffer", nullptr, PixelFormat::bgra8Unorm, 4, 4, 0},
                          Case{"not Metal-compatible", plain, PixelFormat::bgra8Unorm, 4, 4, 0},
                          Case{"wider than the plane", bgra, PixelFormat::bgra8Unorm, 5, 4, 0},
                          Case{"taller than the plane", bgra, PixelFormat::bgra8Unorm, 4, 5, 0},
                          Case{"empty", bgra, PixelFormat::bgra8Unorm, 0, 4, 0},
                          Case{"texel of another size", bgra, PixelFormat::r8Unorm, 4, 4, 0},
                          Case{"missing plane", bgra, PixelFormat::bgra8Unorm, 4, 4, 1},
                          Case{"luma as pairs", nv12, PixelFormat::rg8Unorm, 4, 4, 0},
                          Case{"chroma larger than half", nv12, PixelFormat::rg8Unorm, 3, 2, 1},
                          Case{"third plane", nv12, PixelFormat::r8Unorm, 1, 1, 2}})
        EXPECT_FALSE(cache->createTextureFromImage(c.buffer, c.format, c.width, c.height, c.plane)) << c.what;
    for (CVPixelBufferRef buffer : {plain, bgra, nv12}) CVPixelBufferRelease(buffer);
}

}  // namespace
}  // namespace zlk::sys::metal
