// The GL frame factory and the GL pipeline.
#import "wrappers.h"

#include <GLES3/gl3.h>

#include "sys/coreimage/texture_transfer.h"
#include "sys/eagl/context.h"

@implementation ZLKGLFrameFactoryImpl

- (id)initWithEAGL:(EAGLContext*)context factory:(zlk::IFrameFactory*)factory {
    if ((self = [super init]) == nil) {
        factory->release();
        return nil;
    }
    _context = [context retain];
    _frameFactory = factory;
    return self;
}

- (void)dealloc {
    _uploader.reset();
    _frameFactory->release();
    [_context release];
    [super dealloc];
}

- (id<ZOLTGLFrame>)newFrameWithGLTexture:(unsigned)texture
                                  format:(NSInteger)format
                                   width:(unsigned)width
                                  height:(unsigned)height
                               isFlipped:(BOOL)flipped {
    if (format != static_cast<NSInteger>(zlk::MediaFormat::rgba) || width == 0 || height == 0) return nil;
    {
        // A size no texture of this context can have is refused before any memory is taken for it.
        const zlk::sys::eagl::ScopedCurrentContext scope(zlk::apple::glContextOf(_context));
        if (!scope.active()) return nil;
        GLint largest = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
        if (width > static_cast<unsigned>(largest) || height > static_cast<unsigned>(largest)) return nil;
    }
    // The pixels are read from the texture at the first sync.
    zlk::IFrame* frame = zlk::apple::newBGRAFrame(width, height);
    if (frame == NULL) return nil;
    return [[ZLKGLFrameImpl alloc] initWithTexture:texture
                                         isFlipped:flipped
                                   deleteOnDealloc:NO
                                   withEAGLContext:_context
                                     internalFrame:frame];
}

- (id<ZOLTGLFrame>)imageWithContentOfFile:(NSString*)path {
    if (path == nil) return nil;
    zlk::IFrame* frame = _frameFactory->imageWithContentOfFile([path UTF8String]);
    return frame == NULL ? nil : [self imageWithSDKFrame:frame];
}

- (id<ZOLTGLFrame>)imageWithData:(NSData*)data {
    if (data == nil) return nil;
    zlk::IFrame* frame = _frameFactory->imageWithData(static_cast<const uint8_t*>([data bytes]), [data length]);
    return frame == NULL ? nil : [self imageWithSDKFrame:frame];
}

- (id<ZOLTGLFrame>)imageWithSDKFrame:(zlk::IFrame*)frame {
    return ZLKMakeGLFrame(_context, _uploader, frame, NO);
}

@end

@implementation ZLKGLPipelineImpl

- (id)initWithPipeline:(zlk::IPipeline*)pipeline eagl:(EAGLContext*)context frameFactory:(zlk::IFrameFactory*)factory {
    if ((self = [super initWithPipeline:pipeline frameFactory:factory]) == nil) return nil;
    _context = [context retain];
    return self;
}

- (void)dealloc {
    _uploader.reset();
    [_context release];
    [super dealloc];
}

- (zlk::IFrame*)coreFrameOf:(id<ZOLTFrame>)frame {
    // Any frame that shows an internal frame; a GL frame reads its texture here.
    if (![(id)frame respondsToSelector:@selector(internalFrame)]) return NULL;
    return [(id<ZLKInternalFrame>)frame internalFrame];
}

- (Class)replacementControllerClass {
    return [ZLKGLReplacementControllerImpl class];
}

- (id<ZOLTFrame>)wrapResult:(zlk::IFrame*)result inputFlipped:(BOOL)flipped error:(NSInteger*)error {
    id<ZOLTGLFrame> frame = [self makeGLFrameFromNative:result isFlipped:flipped];
    if (frame == nil) zlk::apple::setError(error, static_cast<NSInteger>(zlk::ResultCode::outOfMemory));
    return frame;
}

- (id<ZOLTGLFrame>)makeGLFrameFromNative:(zlk::IFrame*)frame isFlipped:(BOOL)flipped {
    return ZLKMakeGLFrame(_context, _uploader, frame, flipped);
}

@end
