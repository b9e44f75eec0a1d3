// The kernels that have a compute shader, run on the CPU device (the reference) and on the Vulkan
// device with the same inputs: every byte of every texture agrees within one level. The largest
// difference per kernel is printed and recorded as the test property "largest_difference".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gpu/metal/area_shrink_check.h"
#include "gpu/metal/kernel_params.h"
#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/shaders/kernels.h"
#include "support/vulkan_device.h"
#include "sys/metal/cpu_device.h"

namespace zlk::gpu::metal::test {
namespace {

namespace mtl = sys::metal;
using mtl::PixelFormat;
using Bytes = std::vector<uint8_t>;

// One texture of a dispatch: its format and size, and its texels (zeros when empty).
struct TextureSetup {
    PixelFormat format = PixelFormat::invalid;
    uint32_t width = 0, height = 0, depth = 1;  // depth > 1: a 3D texture
    Bytes texels;
};

// A dispatch of one kernel: textures in binding order, parameter blocks in binding order.
struct KernelRun {
    std::string kernel;
    // Counted in threads, and not tied to a texture's size: the rotations get the source size, 7 x
    // 3 even where the output is 3 x 7, and the NV12 kernels get the chroma size, 4 x 3 for a 7 x
    // 5 picture.
    mtl::Size grid;
    std::vector<TextureSetup> textures;
    // Kept as raw bytes so that one list can hold runs whose parameter structs have different
    // types.
    std::vector<Bytes> blocks;
};

// Bytes that look like a picture: smooth ramps with noise, deterministic.
Bytes picture(size_t count, uint32_t seed) {
    Bytes bytes(count);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each platform and
    // both devices start from equal inputs.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The ramp rises by 7 per byte and the top four bits of the state add 0 to 15; the low
        // bits of such a generator repeat too soon to serve as noise. At i = 40 the sum is 280 +
        // noise, whose low byte is 24 + noise, so the ramp also drops sharply about every 37 bytes
        // and gives the kernels hard edges.
        bytes[i] = static_cast<uint8_t>((i * 7 + (state >> 28)) & 0xff);
    }
    return bytes;
}

// The texels are packed without row padding, which is the layout execute() assumes when it uploads
// them.
TextureSetup input(PixelFormat format, uint32_t width, uint32_t height, uint32_t seed) {
    return {format, width, height, 1, picture(size_t{width} * height * mtl::bytesPerPixel(format), seed)};
}

// The empty texel list makes execute() skip the upload; the size still matters, since the texture
// is created and read back with it.
TextureSetup output(PixelFormat format, uint32_t width, uint32_t height) { return {format, width, height, 1, {}}; }

// Copies the object's bytes, padding included, so Block must be trivially copyable. The copy lets
// callers pass a temporary, whose life ends before the run is executed.
template <class Block>
Bytes block(const Block& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof value);
}

// Runs `run` on `device`; the texels of every texture afterwards, or an empty list with a failure.
std::vector<Bytes> execute(mtl::Device& device, const KernelRun& run) {
    std::string error;
    auto library = device.newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    // EXPECT with an early return, because the ASSERT macros need a function that returns void.
    // The empty list then stops the calling test at its size check.
    EXPECT_TRUE(library) << error;
    if (!library) return {};
    auto state = device.newComputePipelineState(library->newFunctionWithName(run.kernel), error);
    EXPECT_TRUE(state) << run.kernel << ": " << error;
    if (!state) return {};
    std::vector<std::shared_ptr<mtl::Texture>> textures;
    for (const TextureSetup& slot : run.textures) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(slot.format, slot.width, slot.height);
        // Both usages for each texture, since a setup does not say whether the kernel reads or
        // writes it.
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
        // Only the colour tables of the LUT kernels take this branch; the other setups keep the 2D
        // type and a depth of 1.
        if (slot.depth > 1) {
            descriptor.textureType = mtl::TextureType::type3D;
            descriptor.depth = slot.depth;
        }
        auto texture = device.newTexture(descriptor);
        EXPECT_TRUE(texture);
        if (!texture) return {};
        const size_t row = size_t{slot.width} * mtl::bytesPerPixel(slot.format);
        if (!slot.texels.empty())
            texture->replaceRegion(mtl::Region::make3D(0, 0, 0, slot.width, slot.height, slot.depth), 0, 0,
                                   slot.texels.data(), row, row * slot.height);
        textures.push_back(std::move(texture));
    }
    auto queue = device.newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    mtl::ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(state);
    // Position in the run is the binding index. Textures and parameter blocks are numbered
    // separately, so both start at 0, and reordering a run's lists changes what the kernel sees.
    for (uint32_t i = 0; i < textures.size(); ++i) encoder.setTexture(textures[i], i);
    for (uint32_t i = 0; i < run.blocks.size(); ++i) encoder.setBytes(run.blocks[i].data(), run.blocks[i].size(), i);
    // The grid is given in threads and 8 x 8 is the group size, so a grid such as 13 x 9 need not
    // be a multiple of it.
    encoder.dispatchThreads(run.grid, {8, 8, 1});
    encoder.endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // Checked after the wait, when the status is final. A failure here is recorded but the texels
    // are still returned, so the caller compares them as well.
    EXPECT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::completed) << commandBuffer->error();
    std::vector<Bytes> out;
    // Inputs are read back along with outputs, so the comparison also covers the upload, and would
    // show an input that changed on one device alone.
    for (size_t i = 0; i < textures.size(); ++i) {
        const TextureSetup& slot = run.textures[i];
        const size_t row = size_t{slot.width} * mtl::bytesPerPixel(slot.format);
        Bytes texels(row * slot.height * slot.depth);
        textures[i]->getBytes(texels.data(), row, row * slot.height,
                              mtl::Region::make3D(0, 0, 0, slot.width, slot.height, slot.depth), 0, 0);
        out.push_back(std::move(texels));
    }
    return out;
}

// The runs compared, a few per kernel: odd sizes, both colour orders, scaling up and down.
std::vector<KernelRun> runs() {
    using image::USize;
    std::vector<KernelRun> list;
    const PixelFormat bgra = PixelFormat::bgra8Unorm, rgba = PixelFormat::rgba8Unorm, r8 = PixelFormat::r8Unorm;

    // Pairs are source then destination, while linearScaleParams takes the destination first. The
    // first pair shrinks 13 x 9 to 7 x 5, the second enlarges 5 x 4 to 17 x 11.
    for (const auto& [src, dst] : std::vector<std::pair<USize, USize>>{{{13, 9}, {7, 5}}, {{5, 4}, {17, 11}}}) {
        list.push_back({"linearScale",
                        {dst.width, dst.height, 1},
                        {input(bgra, src.width, src.height, 1), output(bgra, dst.width, dst.height)},
                        {block(linearScaleParams(dst, src, nullptr))}});
    }
    // Shared by the cropped scaling here and the masked sharpening below, which both read a 13 x 9
    // source; a change must keep it inside that size.
    const image::Rect crop{2, 1, 8, 6};
    list.push_back({"linearScale",
                    {6, 4, 1},
                    {input(rgba, 13, 9, 2), output(rgba, 6, 4)},
                    {block(linearScaleParams({6, 4}, {13, 9}, &crop))}});

    for (const char* kernel : {"rotate90", "rotate180", "rotate270"}) {
        // Quarter turns swap the sides, so 7 x 3 becomes 3 x 7, while the half turn keeps them.
        // The std::string makes this a comparison of text; two const char* would compare
        // addresses.
        const bool turned = std::string(kernel) != "rotate180";
        list.push_back({kernel,
                        {7, 3, 1},
                        {input(rgba, 7, 3, 3), output(rgba, turned ? 3 : 7, turned ? 7 : 3)},
                        {block(rotateParams({7, 3}))}});
    }

    for (PixelFormat format : {bgra, rgba}) {
        list.push_back(
            {"removeBackground", {11, 7, 1}, {input(format, 11, 7, 4), input(r8, 6, 4, 5), output(format, 11, 7)}, {}});
        // The second texture is upright, 9 x 13, where the first is wide, 11 x 7, and the third is
        // smaller than both, so the kernel cannot read all three at one coordinate.
        list.push_back({"replaceBackground",
                        {11, 7, 1},
                        {input(format, 11, 7, 6), input(format, 9, 13, 7), input(r8, 6, 4, 8), output(format, 11, 7)},
                        {block(replaceBackgroundParams({11, 7}, {9, 13}))}});
    }

    for (float radius : {0.0f, 2.0f, 5.0f}) {
        list.push_back({"kawaseBlur",
                        {13, 9, 1},
                        {input(rgba, 13, 9, 9), output(rgba, 13, 9)},
                        {block(kawaseParams({13, 9}, radius))}});
        list.push_back({"kawaseBlurWithMask",
                        {13, 9, 1},
                        {input(bgra, 13, 9, 10), input(r8, 7, 5, 11), output(bgra, 13, 9)},
                        {block(kawaseParams({13, 9}, radius))}});
    }

    // Three different side lengths, so that a shader which mixes up the axes of the table can be
    // told from one which does not. The texels come to 5 * 4 * 3 * 4 = 240 bytes.
    const image::LutSize lutSize{5, 4, 3};
    TextureSetup table{rgba, 5, 4, 3, picture(5 * 4 * 3 * 4, 12)};
    TextureSetup otherTable{rgba, 5, 4, 3, picture(5 * 4 * 3 * 4, 13)};
    // Value-initialised because block() copies the whole struct: a field that fillLUTParams left
    // alone would otherwise hold an indeterminate value, which could differ from run to run.
    LUTParams first{}, second{};
    fillLUTParams(first, {11, 7}, lutSize, 0.75f);
    fillLUTParams(second, {11, 7}, lutSize, 1.0f);
    list.push_back({"applyNoColor3DLUT", {11, 7, 1}, {input(rgba, 11, 7, 14), output(rgba, 11, 7)}, {block(first)}});
    list.push_back(
        {"apply1XColor3DLUT", {11, 7, 1}, {input(bgra, 11, 7, 15), output(bgra, 11, 7), table}, {block(first)}});
    // Each table has its own block, and the blocks differ in the last argument, 0.75 against 1.
    // The setups are copied into the list, which is why the first table can serve both this run
    // and the one before.
    list.push_back({"apply2xColor3DLUT",
                    {11, 7, 1},
                    {input(rgba, 11, 7, 16), output(rgba, 11, 7), table, otherTable},
                    {block(first), block(second)}});

    for (float sharpness : {0.3f, 1.0f}) {
        list.push_back({"rcasSharpening",
                        {11, 7, 1},
                        {input(rgba, 11, 7, 17), output(rgba, 11, 7)},
                        {block(sharpeningParams({11, 7}, {11, 7}, nullptr, sharpness))}});
        // Source 13 x 9, mask 7 x 5 and output 9 x 6 all differ, so this run exercises the
        // coordinate mapping as well as the sharpening.
        list.push_back({"rcasSharpeningMasked",
                        {9, 6, 1},
                        {input(bgra, 13, 9, 18), input(r8, 7, 5, 19), output(bgra, 9, 6)},
                        {block(sharpeningParams({9, 6}, {13, 9}, &crop, sharpness))}});
    }

    // Odd sizes: the last block row and column are clipped.
    for (const char* kernel : {"nv12ToRGBX", "bt601_nv12VToRGBX"})
        for (PixelFormat format : {bgra, rgba})
            list.push_back({kernel,
                            {4, 3, 1},
                            {input(r8, 7, 5, 20), input(PixelFormat::rg8Unorm, 4, 3, 21), output(format, 7, 5)},
                            {}});
    // Both planes are outputs and both are compared. The chroma plane rounds up, (7 + 1) / 2 = 4
    // by (5 + 1) / 2 = 3, and the grid has one thread for each chroma sample.
    for (const char* kernel : {"rgbxToNV12", "bt601_rgbxToNV12"})
        list.push_back(
            {kernel, {4, 3, 1}, {input(bgra, 7, 5, 22), output(r8, 7, 5), output(PixelFormat::rg8Unorm, 4, 3)}, {}});
    return list;
}

// Pairs the reference device with the one under test. GoogleTest builds a fresh fixture for each
// test, so no device state passes from one test to the next.
class DeviceAgreement : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        vulkan_ = zlk::test::makeTestVulkanDevice(reason);
        if (!vulkan_) GTEST_SKIP() << "No Vulkan device: " << reason;
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped the test, when there is no device; hence the
        // check.
        if (vulkan_) zlk::test::expectNoValidationMessages(*vulkan_);
    }

    std::shared_ptr<mtl::CpuDevice> cpu_ = mtl::CpuDevice::create(2);
    std::shared_ptr<sys::vulkan::VulkanDevice> vulkan_;
};

TEST_F(DeviceAgreement, KernelsWithAComputeShaderAgreeWithinOneLevel) {
    std::map<std::string, int> largest;
    for (const KernelRun& run : runs()) {
        SCOPED_TRACE(run.kernel);
        const std::vector<Bytes> reference = execute(*cpu_, run);
        const std::vector<Bytes> device = execute(*vulkan_, run);
        // execute() returns an empty list on failure. Without these two checks an empty reference
        // would compare nothing and pass, and an empty device list would be indexed out of range.
        ASSERT_EQ(reference.size(), run.textures.size());
        ASSERT_EQ(device.size(), reference.size());
        // The map entry starts at 0 and is shared by all runs of the same kernel, so it collects
        // the maximum over their sizes and formats.
        int& worst = largest[run.kernel];
        for (size_t t = 0; t < reference.size(); ++t) {
            for (size_t i = 0; i < reference[t].size(); ++i) {
                const int difference = std::abs(int(reference[t][i]) - int(device[t][i]));
                worst = std::max(worst, difference);
                if (difference > 1) {
                    ADD_FAILURE() << "texture " << t << " byte " << i << ": " << int(reference[t][i]) << " on the CPU, "
                                  << int(device[t][i]) << " on " << vulkan_->name();
                    // Ends the scan of this texture after its first failure, so a broken kernel
                    // reports one byte per texture instead of thousands; the next texture is still
                    // compared.
                    break;
                }
            }
        }
    }
    for (const auto& [kernel, difference] : largest) {
        std::printf("largest difference %-36s %d\n", kernel.c_str(), difference);
        RecordProperty("largest_difference_" + kernel, difference);
    }
}

// The network's input made on the device is not within a level but exact: the matte must not
// depend on where the frame was shrunk.
TEST_F(DeviceAgreement, TheAreaShrinkGivesTheMatteRequestsBytesForEveryRectangle) {
    expectAreaShrinkAsTheMatteRequest(vulkan_);
}

// Colours around a skin tone, with noise and a few edges, BGRA.
Bytes skinPicture(uint32_t width, uint32_t height) {
    Bytes bytes = picture(size_t{width} * height * 4, 23);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(size_t{y} * width + x) * 4];
            const int edge = x > width / 2 ? 40 : 0;
            // Each noise byte is folded to 0 to 23 and added to a base, which keeps the sums
            // within a byte: at most 173, 163 and 223. Right of the middle the first channel rises
            // by 40 and the third falls by 40, so a byte of 50 in the first channel gives 112 on
            // the left and 152 on the right.
            p[0] = uint8_t(110 + edge + p[0] % 24), p[1] = uint8_t(140 + p[1] % 24),
            p[2] = uint8_t(200 - edge + p[2] % 24);
            p[3] = 255;
        }
    return bytes;
}

// The filter as the engine encodes it (both passes in one command buffer), on one device.
Bytes bilateral(const std::shared_ptr<mtl::Device>& shared, const std::string& verticalPass,
                const BilateralFilterParams& params, const Bytes& source, const Bytes& matte, image::USize size,
                image::USize matteSize) {
    mtl::Device& device = *shared;
    std::string error;
    auto library = device.newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    RecursiveBilateralFilter filter(verticalPass);
    // The && keeps create() from being called with a null library.
    EXPECT_TRUE(library && filter.create(shared, library)) << error;
    filter.setParams(params);
    auto make = [&](PixelFormat format, image::USize at, const Bytes& texels) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, at.width, at.height);
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
        auto texture = device.newTexture(descriptor);
        const size_t row = at.width * mtl::bytesPerPixel(format);
        // The destination is made with an empty list and gets no upload.
        if (!texels.empty())
            texture->replaceRegion(mtl::Region::make2D(0, 0, at.width, at.height), 0, texels.data(), row);
        return Texture(texture);
    };
    const Texture src = make(PixelFormat::bgra8Unorm, size, source);
    const Texture mask = make(PixelFormat::r8Unorm, matteSize, matte);
    const Texture dst = make(PixelFormat::bgra8Unorm, size, {});
    auto queue = device.newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    // Encoding only records the passes; the destination holds the result once the buffer has been
    // committed and waited for.
    EXPECT_TRUE(filter.encode(*commandBuffer, src, mask, dst));
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::completed) << commandBuffer->error();
    Bytes out(size_t{size.width} * size.height * 4);
    dst.texture()->getBytes(out.data(), size.width * 4, mtl::Region::make2D(0, 0, size.width, size.height), 0);
    return out;
}

TEST_F(DeviceAgreement, TheBilateralFilterAgreesWithinOneLevel) {
    const image::USize size{23, 17}, matteSize{12, 9};
    const Bytes source = skinPicture(size.width, size.height);
    Bytes matte = picture(size_t{matteSize.width} * matteSize.height, 24);
    // The first seven of the twelve columns are raised to 200 to 255 (200 + 55 is the most, so
    // nothing overflows) and the rest keep their ramp and noise. Index 16 is column 4 and is
    // raised; index 20 is column 8 and is not.
    for (size_t i = 0; i < matte.size(); ++i)
        matte[i] = i % matteSize.width < 7 ? uint8_t(200 + matte[i] % 56) : matte[i];
    struct Case {
        const char* pass;
        BilateralFilterParams params;
    };
    // Sigmas scale with the picture (per 1000 pixels): on this small one they must be large for the
    // filter to act.
    const Case cases[] = {{"recursiveBilateralBeautificationVPass", {20.0, 0.1, 0.48}},
                          {"recursiveBilateralBeautificationVPass", {50.0, 0.3, 0.45}},
                          {"recursiveBilateralDenoiseVPass", {20.0, 0.05, 0}}};
    std::map<std::string, int> largest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass);
        const Bytes reference = bilateral(cpu_, c.pass, c.params, source, matte, size, matteSize);
        const Bytes device = bilateral(vulkan_, c.pass, c.params, source, matte, size, matteSize);
        ASSERT_EQ(device.size(), reference.size());
        // A filter that merely copied its input would agree on both devices and prove nothing.
        // Source and result share one packed BGRA layout, so they can be compared directly.
        EXPECT_NE(reference, source) << "the picture must give the filter something to do";
        // The two beautification cases share an entry, so the figure printed for that pass is the
        // larger of the two.
        int& worst = largest[c.pass];
        for (size_t i = 0; i < reference.size(); ++i) {
            const int difference = std::abs(int(reference[i]) - int(device[i]));
            worst = std::max(worst, difference);
            if (difference > 1) {
                ADD_FAILURE() << "byte " << i << ": " << int(reference[i]) << " on the CPU, " << int(device[i]);
                break;
            }
        }
    }
    for (const auto& [pass, difference] : largest) {
        std::printf("largest difference %-36s %d (with recursiveBilateralHPass)\n", pass.c_str(), difference);
        RecordProperty("largest_difference_" + pass, difference);
    }
}

// A device whose storage-buffer bindings reach less than the filter's data binds it in slices
// (here 2 and 4 of them for 23 x 17 pixels of 16 bytes, as 4096 x 2160 and 7680 x 4320 frames
// need on a device with the 128 MiB Vulkan guarantees): the frames come out as with one binding.
// Data beyond four slices is refused with the reason, not read out of range.
TEST_F(DeviceAgreement, TheBilateralFilterAgreesWhenItsDataIsBoundInSlices) {
    const image::USize size{23, 17}, matteSize{12, 9};
    const Bytes source = skinPicture(size.width, size.height);
    const Bytes matte = picture(size_t{matteSize.width} * matteSize.height, 24);
    const BilateralFilterParams params{20.0, 0.1, 0.48};
    // The expected frame, made on the fixture's device with default options, so the sliced runs
    // are held to exact equality and not to one level.
    const Bytes whole =
        bilateral(vulkan_, "recursiveBilateralBeautificationVPass", params, source, matte, size, matteSize);
    // The data is 23 * 17 * 16 = 6256 bytes: a range of 4096 needs two slices, and 2048 needs
    // four, since three reach only 6144.
    for (const uint64_t range : {4096, 2048}) {
        SCOPED_TRACE(range);
        sys::vulkan::DeviceOptions options;
        options.storageBufferRange = range;
        std::string reason;
        auto sliced = zlk::test::makeTestVulkanDevice(reason, nullptr, true, options);
        ASSERT_TRUE(sliced) << reason;
        // Confirms that the option took effect; otherwise the frames could match simply because
        // nothing was sliced.
        ASSERT_EQ(sliced->storageSliceBytes(), range);
        EXPECT_EQ(bilateral(sliced, "recursiveBilateralBeautificationVPass", params, source, matte, size, matteSize),
                  whole);
        EXPECT_EQ(bilateral(sliced, "recursiveBilateralDenoiseVPass", params, source, matte, size, matteSize),
                  bilateral(vulkan_, "recursiveBilateralDenoiseVPass", params, source, matte, size, matteSize));
        // TearDown looks at the fixture's device alone, so a device made inside a test needs its
        // own check before it goes out of scope.
        zlk::test::expectNoValidationMessages(*sliced);
    }

    sys::vulkan::DeviceOptions options;
    options.storageBufferRange = 1024;  // 6256 bytes need seven slices
    std::string reason;
    auto small = zlk::test::makeTestVulkanDevice(reason, nullptr, true, options);
    ASSERT_TRUE(small) << reason;
    std::string error;
    auto library = small->newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    RecursiveBilateralFilter filter("recursiveBilateralDenoiseVPass");
    ASSERT_TRUE(library && filter.create(small, library)) << error;
    filter.setParams(params);
    // No texels are uploaded, since the run is expected to be refused and its output is not read.
    auto texture = [&](PixelFormat format, image::USize at) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, at.width, at.height);
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
        return Texture(small->newTexture(descriptor));
    };
    const Texture src = texture(PixelFormat::bgra8Unorm, size), mask = texture(PixelFormat::r8Unorm, matteSize),
                  dst = texture(PixelFormat::bgra8Unorm, size);
    auto queue = small->newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    // Encoding succeeds even though the data is too large; the refusal appears in the command
    // buffer's status and error once it has been committed and waited for.
    ASSERT_TRUE(filter.encode(*commandBuffer, src, mask, dst));
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::error);
    // The reach is four slices of 1024 bytes, 4096 in all, against the 6256 bytes the filter
    // holds. The text is matched exactly, so rewording the message or changing the picture size
    // means updating it here.
    EXPECT_EQ(commandBuffer->error(), "Buffer at index 0 holds 6256 bytes; the kernel reaches 4096 on this device");
    zlk::test::expectNoValidationMessages(*small);
}

}  // namespace
}  // namespace zlk::gpu::metal::test
