// The device's area shrink (AreaShrinkKernel) against the matte request's shrink of the same
// rectangle cut out of the frame, byte for byte, over a table of frames, rectangles and network
// input sizes: every method the resizer picks (copy, 2 x 2 and whole blocks, fractional cells,
// enlargement along one axis or both), odd sizes, rectangles one pixel wide or high and at every
// corner, BGRA and RGBA frames.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/matte_request.h"
#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/shaders/kernels.h"
#include "image/image_ops.h"
#include "support/fake_models.h"

namespace zlk::gpu::metal::test {

struct AreaShrinkCase {
    image::USize frame;
    mtl::Region rect;
    image::USize input;
    bool rgba = false;
};

inline std::vector<AreaShrinkCase> areaShrinkCases() {
    using R = mtl::Region;
    return {
        {{1920, 1080}, R::make2D(0, 0, 1920, 1080), {256, 144}},     // the landscape network at 1080p
        {{640, 360}, R::make2D(0, 0, 640, 360), {256, 256}, true},   // the square one, RGBA
        {{700, 500}, R::make2D(181, 43, 512, 288), {256, 144}},      // 2 x 2 blocks
        {{800, 450}, R::make2D(20, 6, 768, 432), {256, 144}, true},  // 3 x 3 blocks
        {{301, 203}, R::make2D(0, 0, 257, 145), {256, 144}},         // barely shrinking, top left
        {{301, 203}, R::make2D(44, 58, 257, 145), {256, 144}},       // bottom right
        {{333, 187}, R::make2D(0, 0, 333, 187), {37, 23}},           // odd sizes
        {{97, 61}, R::make2D(0, 61 - 23, 41, 23), {7, 5}, true},     // bottom left
        {{97, 61}, R::make2D(97 - 41, 0, 41, 23), {7, 5}},           // top right
        {{300, 200}, R::make2D(3, 5, 256, 144), {256, 144}},         // the same size: a copy
        {{640, 360}, R::make2D(440, 240, 200, 120), {256, 144}},     // enlarged both ways, at a corner
        {{640, 360}, R::make2D(10, 20, 300, 100), {256, 144}},       // narrower, but taller than the rect
        {{64, 300}, R::make2D(63, 0, 1, 300), {256, 144}},           // 1 x N
        {{300, 64}, R::make2D(0, 63, 300, 1), {256, 144}, true},     // N x 1
        {{5, 5}, R::make2D(4, 4, 1, 1), {256, 144}},                 // one pixel
        {{1, 900}, R::make2D(0, 0, 1, 900), {1, 9}},                 // one column into one column
    };
}

// A frame whose neighbouring bytes differ widely, so any tap read from the wrong place shows.
inline image::Image areaShrinkFrame(image::USize size, bool rgba) {
    image::Image frame(size, rgba ? image::ImageFormat::rgba8 : image::ImageFormat::bgra8);
    uint32_t state = size.width * 31u + size.height;
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < 4 * size.width; ++x) {
            state = state * 1664525u + 1013904223u;
            frame.row(y)[x] = static_cast<uint8_t>((x * 3 + y * 5) / 2 + (state >> 26));
        }
    return frame;
}

// What the matte request gives the network for this rectangle of the frame.
inline image::Image areaShrinkExpected(const image::Image& frame, const AreaShrinkCase& c) {
    MatteRequest request;
    request.setProducer(std::make_shared<testing_support::EllipseMatte>(c.input), 0);
    image::Image input;
    request.shrinkForModel(frame, PixelRect{c.rect.origin.x, c.rect.origin.y, c.rect.size.width, c.rect.size.height},
                           input);
    return input;
}

inline void expectAreaShrinkAsTheMatteRequest(const std::shared_ptr<mtl::Device>& device) {
    std::string error;
    auto library = device->newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    ASSERT_TRUE(library) << error;
    AreaShrinkKernel kernel;
    ASSERT_TRUE(kernel.create(device, library));
    auto queue = device->newCommandQueue();
    for (const AreaShrinkCase& c : areaShrinkCases()) {
        SCOPED_TRACE(testing::Message() << c.frame.width << "x" << c.frame.height << " rect " << c.rect.origin.x << ","
                                        << c.rect.origin.y << " " << c.rect.size.width << "x" << c.rect.size.height
                                        << " into " << c.input.width << "x" << c.input.height
                                        << (c.rgba ? " rgba" : " bgra"));
        const image::Image frame = areaShrinkFrame(c.frame, c.rgba);
        const image::Image expected = areaShrinkExpected(frame, c);
        ASSERT_EQ(expected.size(), c.input);
        auto source = device->newTexture(mtl::TextureDescriptor::texture2D(
            c.rgba ? mtl::PixelFormat::rgba8Unorm : mtl::PixelFormat::bgra8Unorm, c.frame.width, c.frame.height));
        auto target = device->newTexture(
            mtl::TextureDescriptor::texture2D(mtl::PixelFormat::bgra8Unorm, c.input.width, c.input.height));
        ASSERT_TRUE(source && target);
        source->replaceRegion(mtl::Region::make2D(0, 0, c.frame.width, c.frame.height), 0, frame.data(),
                              static_cast<size_t>(frame.stride()));
        auto commandBuffer = queue->commandBuffer();
        ASSERT_TRUE(kernel.encode(*commandBuffer, Texture(source), &c.rect, Texture(target)));
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        ASSERT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::completed) << commandBuffer->error();
        image::Image actual(c.input, image::ImageFormat::bgra8);
        target->getBytes(actual.data(), static_cast<size_t>(actual.stride()),
                         mtl::Region::make2D(0, 0, c.input.width, c.input.height), 0);
        for (uint32_t y = 0; y < c.input.height; ++y)
            for (uint32_t x = 0; x < 4 * c.input.width; ++x)
                ASSERT_EQ(actual.row(y)[x], expected.row(y)[x]) << "pixel " << x / 4 << "," << y << " byte " << x % 4;
    }
}

}  // namespace zlk::gpu::metal::test
