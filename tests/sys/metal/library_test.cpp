// The kernel library: a manifest written by the build, bound to the code of a kernel table; names
// the manifest does not list, and manifests that do not fit the code, are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sys/metal/kernel_library.h"
#include "sys/metal/test_kernels.h"

namespace zlk::sys::metal {
namespace {

// Binds manifest text to the kernel table below and checks which functions come out, or which
// error text. Most tests go through load(), which wraps newLibraryWithData and uses kTable unless
// another table is given. A successful load yields a library whose functions are looked up by name
// and turned into pipeline states, and the first test runs two of those on the CPU device. A
// refused load yields an empty pointer and fills the caller's error string. The body of this
// kernel is empty because the tests only look it up and do not dispatch it.
void unlisted(const KernelArguments&, const ThreadSpan&) {}

// The code: everything the test manifest lists (version 7: fill, copyColor8, copyColor) and one
// kernel it does not.
constexpr KernelEntry kKernels[] = {
    {"copyColor", test::copyColor},
    {"copyColor8", test::copyColor8},
    {"fill", test::fill},
    {"unlisted", unlisted},
};
// The 7 must equal the manifest's version line: a manifest saying version 8 is refused against
// this table even though its one kernel, fill, has code here.
constexpr KernelTable kTable{7, kKernels};

// If the file cannot be opened, nothing is streamed and the result is an empty string, so the
// failure shows up in load() as "Not a kernel library manifest" and not as a file error. Binary
// mode hands the loader the bytes unchanged, line ends included.
std::string generatedManifest() {
    std::ifstream file(ZLK_TEST_KERNEL_MANIFEST, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The manifest goes in as pointer and size, so the size sets where the text ends. `error` is an
// out parameter that holds the reason when the returned pointer is empty.
std::shared_ptr<Library> load(Device& device, const std::string& manifest, std::string& error,
                              const KernelTable& table = kTable) {
    return device.newLibraryWithData(manifest.data(), manifest.size(), table, error);
}

TEST(KernelLibrary, TheBuildsManifestResolvesItsKernelsByName) {
    auto device = CpuDevice::create(2);
    std::string error;
    auto library = load(*device, generatedManifest(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(library->version(), 7u);
    // The comparison is exact, order included, and "unlisted" must be missing although kTable has
    // code for it.
    EXPECT_EQ(library->functionNames(), (std::vector<std::string>{"copyColor", "copyColor8", "fill"}));

    // fill then copy, through pipeline states made from the library's functions.
    auto fill = device->newComputePipelineState(library->newFunctionWithName("fill"), error);
    auto copy = device->newComputePipelineState(library->newFunctionWithName("copyColor8"), error);
    ASSERT_TRUE(fill && copy) << error;
    EXPECT_EQ(copy->function().name(), "copyColor8");
    auto a = device->newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, 3, 2));
    auto b = device->newTexture(TextureDescriptor::texture2D(PixelFormat::bgra8Unorm, 3, 2));
    auto queue = device->newCommandQueue();
    auto commandBuffer = queue->commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    const Color8 colour{1, 2, 3, 4};
    encoder.setComputePipelineState(fill);
    encoder.setTexture(a, 0);
    encoder.setBytes(&colour, sizeof colour, 0);
    encoder.dispatchThreads({3, 2, 1}, {3, 2, 1});
    encoder.setComputePipelineState(copy);
    // Texture 0 is still `a` from the fill pass, since changing the pipeline state keeps the
    // bindings. The copy therefore reads what fill wrote, and only its destination has to be
    // bound.
    encoder.setTexture(b, 1);
    encoder.dispatchThreads({3, 2, 1}, {3, 2, 1});
    encoder.endEncoding();
    commandBuffer->commit();
    // The texels may be read back only once the work has finished, so the wait has to come before
    // getBytes.
    commandBuffer->waitUntilCompleted();
    uint8_t texel[4];
    // This is the last texel of the 3 by 2 image, x = 2 and y = 1, so both dispatches must have
    // covered the full width and height for it to hold the colour.
    b->getBytes(texel, 4, Region::make2D(2, 1, 1, 1), 0);
    EXPECT_EQ(texel[0], 3);  // B of (r, g, b, a) = (1, 2, 3, 4)
    EXPECT_EQ(texel[2], 1);
}

TEST(KernelLibrary, ANameTheManifestDoesNotListHasNoFunction) {
    auto device = CpuDevice::create(1);
    std::string error;
    auto library = load(*device, generatedManifest(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_FALSE(library->newFunctionWithName("unlisted")) << "code alone does not make a function";
    EXPECT_FALSE(library->newFunctionWithName("linearScale"));
    EXPECT_FALSE(library->newFunctionWithName(""));
    // The failed lookup passes an empty function on, and pipeline creation must answer with an
    // empty pointer as well.
    EXPECT_FALSE(device->newComputePipelineState(library->newFunctionWithName("unlisted"), error));
}

TEST(KernelLibrary, ManifestsThatDoNotFitTheCodeAreRefused) {
    auto device = CpuDevice::create(1);
    struct Case {
        const char* manifest;
        const char* error;
    };
    const Case cases[] = {
        {"", "Not a kernel library manifest"},
        {"\x89PNG\r\n", "Not a kernel library manifest"},
        {"zlk kernel library\n", "Malformed kernel library manifest at line 1"},
        {"zlk kernel library\nversion seven\n", "Malformed kernel library manifest at line 2"},
        {"zlk kernel library\nversion 7\nkernel fill\nkernel bad-name\n",
         "Malformed kernel library manifest at line 4"},
        {"zlk kernel library\nversion 7\nfill\n", "Malformed kernel library manifest at line 3"},
        {"zlk kernel library\nversion 8\nkernel fill\n",
         "Kernel library version 8 does not match the kernels' version 7"},
        {"zlk kernel library\nversion 7\nkernel fill\nkernel sharpen\n",
         "Kernel library names 'sharpen', which has no code"},
        {"zlk kernel library\nversion 7\nkernel fill\nkernel fill\n", "Kernel library names 'fill' twice"},
        // Shader lines: a listed kernel, whole little-endian words of hex, once each, after the kernels.
        {"zlk kernel library\nversion 7\nkernel fill\nspirv copyColor 03022307\n",
         "Malformed kernel library manifest at line 4"},
        {"zlk kernel library\nversion 7\nkernel fill\nspirv fill 0302230\n",
         "Malformed kernel library manifest at line 4"},
        {"zlk kernel library\nversion 7\nkernel fill\nspirv fill 0302230g\n",
         "Malformed kernel library manifest at line 4"},
        {"zlk kernel library\nversion 7\nkernel fill\nspirv fill\n", "Malformed kernel library manifest at line 4"},
        {"zlk kernel library\nversion 7\nkernel fill\nspirv fill 03022307\nspirv fill 03022307\n",
         "Malformed kernel library manifest at line 5"},
        {"zlk kernel library\nversion 7\nkernel fill\nspirv fill 03022307\nkernel copyColor\n",
         "Malformed kernel library manifest at line 5"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case keeps the message of one refusal from satisfying the check
        // of the next.
        std::string error;
        EXPECT_FALSE(load(*device, c.manifest, error)) << c.manifest;
        EXPECT_EQ(error, c.error) << c.manifest;
    }
    // Comments, blank lines and CRLF line ends are fine, as is a library of no kernels.
    std::string error;
    // The comment line comes before the header, so the header need not be the first line of the
    // text.
    EXPECT_TRUE(load(*device, "# made by hand\r\nzlk kernel library\r\n\r\nversion 7\r\nkernel fill\r\n", error))
        << error;
    // The last line has no line end here, and it must still be read as the version.
    EXPECT_TRUE(load(*device, "zlk kernel library\nversion 7", error)) << error;
}

TEST(KernelLibrary, ShaderLinesGiveTheirKernelsSpirvWords) {
    auto device = CpuDevice::create(1);
    std::string error;
    auto library = load(*device,
                        "zlk kernel library\nversion 7\nkernel fill\nkernel copyColor\n"
                        "spirv copyColor 0302230700000100AbCdEf01\n",
                        error);
    ASSERT_TRUE(library) << error;
    const auto copy = library->newFunctionWithName("copyColor");
    ASSERT_TRUE(copy && copy->shader());
    // Eight hex digits make one word, lowest byte first and in either letter case: 03 02 23 07
    // becomes 0x07230203, and AbCdEf01 becomes 0x01efcdab. The 24 digits give three words.
    EXPECT_EQ(*copy->shader(), (ShaderCode{0x07230203u, 0x00010000u, 0x01efcdabu}));
    // A kernel without a spirv line still loads. Its shader() is empty, and its name is reported
    // by namesWithoutShader().
    EXPECT_FALSE(library->newFunctionWithName("fill")->shader());
    EXPECT_EQ(library->namesWithoutShader(), std::vector<std::string>{"fill"});
    // The CPU device runs the C++ code whether or not there is a shader.
    EXPECT_TRUE(device->newComputePipelineState(copy, error)) << error;
}

TEST(KernelLibrary, AMissingAssetIsRefused) {
    auto device = CpuDevice::create(1);
    std::string error;
    EXPECT_FALSE(device->newLibraryWithAsset("no/such/library.metallib", kTable, error));
    EXPECT_EQ(error, "Kernel library asset 'no/such/library.metallib' not found");
}

TEST(Device, AnswersTheFamiliesTheEngineAsksFor) {
    auto device = createSystemDefaultDevice();
    ASSERT_TRUE(device);
    // Comparing the pointers checks identity: a second call must return the same device, not an
    // equal new one.
    EXPECT_EQ(device, createSystemDefaultDevice());
    EXPECT_TRUE(device->supportsFamily(GPUFamily::apple4));
    EXPECT_TRUE(device->supportsFamily(GPUFamily::apple7));
    // The refusals matter as much as the acceptances, as a device that said yes to every family
    // would pass the two checks above.
    EXPECT_FALSE(device->supportsFamily(GPUFamily::apple8));
    EXPECT_FALSE(device->supportsFamily(GPUFamily::mac2));
}

}  // namespace
}  // namespace zlk::sys::metal
