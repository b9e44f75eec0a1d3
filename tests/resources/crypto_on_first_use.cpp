// A process that loads libzlk.so does not map libcrypto until the library decrypts a model: this
// program links only libzlk.so (not the static libraries, nor OpenSSL, nor OpenCV's codecs, whose
// GDAL would bring libcrypto along), so what /proc/self/maps shows is the library's doing.
#include <gtest/gtest.h>
#include <zlk/zlk.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Release {
    void operator()(zlk::IRelease* object) const { object->release(); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/" + library) != std::string::npos) return true;
    }
    return false;
}

TEST(CryptoOnFirstUse, LibcryptoIsMappedOnlyOnceAModelIsDecrypted) {
    ASSERT_TRUE(mapped("libzlk.so"));
    EXPECT_FALSE(mapped("libcrypto.so"));

    Owned<zlk::ISDKFactory> sdk(zlk::createSDKFactory());
    ASSERT_TRUE(sdk);
    Owned<zlk::IFrameFactory> frames(sdk->newFrameFactory());
    Owned<zlk::IPipeline> pipeline(sdk->newPipeline());
    ASSERT_TRUE(frames && pipeline);
    Owned<zlk::IPipelineConfiguration> configuration(pipeline->copyDefaultConfiguration());
    configuration->setBackend(static_cast<int32_t>(zlk::Backend::cpu));
    ASSERT_EQ(pipeline->setConfiguration(configuration.get()), zlk::ResultCode::ok);
    EXPECT_FALSE(mapped("libcrypto.so")) << "libcrypto was loaded before any model was needed";

    // The first effect makes the engine, which decrypts the segmentation networks; a frame then
    // shows that they decrypted.
    ASSERT_EQ(pipeline->enableBlurBackground(0.5F), zlk::ResultCode::ok);
    EXPECT_TRUE(mapped("libcrypto.so"));
    std::vector<uint8_t> pixels(64 * 48 * 4, 128);
    Owned<zlk::IFrame> frame(frames->newBGRAFrame(pixels.data(), 64 * 4, 64, 48, true));
    ASSERT_TRUE(frame);
    zlk::ResultCode code = zlk::ResultCode::failed;
    Owned<zlk::IFrame> result(pipeline->process(frame.get(), &code));
    EXPECT_EQ(code, zlk::ResultCode::ok);
    EXPECT_TRUE(result);
}

}  // namespace
