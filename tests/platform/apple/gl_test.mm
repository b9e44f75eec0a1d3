// GL frames, the GL frame factory and the GL pipeline on a real headless GLES 3 context.
#import "objc_test_support.h"

#include <GLES3/gl3.h>
#include <libyuv/convert_argb.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media/api_frame_adapter.h"
#import "wrappers.h"

// A GL device context without the EAGL context the library needs.
@interface ContextWithoutEAGL : NSObject <ZOLTGLDeviceContext>
@end
@implementation ContextWithoutEAGL
- (int)deviceContextType {
    return 1;
}
@end

namespace zlk::apple::testing {
namespace {

constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 30;

// Texture rows of a picture in memory order: GL's first row is the bottom unless flipped.
std::vector<uint8_t> textureOrder(const std::vector<uint8_t>& rows, uint32_t width, uint32_t height, bool flipped) {
    if (flipped) return rows;
    std::vector<uint8_t> reversed(rows.size());
    const size_t stride = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        std::copy_n(&rows[y * stride], stride, &reversed[(height - 1 - y) * stride]);
    }
    return reversed;
}

std::vector<uint8_t> swapRedBlue(std::vector<uint8_t> pixels) {
    for (size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

// A texture holding the BGRA picture `rows` (memory order), written with plain GL as RGBA.
GLuint makeTexture(const std::vector<uint8_t>& rows, uint32_t width, uint32_t height, bool flipped) {
    const std::vector<uint8_t> rgba = swapRedBlue(textureOrder(rows, width, height, flipped));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The texture's bytes as BGRA in memory order, read with plain GL.
std::vector<uint8_t> readTexture(GLuint texture, uint32_t width, uint32_t height, bool flipped) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    // Reading back undoes the row order exactly as writing made it.
    return swapRedBlue(textureOrder(rgba, width, height, flipped));
}

bool isTexture(GLuint name) { return glIsTexture(name) == GL_TRUE; }

class ObjcGl : public ObjcTest {
protected:
    void SetUp() override {
        ObjcTest::SetUp();
        context_ = [[EAGLContext alloc] initWithAPI:kEAGLRenderingAPIOpenGLES3];
        ASSERT_NE(context_, nil);
        ASSERT_TRUE([EAGLContext setCurrentContext:context_]);
        device_ = [ZOLTEAGLDeviceContext deviceContextWithEAGL:context_];
        sdk_ = [[ZOLTSDKFactory alloc] init];
        glFrames_ = [sdk_ newGLFrameFactoryWithContext:device_];
        pipeline_ = [sdk_ newPipelineWithContext:device_];
        ASSERT_NE(glFrames_, nil);
        ASSERT_NE(pipeline_, nil);
        useCpuEngine(pipeline_);
        picture_ = testPicture(kWidth, kHeight, kWidth * 4);
    }
    void TearDown() override {
        [pipeline_ release];
        [glFrames_ release];
        [sdk_ release];
        [EAGLContext setCurrentContext:nil];
        [context_ release];
        ObjcTest::TearDown();
    }

    // The picture sharpened through the C++ interface: what a processed GL frame must hold.
    std::vector<uint8_t> sharpenedPicture(float power) {
        return sharpenedThroughCpp(
                   [](IFrameFactory* frames, void* data) {
                       return frames->newBGRAFrame(static_cast<uint8_t*>(data), kWidth * 4, kWidth, kHeight, false);
                   },
                   picture_.data(), power)
            .planes[0];
    }

    EAGLContext* context_ = nil;
    ZOLTEAGLDeviceContext* device_ = nil;
    ZOLTSDKFactory* sdk_ = nil;
    id<ZOLTGLFrameFactory> glFrames_ = nil;
    id<ZOLTPipeline> pipeline_ = nil;
    std::vector<uint8_t> picture_;
};

TEST_F(ObjcGl, DeviceContexts) {
    EXPECT_EQ([ZOLTEAGLDeviceContext deviceContextWithEAGL:nil], nil);
    EXPECT_EQ([device_ deviceContextType], 1);
    EXPECT_EQ([device_ eaglContext], context_);
    EXPECT_EQ([EAGLContext currentContext], context_);
    EXPECT_EQ([[EAGLContext alloc] initWithAPI:2], nil);

    ContextWithoutEAGL* foreign = [[ContextWithoutEAGL alloc] init];
    EXPECT_EQ([sdk_ newGLFrameFactoryWithContext:foreign], nil);
    EXPECT_EQ([sdk_ newPipelineWithContext:foreign], nil);
    [foreign release];
}

TEST_F(ObjcGl, FramesOverTheCallersTextureReadItInBGRA) {
    for (const BOOL flipped : {NO, YES}) {
        SCOPED_TRACE(flipped ? "flipped" : "not flipped");
        const GLuint texture = makeTexture(picture_, kWidth, kHeight, flipped);
        EXPECT_EQ([glFrames_ newFrameWithGLTexture:texture format:1 width:kWidth height:kHeight isFlipped:flipped],
                  nil);
        id<ZOLTGLFrame> frame = [glFrames_ newFrameWithGLTexture:texture
                                                          format:2
                                                           width:kWidth
                                                          height:kHeight
                                                       isFlipped:flipped];
        ASSERT_NE(frame, nil);
        EXPECT_EQ([frame format], 2);
        EXPECT_EQ([frame glTextureName], texture);
        EXPECT_EQ([frame isFlipped], flipped);
        EXPECT_EQ([(id<ZLKInternalFrame>)frame internalFrame]->format(), MediaFormat::bgra);
        EXPECT_EQ([frame lock:2], nil);
        EXPECT_EQ([frame lock:3], nil);
        EXPECT_EQ(bgraRows(frame), picture_);
        [frame release];
        EXPECT_TRUE(isTexture(texture));  // the caller's, never deleted by the library
        glDeleteTextures(1, &texture);
    }
}

TEST_F(ObjcGl, FramesOverTexturesRefuseSizesNoTextureHas) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    const auto beyond = static_cast<unsigned>(largest) + 1;
    struct Case {
        unsigned width, height;
    };
    // 65536 x 16384 x 4 bytes is 2^32: computed in 32 bits it would be 0.
    const Case cases[] = {{0, 16}, {16, 0}, {65536, 16384}, {beyond, 1}, {1, beyond}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        id<ZOLTGLFrame> frame = [glFrames_ newFrameWithGLTexture:1 format:2 width:c.width height:c.height isFlipped:NO];
        EXPECT_EQ(frame, nil) << c.width << "x" << c.height;
        [frame release];
    }
}

TEST(GlFramePixels, ByteCountsAreCheckedIn64Bits) {
    // (2^32 - 1)^2 x 4 bytes does not fit in 64 bits either.
    EXPECT_EQ(newBGRAFrame(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(newBGRAFrame(0, 7), nullptr);
    EXPECT_EQ(newBGRAFrame(7, 0), nullptr);
    IFrame* frame = newBGRAFrame(3, 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->format(), MediaFormat::bgra);
    EXPECT_EQ(frame->width(), 3u);
    EXPECT_EQ(frame->height(), 2u);
    frame->release();
}

TEST_F(ObjcGl, TakingThePixelBufferLetsGoOfTheTextureOnly) {
    const GLuint callers = makeTexture(picture_, kWidth, kHeight, false);
    id<ZOLTGLFrame> overCallers = [glFrames_ newFrameWithGLTexture:callers
                                                            format:2
                                                             width:kWidth
                                                            height:kHeight
                                                         isFlipped:NO];
    const std::string path = std::string(ZLK_SAMPLES_DIR) + "/grace_hopper_517x606.jpg";
    id<ZOLTGLFrame> owned = [glFrames_ imageWithContentOfFile:[NSString stringWithUTF8String:path.c_str()]];
    ASSERT_NE(owned, nil);
    const GLuint ownedTexture = [owned glTextureName];
    ASSERT_TRUE(isTexture(ownedTexture));
    EXPECT_EQ([owned width], 517u);

    for (id<ZOLTGLFrame> frame : {overCallers, owned}) {
        CVPixelBufferRef buffer = [frame toCVPixelBuffer];
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ([frame glTextureName], 0u);
        EXPECT_EQ([frame toCVPixelBuffer], buffer);
        EXPECT_EQ([frame lock:1], nil);
        EXPECT_EQ([(id<ZLKInternalFrame>)frame internalFrame], nullptr);
    }
    EXPECT_TRUE(isTexture(callers));
    EXPECT_FALSE(isTexture(ownedTexture));

    // The buffer holds what the texture held.
    CVPixelBufferRef buffer = [overCallers toCVPixelBuffer];
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* data = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    EXPECT_EQ(std::vector<uint8_t>(data, data + kWidth * 4),
              std::vector<uint8_t>(picture_.begin(), picture_.begin() + kWidth * 4));
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    [overCallers release];
    glDeleteTextures(1, &callers);
}

TEST_F(ObjcGl, AFailedPixelBufferKeepsTheTexture) {
    GLuint texture = 0;
    glGenTextures(1, &texture);  // no storage yet: it can't be read
    id<ZOLTGLFrame> frame = [glFrames_ newFrameWithGLTexture:texture format:2 width:kWidth height:kHeight isFlipped:NO];
    ASSERT_NE(frame, nil);
    EXPECT_EQ([frame toCVPixelBuffer], nullptr);
    EXPECT_EQ([frame glTextureName], texture);
    EXPECT_EQ([frame lock:1], nil);

    // Once the texture has pixels the same frame works.
    const std::vector<uint8_t> rgba = swapRedBlue(textureOrder(picture_, kWidth, kHeight, false));
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(bgraRows(frame), picture_);
    EXPECT_NE([frame toCVPixelBuffer], nullptr);
    [frame release];
    EXPECT_TRUE(isTexture(texture));
    glDeleteTextures(1, &texture);
}

TEST_F(ObjcGl, ProcessingDrawsTheResultIntoANewTextureOfTheInputsOrientation) {
    const std::vector<uint8_t> expected = sharpenedPicture(0.7f);
    [pipeline_ setSharpeningPower:0.7f];
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    for (const BOOL flipped : {NO, YES}) {
        SCOPED_TRACE(flipped ? "flipped" : "not flipped");
        const GLuint texture = makeTexture(picture_, kWidth, kHeight, flipped);
        id<ZOLTGLFrame> input = [glFrames_ newFrameWithGLTexture:texture
                                                          format:2
                                                           width:kWidth
                                                          height:kHeight
                                                       isFlipped:flipped];
        // The result is autoreleased into this pool; its texture is the library's and goes with it.
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        NSInteger code = -1;
        id<ZOLTGLFrame> output = (id<ZOLTGLFrame>)[pipeline_ process:input error:&code];
        ASSERT_NE(output, nil);
        EXPECT_EQ(code, 0);
        EXPECT_EQ([output isFlipped], flipped);
        EXPECT_EQ([output format], 2);
        const GLuint resultTexture = [output glTextureName];
        ASSERT_NE(resultTexture, 0u);
        EXPECT_NE(resultTexture, texture);
        EXPECT_EQ(readTexture(resultTexture, kWidth, kHeight, flipped), expected);
        EXPECT_EQ(bgraRows(output), expected);
        [pool drain];
        [input release];
        EXPECT_FALSE(isTexture(resultTexture));
        EXPECT_TRUE(isTexture(texture));
        glDeleteTextures(1, &texture);
    }
}

// On the GPU engine (the default configuration's), whose results are pixel buffers with rows of
// their own stride: the drawn texture holds what the C++ interface gives on that engine.
TEST_F(ObjcGl, TheGpuEngineProcessesGlFramesToo) {
    const CppResult viaCpp = sharpenedThroughCpp(
        [](IFrameFactory* frames, void* data) {
            return frames->newBGRAFrame(static_cast<uint8_t*>(data), kWidth * 4, kWidth, kHeight, false);
        },
        picture_.data(), 0.7f, Backend::gpu);
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < kHeight; ++y) {
        const uint8_t* row = viaCpp.planes[0].data() + size_t(viaCpp.strides[0]) * y;
        expected.insert(expected.end(), row, row + kWidth * 4);
    }
    id<ZOLTPipelineConfiguration> configuration = [pipeline_ copyDefaultConfiguration];
    ASSERT_EQ([configuration backend], 2);
    ASSERT_EQ([pipeline_ setConfiguration:configuration], 0);
    [configuration release];
    [pipeline_ setSharpeningPower:0.7f];
    ASSERT_EQ([pipeline_ enableSharpening], 0);

    const GLuint texture = makeTexture(picture_, kWidth, kHeight, NO);
    id<ZOLTGLFrame> input = [glFrames_ newFrameWithGLTexture:texture format:2 width:kWidth height:kHeight isFlipped:NO];
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSInteger code = -1;
    id<ZOLTGLFrame> output = (id<ZOLTGLFrame>)[pipeline_ process:input error:&code];
    ASSERT_NE(output, nil);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readTexture([output glTextureName], kWidth, kHeight, NO), expected);
    [pool drain];
    [input release];
    glDeleteTextures(1, &texture);
}

TEST_F(ObjcGl, RotationReachesTheInternalFrameAtEverySync) {
    const GLuint texture = makeTexture(picture_, kWidth, kHeight, false);
    id<ZOLTGLFrame> frame = [glFrames_ newFrameWithGLTexture:texture format:2 width:kWidth height:kHeight isFlipped:NO];
    [frame setRotation:90];
    EXPECT_EQ([frame rotation], 90);
    EXPECT_EQ(frameRotation([(id<ZLKInternalFrame>)frame internalFrame]), 90);
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    NSInteger code = -1;
    EXPECT_NE([pipeline_ process:frame error:&code], nil);
    EXPECT_EQ(code, 0);
    // Set on the GL frame, given to its internal frame at the next read of the texture.
    [frame setRotation:180];
    EXPECT_EQ(frameRotation([(id<ZLKInternalFrame>)frame internalFrame]), 180);
    [frame release];
    glDeleteTextures(1, &texture);
}

// On both engines: NV12 results are read back in the range they are labelled with.
TEST_F(ObjcGl, PixelBufferResultsAreDrawnAsBGRAWhateverTheirFormat) {
    [pipeline_ setSharpeningPower:0.6f];
    ASSERT_EQ([pipeline_ enableSharpening], 0);
    for (const Backend backend : {Backend::cpu, Backend::gpu}) {
        SCOPED_TRACE(backend == Backend::cpu ? "cpu engine" : "gpu engine");
        id<ZOLTPipelineConfiguration> configuration = [pipeline_ copyDefaultConfiguration];
        [configuration setBackend:static_cast<int32_t>(backend)];
        ASSERT_EQ([pipeline_ setConfiguration:configuration], 0);
        [configuration release];
        struct Case {
            const char* name;
            OSType type;
        };
        const Case cases[] = {{"BGRA", kCVPixelFormatType_32BGRA},
                              {"RGBA", kCVPixelFormatType_32RGBA},
                              {"420v", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                              {"420f", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CVPixelBufferRef buffer = nullptr;
            ASSERT_EQ(CVPixelBufferCreate(kWidth, kHeight, c.type, nullptr, &buffer), kCVReturnSuccess);
            CVPixelBufferLockBaseAddress(buffer, 0);
            const size_t planes = CVPixelBufferIsPlanar(buffer) ? 2 : 1;
            for (size_t plane = 0; plane < planes; ++plane) {
                auto* data = static_cast<uint8_t*>(planes == 1 ? CVPixelBufferGetBaseAddress(buffer)
                                                               : CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
                const size_t stride = planes == 1 ? CVPixelBufferGetBytesPerRow(buffer)
                                                  : CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
                const size_t rows = planes == 1 ? kHeight : CVPixelBufferGetHeightOfPlane(buffer, plane);
                for (size_t i = 0; i < stride * rows; ++i)
                    data[i] = static_cast<uint8_t>(20 + (i * 13 + plane * 7) % 210);
            }
            CVPixelBufferUnlockBaseAddress(buffer, 0);

            // The C++ interface's result for the same buffer, in BGRA.
            const CppResult result = sharpenedThroughCpp(
                [](IFrameFactory* frames, void* pixelBuffer) {
                    auto* buffers =
                        static_cast<IAppleCompatFrameFactory*>(frames->extension(kFrameFactoryPixelBufferExtension));
                    return buffers->newFrameWithCVPixelBuffer(static_cast<CVPixelBufferRef>(pixelBuffer), false);
                },
                buffer, 0.6f, backend);
            std::vector<uint8_t> expected(size_t{kWidth} * kHeight * 4);
            if (result.format == MediaFormat::bgra) {
                for (uint32_t y = 0; y < kHeight; ++y)
                    std::copy_n(&result.planes[0][y * result.strides[0]], kWidth * 4, &expected[y * kWidth * 4]);
            } else if (result.format == MediaFormat::rgba) {
                for (uint32_t y = 0; y < kHeight; ++y)
                    std::copy_n(&result.planes[0][y * result.strides[0]], kWidth * 4, &expected[y * kWidth * 4]);
                expected = swapRedBlue(expected);
            } else {
                // NV12 results are BT.601 in the buffer's range ("420f": libyuv's JPEG constants).
                const bool full = c.type == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
                libyuv::NV12ToARGBMatrix(result.planes[0].data(), result.strides[0], result.planes[1].data(),
                                         result.strides[1], expected.data(), kWidth * 4,
                                         full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants, kWidth,
                                         kHeight);
            }

            NSInteger code = -1;
            id<ZOLTGLFrame> output = (id<ZOLTGLFrame>)[pipeline_ processCVPixelBuffer:buffer
                                                                      metalCompatible:NO
                                                                                error:&code];
            ASSERT_NE(output, nil);
            EXPECT_EQ(code, 0);
            EXPECT_FALSE([output isFlipped]);
            EXPECT_EQ(readTexture([output glTextureName], kWidth, kHeight, false), expected);
            CVPixelBufferRelease(buffer);
        }
    }
}

TEST_F(ObjcGl, AResultThatCannotBeDrawnIsCodeFour) {
    // The pipeline's context is current on another thread, so it can't be made current here.
    EAGLContext* busy = [[EAGLContext alloc] initWithAPI:kEAGLRenderingAPIOpenGLES3];
    ZOLTEAGLDeviceContext* busyDevice = [[ZOLTEAGLDeviceContext alloc] initWithEAGL:busy];
    id<ZOLTPipeline> pipeline = [sdk_ newPipelineWithContext:busyDevice];
    useCpuEngine(pipeline);
    ASSERT_EQ([pipeline enableSharpening], 0);
    std::promise<void> holding, finish;
    std::thread holder([&] {
        [EAGLContext setCurrentContext:busy];
        holding.set_value();
        finish.get_future().wait();
        [EAGLContext setCurrentContext:nil];
    });
    holding.get_future().wait();
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(kWidth, kHeight, kCVPixelFormatType_32BGRA, nullptr, &buffer), kCVReturnSuccess);
    NSInteger code = -1;
    EXPECT_EQ([pipeline processCVPixelBuffer:buffer metalCompatible:NO error:&code], nil);
    EXPECT_EQ(code, 4);
    finish.set_value();
    holder.join();
    CVPixelBufferRelease(buffer);
    [pipeline release];
    [busyDevice release];
    [busy release];
}

TEST_F(ObjcGl, BackgroundsAndReferencesMustShowTheirInternalFrame) {
    const GLuint texture = makeTexture(picture_, kWidth, kHeight, false);
    id<ZOLTGLFrame> glFrame = [glFrames_ newFrameWithGLTexture:texture
                                                        format:2
                                                         width:kWidth
                                                        height:kHeight
                                                     isFlipped:NO];
    id<ZOLTFrameFactory> memoryFrames = [sdk_ newFrameFactory];
    id<ZOLTFrame> memoryFrame = [memoryFrames newFrameWithFormat:1
                                                            data:picture_.data()
                                                    bytesPerLine:kWidth * 4
                                                           width:kWidth
                                                          height:kHeight
                                                        makeCopy:YES];

    id<ZOLTReplacementController> controller = nil;
    ASSERT_EQ([pipeline_ enableReplaceBackground:&controller], 0);
    [controller setBackground:glFrame];
    EXPECT_EQ([controller background], glFrame);
    [controller setBackground:memoryFrame];  // no internal frame: the previous one stays
    EXPECT_EQ([controller background], glFrame);
    NSInteger code = -1;
    EXPECT_NE([pipeline_ process:glFrame error:&code], nil);
    EXPECT_EQ(code, 0);
    [controller setBackground:nil];
    EXPECT_EQ([controller background], nil);

    EXPECT_EQ([pipeline_ enableColorCorrectionWithReferance:memoryFrame], 1);
    EXPECT_EQ([pipeline_ enableColorCorrectionWithReferance:glFrame], 0);
    EXPECT_EQ([pipeline_ process:memoryFrame error:&code], nil);
    EXPECT_EQ(code, 1);

    [pipeline_ disableReplaceBackground];
    [controller release];
    [memoryFrame release];
    [memoryFrames release];
    [glFrame release];
    glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace zlk::apple::testing
