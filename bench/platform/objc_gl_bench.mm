// What the Objective-C interface and the GL path cost per 1280x720 frame, sharpening on the CPU
// engine (power 0.3):
//   Library            the C++ interface: wrap the caller's BGRA memory, process, lock the result
//   Objc               the same through ZOLTPipeline (a frame from memory, process:error:, lock:),
//                      one autorelease pool per frame: the Objective-C layer's overhead is Objc - Library
//   Gl                 a GL frame over the caller's texture through the GL pipeline: the texture
//                      read into memory, processed, the result drawn into a new texture; the GL
//                      path's overhead is Gl - Library
//   Download, Upload   one texture read into BGRA memory / BGRA memory drawn into a texture, alone
//                      (flipped: rows as they are; unflipped: rows reversed)
// The GL context is Mesa's llvmpipe on EGL's surfaceless display: a GPU would move the copies
// elsewhere, so the GL figures are this machine's, not a device's. llvmpipe does part of the work on
// threads of its own, so every benchmark here reports the whole process's CPU time and wall time.
#import <Foundation/Foundation.h>
#include <benchmark/benchmark.h>
#include <GLES3/gl3.h>

#include <vector>

#include "frame_720p.h"
#include "sys/coreimage/texture_transfer.h"
#include "sys/eagl/context.h"
#import "zlk/ZOLTSDK.h"

namespace {

using zlk::bench::kHeight;
using zlk::bench::kWidth;

id<ZOLTPipeline> newSharpeningPipeline(ZOLTSDKFactory* sdk, ZOLTEAGLDeviceContext* device) {
    id<ZOLTPipeline> pipeline = device != nil ? [sdk newPipelineWithContext:device] : [sdk newPipeline];
    id<ZOLTPipelineConfiguration> configuration = [pipeline copyDefaultConfiguration];
    [configuration setBackend:1];
    [pipeline setConfiguration:configuration];
    [configuration release];
    [pipeline setSharpeningPower:0.3f];
    [pipeline enableSharpening];
    return pipeline;
}

GLuint newTexture(const std::vector<uint8_t>& pixels) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

void Library(benchmark::State& state) {
    zlk::bench::LibraryPipeline pipeline("sharpen");
    std::vector<uint8_t> pixels = zlk::bench::frame720p();
    for (auto _ : state)
        if (!pipeline.process(pixels.data())) state.SkipWithError("the library refused the frame");
}

void Objc(benchmark::State& state) {
    NSAutoreleasePool* outer = [[NSAutoreleasePool alloc] init];
    ZOLTSDKFactory* sdk = [[ZOLTSDKFactory alloc] init];
    id<ZOLTFrameFactory> frames = [sdk newFrameFactory];
    id<ZOLTPipeline> pipeline = newSharpeningPipeline(sdk, nil);
    std::vector<uint8_t> pixels = zlk::bench::frame720p();
    for (auto _ : state) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        id<ZOLTFrame> input = [frames newFrameWithFormat:1
                                                    data:pixels.data()
                                            bytesPerLine:kWidth * 4
                                                   width:kWidth
                                                  height:kHeight
                                                makeCopy:NO];
        id<ZOLTFrame> output = [pipeline process:input error:NULL];
        if (output == nil || [[output lock:1] dataPointerOfPlanar:0] == NULL) state.SkipWithError("refused");
        [input release];
        [pool drain];
    }
    [pipeline release];
    [frames release];
    [sdk release];
    [outer drain];
}

void Gl(benchmark::State& state) {
    NSAutoreleasePool* outer = [[NSAutoreleasePool alloc] init];
    EAGLContext* context = [[EAGLContext alloc] initWithAPI:kEAGLRenderingAPIOpenGLES3];
    if (context == nil || ![EAGLContext setCurrentContext:context]) {
        state.SkipWithError("no GLES 3 context");
        [outer drain];
        return;
    }
    ZOLTEAGLDeviceContext* device = [ZOLTEAGLDeviceContext deviceContextWithEAGL:context];
    ZOLTSDKFactory* sdk = [[ZOLTSDKFactory alloc] init];
    id<ZOLTGLFrameFactory> frames = [sdk newGLFrameFactoryWithContext:device];
    id<ZOLTPipeline> pipeline = newSharpeningPipeline(sdk, device);
    const GLuint texture = newTexture(zlk::bench::frame720p());
    id<ZOLTGLFrame> input = [frames newFrameWithGLTexture:texture format:2 width:kWidth height:kHeight isFlipped:NO];
    for (auto _ : state) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        id<ZOLTGLFrame> output = (id<ZOLTGLFrame>)[pipeline process:input error:NULL];
        if (output == nil || [output glTextureName] == 0) state.SkipWithError("refused");
        [pool drain];  // the result texture is deleted here
    }
    glFinish();
    [input release];
    glDeleteTextures(1, &texture);
    [pipeline release];
    [frames release];
    [sdk release];
    [EAGLContext setCurrentContext:nil];
    [context release];
    [outer drain];
}

// Transfers alone, in a context of their own; state.range(0): 1 flipped, 0 not.
void Download(benchmark::State& state) {
    auto context = zlk::sys::eagl::Context::create();
    zlk::sys::eagl::Context::setCurrent(context);
    const GLuint texture = newTexture(zlk::bench::frame720p());
    std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 4);
    zlk::sys::coreimage::TextureDownloader downloader(context);
    for (auto _ : state) {
        if (!downloader.download(texture, kWidth, kHeight, state.range(0) != 0, pixels.data(), kWidth * 4))
            state.SkipWithError("download failed");
    }
    state.SetLabel(downloader.readsBGRA() ? "BGRA reads" : "RGBA reads, swapped here");
    glDeleteTextures(1, &texture);
    zlk::sys::eagl::Context::setCurrent(nullptr);
}

void Upload(benchmark::State& state) {
    auto context = zlk::sys::eagl::Context::create();
    zlk::sys::eagl::Context::setCurrent(context);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    const std::vector<uint8_t> pixels = zlk::bench::frame720p();
    zlk::sys::coreimage::TextureUploader uploader(context);
    for (auto _ : state) {
        if (!uploader.upload(texture, kWidth, kHeight, state.range(0) != 0, pixels.data(), kWidth * 4, {}))
            state.SkipWithError("upload failed");
        glFinish();  // the copy into the texture is done before the next frame's
    }
    glDeleteTextures(1, &texture);
    zlk::sys::eagl::Context::setCurrent(nullptr);
}

}  // namespace

BENCHMARK(Library)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Objc)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Gl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Upload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
