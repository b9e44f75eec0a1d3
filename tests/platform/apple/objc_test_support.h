// What the Objective-C suites share: an autorelease pool per test, a test picture, and the C++
// interface called directly as the oracle for what the Objective-C layer must hand through.
#pragma once

#import <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#import "zlk/ZOLTSDK.h"

namespace zlk::apple::testing {

// Every test gets its own pool, drained after it: objects the layer autoreleases go at the end of
// the test that made them, so a leak or an early release shows in that test.
class ObjcTest : public ::testing::Test {
protected:
    void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
    void TearDown() override { [pool_ drain]; }

private:
    NSAutoreleasePool* pool_ = nil;
};

// A BGRA picture, memory order (first row on top), rows `stride` apart. Neighbouring bytes differ
// and it has edges for sharpening to work on.
inline std::vector<uint8_t> testPicture(uint32_t width, uint32_t height, size_t stride) {
    std::vector<uint8_t> rows(stride * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rows[y * stride + x * 4];
            const bool square = ((x / 6) + (y / 5)) % 2 == 0;
            p[0] = static_cast<uint8_t>(square ? 40 + x * 3 : 220 - y * 2);
            p[1] = static_cast<uint8_t>(square ? 60 + y * 4 : 190 - x);
            p[2] = static_cast<uint8_t>(square ? 30 + (x ^ y) : 200 - x - y);
            p[3] = 255;
        }
    }
    return rows;
}

// The same frame processed through the C++ interface with sharpening at `power` on the CPU
// engine (or `backend`): the layer forwards, so its result must be this, byte for byte.
struct CppResult {
    MediaFormat format = MediaFormat::bgra;
    std::vector<uint8_t> planes[2];
    int32_t strides[2] = {0, 0};
};
inline CppResult sharpenedThroughCpp(IFrame* (*make)(IFrameFactory*, void*), void* context, float power,
                                     Backend backend = Backend::cpu) {
    CppResult result;
    ISDKFactory* sdk = createSDKFactory();
    IFrameFactory* frames = sdk->newFrameFactory();
    IPipeline* pipeline = sdk->newPipeline();
    IPipelineConfiguration* configuration = pipeline->copyDefaultConfiguration();
    configuration->setBackend(static_cast<int32_t>(backend));
    EXPECT_EQ(pipeline->setConfiguration(configuration), ResultCode::ok);
    configuration->release();
    pipeline->setSharpeningPower(power);
    EXPECT_EQ(pipeline->enableSharpening(), ResultCode::ok);
    IFrame* input = make(frames, context);
    ResultCode code = ResultCode::failed;
    IFrame* output = pipeline->process(input, &code);
    EXPECT_EQ(code, ResultCode::ok);
    if (output != nullptr) {
        result.format = output->format();
        ILockedFrameData* locked = output->lock(LockAccess::read);
        const uint32_t planes = result.format == MediaFormat::nv12 ? 2 : 1;
        for (uint32_t plane = 0; plane < planes; ++plane) {
            const uint32_t rows = plane == 0 ? output->height() : (output->height() + 1) / 2;
            result.strides[plane] = locked->bytesPerLineOfPlanar(static_cast<int32_t>(plane));
            const uint8_t* data = locked->dataPointerOfPlanar(static_cast<int32_t>(plane));
            result.planes[plane].assign(data, data + size_t(result.strides[plane]) * rows);
        }
        locked->release();
        output->release();
    }
    input->release();
    pipeline->release();
    frames->release();
    sdk->release();
    return result;
}

// A configuration for the CPU engine, set on the pipeline.
inline void useCpuEngine(id<ZOLTPipeline> pipeline) {
    id<ZOLTPipelineConfiguration> configuration = [pipeline copyDefaultConfiguration];
    [configuration setBackend:static_cast<NSInteger>(Backend::cpu)];
    ASSERT_EQ([pipeline setConfiguration:configuration], 0);
    [configuration release];
}

// The BGRA bytes of a frame's first plane, row by row without padding.
inline std::vector<uint8_t> bgraRows(id<ZOLTFrame> frame) {
    std::vector<uint8_t> rows;
    id<ZOLTLockedFrameData> locked = [frame lock:1];
    if (locked == nil) return rows;
    const auto* data = static_cast<const uint8_t*>([locked dataPointerOfPlanar:0]);
    const unsigned stride = [locked bytesPerLineOfPlanar:0];
    for (unsigned y = 0; y < [frame height]; ++y) {
        rows.insert(rows.end(), data + size_t{y} * stride, data + size_t{y} * stride + size_t{[frame width]} * 4);
    }
    return rows;
}

}  // namespace zlk::apple::testing
