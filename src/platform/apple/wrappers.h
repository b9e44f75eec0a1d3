// The classes behind the public protocols: each wraps one object of the C++ interface, owns it
// (released exactly once, in dealloc) and forwards to it. Nothing is computed here: types are
// converted, result codes passed through.
#pragma once

#import "zlk/ZOLTSDK.h"

#include <cstdint>
#include <memory>

namespace zlk::sys::eagl {
class Context;
}
namespace zlk::sys::coreimage {
class TextureUploader;
class TextureDownloader;
}  // namespace zlk::sys::coreimage

namespace zlk::apple {
// The GL context behind an EAGLContext (null for nil).
std::shared_ptr<sys::eagl::Context> glContextOf(EAGLContext* context);
// A new BGRA frame of the library's, owning its (uninitialised) pixels. NULL when the size is zero,
// its bytes overflow 64 bits, or the memory can't be had.
IFrame* newBGRAFrame(uint32_t width, uint32_t height);
// Writes a result code through an optional out-parameter.
inline void setError(NSInteger* error, NSInteger code) {
    if (error != NULL) *error = code;
}
}  // namespace zlk::apple

@interface ZLKLockedFrameDataImpl : NSObject <ZOLTLockedFrameData> {
    zlk::ILockedFrameData* _data;
}
- (id)initWithLockedData:(zlk::ILockedFrameData*)data;  // takes ownership
@end

@interface ZLKFrameImpl : NSObject <ZOLTFrame> {
    zlk::IFrame* _frame;
    zlk::CVPixelBufferRef _pixelBuffer;  // the frame's, not owned
}
- (id)initWithFrame:(zlk::IFrame*)frame;  // takes ownership
// The frame, or NULL once its pixel buffer was taken. Pipelines unwrap frames with it.
- (zlk::IFrame*)_wrappedFrame;
@end

@interface ZLKFrameFactoryImpl : NSObject <ZOLTFrameFactory> {
    zlk::IFrameFactory* _factory;
}
- (id)initWithFrameFactory:(zlk::IFrameFactory*)factory;  // takes ownership
@end

@interface ZLKPipelineConfigurationImpl : NSObject <ZOLTPipelineConfiguration> {
    zlk::IPipelineConfiguration* _config;
}
- (id)initWithConfig:(zlk::IPipelineConfiguration*)config;  // takes ownership
- (zlk::IPipelineConfiguration*)config;                     // still owned by the wrapper
@end

@interface ZLKReplacementControllerImpl : NSObject <ZOLTReplacementController> {
    zlk::IReplacementController* _controller;
    id<ZOLTFrame> _background;
}
- (id)initWithController:(zlk::IReplacementController*)controller;  // takes ownership
@end

// A frame that has no wrapped frame is kept but does not change the picture; the GL controller
// below keeps the previous background then.
@interface ZLKGLReplacementControllerImpl : ZLKReplacementControllerImpl
@end

@interface ZLKPipelineImpl : NSObject <ZOLTPipeline> {
    zlk::IPipeline* _pipeline;
    zlk::IFrameFactory* _frameFactory;
    float _colorCorrectionPower;
    ZLKReplacementControllerImpl* _replaceController;
}
- (id)initWithPipeline:(zlk::IPipeline*)pipeline frameFactory:(zlk::IFrameFactory*)factory;  // takes both
// What subclasses change: the core frame behind a caller's frame (NULL: refused), the controller
// class, and how a result frame is handed back (takes ownership of `result`; nil with *error set
// on failure).
- (zlk::IFrame*)coreFrameOf:(id<ZOLTFrame>)frame;
- (Class)replacementControllerClass;
- (id<ZOLTFrame>)wrapResult:(zlk::IFrame*)result inputFlipped:(BOOL)flipped error:(NSInteger*)error;
@end

@interface ZLKGLFrameImpl : NSObject <ZOLTGLFrame, ZLKInternalFrame> {
    unsigned _textureName;
    zlk::IFrame* _internalFrame;  // BGRA, owned
    BOOL _flipped;
    BOOL _deleteOnDealloc;
    EAGLContext* _context;
    zlk::CVPixelBufferRef _pixelBuffer;  // the internal frame's, not owned
    NSInteger _rotation;
    std::unique_ptr<zlk::sys::coreimage::TextureDownloader> _downloader;
}
- (id)initWithTexture:(unsigned)texture
            isFlipped:(BOOL)flipped
      deleteOnDealloc:(BOOL)deleteOnDealloc
      withEAGLContext:(EAGLContext*)context
        internalFrame:(zlk::IFrame*)frame;  // takes ownership of the frame
- (EAGLContext*)eaglContext;
// Reads the texture into the internal frame; NO when there is no texture or it can't be read.
- (BOOL)syncInternalFrameWithTexture;
- (void)releaseGL;
@end

// A lock of a GL frame's internal frame; the GL frame lives at least as long as its lock.
@interface ZLKGLLockedFrameData : ZLKLockedFrameDataImpl {
    ZLKGLFrameImpl* _parentFrame;
}
- (id)initWithLockedData:(zlk::ILockedFrameData*)data parent:(ZLKGLFrameImpl*)parent;  // takes the lock
@end

// A GL frame made from one of the library's frames (taken over): the pixels, as BGRA whatever
// the frame's format, drawn into a new texture of `context` with the owner's uploader (made on
// first use). nil when that fails (the frame is released then). Autoreleased.
ZLKGLFrameImpl* ZLKMakeGLFrame(EAGLContext* context, std::unique_ptr<zlk::sys::coreimage::TextureUploader>& uploader,
                               zlk::IFrame* frame, BOOL flipped);

@interface ZLKGLFrameFactoryImpl : NSObject <ZOLTGLFrameFactory> {
    EAGLContext* _context;
    zlk::IFrameFactory* _frameFactory;
    std::unique_ptr<zlk::sys::coreimage::TextureUploader> _uploader;
}
- (id)initWithEAGL:(EAGLContext*)context factory:(zlk::IFrameFactory*)factory;  // takes the factory
- (id<ZOLTGLFrame>)imageWithData:(NSData*)data;
- (id<ZOLTGLFrame>)imageWithSDKFrame:(zlk::IFrame*)frame;  // takes ownership
@end

@interface ZLKGLPipelineImpl : ZLKPipelineImpl {
    EAGLContext* _context;
    std::unique_ptr<zlk::sys::coreimage::TextureUploader> _uploader;
}
- (id)initWithPipeline:(zlk::IPipeline*)pipeline eagl:(EAGLContext*)context frameFactory:(zlk::IFrameFactory*)factory;
- (id<ZOLTGLFrame>)makeGLFrameFromNative:(zlk::IFrame*)frame isFlipped:(BOOL)flipped;  // takes the frame
@end
