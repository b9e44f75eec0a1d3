// The Vulkan compute device: transfers, dispatches over exact grids, textures over caller memory,
// failures as null results and command-buffer errors, and no Vulkan object left behind. Runs under
// the validation layer when it is installed; any message it reports fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/vulkan_device.h"
#include "sys/metal/cpu_device.h"
#include "sys/metal/texture_cache.h"
#include "sys/vulkan/compute_device.h"
#include "zlk/pixel_buffer.h"

namespace zlk::sys::vulkan {
namespace {

using metal::PixelFormat;
using metal::Region;
using metal::TextureDescriptor;
using Bytes = std::vector<uint8_t>;

// Satisfies the kernel signature for the table. The work is done by the shaders in the library
// file, so the results checked below cannot come from this function.
void noKernel(const metal::KernelArguments&, const metal::ThreadSpan&) {}

// The C++ side of the test library: the names only matter here.
constexpr metal::KernelEntry kKernels[] = {
    {"fill", noKernel}, {"copyColor8", noKernel}, {"copyColor", noKernel}, {"copyBytes", noKernel}};
constexpr metal::KernelTable kTable{8, kKernels};

// Steps by 13 and keeps the low 8 bits: from 1 it runs 1, 14, 27. As 13 is odd, the pattern
// repeats only after 256 bytes, so data shifted by a few bytes or by a short row does not match
// itself.
Bytes sequence(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i * 13);
    return bytes;
}

// Gives each test its own device and queue, and helpers that go from the library file to a
// pipeline to a finished command buffer. Tests that need a second device make it themselves and
// have to check its validation messages too.
class VulkanDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        device_ = zlk::test::makeTestVulkanDevice(reason, &validated_);
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, which is
        // why it checks device_ for null.
        if (!device_) GTEST_SKIP() << "No Vulkan device: " << reason;
        if (!validated_) std::printf("Vulkan validation layer not installed: running without it\n");
        queue_ = device_->newCommandQueue();
        // Taken after the queue is made, so whatever the queue holds is part of the baseline and
        // not mistaken for a test's own objects.
        baseline_ = device_->liveObjectCount();
    }
    void TearDown() override {
        if (device_) zlk::test::expectNoValidationMessages(*device_);
    }

    // The file is read once, on first use, and the string lives until the program ends, so
    // pointers into it stay valid. A file that cannot be opened gives an empty string, which then
    // shows up as a failed library in library().
    static const std::string& libraryBytes() {
        static const std::string bytes = [] {
            std::ifstream file(ZLK_TEST_KERNEL_LIBRARY, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            return text.str();
        }();
        return bytes;
    }

    // Makes a new library on each call. A failure is recorded with the device's own explanation,
    // and the null result is passed on.
    std::shared_ptr<metal::Library> library() {
        const std::string& bytes = libraryBytes();
        std::string error;
        auto made = device_->newLibraryWithData(bytes.data(), bytes.size(), kTable, error);
        EXPECT_TRUE(made) << error;
        return made;
    }

    std::shared_ptr<metal::ComputePipelineState> pipeline(const char* name) {
        std::string error;
        // The library is a temporary that goes at the end of this statement, so the pipeline state
        // has to keep whatever it needs from it.
        auto state = device_->newComputePipelineState(library()->newFunctionWithName(name), error);
        EXPECT_TRUE(state) << error;
        return state;
    }

    // One dispatch of `state` over `grid` after `bind`; the finished command buffer.
    template <class Bind>
    std::shared_ptr<metal::CommandBuffer> run(std::shared_ptr<metal::ComputePipelineState> state, metal::Size grid,
                                              Bind&& bind) {
        auto commandBuffer = queue_->commandBuffer();
        metal::ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
        encoder.setComputePipelineState(std::move(state));
        // Binding comes after the pipeline is set and before the dispatch, because a dispatch uses
        // what is bound at the time it is encoded.
        bind(encoder);
        // The grid counts threads, not groups, and need not be a multiple of 8: the tests pass
        // 5x3, 4x4 and 3x3.
        encoder.dispatchThreads(grid, {8, 8, 1});
        encoder.endEncoding();
        commandBuffer->commit();
        // Callers read status, error and texture memory straight after run(), so it has to wait
        // here. Without the wait they would race with the device.
        commandBuffer->waitUntilCompleted();
        return commandBuffer;
    }

    // Declared before queue_, so it is destroyed after it.
    std::shared_ptr<VulkanDevice> device_;
    std::shared_ptr<metal::CommandQueue> queue_;
    bool validated_ = false;
    // The number of live Vulkan objects before the test body makes its own.
    int64_t baseline_ = 0;
};

TEST_F(VulkanDeviceTest, RegionTransfersRoundTripInEveryFormatAnd3D) {
    for (PixelFormat format :
         {PixelFormat::r8Unorm, PixelFormat::rg8Unorm, PixelFormat::rgba8Unorm, PixelFormat::bgra8Unorm}) {
        SCOPED_TRACE(static_cast<int>(format));
        const size_t bpp = metal::bytesPerPixel(format);
        auto texture = device_->newTexture(TextureDescriptor::texture2D(format, 9, 5));
        ASSERT_TRUE(texture);
        // The 3 extra bytes make the stride no whole number of texels for 2 and 4 byte formats,
        // for example 4 * 4 + 3 = 19. A transfer that can only count strides in texels would fail
        // here.
        const Bytes rows = sequence(3 * (4 * bpp + 3), 1);  // 3 rows of 4 texels, 3 bytes of padding each
        texture->replaceRegion(Region::make2D(5, 1, 4, 3), 0, rows.data(), 4 * bpp + 3);
        // Filled with 0xee so that a byte getBytes leaves out is seen, even where the expected
        // value is 0.
        Bytes whole(9 * 5 * bpp, 0xee);
        texture->getBytes(whole.data(), 9 * bpp, Region::make2D(0, 0, 9, 5), 0);
        for (size_t y = 0; y < 5; ++y)
            for (size_t x = 0; x < 9 * bpp; ++x) {
                // There is no upper limit on x because the region ends at column 9, the right edge
                // of the texture.
                const bool inside = y >= 1 && y < 4 && x >= 5 * bpp;
                // With one byte per texel, x = 6 and y = 2 map to rows[1 * 7 + 6 - 5] = rows[8],
                // which is 1 + 8 * 13 = 105. Outside the region a new texture is expected to read
                // as zero.
                const uint8_t expected = inside ? rows[(y - 1) * (4 * bpp + 3) + x - 5 * bpp] : 0;
                ASSERT_EQ(whole[y * 9 * bpp + x], expected) << x << "," << y;
            }
    }
    TextureDescriptor cube = TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 3, 3);
    cube.textureType = metal::TextureType::type3D;
    cube.depth = 3;
    auto lut = device_->newTexture(cube);
    ASSERT_TRUE(lut);
    const Bytes entries = sequence(3 * 3 * 3 * 4, 0);
    // Rows of 12 bytes and images of 36, packed tightly. The 108 bytes are all different, so
    // swapped rows or images would be noticed.
    lut->replaceRegion(Region::make3D(0, 0, 0, 3, 3, 3), 0, 0, entries.data(), 12, 36);
    Bytes copied(entries.size());
    lut->getBytes(copied.data(), 12, 36, Region::make3D(0, 0, 0, 3, 3, 3), 0, 0);
    EXPECT_EQ(copied, entries);
}

TEST_F(VulkanDeviceTest, ThreadsOutsideTheGridWriteNothing) {
    // Larger than the grid on purpose. Vulkan starts whole workgroups, so a 5x3 grid in groups of
    // 8x8 also starts threads such as (5, 0) and (0, 3). Those lie inside this texture, and a
    // write from them would be visible.
    auto texture = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 9, 7));
    const uint8_t colour[4] = {10, 20, 30, 40};
    auto done = run(pipeline("fill"), {5, 3, 1}, [&](metal::ComputeCommandEncoder& e) {
        e.setTexture(texture, 0);
        e.setBytes(colour, sizeof colour, 0);
    });
    ASSERT_EQ(done->status(), metal::CommandBufferStatus::completed) << done->error();
    Bytes texels(9 * 7 * 4);
    texture->getBytes(texels.data(), 9 * 4, Region::make2D(0, 0, 9, 7), 0);
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < 9; ++x) {
            const bool inside = x < 5 && y < 3;
            // Looks at the third byte of each texel, which the fill colour sets to 30 and a new
            // texture holds as 0.
            EXPECT_EQ(texels[(y * 9 + x) * 4 + 2], inside ? 30 : 0) << x << "," << y;
        }
}

TEST_F(VulkanDeviceTest, ATextureOverCallerMemoryIsReadAndWrittenThroughThatMemory) {
    constexpr uint32_t width = 5, height = 3;
    constexpr size_t stride = width * 4 + 8;
    // The target starts as 0xaa throughout, so texels that were not written and padding that was
    // can both be told apart from a correct copy.
    Bytes source = sequence(stride * height, 3), target(stride * height, 0xaa);
    int releases = 0;
    TextureDescriptor descriptor = TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, width, height);
    // Both textures share one counter, so it reaches 2 only when each has given its memory back.
    auto src = device_->newTextureWithBytesNoCopy(descriptor, source.data(), stride, [&] { ++releases; });
    auto dst = device_->newTextureWithBytesNoCopy(descriptor, target.data(), stride, [&] { ++releases; });
    ASSERT_TRUE(src && dst);
    EXPECT_TRUE(dst->wrapsExternalMemory());
    // What the CPU writes into the memory before the run is what the kernel reads.
    source[0] = 200;
    // The textures already existed when source[0] changed from 3 to 200, so contents captured at
    // creation would fail the comparison below.
    auto done = run(pipeline("copyColor"), {width, height, 1}, [&](metal::ComputeCommandEncoder& e) {
        e.setTexture(src, 0);
        e.setTexture(dst, 1);
    });
    ASSERT_EQ(done->status(), metal::CommandBufferStatus::completed) << done->error();
    for (uint32_t y = 0; y < height; ++y) {
        EXPECT_TRUE(std::equal(source.begin() + y * stride, source.begin() + y * stride + width * 4,
                               target.begin() + y * stride))
            << y;
        // Checks the first byte after each row's texels. The source holds other values there (7 in
        // row 0), so copying whole strides instead of texels would be caught.
        EXPECT_EQ(target[y * stride + width * 4], 0xaa) << "padding of row " << y;
    }
    src.reset();
    dst.reset();
    // The finished command buffer is still held in done, so it must have let go of both textures
    // when it completed.
    EXPECT_EQ(releases, 2);
}

// Pooled pixel buffers, frame after frame, through the texture cache: with host-memory import
// their pages are imported once, kept with each buffer for the next frames and released with it;
// without, they copy through staging memory. Either way a kernel reads what the CPU wrote, writes
// every texel of the target and leaves the padding between its rows alone.
TEST_F(VulkanDeviceTest, PooledPixelBuffersAreImportedOnceAndKeptWhileTheyLive) {
    constexpr size_t width = 5, height = 3;  // rows of 20 bytes in a 64-byte stride
    for (const bool import : {true, false}) {
        SCOPED_TRACE(import ? "host-memory import" : "staging memory");
        std::string reason;
        // The second pass needs a device of its own with import turned off, since the fixture's
        // device may import.
        auto device = import ? device_ : zlk::test::makeTestVulkanDevice(reason, nullptr, false);
        ASSERT_TRUE(device) << reason;
        if (import && !device->importsHostMemory()) GTEST_SKIP() << "The driver cannot import host memory";
        auto queue = device->newCommandQueue();
        // Made anew for each pass, because the cache belongs to one device.
        auto cache = metal::TextureCache::create(device, 1);
        std::string error;
        auto copy = device->newComputePipelineState(
            device->newLibraryWithData(libraryBytes().data(), libraryBytes().size(), kTable, error)
                ->newFunctionWithName("copyColor"),
            error);
        ASSERT_TRUE(copy) << error;
        CVPixelBufferAttributes attributes;
        attributes.width = width;
        attributes.height = height;
        attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
        attributes.metalCompatible = true;
        CVPixelBufferPoolRef pool = nullptr;
        ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, &attributes, &pool), kCVReturnSuccess);
        // The count of objects made so far, noted after the second frame and compared after the
        // fourth.
        int64_t made = 0;
        for (int frame = 0; frame < 4; ++frame) {
            CVPixelBufferRef in = nullptr, out = nullptr;
            // Both buffers are taken before either is returned, so they are two different ones.
            // This is where the expected count of 2 imports comes from.
            ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &in), kCVReturnSuccess);
            ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &out), kCVReturnSuccess);
            // Core Video requires the base address to be locked while the CPU touches the pixels.
            // Both are unlocked again before the device gets to use them.
            CVPixelBufferLockBaseAddress(in, 0);
            CVPixelBufferLockBaseAddress(out, 0);
            auto* source = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(in));
            auto* target = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(out));
            const size_t stride = CVPixelBufferGetBytesPerRow(in);
            // The padding check reads the byte at width * 4, which is padding only if the stride
            // is longer than the row.
            ASSERT_GT(stride, width * 4);
            // Each frame starts its pattern 7 higher, so pixels left over from an earlier frame in
            // a recycled buffer do not pass for the new ones.
            const Bytes texels = sequence(stride * height, static_cast<uint8_t>(frame * 7));
            std::memcpy(source, texels.data(), texels.size());
            std::memset(target, 0xaa, stride * height);
            CVPixelBufferUnlockBaseAddress(in, 0);
            CVPixelBufferUnlockBaseAddress(out, 0);
            {
                // The textures and the command buffer live only in this block. The imports counted
                // after it can therefore not be held by them, but stay with the pixel buffers.
                auto src = cache->createTextureFromImage(in, PixelFormat::bgra8Unorm, width, height, 0);
                auto dst = cache->createTextureFromImage(out, PixelFormat::bgra8Unorm, width, height, 0);
                ASSERT_TRUE(src && dst);
                auto commandBuffer = queue->commandBuffer();
                metal::ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
                encoder.setComputePipelineState(copy);
                encoder.setTexture(src, 0);
                encoder.setTexture(dst, 1);
                encoder.dispatchThreads({width, height, 1}, {8, 8, 1});
                encoder.endEncoding();
                commandBuffer->commit();
                commandBuffer->waitUntilCompleted();
                ASSERT_EQ(commandBuffer->status(), metal::CommandBufferStatus::completed) << commandBuffer->error();
            }
            for (size_t y = 0; y < height; ++y) {
                EXPECT_EQ(std::memcmp(target + y * stride, texels.data() + y * stride, width * 4), 0) << y;
                EXPECT_EQ(target[y * stride + width * 4], 0xaa) << "padding of row " << y;
            }
            // Still 2 in the later frames: the pool hands back the same buffers, and their
            // existing imports are used again.
            EXPECT_EQ(device->importedBlockCount(), import ? 2 : 0);
            CVPixelBufferRelease(in);
            CVPixelBufferRelease(out);
            // The first two frames may still create things that later ones reuse. From here on the
            // number must stand still.
            if (frame == 1) made = device->madeObjectCount();
        }
        // Counts objects ever made, not those alive, so making and destroying one in every frame
        // would also be found.
        EXPECT_EQ(device->madeObjectCount(), made) << "steady frames made new Vulkan objects";
        // Back in the pool the buffers keep their imports; they go with the buffers.
        EXPECT_EQ(device->importedBlockCount(), import ? 2 : 0);
        // The cache is still alive at this point, so the count can only fall to 0 if the cache
        // does not keep the imports itself.
        CVPixelBufferPoolRelease(pool);
        EXPECT_EQ(device->importedBlockCount(), 0);

        // A buffer outside any pool is used once: it is copied, not imported.
        CVPixelBufferRef single = nullptr;
        // Uses the same attributes as the pool, so the only difference is where the buffer comes
        // from.
        ASSERT_EQ(CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA, &attributes, &single),
                  kCVReturnSuccess);
        EXPECT_TRUE(cache->createTextureFromImage(single, PixelFormat::bgra8Unorm, width, height, 0));
        EXPECT_EQ(device->importedBlockCount(), 0);
        CVPixelBufferRelease(single);
        // TearDown looks at the fixture's device only, so the messages of the second device have
        // to be checked before it goes.
        if (!import) zlk::test::expectNoValidationMessages(*device);
    }
}

TEST_F(VulkanDeviceTest, FailuresAreNullResultsOrCommandBufferErrors) {
    std::string error;
    EXPECT_FALSE(device_->newComputePipelineState(library()->newFunctionWithName("copyColor8"), error));
    EXPECT_EQ(error, "Kernel 'copyColor8' has no compute shader");
    EXPECT_FALSE(device_->newTexture(TextureDescriptor::texture2D(PixelFormat::invalid, 4, 4)));
    EXPECT_FALSE(device_->newBuffer(0, metal::ResourceOptions::storageModeShared));

    auto texture = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 4));
    auto cpuTexture =
        metal::CpuDevice::create(1)->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 4));
    struct Case {
        std::shared_ptr<metal::Texture> src, dst;
        const char* error;
    };
    // A 3D table is never made for kernels to store to.
    TextureDescriptor cube = TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 4, 4);
    cube.textureType = metal::TextureType::type3D;
    cube.depth = 2;
    auto table = device_->newTexture(cube);
    ASSERT_TRUE(table);
    const Case cases[] = {
        {cpuTexture, texture, "Texture of another device bound at index 0"},
        {texture, nullptr, "No texture bound at index 1"},
        {texture, table, "The device cannot store to the texture at index 1"},
    };
    for (const Case& c : cases) {
        auto done = run(pipeline("copyColor"), {4, 4, 1}, [&](metal::ComputeCommandEncoder& e) {
            e.setTexture(c.src, 0);
            e.setTexture(c.dst, 1);
        });
        EXPECT_EQ(done->status(), metal::CommandBufferStatus::error);
        EXPECT_EQ(done->error(), c.error);
    }
}

// A kernel that fetches unsigned integers gets a 4-channel texture's bytes as they are, in RGBA order
// for BGRA textures too; a texture without an integer view (one channel) is refused by name.
TEST_F(VulkanDeviceTest, IntegerFetchesGiveTheBytesOfFourChannelTextures) {
    for (const PixelFormat format : {PixelFormat::rgba8Unorm, PixelFormat::bgra8Unorm}) {
        const Bytes bytes = sequence(5 * 3 * 4, 7);
        auto src = device_->newTexture(TextureDescriptor::texture2D(format, 5, 3));
        auto dst = device_->newTexture(TextureDescriptor::texture2D(format, 5, 3));
        ASSERT_TRUE(src && dst);
        src->replaceRegion(Region::make2D(0, 0, 5, 3), 0, bytes.data(), 5 * 4);
        auto done = run(pipeline("copyBytes"), {5, 3, 1}, [&](metal::ComputeCommandEncoder& e) {
            e.setTexture(src, 0);
            e.setTexture(dst, 1);
        });
        ASSERT_EQ(done->status(), metal::CommandBufferStatus::completed) << done->error();
        Bytes copied(bytes.size());
        dst->getBytes(copied.data(), 5 * 4, Region::make2D(0, 0, 5, 3), 0);
        EXPECT_EQ(copied, bytes);
    }
    auto mask = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::r8Unorm, 4, 4));
    auto dst = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::r8Unorm, 4, 4));
    auto done = run(pipeline("copyBytes"), {4, 4, 1}, [&](metal::ComputeCommandEncoder& e) {
        e.setTexture(mask, 0);
        e.setTexture(dst, 1);
    });
    EXPECT_EQ(done->status(), metal::CommandBufferStatus::error);
    EXPECT_EQ(done->error(), "The kernel fetches integers from a texture without them at index 0");
}

TEST_F(VulkanDeviceTest, BuffersHoldTheirBytesAndTheSameWorkMakesNoNewObjects) {
    int64_t warm = 0;
    // The first round may leave behind objects kept for reuse. The second does exactly the same
    // work and must end with the same number alive.
    for (int round = 0; round < 2; ++round) {
        const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
        auto shared = device_->newBuffer(bytes, sizeof bytes, metal::ResourceOptions::storageModeShared);
        ASSERT_TRUE(shared && shared->contents());
        EXPECT_EQ(std::memcmp(shared->contents(), bytes, sizeof bytes), 0);
        // Private storage is filled from the given bytes although the CPU gets no pointer to it
        // afterwards.
        auto hidden = device_->newBuffer(bytes, sizeof bytes, metal::ResourceOptions::storageModePrivate);
        ASSERT_TRUE(hidden);
        EXPECT_EQ(hidden->contents(), nullptr);
        auto src = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::r8Unorm, 3, 3));
        auto dst = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::r8Unorm, 3, 3));
        // Fills one row of three, so the transfer covers a part of the texture.
        src->replaceRegion(Region::make2D(0, 0, 3, 1), 0, bytes, 3);
        auto done = run(pipeline("copyColor"), {3, 3, 1}, [&](metal::ComputeCommandEncoder& e) {
            e.setTexture(src, 0);
            e.setTexture(dst, 1);
        });
        EXPECT_EQ(done->status(), metal::CommandBufferStatus::completed) << done->error();
        // Shows that the counter really sees the resources held at this point. Otherwise the
        // comparison at the end could pass without meaning anything.
        EXPECT_GT(device_->liveObjectCount(), baseline_);
        done.reset();
        // Everything the round made must be gone before counting, or the result would depend on
        // what is still in scope.
        shared.reset(), hidden.reset(), src.reset(), dst.reset();
        // What is left is what runs and transfers keep for the next ones.
        if (round == 0) warm = device_->liveObjectCount();
    }
    // Compared with the count after the first round and not with baseline_, because the objects
    // kept for reuse are allowed to stay.
    EXPECT_EQ(device_->liveObjectCount(), warm);
}

// Dispatches of one command buffer are separated by a barrier only where a later one reads or
// writes what an earlier one wrote since the last barrier, or writes what one read: a copy that
// reads the first copy's result waits for it, independent copies do not (the synchronisation
// validation layer reports a missing barrier; the count reports a superfluous one).
TEST_F(VulkanDeviceTest, ABarrierGoesOnlyWhereADispatchUsesWhatAnEarlierOneWrote) {
    const Bytes bytes = sequence(8 * 8 * 4, 5);
    std::vector<std::shared_ptr<metal::Texture>> t;
    for (int i = 0; i < 6; ++i) {
        t.push_back(device_->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 8, 8)));
        ASSERT_TRUE(t.back());
    }
    t[0]->replaceRegion(Region::make2D(0, 0, 8, 8), 0, bytes.data(), 8 * 4);
    t[2]->replaceRegion(Region::make2D(0, 0, 8, 8), 0, bytes.data(), 8 * 4);
    auto copy = pipeline("copyColor");
    struct Step {
        int src, dst;
        bool barrierBefore;
    };
    // 0->1 and 2->3 are independent; 1->4 reads what 0->1 wrote; 3->5 then needs no new barrier
    // (3 was written before that barrier); 0->2 writes what 2->3 read before it: a barrier.
    const Step steps[] = {{0, 1, false}, {2, 3, false}, {1, 4, true}, {3, 5, false}, {5, 2, true}};
    auto commandBuffer = queue_->commandBuffer();
    metal::ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    uint64_t expected = 1;  // before the results are copied out to host memory
    for (const Step& step : steps) {
        encoder.setComputePipelineState(copy);
        encoder.setTexture(t[step.src], 0);
        encoder.setTexture(t[step.dst], 1);
        encoder.dispatchThreads({8, 8, 1}, {8, 8, 1});
        expected += step.barrierBefore ? 1 : 0;
    }
    encoder.endEncoding();
    const uint64_t barriers = device_->barrierCount(), dispatches = device_->dispatchCount();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    ASSERT_EQ(commandBuffer->status(), metal::CommandBufferStatus::completed) << commandBuffer->error();
    EXPECT_EQ(device_->dispatchCount() - dispatches, 5u);
    EXPECT_EQ(device_->barrierCount() - barriers, expected);
    for (int i : {1, 2, 3, 4, 5}) {
        Bytes copied(bytes.size());
        t[i]->getBytes(copied.data(), 8 * 4, Region::make2D(0, 0, 8, 8), 0);
        EXPECT_EQ(copied, bytes) << "texture " << i;
    }
}

// With no time at all for an answer every submission may be late. Textures and buffers are still
// made (what a new one needs goes ahead of the next submission's work, with no wait of its own),
// a late run ends with the timeout's reason, and what late work uses is destroyed only once that
// work is done, though its owners let it go at once: the validation layer would report an image
// or a buffer destroyed while in use.
TEST_F(VulkanDeviceTest, WhatLateWorkUsesOutlivesItsOwnersUntilTheWorkIsDone) {
    device_->setFenceTimeoutForTesting(0);
    TextureDescriptor cube = TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 17, 17);
    cube.textureType = metal::TextureType::type3D;
    cube.depth = 17;
    const Bytes entries = sequence(17 * 17 * 17 * 4, 3);
    int late = 0;
    for (int round = 0; round < 6; ++round) {
        auto src = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 64, 64));
        auto dst = device_->newTexture(TextureDescriptor::texture2D(PixelFormat::rgba8Unorm, 64, 64));
        auto table = device_->newTexture(cube);
        auto hidden = device_->newBuffer(1 << 16, metal::ResourceOptions::storageModePrivate);
        ASSERT_TRUE(src && dst && table && hidden);
        try {
            table->replaceRegion(Region::make3D(0, 0, 0, 17, 17, 17), 0, 0, entries.data(), 17 * 4, 17 * 17 * 4);
        } catch (const metal::DeviceFailure& failure) {
            ++late;
            EXPECT_NE(std::string(failure.what()).find("no answer within 0 ms"), std::string::npos) << failure.what();
        }
        auto done = run(pipeline("copyColor"), {64, 64, 1}, [&](metal::ComputeCommandEncoder& e) {
            e.setTexture(src, 0);
            e.setTexture(dst, 1);
        });
        if (done->status() == metal::CommandBufferStatus::error) {
            ++late;
            EXPECT_NE(done->error().find("no answer within 0 ms"), std::string::npos) << done->error();
        } else {
            EXPECT_EQ(done->status(), metal::CommandBufferStatus::completed);
        }
    }  // every texture and buffer let go, late work or not
    device_->setFenceTimeoutForTesting(20000);
    if (late == 0) GTEST_SKIP() << "the device answered every submission before it was asked";
    for (int i = 0; i < 200 && device_->lateRunCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(device_->lateRunCount(), 0u);
    // The device goes on: a texture made now starts zero and takes what it is given.
    auto texture = device_->newTexture(cube);
    ASSERT_TRUE(texture);
    Bytes copied(entries.size(), 0xee);
    texture->getBytes(copied.data(), 17 * 4, 17 * 17 * 4, Region::make3D(0, 0, 0, 17, 17, 17), 0, 0);
    EXPECT_EQ(copied, Bytes(entries.size(), 0));
}

// What a device lacks decides whether it is taken, and a refused one says which capability it
// lacks. Lavapipe has everything; the options make it report a capability missing.
TEST(VulkanDeviceCapabilities, ADeviceIsRefusedOnlyForWhatTheKernelsNeedAndSaysWhy) {
    struct Case {
        uint32_t hidden;
        const char* refusal;  // null: taken
    };
    const Case cases[] = {
        {Capability::vulkan11, "Vulkan 1.1 needed, the device offers 1.0"},
        {Capability::planeStorage, "no storage images of R8 and R8G8"},
        {Capability::vulkan12, nullptr},
        {Capability::driverProperties, nullptr},
        {Capability::storageWithoutFormat, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        DeviceOptions options;
        options.hiddenCapabilities = c.hidden;
        std::string reason;
        auto device = zlk::test::makeTestVulkanDevice(reason, nullptr, true, options);
        if (!device && reason.find("No Vulkan driver") != std::string::npos) GTEST_SKIP() << reason;
        if (c.refusal) {
            EXPECT_FALSE(device);
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
            continue;
        }
        ASSERT_TRUE(device) << reason;
        zlk::test::expectNoValidationMessages(*device);
    }
}

// Without the driver's properties the device still knows a CPU driver by its type; without
// writes of unformatted storage images the kernels that need them are refused, saying so, and
// the others (every kernel of the engine declares its formats) run.
TEST(VulkanDeviceCapabilities, WhatADeviceLacksRefusesOnlyTheKernelsThatNeedIt) {
    DeviceOptions options;
    options.hiddenCapabilities = Capability::driverProperties | Capability::storageWithoutFormat;
    std::string reason;
    auto device = zlk::test::makeTestVulkanDevice(reason, nullptr, true, options);
    if (!device) GTEST_SKIP() << "No Vulkan device: " << reason;
    EXPECT_NE(device->name().find("unnamed driver"), std::string::npos) << device->name();
    std::string error;
    const std::string bytes = [] {
        std::ifstream file(ZLK_TEST_KERNEL_LIBRARY, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    auto library = device->newLibraryWithData(bytes.data(), bytes.size(), kTable, error);
    ASSERT_TRUE(library) << error;
    EXPECT_FALSE(device->newComputePipelineState(library->newFunctionWithName("copyColor"), error));
    EXPECT_NE(error.find("writes images without a format"), std::string::npos) << error;
    zlk::test::expectNoValidationMessages(*device);
}

// The validation layer reports every object still alive when a device is destroyed.
TEST(VulkanDeviceLifetime, NoVulkanObjectOutlivesTheDevice) {
    // Declared before the device because the callback refers to it and can still be called while
    // the device is being destroyed.
    std::vector<std::string> messages;
    DeviceOptions options;
    options.allowCpuDrivers = true;
    options.validation = true;
    options.onValidationMessage = [&](const std::string& message) { messages.push_back(message); };
    std::string reason;
    auto device = VulkanDevice::create(options, reason);
    if (!device) GTEST_SKIP() << "No Vulkan device with the validation layer: " << reason;
    {
        // The inner block makes sure that everything made from the device goes before it. A queue
        // or texture that shared ownership of it could otherwise delay its destruction past the
        // check.
        auto queue = device->newCommandQueue();
        auto texture = device->newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, 4, 4));
        auto buffer = device->newBuffer(64, metal::ResourceOptions::storageModePrivate);
        const Bytes texels(4 * 4 * 4, 7);
        texture->replaceRegion(Region::make2D(0, 0, 4, 4), 0, texels.data(), 16);
        auto commandBuffer = queue->commandBuffer();
        // The command buffer is committed without any encoded work, which has to complete and
        // clean up as well.
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
    }
    // Destroys the device here instead of at the end of the test, so that messages about leftover
    // objects arrive before they are checked.
    device.reset();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(ComputeDeviceChoice, TheEnvironmentNamesTheDevice) {
    // Null is what getenv returns for a variable that is not set.
    EXPECT_EQ(computeDevicePreference(nullptr), ComputeDevicePreference::automatic);
    EXPECT_EQ(computeDevicePreference("cpu"), ComputeDevicePreference::cpu);
    EXPECT_EQ(computeDevicePreference("vulkan"), ComputeDevicePreference::vulkan);
    // The comparison is case-sensitive, and an unknown word counts as no preference instead of an
    // error.
    EXPECT_EQ(computeDevicePreference("Vulkan"), ComputeDevicePreference::automatic);

    const ComputeDeviceChoice cpu = chooseComputeDevice(ComputeDevicePreference::cpu, true);
    // Compares the pointers: the choice has to hand out the shared default device and not another
    // one of the same kind.
    EXPECT_EQ(cpu.device, metal::createSystemDefaultDevice());
    // Without a shader for every kernel the automatic choice never takes a Vulkan device.
    const ComputeDeviceChoice automatic = chooseComputeDevice(ComputeDevicePreference::automatic, false);
    EXPECT_EQ(automatic.device, metal::createSystemDefaultDevice());
    EXPECT_NE(automatic.description.find("lacks compute shaders"), std::string::npos) << automatic.description;

    // An explicit wish for Vulkan is followed even when shaders are lacking, unlike the automatic
    // choice above.
    const ComputeDeviceChoice forced = chooseComputeDevice(ComputeDevicePreference::vulkan, false);
    // A machine without a usable driver gives no device but a description of why, which becomes
    // the reason for skipping.
    if (!forced.device) GTEST_SKIP() << forced.description;
    EXPECT_TRUE(dynamic_cast<VulkanDevice*>(forced.device.get())) << forced.description;
    // Engines made while one is in use share it.
    EXPECT_EQ(chooseComputeDevice(ComputeDevicePreference::vulkan, false).device, forced.device);
}

}  // namespace
}  // namespace zlk::sys::vulkan
