// The CPU engine on frames made from pixel buffers: whatever holds the pixels (own memory with
// 64-byte rows, caller bytes with padded rows, a pool's buffer) and whichever byte order ("BGRA" or
// "RGBA") or range ("420f" or "420v"), the result must be the one the same pixels give from plain
// memory, byte for byte, and it must come back as a pixel buffer showing the engine's output.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu/cpu_pipeline.h"
#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "media/api_frame_adapter.h"
#include "media/apple_compat_frame.h"
#include "media/locked_frame.h"
#include "media/pixel_buffer_frame.h"
#include "support/image_fixtures.h"
#include "sys/corevideo/pixel_buffer.h"

namespace zlk {
namespace {

using image::Image;
using image::ImageFormat;
using image::USize;
using sys::corevideo::PixelBufferHolder;

// Odd on purpose: row tails, and the NV12 chroma plane rounded up.
constexpr USize kFrame{97, 61};
constexpr USize kModel{32, 18};

// The person fades in from the right, so the matte has every value and each effect changes pixels.
class RampMatte final : public ml::IMatteProducer {
public:
    USize inputSize() override { return kModel; }
    USize outputSize() override { return kModel; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < kModel.height; ++y)
            for (uint32_t x = 0; x < kModel.width; ++x) matte[y * stride + x] = static_cast<uint8_t>(x * 255 / 31);
    }
};

// An inverting 2x2x2 table.
image::ColorLUT invertingTable() {
    image::ColorLUT lut({2, 2, 2}, ImageFormat::rgba8);
    for (uint32_t i = 0; i < 8; ++i) {
        lut.data()[i * 4 + 0] = (i & 1) ? 0 : 255;
        lut.data()[i * 4 + 1] = (i & 2) ? 0 : 255;
        lut.data()[i * 4 + 2] = (i & 4) ? 0 : 255;
        lut.data()[i * 4 + 3] = 255;
    }
    return lut;
}

struct Effects {
    const char* name;
    std::function<void(CPUPipeline&)> enable;
};

const Effects kEffects[] = {
    {"blur", [](CPUPipeline& e) { e.enableBlurBackground(0.7F); }},
    {"replacement",
     [](CPUPipeline& e) {
         e.enableReplaceBackground();
         e.setBackgroundImage(image::testing::randomImage(40, 30, ImageFormat::bgra8, 5));
     }},
    {"removal", [](CPUPipeline& e) { e.enableReplaceBackground(); }},
    {"blur, table and sharpening",
     [](CPUPipeline& e) {
         e.enableBlurBackground(0.4F);
         e.enableColorCorrection();
         e.setColorCorrectionLut(invertingTable());
         e.setColorCorrectionPower(0.5F);
         e.setSharpeningPower(1.0F);
         e.enableSharpening();
     }},
};

// The bytes of every plane's rows (without padding), in order.
using Planes = std::vector<uint8_t>;

Planes planesOf(media::Frame& frame) {
    Planes bytes;
    media::LockedFrame locked(frame, LockAccess::read);
    const MediaFormat format = frame.mediaFormat();
    for (uint32_t i = 0; i < media::planeCount(format); ++i)
        for (uint32_t y = 0; y < media::planeRows(format, frame.size().height, i); ++y) {
            const uint8_t* row = locked.planeData(static_cast<int32_t>(i)) + int64_t{y} * locked.planeStride(static_cast<int32_t>(i));
            bytes.insert(bytes.end(), row, row + media::bytesPerLine(format, frame.size().width, i));
        }
    return bytes;
}

// The same through the pixel-buffer calls an application uses.
Planes planesOf(CVPixelBufferRef buffer) {
    Planes bytes;
    EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto copyRows = [&](const void* base, size_t bytesPerRow, size_t rowBytes, size_t rows) {
        for (size_t y = 0; y < rows; ++y) {
            const auto* row = static_cast<const uint8_t*>(base) + y * bytesPerRow;
            bytes.insert(bytes.end(), row, row + rowBytes);
        }
    };
    if (CVPixelBufferIsPlanar(buffer)) {
        for (size_t i = 0; i < 2; ++i)
            copyRows(CVPixelBufferGetBaseAddressOfPlane(buffer, i), CVPixelBufferGetBytesPerRowOfPlane(buffer, i),
                     CVPixelBufferGetWidthOfPlane(buffer, i) * (i == 0 ? 1 : 2), CVPixelBufferGetHeightOfPlane(buffer, i));
    } else {
        copyRows(CVPixelBufferGetBaseAddress(buffer), CVPixelBufferGetBytesPerRow(buffer),
                 CVPixelBufferGetWidth(buffer) * 4, CVPixelBufferGetHeight(buffer));
    }
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    return bytes;
}

void swapRedAndBlue(Planes& bytes) {
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
}

// Writes packed plane bytes (as planesOf gives them) into a locked buffer's planes.
void fill(CVPixelBufferRef buffer, const Planes& bytes) {
    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    size_t offset = 0;
    const size_t planes = CVPixelBufferIsPlanar(buffer) ? 2 : 1;
    for (size_t i = 0; i < planes; ++i) {
        const bool planar = planes == 2;
        auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(buffer, i)
                                                  : CVPixelBufferGetBaseAddress(buffer));
        const size_t bytesPerRow =
            planar ? CVPixelBufferGetBytesPerRowOfPlane(buffer, i) : CVPixelBufferGetBytesPerRow(buffer);
        const size_t rowBytes = planar ? CVPixelBufferGetWidthOfPlane(buffer, i) * (i == 0 ? 1 : 2)
                                       : CVPixelBufferGetWidth(buffer) * 4;
        const size_t rows = planar ? CVPixelBufferGetHeightOfPlane(buffer, i) : CVPixelBufferGetHeight(buffer);
        for (size_t y = 0; y < rows; ++y, offset += rowBytes) std::memcpy(base + y * bytesPerRow, &bytes[offset], rowBytes);
    }
    ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
}

// How a test makes the input buffer.
enum class Holder { ownMemory, callerBytes, pool };

struct InputCase {
    const char* name;
    OSType type;
    Holder holder;
};

const InputCase kInputs[] = {
    {"BGRA own memory", kCVPixelFormatType_32BGRA, Holder::ownMemory},
    {"BGRA caller bytes", kCVPixelFormatType_32BGRA, Holder::callerBytes},
    {"BGRA pool", kCVPixelFormatType_32BGRA, Holder::pool},
    {"RGBA own memory", kCVPixelFormatType_32RGBA, Holder::ownMemory},
    {"RGBA pool", kCVPixelFormatType_32RGBA, Holder::pool},
    {"420f own memory", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, Holder::ownMemory},
    {"420v pool", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, Holder::pool},
};

// Caller bytes with 20 bytes of padding per row; the padding holds garbage the engine must not read.
struct CallerMemory {
    std::vector<uint8_t> bytes;
    static void release(void*, const void*) {}
};

PixelBufferHolder makeBuffer(const InputCase& c, CallerMemory& caller) {
    CVPixelBufferRef buffer = nullptr;
    switch (c.holder) {
        case Holder::ownMemory:
            EXPECT_EQ(CVPixelBufferCreate(kFrame.width, kFrame.height, c.type, nullptr, &buffer), kCVReturnSuccess);
            break;
        case Holder::callerBytes: {
            const size_t bytesPerRow = kFrame.width * 4 + 20;
            caller.bytes.assign(bytesPerRow * kFrame.height, 0xA5);
            EXPECT_EQ(CVPixelBufferCreateWithBytes(kFrame.width, kFrame.height, c.type, caller.bytes.data(), bytesPerRow,
                                                   CallerMemory::release, nullptr, nullptr, &buffer),
                      kCVReturnSuccess);
            break;
        }
        case Holder::pool: {
            const CVPixelBufferAttributes attributes{kFrame.width, kFrame.height, c.type, false};
            CVPixelBufferPoolRef pool = nullptr;
            EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, &attributes, &pool), kCVReturnSuccess);
            EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &buffer), kCVReturnSuccess);
            CVPixelBufferPoolRelease(pool);  // the buffer keeps it
            break;
        }
    }
    return PixelBufferHolder(buffer);
}

TEST(CpuEngineOnPixelBuffers, GivesTheResultOfTheSamePixelsInMemory) {
    const Image picture = image::testing::randomImage(kFrame.width, kFrame.height, ImageFormat::bgra8, 11);
    // NV12 pictures are the BGRA picture encoded, so both kinds of input carry the same scene.
    std::vector<uint8_t> luma(kFrame.width * kFrame.height);
    std::vector<uint8_t> chroma(media::bytesPerLine(MediaFormat::nv12, kFrame.width, 1) *
                                media::planeRows(MediaFormat::nv12, kFrame.height, 1));
    const auto chromaStride = static_cast<int32_t>(media::bytesPerLine(MediaFormat::nv12, kFrame.width, 1));
    image::bgraToNv12(picture, luma.data(), static_cast<int32_t>(kFrame.width), chroma.data(), chromaStride);

    for (const Effects& effects : kEffects) {
        for (const InputCase& input : kInputs) {
            SCOPED_TRACE(std::string(effects.name) + " on " + input.name);
            const media::FrameFormat format = media::frameFormatOfPixelFormat(input.type);
            const bool nv12 = format.format == MediaFormat::nv12;
            const bool rgba = format.format == MediaFormat::rgba;

            // The reference: the same pixels as a frame over plain memory, BGRA or NV12.
            CPUPipeline reference;
            reference.setMatteProducer(std::make_shared<RampMatte>(), 0);
            effects.enable(reference);
            Image bgra(picture);
            uint8_t* nv12Planes[] = {luma.data(), chroma.data()};
            const int32_t nv12Strides[] = {static_cast<int32_t>(kFrame.width), chromaStride};
            uint8_t* bgraPlane[] = {bgra.data()};
            const int32_t bgraStride[] = {static_cast<int32_t>(bgra.stride())};
            const ProcessResult expected =
                nv12 ? reference.process(media::Frame::wrap(nv12Planes, nv12Strides, format, kFrame))
                     : reference.process(media::Frame::wrap(bgraPlane, bgraStride, MediaFormat::bgra, kFrame));
            ASSERT_EQ(expected.code, ResultCode::ok);
            Planes expectedBytes = planesOf(*expected.frame);
            if (rgba) swapRedAndBlue(expectedBytes);

            // The same pixels in a pixel buffer, through the frame factory's extension.
            CallerMemory caller;
            PixelBufferHolder buffer = makeBuffer(input, caller);
            ASSERT_TRUE(buffer);
            Planes inputBytes = nv12 ? planesOf(*media::Frame::wrap(nv12Planes, nv12Strides, format, kFrame))
                                     : planesOf(*media::Frame::wrap(bgraPlane, bgraStride, MediaFormat::bgra, kFrame));
            if (rgba) swapRedAndBlue(inputBytes);
            fill(buffer.get(), inputBytes);
            AppleCompatFrameFactoryImpl pixelBuffers;
            std::unique_ptr<IFrame, void (*)(IFrame*)> frame(pixelBuffers.newFrameWithCVPixelBuffer(buffer.get(), false),
                                                             [](IFrame* f) { f->release(); });
            ASSERT_TRUE(frame);

            CPUPipeline engine;
            engine.setMatteProducer(std::make_shared<RampMatte>(), 0);
            effects.enable(engine);
            const ProcessResult result = engine.process(internalFrame(frame.get()).frame);
            ASSERT_EQ(result.code, ResultCode::ok);
            EXPECT_EQ(result.frame->format(), format);

            // Out as a pixel buffer, as an application receives it.
            AppleCompatFrameImpl view(result.frame, true);
            CVPixelBufferRef out = view.toCVPixelBuffer();
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(CVPixelBufferGetPixelFormatType(out), input.type);
            EXPECT_TRUE(planesOf(out) == expectedBytes);
            // The input buffer was only read, and is unlocked again.
            EXPECT_TRUE(planesOf(buffer.get()) == inputBytes);
            EXPECT_FALSE(sys::corevideo::isLocked(buffer.get()));
        }
    }
}

}  // namespace
}  // namespace zlk
