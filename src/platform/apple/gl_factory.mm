// The GL frame factory and the GL pipeline.
#import "wrappers.h"

#include <GLES3/gl3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <exception>
#include <new>

#include "media/api_frame_adapter.h"
#include "media/frame.h"
#include "sys/coreimage/texture_transfer.h"
#include "sys/eagl/context.h"

namespace {

// The uploader of an owner's context, made on first use; NULL when it can't be.
zlk::gles::TextureUploader* uploaderOf(std::unique_ptr<zlk::gles::TextureUploader>& uploader, EAGLContext* context) {
    if (!uploader) {
        try {
            uploader = std::make_unique<zlk::gles::TextureUploader>(zlk::apple::glContextOf(context));
        } catch (const std::bad_alloc&) {
            return NULL;
        }
    }
    return uploader.get();
}

}  // namespace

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
    const uint64_t bytes = uint64_t{width} * 4 * height;
    if (bytes > std::numeric_limits<size_t>::max()) return nil;
    zlk::IFrame* frame = NULL;
    try {
        frame = new zlk::APIFrameAdapter(zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, {width, height}), true);
    } catch (const std::exception&) {
        return nil;
    }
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
    zlk::gles::TextureUploader* uploader = uploaderOf(_uploader, _context);
    if (uploader == NULL) {
        frame->release();
        return nil;
    }
    return ZLKMakeGLFrame(_context, *uploader, frame, NO);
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
    zlk::gles::TextureUploader* uploader = uploaderOf(_uploader, _context);
    if (uploader == NULL) {
        frame->release();
        return nil;
    }
    return ZLKMakeGLFrame(_context, *uploader, frame, flipped);
}

@end
