// The Objective-C interface used as an application uses it: frames from memory, files, data and
// pixel buffers, effects, processing, results read back, configurations, the replacement
// background, and objects released in every order.
#import "objc_test_support.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "media/api_frame_adapter.h"
#import "wrappers.h"

// Conforms to the protocols but is none of the library's classes.
@interface ForeignConfiguration : NSObject <ZOLTPipelineConfiguration>
@end
@implementation ForeignConfiguration
- (NSInteger)backend {
    return 1;
}
- (void)setBackend:(NSInteger)backend {
    (void)backend;
}
- (NSInteger)segmentationPreset {
    return 1;
}
- (void)setSegmentationPreset:(NSInteger)preset {
    (void)preset;
}
- (BOOL)segmentationOnNeuralEngineEnabled {
    return NO;
}
- (void)setSegmentationOnNeuralEngineEnabled:(BOOL)enabled {
    (void)enabled;
}
@end

namespace zlk::apple::testing {
namespace {

constexpr uint32_t kWidth = 48;
constexpr uint32_t kHeight = 36;

class ObjcApi : public ObjcTest {
protected:
    void SetUp() override {
        ObjcTest::SetUp();
        sdk_ = [[ZOLTSDKFactory alloc] init];
        ASSERT_NE(sdk_, nil);
        frames_ = [sdk_ newFrameFactory];
        pipeline_ = [sdk_ newPipeline];
        ASSERT_NE(frames_, nil);
        ASSERT_NE(pipeline_, nil);
        useCpuEngine(pipeline_);
    }
    void TearDown() override {
        [pipeline_ release];
        [frames_ release];
        [sdk_ release];
        ObjcTest::TearDown();
    }

    // An owned frame over (or copied from) `pixels`.
    id<ZOLTFrame> newBGRAFrame(std::vector<uint8_t>& pixels, BOOL makeCopy) {
        return [frames_ newFrameWithFormat:1
                                      data:pixels.data()
                              bytesPerLine:kWidth * 4
                                     width:kWidth
                                    height:kHeight
                                  makeCopy:makeCopy];
    }

    ZOLTSDKFactory* sdk_ = nil;
    id<ZOLTFrameFactory> frames_ = nil;
    id<ZOLTPipeline> pipeline_ = nil;
};

TEST_F(ObjcApi, FramesFromMemoryReferenceOrCopyTheCallersPixels) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    for (const BOOL makeCopy : {NO, YES}) {
        id<ZOLTFrame> frame = newBGRAFrame(pixels, makeCopy);
        ASSERT_NE(frame, nil);
        EXPECT_EQ([frame format], 1);
        EXPECT_EQ([frame width], kWidth);
        EXPECT_EQ([frame height], kHeight);
        id<ZOLTLockedFrameData> locked = [frame lock:1];
        ASSERT_NE(locked, nil);
        EXPECT_EQ([locked dataPointerOfPlanar:0] == pixels.data(), makeCopy == NO);
        EXPECT_EQ(bgraRows(frame), pixels);
        [frame release];
    }
}

TEST_F(ObjcApi, NV12FromMemoryHasItsChromaRightAfterTheLuma) {
    // 6x4 luma, stride 8; chroma 3 pairs per row, 2 rows, same stride.
    constexpr unsigned kStride = 8;
    std::vector<uint8_t> nv12(kStride * 4 + kStride * 2);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 3);
    id<ZOLTFrame> frame = [frames_ newFrameWithFormat:3
                                                 data:nv12.data()
                                         bytesPerLine:kStride
                                                width:6
                                               height:4
                                             makeCopy:NO];
    ASSERT_NE(frame, nil);
    EXPECT_EQ([frame format], 3);
    id<ZOLTLockedFrameData> locked = [frame lock:1];
    EXPECT_EQ([locked dataPointerOfPlanar:0], nv12.data());
    EXPECT_EQ([locked dataPointerOfPlanar:1], nv12.data() + kStride * 4);
    EXPECT_EQ([locked bytesPerLineOfPlanar:1], kStride);
    [frame release];

    // Copied, the chroma comes from the same place.
    frame = [frames_ newFrameWithFormat:3 data:nv12.data() bytesPerLine:kStride width:6 height:4 makeCopy:YES];
    ASSERT_NE(frame, nil);
    locked = [frame lock:1];
    const auto* chroma = static_cast<const uint8_t*>([locked dataPointerOfPlanar:1]);
    EXPECT_EQ(std::vector<uint8_t>(chroma, chroma + 6),
              std::vector<uint8_t>(&nv12[kStride * 4], &nv12[kStride * 4] + 6));
    [frame release];
}

TEST_F(ObjcApi, FramesFromMemoryRefuseWhatCannotBeRead) {
    std::vector<uint8_t> pixels(64 * 64 * 4);
    struct Case {
        const char* name;
        NSInteger format;
        void* data;
        unsigned bytesPerLine, width, height;
    };
    const Case cases[] = {
        {"format 0", 0, pixels.data(), 64, 16, 16},
        {"format 4", 4, pixels.data(), 64, 16, 16},
        {"no data", 1, nullptr, 64, 16, 16},
        {"BGRA rows shorter than the pixels", 1, pixels.data(), 63, 16, 16},
        {"zero width", 1, pixels.data(), 64, 0, 16},
        {"zero height", 2, pixels.data(), 64, 16, 0},
        {"NV12 rows shorter than the luma", 3, pixels.data(), 15, 16, 16},
        // An odd width's chroma row holds one more byte (three U,V pairs for five pixels).
        {"NV12 rows shorter than the chroma", 3, pixels.data(), 5, 5, 4},
    };
    for (const Case& c : cases) {
        for (const BOOL makeCopy : {NO, YES}) {
            id<ZOLTFrame> frame = [frames_ newFrameWithFormat:c.format
                                                         data:c.data
                                                 bytesPerLine:c.bytesPerLine
                                                        width:c.width
                                                       height:c.height
                                                     makeCopy:makeCopy];
            EXPECT_EQ(frame, nil) << c.name << (makeCopy ? ", copied" : "");
            [frame release];
        }
    }
}

TEST_F(ObjcApi, FramesFromFilesAndData) {
    const std::string path = std::string(ZLK_SAMPLES_DIR) + "/grace_hopper_517x606.jpg";
    id<ZOLTFrame> fromFile = [frames_ imageWithContentOfFile:[NSString stringWithUTF8String:path.c_str()]];
    ASSERT_NE(fromFile, nil);
    EXPECT_EQ([fromFile format], 1);
    EXPECT_EQ([fromFile width], 517u);
    EXPECT_EQ([fromFile height], 606u);

    NSData* bytes = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:path.c_str()]];
    ASSERT_NE(bytes, nil);
    id<ZOLTFrame> fromData = [frames_ imageWithData:bytes];
    ASSERT_NE(fromData, nil);
    EXPECT_EQ(bgraRows(fromData), bgraRows(fromFile));

    EXPECT_EQ([frames_ imageWithContentOfFile:nil], nil);
    EXPECT_EQ([frames_ imageWithData:nil], nil);
    EXPECT_EQ([frames_ imageWithContentOfFile:@"/nonexistent/picture.png"], nil);
    EXPECT_EQ([frames_ imageWithData:[NSData dataWithBytes:"not a picture" length:13]], nil);
}

TEST_F(ObjcApi, RotationIsTheFramesOwn) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    id<ZOLTFrame> frame = newBGRAFrame(pixels, NO);
    EXPECT_EQ([frame rotation], 0);
    [frame setRotation:90];
    EXPECT_EQ([frame rotation], 90);
    EXPECT_EQ(frameRotation([(ZLKFrameImpl*)frame _wrappedFrame]), 90);
    [frame release];
}

TEST_F(ObjcApi, ProcessHandsBackWhatTheCppInterfaceGives) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    id<ZOLTFrame> input = newBGRAFrame(pixels, NO);
    NSInteger code = -1;
    EXPECT_EQ([pipeline_ process:input error:&code], nil);
    EXPECT_EQ(code, 2);  // nothing enabled yet

    [pipeline_ setSharpeningPower:0.8f];
    EXPECT_FLOAT_EQ([pipeline_ sharpeningPower], 0.8f);
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    id<ZOLTFrame> output = [pipeline_ process:input error:&code];
    ASSERT_NE(output, nil);
    EXPECT_EQ(code, 0);
    EXPECT_EQ([output format], 1);
    EXPECT_EQ([output width], kWidth);

    const CppResult expected = sharpenedThroughCpp(
        [](IFrameFactory* frames, void* data) {
            return frames->newBGRAFrame(static_cast<uint8_t*>(data), kWidth * 4, kWidth, kHeight, false);
        },
        pixels.data(), 0.8f);
    EXPECT_EQ(bgraRows(output), expected.planes[0]);
    EXPECT_NE(bgraRows(output), pixels);  // sharpening did something

    // The error pointer may be NULL.
    EXPECT_NE([pipeline_ process:input error:NULL], nil);
    [input release];
}

TEST_F(ObjcApi, PixelBuffersAreProcessedInTheirOwnFormat) {
    [pipeline_ setSharpeningPower:0.5f];
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(kWidth, kHeight, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer),
              kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(buffer, 0);
    for (size_t plane = 0; plane < 2; ++plane) {
        auto* data = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const size_t rows = CVPixelBufferGetHeightOfPlane(buffer, plane);
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        for (size_t i = 0; i < rows * stride; ++i) data[i] = static_cast<uint8_t>(16 + (i * 7 + plane * 50) % 200);
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);

    NSInteger code = -1;
    id<ZOLTFrame> output = [pipeline_ processCVPixelBuffer:buffer metalCompatible:NO rotation:180 error:&code];
    ASSERT_NE(output, nil);
    EXPECT_EQ(code, 0);
    EXPECT_EQ([output format], 3);
    EXPECT_EQ([output width], kWidth);
    output = [pipeline_ processCVPixelBuffer:buffer metalCompatible:YES error:&code];
    ASSERT_NE(output, nil);
    // The buffer stays the caller's: only the caller's reference is left.
    CVPixelBufferRelease(buffer);

    EXPECT_EQ([pipeline_ processCVPixelBuffer:nullptr metalCompatible:NO error:&code], nil);
    EXPECT_EQ(code, 1);
}

TEST_F(ObjcApi, AFrameGivenUpToItsPixelBufferIsNoLongerLockedOrProcessed) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    const std::vector<uint8_t> original = pixels;
    id<ZOLTFrame> frame = newBGRAFrame(pixels, NO);
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    CVPixelBufferRef buffer = [frame toCVPixelBuffer];
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ([frame toCVPixelBuffer], buffer);
    EXPECT_EQ([frame lock:1], nil);
    NSInteger code = -1;
    EXPECT_EQ([pipeline_ process:frame error:&code], nil);
    EXPECT_EQ(code, 1);
    EXPECT_EQ([pipeline_ enableColorCorrectionWithReferance:frame], 1);

    // The buffer is a copy: the caller may reuse its memory.
    std::memset(pixels.data(), 0, pixels.size());
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* data = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    EXPECT_EQ(std::memcmp(data, original.data(), 4 * kWidth), 0);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    [frame release];
}

// A frame whose pixel-buffer view fails the first time it is asked.
class FailingOnceFrame final : public IFrame, public IAppleCompatFrame {
public:
    explicit FailingOnceFrame(IFrame* frame) : frame_(frame) {}
    void release() override {
        frame_->release();
        delete this;
    }
    MediaFormat format() override { return frame_->format(); }
    uint32_t width() override { return frame_->width(); }
    uint32_t height() override { return frame_->height(); }
    ILockedFrameData* lock(LockAccess access) override { return frame_->lock(access); }
    void* extension(int32_t id) override {
        return id == kFramePixelBufferExtension ? static_cast<IAppleCompatFrame*>(this) : nullptr;
    }
    CVPixelBufferRef toCVPixelBuffer() override {
        if (calls_++ == 0) return nullptr;
        return static_cast<IAppleCompatFrame*>(frame_->extension(kFramePixelBufferExtension))->toCVPixelBuffer();
    }

private:
    ~FailingOnceFrame() override = default;
    IFrame* frame_;
    int calls_ = 0;
};

TEST_F(ObjcApi, AFailedPixelBufferIsNotKeptAndTheFrameStaysUsable) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    ISDKFactory* sdk = createSDKFactory();
    IFrameFactory* frames = sdk->newFrameFactory();
    ZLKFrameImpl* frame = [[ZLKFrameImpl alloc]
        initWithFrame:new FailingOnceFrame(frames->newBGRAFrame(pixels.data(), kWidth * 4, kWidth, kHeight, true))];
    EXPECT_EQ([frame toCVPixelBuffer], nullptr);
    EXPECT_NE([frame _wrappedFrame], nullptr);
    EXPECT_NE([frame lock:1], nil);
    CVPixelBufferRef buffer = [frame toCVPixelBuffer];
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ([frame toCVPixelBuffer], buffer);
    EXPECT_EQ([frame _wrappedFrame], nullptr);
    [frame release];
    frames->release();
    sdk->release();
}

TEST_F(ObjcApi, ConfigurationsCarryTheNeuralEngineChoiceAsFlags) {
    ZLKPipelineConfigurationImpl* configuration = (ZLKPipelineConfigurationImpl*)[pipeline_ copyDefaultConfiguration];
    ASSERT_NE(configuration, nil);
    EXPECT_EQ([configuration backend], 2);  // the default asks for the GPU engine
    EXPECT_EQ([configuration segmentationPreset], 1);
    EXPECT_TRUE([configuration segmentationOnNeuralEngineEnabled]);
    [configuration setSegmentationOnNeuralEngineEnabled:NO];
    EXPECT_EQ([configuration config]->segmentationFlags(), 1);
    EXPECT_FALSE([configuration segmentationOnNeuralEngineEnabled]);
    [configuration setSegmentationOnNeuralEngineEnabled:YES];
    EXPECT_EQ([configuration config]->segmentationFlags(), 5);
    [configuration setSegmentationPreset:2];
    [configuration setBackend:1];
    EXPECT_EQ([pipeline_ setConfiguration:configuration], 0);
    [configuration release];

    id<ZOLTPipelineConfiguration> applied = [pipeline_ copyConfiguration];
    EXPECT_EQ([applied backend], 1);
    EXPECT_EQ([applied segmentationPreset], 2);
    [applied release];

    configuration = (ZLKPipelineConfigurationImpl*)[pipeline_ copyConfiguration];
    [configuration setSegmentationPreset:9];
    EXPECT_EQ([pipeline_ setConfiguration:configuration], 1);  // the pipeline's own check
    [configuration release];
}

TEST_F(ObjcApi, AConfigurationOfAnotherClassIsRefused) {
    ForeignConfiguration* foreign = [[ForeignConfiguration alloc] init];
    EXPECT_EQ([pipeline_ setConfiguration:foreign], 1);
    EXPECT_EQ([pipeline_ setConfiguration:nil], 1);
    [foreign release];
    id<ZOLTPipelineConfiguration> kept = [pipeline_ copyConfiguration];
    EXPECT_EQ([kept backend], 1);  // still the CPU engine set up before
    [kept release];
}

TEST_F(ObjcApi, ColourCorrectionPowerIsOneUntilSet) {
    EXPECT_FLOAT_EQ([pipeline_ colorCorrectionPower], 1.0f);
    [pipeline_ setColorCorrectionPower:0.25f];
    EXPECT_FLOAT_EQ([pipeline_ colorCorrectionPower], 0.25f);
    [pipeline_ setColorCorrectionPower:NAN];  // ignored by the pipeline, so kept by the property too
    EXPECT_FLOAT_EQ([pipeline_ colorCorrectionPower], 0.25f);
}

TEST_F(ObjcApi, FeatureCallsReachThePipeline) {
    [pipeline_ setSmartZoomLevel:0.3f];
    EXPECT_FLOAT_EQ([pipeline_ smartZoomLevel], 0.3f);
    [pipeline_ setLowLightAdjustmentPower:0.6f];
    EXPECT_FLOAT_EQ([pipeline_ lowLightAdjustmentPower], 0.6f);
    [pipeline_ setDenoisePower:0.7f];
    EXPECT_FLOAT_EQ([pipeline_ denoisePower], 0.7f);
    [pipeline_ setDenoiseWithFace:YES];
    EXPECT_TRUE([pipeline_ denoiseWithFace]);
    [pipeline_ setBeautificationLevel:0.2f];
    EXPECT_FLOAT_EQ([pipeline_ beautificationLevel], 0.2f);
    // The CPU engine has no denoise or beautification: its refusal comes through as is.
    EXPECT_EQ([pipeline_ enableDenoiseBackground], 3);
    EXPECT_EQ([pipeline_ enableBeautification], 3);
    EXPECT_EQ([pipeline_ enableBlurBackgroundWithPower:0.5f], 0);
    EXPECT_EQ([pipeline_ enableColorCorrectionWithLutFile:nil], 1);
    EXPECT_EQ([pipeline_ enableColorCorrectionWithLutFile:@"/nonexistent.cube"], 1);
    const std::string cube = std::string(ZLK_SAMPLES_DIR) + "/teal_and_orange_cinema.cube";
    EXPECT_EQ([pipeline_ enableColorCorrectionWithLutFile:[NSString stringWithUTF8String:cube.c_str()]], 0);
    [pipeline_ disableColorCorrection];
    [pipeline_ disableBlurBackground];
}

TEST_F(ObjcApi, ReplacementControllerIsOneObjectUntilDisabled) {
    id<ZOLTReplacementController> first = nil;
    id<ZOLTReplacementController> second = nil;
    ASSERT_EQ([pipeline_ enableReplaceBackground:&first], 0);
    ASSERT_EQ([pipeline_ enableReplaceBackground:&second], 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ([pipeline_ enableReplaceBackground:NULL], 0);

    std::vector<uint8_t> green(size_t{kWidth} * kHeight * 4);
    for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 200, green[i + 3] = 255;
    id<ZOLTFrame> background = newBGRAFrame(green, YES);
    [first setBackground:background];
    EXPECT_EQ([first background], background);
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    id<ZOLTFrame> input = newBGRAFrame(pixels, NO);
    NSInteger code = -1;
    EXPECT_NE([pipeline_ process:input error:&code], nil);
    EXPECT_EQ(code, 0);

    // A frame the library can't read is kept but shows nothing.
    [background toCVPixelBuffer];
    [first setBackground:background];
    EXPECT_EQ([first background], background);
    [first setBackground:nil];
    EXPECT_EQ([first background], nil);

    [pipeline_ disableReplaceBackground];
    id<ZOLTReplacementController> third = nil;
    ASSERT_EQ([pipeline_ enableReplaceBackground:&third], 0);
    EXPECT_NE(third, first);
    // The caller's controllers outlive the pipeline's use of them.
    [pipeline_ release];
    pipeline_ = nil;
    [first setBackground:background];
    [first release];
    [second release];
    [third release];
    [background release];
    [input release];
}

TEST_F(ObjcApi, ObjectsMayBeReleasedInAnyOrder) {
    std::vector<uint8_t> pixels = testPicture(kWidth, kHeight, kWidth * 4);
    id<ZOLTFrame> input = newBGRAFrame(pixels, YES);
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    id<ZOLTFrame> output = [[pipeline_ process:input error:NULL] retain];
    id<ZOLTLockedFrameData> locked = [[output lock:1] retain];
    ASSERT_NE(locked, nil);
    // The factory, the pipeline and the frames go; the lock still reads the output's pixels.
    [sdk_ release];
    sdk_ = nil;
    [pipeline_ release];
    pipeline_ = nil;
    [frames_ release];
    frames_ = nil;
    [output release];
    [input release];
    EXPECT_NE([locked dataPointerOfPlanar:0], nullptr);
    EXPECT_EQ(static_cast<const uint8_t*>([locked dataPointerOfPlanar:0])[3], 255);
    [locked release];
}

}  // namespace
}  // namespace zlk::apple::testing
