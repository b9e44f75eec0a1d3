#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zlk/zlk.h"

namespace {

// The device lines the library logs, and their levels.
struct DeviceLog final : zlk::ILogger {
    void log(int32_t level, const char* text, size_t length) noexcept override {
        const std::string_view line(text, length);
        if (!line.starts_with("Compute device: ")) return;
        devices.emplace_back(line.substr(16));
        levels.push_back(level);
    }
    std::vector<std::string> devices;
    std::vector<int32_t> levels;
};

// The device query names the device a GPU engine is then made on, for each choice the
// environment makes, without making one itself.
TEST(GpuEngineComputeDevice, NamesTheDeviceTheEngineIsMadeOn) {
    for (const char* preference : {"cpu", "automatic"}) {
        if (std::string_view(preference) == "cpu")
            setenv("ZLK_COMPUTE_DEVICE", "cpu", 1);
        else
            unsetenv("ZLK_COMPUTE_DEVICE");
        DeviceLog log;
        zlk::ISDKFactory* sdk = zlk::createSDKFactory(&log);
        const std::string answer = zlk::gpuEngineComputeDevice();
        EXPECT_TRUE(log.devices.empty()) << preference;
        zlk::IPipeline* pipeline = sdk->newPipeline();
        zlk::IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
        configuration->setBackend(static_cast<int32_t>(zlk::Backend::gpu));
        ASSERT_EQ(pipeline->setConfiguration(configuration), zlk::ResultCode::ok);
        configuration->release();
        ASSERT_EQ(pipeline->enableSharpening(), zlk::ResultCode::ok) << preference;
        ASSERT_EQ(log.devices.size(), 1U) << preference;
        EXPECT_EQ(answer, log.devices.front()) << preference;
        // News, not a reason: an integration that keeps the reason for a refusal lets it pass.
        EXPECT_EQ(log.levels.front(), static_cast<int32_t>(zlk::LogLevel::info)) << preference;
        EXPECT_FALSE(zlk::explainsFailure(log.levels.front())) << preference;
        pipeline->release();
        sdk->release();
    }
    unsetenv("ZLK_COMPUTE_DEVICE");
}

}  // namespace
