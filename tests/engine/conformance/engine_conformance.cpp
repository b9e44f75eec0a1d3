#include "engine_conformance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/effect_table.h"
#include "engine/matte_request.h"
#include "engine/smart_zoom_controller.h"
#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "media/locked_frame.h"
#include "media/pixel_buffer_frame.h"
#include "support/fake_models.h"
#include "support/image_fixtures.h"
#include "sys/corevideo/pixel_buffer.h"

namespace zlk::conformance {

using image::Image;
using image::ImageFormat;
using image::USize;

namespace {

constexpr USize kFrame{128, 72};

using testing_support::EllipseMatte;
using testing_support::FixedFace;

// Background: fine vertical stripes that a blur must smooth; person: a flat colour.
Image testPicture() {
    Image picture(kFrame, ImageFormat::bgra8);
    for (uint32_t y = 0; y < kFrame.height; ++y)
        for (uint32_t x = 0; x < kFrame.width; ++x) {
            uint8_t* p = picture.row(y) + x * 4;
            const bool stripe = (x / 2) % 2 == 0;
            p[0] = stripe ? 220 : 30;
            p[1] = stripe ? 200 : 50;
            p[2] = stripe ? 180 : 70;
            p[3] = 255;
        }
    // The person region (well inside the ellipse) is flat.
    for (uint32_t y = 30; y < 42; ++y)
        for (uint32_t x = 56; x < 72; ++x) {
            uint8_t* p = picture.row(y) + x * 4;
            p[0] = 90, p[1] = 100, p[2] = 110;
        }
    return picture;
}

// The picture as the bytes of a frame's planes: BGRA, RGBA, or NV12 in the format's range.
struct PlaneBytes {
    std::vector<uint8_t> bytes[2];
    uint32_t rowBytes[2] = {0, 0};
    uint32_t rows[2] = {0, 0};
    int planes = 1;
};

PlaneBytes encode(const Image& picture, media::FrameFormat format) {
    PlaneBytes out;
    const USize size = picture.size();
    if (format.format == MediaFormat::nv12) {
        out.planes = 2;
        out.rowBytes[0] = size.width, out.rows[0] = size.height;
        out.rowBytes[1] = (size.width + 1) / 2 * 2, out.rows[1] = (size.height + 1) / 2;
        for (int p = 0; p < 2; ++p) out.bytes[p].resize(size_t{out.rowBytes[p]} * out.rows[p]);
        image::bgraToNv12(picture, out.bytes[0].data(), static_cast<int32_t>(out.rowBytes[0]), out.bytes[1].data(),
                          static_cast<int32_t>(out.rowBytes[1]), media::yuvRange(format.range));
        return out;
    }
    Image converted;
    image::convertImageFormat(picture, converted,
                              format.format == MediaFormat::rgba ? ImageFormat::rgba8 : ImageFormat::bgra8);
    out.rowBytes[0] = size.width * 4, out.rows[0] = size.height;
    out.bytes[0].resize(size_t{out.rowBytes[0]} * out.rows[0]);
    for (uint32_t y = 0; y < size.height; ++y)
        std::memcpy(out.bytes[0].data() + size_t{y} * out.rowBytes[0], converted.row(y), out.rowBytes[0]);
    return out;
}

SourcedFrame allocatedFrame(const Image& picture, media::FrameFormat format) {
    const PlaneBytes planes = encode(picture, format);
    auto frame = media::makeSharedFrame(format, picture.size());
    const media::LockedFrame locked(*frame, LockAccess::write);
    for (int p = 0; p < planes.planes; ++p)
        image::copyPlane(planes.bytes[p].data(), planes.rowBytes[p], locked.planeData(p), locked.planeStride(p),
                         planes.rowBytes[p], planes.rows[p]);
    return {frame, nullptr};
}

// Caller memory whose rows are 12 bytes longer than their pixels.
SourcedFrame callerMemoryFrame(const Image& picture, media::FrameFormat format) {
    constexpr uint32_t kPadding = 12;
    const PlaneBytes planes = encode(picture, format);
    auto memory = std::make_shared<std::vector<std::vector<uint8_t>>>(planes.planes);
    uint8_t* pointers[2] = {nullptr, nullptr};
    int32_t strides[2] = {0, 0};
    for (int p = 0; p < planes.planes; ++p) {
        strides[p] = static_cast<int32_t>(planes.rowBytes[p] + kPadding);
        (*memory)[p].assign(size_t(strides[p]) * planes.rows[p], 0xAB);
        pointers[p] = (*memory)[p].data();
        image::copyPlane(planes.bytes[p].data(), planes.rowBytes[p], pointers[p], strides[p], planes.rowBytes[p],
                         planes.rows[p]);
    }
    const auto count = static_cast<size_t>(planes.planes);
    std::shared_ptr<media::Frame> frame =
        media::Frame::wrap({pointers, count}, {strides, count}, format, picture.size());
    return {std::move(frame), std::move(memory)};
}

// How a pixel-buffer source gets its buffer.
enum class BufferHolder { ownMemory, callerBytes, pool };

void freeCallerBytes(void* memory, const void*) { delete[] static_cast<uint8_t*>(memory); }

// A pixel buffer of the format's type ("420f"/"420v" by the range) holding the picture, wrapped as a
// frame of storage pixelBuffer. The frame holds its own reference to the buffer.
SourcedFrame pixelBufferFrame(const Image& picture, media::FrameFormat format, BufferHolder holder) {
    const PlaneBytes planes = encode(picture, format);
    const OSType type = media::pixelFormatOfFrameFormat(format);
    const USize size = picture.size();
    CVPixelBufferRef made = nullptr;
    CVReturn status = kCVReturnError;
    switch (holder) {
        case BufferHolder::ownMemory:
            status = CVPixelBufferCreate(size.width, size.height, type, nullptr, &made);
            break;
        case BufferHolder::callerBytes: {
            // Single-plane only; rows 20 bytes longer than the pixels, freed by the release callback.
            const size_t bytesPerRow = size_t{planes.rowBytes[0]} + 20;
            auto* memory = new uint8_t[bytesPerRow * size.height];
            status = CVPixelBufferCreateWithBytes(size.width, size.height, type, memory, bytesPerRow, freeCallerBytes,
                                                  memory, nullptr, &made);
            if (status != kCVReturnSuccess) delete[] memory;
            break;
        }
        case BufferHolder::pool: {
            const CVPixelBufferAttributes attributes{size.width, size.height, type, true};
            CVPixelBufferPoolRef pool = nullptr;
            status = CVPixelBufferPoolCreate(nullptr, &attributes, &pool);
            if (status == kCVReturnSuccess) status = CVPixelBufferPoolCreatePixelBuffer(pool, &made);
            CVPixelBufferPoolRelease(pool);  // a buffer keeps its pool
            break;
        }
    }
    EXPECT_EQ(status, kCVReturnSuccess);
    const sys::corevideo::PixelBufferHolder buffer(made);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(made, 0), kCVReturnSuccess);
    for (int p = 0; p < planes.planes; ++p) {
        const bool planar = CVPixelBufferIsPlanar(made);
        auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(made, size_t(p))
                                                  : CVPixelBufferGetBaseAddress(made));
        const size_t bytesPerRow =
            planar ? CVPixelBufferGetBytesPerRowOfPlane(made, size_t(p)) : CVPixelBufferGetBytesPerRow(made);
        image::copyPlane(planes.bytes[p].data(), planes.rowBytes[p], base, static_cast<int32_t>(bytesPerRow),
                         planes.rowBytes[p], planes.rows[p]);
    }
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(made, 0), kCVReturnSuccess);
    return {media::wrapPixelBuffer(made, holder == BufferHolder::pool), nullptr};
}

// Bytes a GPU engine's output buffers are filled with before each frame (under the test hook): a
// run of them in a result is output the engine never wrote.
bool holdsCanary(const uint8_t* row, size_t bytes) {
    constexpr size_t kRun = 16;
    size_t run = 0;
    for (size_t x = 0; x < bytes; ++x) {
        run = row[x] == kOutputCanary[x % 4] ? run + 1 : 0;
        if (run == kRun) return true;
    }
    return false;
}

// Whether any row of any plane of the frame holds a run of canary bytes.
bool holdsCanary(media::Frame& frame) {
    const media::LockedFrame planes(frame, LockAccess::read);
    const USize size = frame.size();
    const bool nv12 = frame.mediaFormat() == MediaFormat::nv12;
    for (int p = 0; p < (nv12 ? 2 : 1); ++p) {
        const uint32_t rows = p == 0 ? size.height : (size.height + 1) / 2;
        const size_t bytes = nv12 ? (p == 0 ? size.width : (size.width + 1) / 2 * 2) : size_t{size.width} * 4;
        for (uint32_t y = 0; y < rows; ++y)
            if (holdsCanary(planes.planeData(p) + ptrdiff_t{y} * planes.planeStride(p), bytes)) return true;
    }
    return false;
}

// A frame's pixels as BGRA (NV12 decoded in the range it is labelled with).
Image bgraPixels(media::Frame& frame) {
    if (frame.mediaFormat() == MediaFormat::nv12) {
        const media::LockedFrame planes(frame, LockAccess::read);
        Image out;
        image::nv12ToBgra(planes.planeData(0), planes.planeStride(0), planes.planeData(1), planes.planeStride(1),
                          frame.size().width, frame.size().height, media::yuvRange(frame.format().range), out);
        return out;
    }
    media::LockedImage locked(frame, LockAccess::read);
    Image out;
    image::convertImageFormat(locked.image(), out, ImageFormat::bgra8);
    return out;
}

const uint8_t* pixel(const Image& image, uint32_t x, uint32_t y) { return image.row(y) + x * 4; }

bool samePixels(const Image& a, const Image& b) {
    if (a.size() != b.size()) return false;
    for (uint32_t y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) return false;
    return true;
}

int largestDifference(const Image& a, const Image& b) {
    int largest = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint64_t x = 0; x < a.rowBytes(); ++x) largest = std::max(largest, std::abs(a.row(y)[x] - b.row(y)[x]));
    return largest;
}

// A table mapping every colour to (B, G, R) = (30, 20, 10).
image::ColorLUT constantTable() {
    image::ColorLUT lut({2, 2, 2}, ImageFormat::rgba8);
    for (int i = 0; i < 8; ++i) {
        lut.data()[i * 4 + 0] = 10;
        lut.data()[i * 4 + 1] = 20;
        lut.data()[i * 4 + 2] = 30;
        lut.data()[i * 4 + 3] = 255;
    }
    return lut;
}

Image filledPicture(USize size, uint8_t b, uint8_t g, uint8_t r) {
    Image out(size, ImageFormat::bgra8);
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = out.row(y) + 4 * x;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    return out;
}

}  // namespace

std::vector<FrameSource> memoryFrameSources() {
    return {{"allocated", allocatedFrame}, {"caller_memory", callerMemoryFrame}};
}

std::vector<FrameSource> pixelBufferFrameSources() {
    const auto callerBytesOrOwn = [](const Image& picture, media::FrameFormat format) {
        // Caller bytes come in one plane; NV12 buffers here are the buffer's own memory.
        return pixelBufferFrame(
            picture, format, format.format == MediaFormat::nv12 ? BufferHolder::ownMemory : BufferHolder::callerBytes);
    };
    return {{"pixel_buffer",
             [](const Image& picture, media::FrameFormat format) {
                 return pixelBufferFrame(picture, format, BufferHolder::ownMemory);
             }},
            {"pixel_buffer_caller_bytes", callerBytesOrOwn},
            {"pixel_buffer_pool", [](const Image& picture, media::FrameFormat format) {
                 return pixelBufferFrame(picture, format, BufferHolder::pool);
             }}};
}

void PrintTo(const EngineProfile& profile, std::ostream* out) { *out << profile.name; }
void PrintTo(const FrameSource& source, std::ostream* out) { *out << source.name; }

std::string conformanceCaseName(const ::testing::TestParamInfo<ConformanceCase>& info) {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

void EngineConformance::TearDown() {
    engine.reset();
    if (profile().afterCase) profile().afterCase();
}

void EngineConformance::SetUp() {
    if (profile().unavailable)
        if (const std::string reason = profile().unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    engine = profile().make(clock);
    ASSERT_TRUE(engine);
    engine->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    // The fixed ellipse does not follow the picture, so a region round it would shrink frame after
    // frame; the region is held to its behaviour with a producer that segments by content.
    engine->setMatteRegionTracking(false);
    picture = testPicture();
}

Image EngineConformance::run(const Image& input, media::FrameFormat format) {
    const SourcedFrame frame = source().make(input, format);
    const ProcessResult result = engine->process(frame.frame);
    EXPECT_EQ(result.code, ResultCode::ok);
    if (!result.frame) return {};
    EXPECT_EQ(result.frame->size(), input.size());
    // The range too: NV12 bytes are labelled with the range they were given in.
    EXPECT_EQ(result.frame->format(), format);
    EXPECT_FALSE(holdsCanary(*result.frame)) << "part of the output was never written";
    return bgraPixels(*result.frame);
}

TEST_P(EngineConformance, NothingToProcessWithoutAnEffect) {
    const SourcedFrame frame = source().make(picture, MediaFormat::bgra);
    const ProcessResult result = engine->process(frame.frame);
    EXPECT_EQ(result.code, ResultCode::nothingToProcess);
    EXPECT_FALSE(result.frame);

    // Switched on and off again: nothing to do once more.
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    engine->disableBlurBackground();
    engine->disableSharpening();
    EXPECT_EQ(engine->process(frame.frame).code, ResultCode::nothingToProcess);
}

// A frame without pixels is refused before anything else, with or without an effect on, and in
// every format: not answered with an empty frame, nor with nothingToProcess.
TEST_P(EngineConformance, FramesWithoutPixelsAreInvalidArguments) {
    for (const bool effectOn : {false, true}) {
        if (effectOn) {
            ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
        }
        for (const MediaFormat format : {MediaFormat::bgra, MediaFormat::rgba, MediaFormat::nv12})
            for (const USize size : {USize{0, 72}, USize{128, 0}, USize{0, 0}}) {
                const ProcessResult result = engine->process(media::makeSharedFrame(format, size));
                EXPECT_EQ(result.code, ResultCode::invalidArgument)
                    << "effect " << effectOn << " format " << int(format) << " " << size.width << "x" << size.height;
                EXPECT_FALSE(result.frame);
            }
    }
}

TEST_P(EngineConformance, SwitchesAndTheirRanges) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(engine->enableBlurBackground(bad), ResultCode::invalidArgument);
        EXPECT_FALSE(engine->isBlurBackgroundEnabled(nullptr));
    }
    // The engines clamp into the table's range.
    const effects::LevelRow& blur = effects::levelRow(effects::Effect::blur);
    ASSERT_EQ(blur.outOfRange, effects::OutOfRange::clamp);
    struct Case {
        float given, stored;
    };
    const float inside = blur.min + 0.25F * (blur.max - blur.min);
    for (const Case c : {Case{blur.max + 0.7F, blur.max}, Case{blur.min - 0.2F, blur.min}, Case{inside, inside}}) {
        ASSERT_EQ(engine->enableBlurBackground(c.given), ResultCode::ok);
        float power = -1;
        EXPECT_TRUE(engine->isBlurBackgroundEnabled(&power));
        EXPECT_EQ(power, c.stored);
    }
    const ResultCode beautify = profile().hasBeautification ? ResultCode::ok : ResultCode::failed;
    EXPECT_EQ(engine->enableBeautification(), beautify);
    EXPECT_EQ(engine->enableDenoiseBackground(), beautify);
    EXPECT_EQ(engine->isBeautificationEnabled(), profile().hasBeautification);
    EXPECT_EQ(engine->isDenoiseBackgroundEnabled(), profile().hasBeautification);
    EXPECT_EQ(engine->enableFaceDetectorEffect(), ResultCode::failed);
    EXPECT_EQ(engine->beautificationParams(), (BilateralFilterParams{0.035, 0.1, 0.48}));
}

TEST_P(EngineConformance, EveryFormatKeepsItsSizeAndFormat) {
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    const media::FrameFormat formats[] = {MediaFormat::bgra, MediaFormat::rgba,
                                          media::FrameFormat(MediaFormat::nv12, media::RangeType::video),
                                          media::FrameFormat(MediaFormat::nv12, media::RangeType::full)};
    for (const media::FrameFormat format : formats)
        for (const USize size : {kFrame, USize{66, 40}}) {
            SCOPED_TRACE(testing::Message() << "format " << int(format.format) << " range " << int(format.range)
                                            << " size " << size.width << "x" << size.height);
            Image input(size, ImageFormat::bgra8);
            image::resizeImage(picture, input, size, image::Interpolation::linear);
            run(input, format);
        }
}

TEST_P(EngineConformance, BlurSmoothsTheBackgroundAndKeepsThePerson) {
    ASSERT_EQ(engine->enableBlurBackground(1.0F), ResultCode::ok);
    const Image out = run(picture);
    // Neighbouring stripe pixels in a corner come much closer together.
    const int before = std::abs(pixel(picture, 4, 4)[0] - pixel(picture, 6, 4)[0]);
    const int after = std::abs(pixel(out, 4, 4)[0] - pixel(out, 6, 4)[0]);
    EXPECT_LT(after, before / 4);
    for (const auto& [x, y] : {std::pair{60u, 34u}, std::pair{64u, 36u}, std::pair{70u, 40u}})
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(pixel(out, x, y)[c], pixel(picture, x, y)[c], profile().blurPersonTolerance) << x << "," << y;
}

TEST_P(EngineConformance, ReplacementShowsTheBackgroundWhereTheMatteIsZero) {
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    ASSERT_EQ(engine->setBackgroundImage(filledPicture({32, 18}, 0, 200, 0)), ResultCode::ok);
    const Image out = run(picture);
    EXPECT_EQ(pixel(out, 2, 2)[0], 0);
    EXPECT_EQ(pixel(out, 2, 2)[1], 200);
    EXPECT_EQ(pixel(out, 125, 70)[1], 200);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel(out, 64, 36)[c], pixel(picture, 64, 36)[c]);

    engine->clearBackgroundImage();  // now removal: the shaped matte becomes alpha
    const Image removed = run(picture);
    EXPECT_EQ(pixel(removed, 2, 2)[3], 0);
    EXPECT_EQ(pixel(removed, 64, 36)[3], 255);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixel(removed, 2, 2)[c], pixel(picture, 2, 2)[c]);
}

namespace {

// Keeps a copy of the network input it was given and answers with a full matte.
class RecordingMatte final : public ml::IMatteProducer {
public:
    explicit RecordingMatte(USize size) : size_(size) {}
    USize inputSize() override { return size_; }
    USize outputSize() override { return size_; }
    void produce(const uint8_t* bgra, size_t stride, uint8_t* matte, size_t matteStride) override {
        input = Image(size_, ImageFormat::bgra8);
        for (uint32_t y = 0; y < size_.height; ++y) {
            std::memcpy(input.row(y), bgra + y * stride, size_t{size_.width} * 4);
            std::memset(matte + y * matteStride, 255, size_.width);
        }
    }
    Image input;

private:
    USize size_;
};

}  // namespace

// Every engine gives the network the matte request's shrink of the frame, whatever the frame's
// shape (so both engines get the same matte), and lines of one pixel still give a matte.
TEST_P(EngineConformance, TheNetworkSeesTheSharedShrinkAtEveryShape) {
    const auto landscape = std::make_shared<RecordingMatte>(USize{32, 18});
    const auto square = std::make_shared<RecordingMatte>(USize{24, 24});
    engine->setMatteProducer(landscape, 0);
    engine->setMatteProducer(square, 1);
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);  // removal: alpha = matte
    MatteRequest reference;
    reference.setProducer(landscape, 0);
    reference.setProducer(square, 1);
    const USize shapes[] = {{160, 120}, {192, 108}, {120, 120}, {90, 160}, {160, 100}, {1, 48}, {48, 1}, {1, 1}};
    for (const USize shape : shapes) {
        const auto label = std::to_string(shape.width) + "x" + std::to_string(shape.height);
        const Image frame = image::testing::randomImage(shape.width, shape.height, ImageFormat::bgra8, shape.width);
        Image opaque = frame;
        for (uint32_t y = 0; y < shape.height; ++y)
            for (uint32_t x = 0; x < shape.width; ++x) opaque.row(y)[4 * x + 3] = 255;
        const Image out = run(opaque);
        ASSERT_EQ(out.size(), shape) << label;
        Image expected;
        reference.shrinkForModel(opaque, PixelRect::whole(opaque.size()), expected);
        const Image& seen = reference.prefersSquareNetwork(shape) ? square->input : landscape->input;
        ASSERT_EQ(seen.size(), expected.size()) << label;
        double worst = 0;
        for (uint32_t y = 0; y < expected.height(); ++y)
            for (uint32_t x = 0; x < 4 * expected.width(); ++x)
                if (x % 4 != 3) worst = std::max(worst, std::abs(double(seen.row(y)[x]) - expected.row(y)[x]));
        EXPECT_EQ(worst, 0) << label;
        EXPECT_EQ(pixel(out, shape.width / 2, shape.height / 2)[3], 255) << label;
    }
}

namespace {

// Person wherever the network's input is green (G at least 128), as a network segments by content;
// keeps a copy of its last input and counts its calls.
class GreenMatte final : public ml::IMatteProducer {
public:
    explicit GreenMatte(USize size) : size_(size) {}
    USize inputSize() override { return size_; }
    USize outputSize() override { return size_; }
    void produce(const uint8_t* bgra, size_t stride, uint8_t* matte, size_t matteStride) override {
        ++calls;
        input = Image(size_, ImageFormat::bgra8);
        for (uint32_t y = 0; y < size_.height; ++y) {
            std::memcpy(input.row(y), bgra + y * stride, size_t{size_.width} * 4);
            for (uint32_t x = 0; x < size_.width; ++x)
                matte[y * matteStride + x] = bgra[y * stride + 4 * x + 1] >= 128 ? 255 : 0;
        }
    }
    Image input;
    int calls = 0;

private:
    USize size_;
};

}  // namespace

// Every engine gives the network the matte request's region round the person (the whole frame
// when there is no region), frame after frame, whatever the frame's shape: a reference request
// driven with the same frames plans the same regions and its network gets the same input, byte for
// byte, so both engines get the same matte. The alpha keeps the person and drops the background.
// A person at a frame corner, lines of one pixel, no person, and a new frame size at every case.
TEST_P(EngineConformance, TheNetworkSeesTheRegionRoundThePersonAtEveryShape) {
    const auto landscape = std::make_shared<GreenMatte>(USize{32, 18});
    const auto square = std::make_shared<GreenMatte>(USize{24, 24});
    engine->setMatteProducer(landscape, 0);
    engine->setMatteProducer(square, 1);
    engine->setMatteRegionTracking(true);
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);  // removal: alpha = matte
    const auto referenceLandscape = std::make_shared<GreenMatte>(USize{32, 18});
    const auto referenceSquare = std::make_shared<GreenMatte>(USize{24, 24});
    MatteRequest reference;
    reference.setProducer(referenceLandscape, 0);
    reference.setProducer(referenceSquare, 1);
    struct Case {
        USize frame;
        PixelRect person;  // empty: no person
    };
    const Case cases[] = {{{192, 108}, {80, 24, 24, 60}},  {{160, 120}, {0, 0, 30, 50}},
                          {{120, 120}, {40, 30, 24, 70}},  {{90, 160}, {30, 60, 24, 70}},
                          {{192, 108}, {150, 48, 42, 60}}, {{1, 48}, {0, 10, 1, 20}},
                          {{48, 1}, {10, 0, 20, 1}},       {{160, 120}, {}}};
    int regions = 0;
    for (const Case& c : cases) {
        const auto label = std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height);
        Image frame = filledPicture(c.frame, 40, 60, 80);
        for (uint32_t y = c.person.y; y < c.person.y + c.person.height; ++y)
            for (uint32_t x = c.person.x; x < c.person.x + c.person.width; ++x) frame.row(y)[4 * x + 1] = 220;
        for (int t = 0; t < 3; ++t) {
            const Image out = run(frame);
            ASSERT_EQ(out.size(), c.frame) << label;
            const PixelRect region = reference.modelRegion(c.frame);
            if (region != PixelRect::whole(c.frame)) ++regions;
            Image expected, matte;
            reference.shrinkForModel(frame, region, expected);
            reference.request(expected, c.frame, matte);
            // Each network is called as often as the reference's and last saw the same input (a frame
            // that places a region runs the network a second time, on that region).
            EXPECT_EQ(landscape->calls, referenceLandscape->calls) << label << " frame " << t;
            EXPECT_EQ(square->calls, referenceSquare->calls) << label << " frame " << t;
            for (const auto& [seen, theirs] : {std::pair{&landscape->input, &referenceLandscape->input},
                                               std::pair{&square->input, &referenceSquare->input}}) {
                ASSERT_EQ(seen->size(), theirs->size()) << label << " frame " << t;
                int worst = 0;
                for (uint32_t y = 0; y < theirs->height(); ++y)
                    for (uint32_t x = 0; x < 4 * theirs->width(); ++x)
                        if (x % 4 != 3) worst = std::max(worst, std::abs(int(seen->row(y)[x]) - theirs->row(y)[x]));
                EXPECT_EQ(worst, 0) << label << " frame " << t;
            }
            if (c.person.width > 4 && c.person.height > 4) {
                EXPECT_EQ(pixel(out, c.person.x + c.person.width / 2, c.person.y + c.person.height / 2)[3], 255)
                    << label << " frame " << t;
            }
            // Far from the person, background.
            const uint32_t farX = c.person.x + c.person.width / 2 < c.frame.width / 2 ? c.frame.width - 1 : 0;
            if (c.frame.width > 40) {
                EXPECT_EQ(pixel(out, farX, c.frame.height / 2)[3], 0) << label << " frame " << t;
            }
        }
    }
    EXPECT_GE(regions, 6);  // the one-person cases' later frames
}

// A matte with no person and one that is all person, at shapes down to lines of one pixel and with
// the frame size changing every frame: removal gives the same alpha everywhere.
TEST_P(EngineConformance, AnEmptyOrFullMatteAtEveryShape) {
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    const USize shapes[] = {{1, 48}, {160, 120}, {48, 1}, {90, 160}, {192, 108}};
    for (const int fill : {0, 255}) {
        engine->setMatteProducer(std::make_shared<EllipseMatte>(USize{32, 18}, fill), 0);
        engine->setMatteProducer(std::make_shared<EllipseMatte>(USize{24, 24}, fill), 1);
        for (const USize shape : shapes) {
            const Image out = run(filledPicture(shape, 90, 120, 150));
            ASSERT_EQ(out.size(), shape);
            for (uint32_t y = 0; y < shape.height; ++y)
                for (uint32_t x = 0; x < shape.width; ++x)
                    ASSERT_EQ(pixel(out, x, y)[3], fill)
                        << shape.width << "x" << shape.height << " at " << x << "," << y;
        }
    }
}

// A blurred replacement background of any size fills the frame: one far narrower or flatter than
// the frame still covers it (a flat colour stays that colour under the blur).
TEST_P(EngineConformance, BlurredReplacementOfAnyBackgroundSizeFillsTheFrame) {
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    ASSERT_EQ(engine->enableBlurBackground(1.0F), ResultCode::ok);
    for (const USize size : {USize{1, 72}, USize{2, 1}, USize{1, 1}, USize{128, 1}, USize{4000, 3}}) {
        ASSERT_EQ(engine->setBackgroundImage(filledPicture(size, 0, 200, 0)), ResultCode::ok);
        const Image out = run(picture);
        if (out.empty()) continue;
        for (const auto& [x, y] : {std::pair{2u, 2u}, std::pair{125u, 70u}, std::pair{2u, 70u}}) {
            EXPECT_EQ(pixel(out, x, y)[0], 0) << size.width << "x" << size.height << " at " << x << "," << y;
            EXPECT_EQ(pixel(out, x, y)[1], 200) << size.width << "x" << size.height << " at " << x << "," << y;
        }
    }
}

// The person as a bright rectangle a little narrower than the producer's ellipse, on a dark
// background: with refinement on, the matte leaves the ellipse for the rectangle's edge; switched
// off again, every result is the one an engine that never refined gives, byte for byte.
TEST_P(EngineConformance, MatteRefinementFollowsThePictureAndOffKeepsTheBytes) {
    Image person = filledPicture(kFrame, 40, 40, 40);
    for (uint32_t y = 14; y < 58; ++y)
        for (uint32_t x = 46; x < 82; ++x) std::fill_n(person.row(y) + 4 * x, 3, uint8_t{200});
    struct Step {
        const char* name;
        void (*configure)(IPipelineEngine&);
    };
    const Step steps[] = {
        {"removal", [](IPipelineEngine& e) { ASSERT_EQ(e.enableReplaceBackground(), ResultCode::ok); }},
        {"blur",
         [](IPipelineEngine& e) {
             e.disableReplaceBackground();
             ASSERT_EQ(e.enableBlurBackground(1.0F), ResultCode::ok);
         }},
        {"replacement_blur",
         [](IPipelineEngine& e) {
             ASSERT_EQ(e.enableReplaceBackground(), ResultCode::ok);
             ASSERT_EQ(e.setBackgroundImage(filledPicture({32, 18}, 0, 200, 0)), ResultCode::ok);
         }},
    };
    std::unique_ptr<IPipelineEngine> never = profile().make(clock);
    never->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    never->setMatteRegionTracking(false);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.configure(*never);
        step.configure(*engine);
        const SourcedFrame frame = source().make(person, MediaFormat::bgra);
        const Image plain = bgraPixels(*never->process(frame.frame).frame);

        engine->setMatteRefinement(true);
        const Image refined = run(person);
        EXPECT_FALSE(samePixels(refined, plain));
        engine->setMatteRefinement(false);
        EXPECT_TRUE(samePixels(run(person), plain));
        if (std::string(step.name) == "removal") {
            // The ellipse's edge on the middle row is at x = 42.7, the rectangle's at 46: the
            // pixels at the ellipse's soft edge lose coverage (on the CPU engine 60, 195, 252 ->
            // 43, 129, 212). Far outside and deep inside nothing changes.
            for (const uint32_t x : {41u, 42u, 43u})
                EXPECT_LT(pixel(refined, x, 36)[3] + 12, pixel(plain, x, 36)[3]) << "x " << x;
            EXPECT_EQ(pixel(refined, 2, 2)[3], 0);
            EXPECT_EQ(pixel(refined, 64, 36)[3], 255);
        }
    }
}

TEST_P(EngineConformance, TablesFollowTheBlurButPrecedeTheReplacement) {
    ASSERT_EQ(engine->enableColorCorrection(), ResultCode::ok);
    const Image unchanged = run(picture);  // enabled without a table: the frame passes through
    EXPECT_TRUE(samePixels(unchanged, picture));

    ASSERT_TRUE(engine->setColorCorrectionLut(constantTable()));
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    const Image blurred = run(picture);
    for (const auto& [x, y] : {std::pair{2u, 2u}, std::pair{64u, 36u}}) {
        EXPECT_EQ(pixel(blurred, x, y)[0], 30) << x;  // the blurred background is corrected too
        EXPECT_EQ(pixel(blurred, x, y)[2], 10) << x;
    }

    engine->disableBlurBackground();
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    ASSERT_EQ(engine->setBackgroundImage(filledPicture({16, 9}, 255, 0, 0)), ResultCode::ok);
    const Image replaced = run(picture);
    EXPECT_EQ(pixel(replaced, 64, 36)[0], 30);  // the person is corrected
    EXPECT_EQ(pixel(replaced, 2, 2)[0], 255);   // the replacement background is not
    EXPECT_EQ(pixel(replaced, 2, 2)[2], 0);

    engine->disableColorCorrection();  // drops the table: enabling again passes frames through
    ASSERT_EQ(engine->enableColorCorrection(), ResultCode::ok);
    engine->disableReplaceBackground();
    EXPECT_TRUE(samePixels(run(picture), picture));
}

TEST_P(EngineConformance, SmartZoomAloneKeepsTheSizeAndFramesTheFace) {
    auto detector = std::make_shared<FixedFace>();
    engine->setFaceDetector(detector);
    auto controller = std::make_shared<SmartZoomController>();
    controller->setLevel(0.8);
    engine->setSmartZoomController(controller);
    ASSERT_EQ(engine->enableSmartZoom(), ResultCode::ok);
    Image out;
    for (int i = 0; i < 30; ++i) out = run(picture);
    EXPECT_EQ(detector->runs, 1);  // at once, then not again within 110 ms
    const image::Rect crop = controller->cropRect(kFrame);
    EXPECT_LT(crop.width, kFrame.width * 0.9);
    EXPECT_FALSE(samePixels(out, picture));
    clock.advanceMs(110);
    run(picture);
    EXPECT_EQ(detector->runs, 1);
    clock.advanceMs(1);
    run(picture);
    EXPECT_EQ(detector->runs, 2);  // strictly more than 110 ms later
    engine->enableSmartZoom();     // forces a detection on the next frame
    run(picture);
    EXPECT_EQ(detector->runs, 3);
}

TEST_P(EngineConformance, SharpeningIsMaskedByTheMatteUnderReplacement) {
    ASSERT_EQ(engine->enableReplaceBackground(), ResultCode::ok);
    const Image plain = run(picture);  // removal, unsharpened
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    engine->setSharpeningPower(1.0F);
    const Image sharp = run(picture);
    // Background (mask 0): untouched. Person edge: sharpened.
    EXPECT_EQ(std::memcmp(pixel(sharp, 0, 2), pixel(plain, 0, 2), 40 * 4), 0);
    int changed = 0;
    for (uint32_t x = 50; x < 78; ++x) changed += pixel(sharp, x, 30)[0] != pixel(plain, x, 30)[0];
    EXPECT_GT(changed, 0);
}

// An NV12 frame is decoded and encoded in the range it is labelled with: its result is the BGRA
// path's on the decoded picture, encoded in that range.
TEST_P(EngineConformance, Nv12InBothRangesMatchesTheBgraPathInItsRange) {
    ASSERT_EQ(engine->enableBlurBackground(0.6F), ResultCode::ok);
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    const auto decode = [](const PlaneBytes& nv12, image::YuvRange range) {
        Image out;
        image::nv12ToBgra(nv12.bytes[0].data(), static_cast<int32_t>(nv12.rowBytes[0]), nv12.bytes[1].data(),
                          static_cast<int32_t>(nv12.rowBytes[1]), kFrame.width, kFrame.height, range, out);
        return out;
    };
    for (const media::RangeType range : {media::RangeType::video, media::RangeType::full}) {
        const media::FrameFormat format(MediaFormat::nv12, range);
        // The picture as an NV12 camera would deliver it in this range, and as BGRA after decoding.
        const Image decoded = decode(encode(picture, format), media::yuvRange(range));
        const Image expected = decode(encode(run(decoded), format), media::yuvRange(range));
        const Image out = run(picture, format);
        EXPECT_LE(largestDifference(out, expected), profile().nv12Tolerance) << "range " << int(range);
    }
}

// Shadows and highlights survive a full-range frame: decoded as video range, black would come
// back darker than it went in and white clipped.
TEST_P(EngineConformance, FullRangeNv12KeepsItsBlackAndWhite) {
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    Image steps(kFrame, ImageFormat::bgra8);
    for (uint32_t y = 0; y < kFrame.height; ++y)
        for (uint32_t x = 0; x < kFrame.width; ++x) {
            const uint8_t value = x < kFrame.width / 2 ? 8 : 247;
            uint8_t* p = steps.row(y) + 4 * x;
            p[0] = p[1] = p[2] = value, p[3] = 255;
        }
    for (const media::RangeType range : {media::RangeType::video, media::RangeType::full}) {
        const Image out = run(steps, media::FrameFormat(MediaFormat::nv12, range));
        // Away from the step, where sharpening changes nothing. Video range cannot hold 8 or 247
        // exactly (its bytes are 16..235 luma steps of 255/219), so it may round by one level.
        const int slack = range == media::RangeType::full ? 1 : 2;
        EXPECT_NEAR(pixel(out, 10, 36)[1], 8, slack) << "range " << int(range);
        EXPECT_NEAR(pixel(out, 118, 36)[1], 247, slack) << "range " << int(range);
    }
}

// Where the pixels live (allocated, caller memory with padded rows, a platform buffer) and whether
// they are BGRA or RGBA does not change the result.
TEST_P(EngineConformance, EverySourceAndChannelOrderGivesTheSameResult) {
    ASSERT_EQ(engine->enableBlurBackground(0.4F), ResultCode::ok);
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    const ProcessResult reference = engine->process(allocatedFrame(picture, MediaFormat::bgra).frame);
    ASSERT_EQ(reference.code, ResultCode::ok);
    const Image expected = bgraPixels(*reference.frame);
    EXPECT_TRUE(samePixels(run(picture), expected));
    EXPECT_TRUE(samePixels(run(picture, MediaFormat::rgba), expected));
}

TEST_P(EngineConformance, RotationKeepsTheSize) {
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    const SourcedFrame frame = source().make(picture, MediaFormat::bgra);
    frame.frame->setRotation(90);
    const ProcessResult result = engine->process(frame.frame);
    ASSERT_EQ(result.code, ResultCode::ok);
    EXPECT_EQ(result.frame->size(), kFrame);
    EXPECT_EQ(result.frame->rotation(), profile().keepsRotation ? 90 : 0);
}

TEST_P(EngineConformance, EveryEffectTogether) {
    auto controller = std::make_shared<SmartZoomController>();
    controller->setLevel(0.5);
    engine->setFaceDetector(std::make_shared<FixedFace>());
    engine->setSmartZoomController(controller);
    ASSERT_EQ(engine->enableBlurBackground(0.5F), ResultCode::ok);
    ASSERT_EQ(engine->enableSmartZoom(), ResultCode::ok);
    ASSERT_EQ(engine->enableColorCorrection(), ResultCode::ok);
    ASSERT_TRUE(engine->setColorCorrectionLut(constantTable()));
    ASSERT_EQ(engine->enableSharpening(), ResultCode::ok);
    ASSERT_EQ(engine->enableLowLightAdjustment(), ResultCode::ok);
    if (profile().hasBeautification) {
        ASSERT_EQ(engine->enableBeautification(), ResultCode::ok);
        ASSERT_EQ(engine->enableDenoiseBackground(), ResultCode::ok);
    }
    for (const media::FrameFormat format :
         {media::FrameFormat(MediaFormat::bgra), media::FrameFormat(MediaFormat::nv12, media::RangeType::video)}) {
        const Image out = run(picture, format);
        // The constant table after everything else: the whole frame has its colour (NV12 rounds).
        EXPECT_NEAR(pixel(out, 10, 10)[0], 30, format.format == MediaFormat::nv12 ? 3 : 0);
        EXPECT_NEAR(pixel(out, 64, 36)[2], 10, format.format == MediaFormat::nv12 ? 3 : 0);
    }
}

}  // namespace zlk::conformance
