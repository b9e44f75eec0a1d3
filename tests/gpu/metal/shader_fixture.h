// Runs kernels of the shader library through the compute device, one dispatch per call, on
// textures made from bytes and read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/metal/shaders/kernels.h"
#include "sys/metal/cpu_device.h"

namespace zlk::gpu::metal::test {

namespace mtl = sys::metal;

// A texture of the CPU device as its kernels see it, for tests that call the kernels' rows directly.
inline const mtl::CpuTexture& cpu(const std::shared_ptr<mtl::Texture>& texture) {
    return dynamic_cast<const mtl::CpuTexture&>(*texture);
}

class ShaderTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        library_ = device_->newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
        ASSERT_TRUE(library_) << error;
    }

    // A shared texture holding `bytes` (tightly packed rows), or zeros when `bytes` is empty.
    std::shared_ptr<mtl::Texture> texture(mtl::PixelFormat format, uint32_t width, uint32_t height,
                                          const std::vector<uint8_t>& bytes = {}) {
        auto texture = device_->newTexture(mtl::TextureDescriptor::texture2D(format, width, height));
        const size_t row = mtl::bytesPerPixel(format) * width;
        if (!bytes.empty()) {
            EXPECT_EQ(bytes.size(), row * height);
            texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, bytes.data(), row);
        }
        return texture;
    }

    // One colour everywhere.
    std::shared_ptr<mtl::Texture> filled(mtl::PixelFormat format, uint32_t width, uint32_t height,
                                         std::vector<uint8_t> texel) {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < width * height; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
        return texture(format, width, height, bytes);
    }

    static std::vector<uint8_t> bytes(const mtl::Texture& texture) {
        const size_t row = mtl::bytesPerPixel(texture.pixelFormat()) * texture.width();
        std::vector<uint8_t> out(row * texture.height());
        texture.getBytes(out.data(), row, mtl::Region::make2D(0, 0, texture.width(), texture.height()), 0);
        return out;
    }

    static std::vector<uint8_t> texel(const mtl::Texture& texture, uint32_t x, uint32_t y) {
        const size_t size = mtl::bytesPerPixel(texture.pixelFormat());
        std::vector<uint8_t> out(size);
        texture.getBytes(out.data(), size, mtl::Region::make2D(x, y, 1, 1), 0);
        return out;
    }

    // Dispatches the named kernel over `grid` after `bind` has set its arguments; the command buffer
    // must complete without error.
    void run(const std::string& name, mtl::Size grid, const std::function<void(mtl::ComputeCommandEncoder&)>& bind) {
        std::string error;
        auto state = device_->newComputePipelineState(library_->newFunctionWithName(name), error);
        ASSERT_TRUE(state) << name << ": " << error;
        auto commandBuffer = queue_->commandBuffer();
        mtl::ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
        encoder.setComputePipelineState(state);
        bind(encoder);
        encoder.dispatchThreads(grid, {std::min(grid.width, 16u), std::min(grid.height, 16u), 1});
        encoder.endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        ASSERT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::completed) << commandBuffer->error();
    }

    std::shared_ptr<mtl::Device> device_ = mtl::CpuDevice::create(2);
    std::shared_ptr<mtl::CommandQueue> queue_ = device_->newCommandQueue();
    std::shared_ptr<mtl::Library> library_;
};

}  // namespace zlk::gpu::metal::test
