// GL frames: a texture paired with a BGRA frame in memory that the library reads. The texture is
// read into the frame each time the library needs its pixels (the sync); results are drawn into
// new textures.
#import "wrappers.h"

#include <GLES3/gl3.h>
#include <libyuv/planar_functions.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "media/api_frame_adapter.h"
#include "media/frame.h"
#include "media/locked_frame.h"
#include "sys/coreimage/texture_transfer.h"
#include "sys/eagl/context.h"

zlk::IFrame* zlk::apple::newBGRAFrame(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return NULL;
    // 64-bit arithmetic: width × 4 × height overflows 32 bits from 65536 × 16384 on.
    const uint64_t bytes = uint64_t{width} * 4 * height;
    if (bytes / height / 4 != width || bytes > std::numeric_limits<size_t>::max()) return NULL;
    try {
        return new zlk::APIFrameAdapter(zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, {width, height}), true);
    } catch (const std::exception&) {
        return NULL;
    }
}

namespace {

// The frame itself when it is BGRA; otherwise a BGRA copy (the engines answer in the input's
// format: an RGBA or NV12 pixel buffer gives an RGBA or NV12 result). Takes the frame; NULL on failure.
zlk::IFrame* asBGRA(zlk::IFrame* frame) {
    if (frame->format() == zlk::MediaFormat::bgra) return frame;
    zlk::IFrame* bgra = NULL;
    try {
        zlk::media::Frame& source = *zlk::internalFrame(frame).frame;
        // NV12 is converted with the frame's own range; RGBA is shown as a view of its plane.
        zlk::media::LockedImage image(source, zlk::LockAccess::read);
        bgra = zlk::apple::newBGRAFrame(frame->width(), frame->height());
        if (bgra != NULL) {
            zlk::ILockedFrameData* target = bgra->lock(zlk::LockAccess::write);
            const zlk::image::Image& pixels = image.image();
            const auto width = static_cast<int>(pixels.width());
            const auto height = static_cast<int>(pixels.height());
            const auto stride = static_cast<int>(pixels.stride());
            if (pixels.format() == zlk::image::ImageFormat::rgba8) {
                // Swaps the first and third byte of every pixel: RGBA in, BGRA out.
                libyuv::ABGRToARGB(pixels.data(), stride, target->dataPointerOfPlanar(0),
                                   target->bytesPerLineOfPlanar(0), width, height);
            } else {
                libyuv::ARGBCopy(pixels.data(), stride, target->dataPointerOfPlanar(0), target->bytesPerLineOfPlanar(0),
                                 width, height);
            }
            target->release();
            zlk::setFrameRotation(bgra, zlk::frameRotation(frame));
        }
    } catch (const std::exception&) {
        if (bgra != NULL) bgra->release();
        bgra = NULL;
    }
    frame->release();
    return bgra;
}

}  // namespace

ZLKGLFrameImpl* ZLKMakeGLFrame(EAGLContext* context, std::unique_ptr<zlk::sys::coreimage::TextureUploader>& uploader,
                               zlk::IFrame* frame, BOOL flipped) {
    if (!uploader) {
        try {
            uploader = std::make_unique<zlk::sys::coreimage::TextureUploader>(zlk::apple::glContextOf(context));
        } catch (const std::bad_alloc&) {
            frame->release();
            return nil;
        }
    }
    frame = asBGRA(frame);
    if (frame == NULL) return nil;
    GLuint texture = 0;
    {
        const zlk::sys::eagl::ScopedCurrentContext scope(zlk::apple::glContextOf(context));
        if (scope.active()) glGenTextures(1, &texture);
    }
    if (texture == 0) {
        frame->release();
        return nil;
    }
    // From here the GL frame owns the texture and the frame.
    ZLKGLFrameImpl* glFrame = [[ZLKGLFrameImpl alloc] initWithTexture:texture
                                                            isFlipped:flipped
                                                      deleteOnDealloc:YES
                                                      withEAGLContext:context
                                                        internalFrame:frame];
    if (glFrame == nil) return nil;
    zlk::ILockedFrameData* pixels = frame->lock(zlk::LockAccess::read);
    if (pixels == NULL) {
        [glFrame release];
        return nil;
    }
    const bool uploaded =
        uploader->upload(texture, frame->width(), frame->height(), flipped, pixels->dataPointerOfPlanar(0),
                         static_cast<size_t>(pixels->bytesPerLineOfPlanar(0)), [pixels] { pixels->release(); });
    if (!uploaded) {
        [glFrame release];
        return nil;
    }
    return [glFrame autorelease];
}

@implementation ZLKGLLockedFrameData

- (id)initWithLockedData:(zlk::ILockedFrameData*)data parent:(ZLKGLFrameImpl*)parent {
    if ((self = [super initWithLockedData:data]) == nil) return nil;
    _parentFrame = [parent retain];
    return self;
}

- (void)dealloc {
    // The lock goes first (in the superclass), then the frame it locks.
    ZLKGLFrameImpl* parent = _parentFrame;
    [super dealloc];
    [parent release];
}

@end

@implementation ZLKGLFrameImpl

- (id)initWithTexture:(unsigned)texture
            isFlipped:(BOOL)flipped
      deleteOnDealloc:(BOOL)deleteOnDealloc
      withEAGLContext:(EAGLContext*)context
        internalFrame:(zlk::IFrame*)frame {
    if ((self = [super init]) == nil) {
        frame->release();
        return nil;
    }
    _textureName = texture;
    _internalFrame = frame;
    _flipped = flipped;
    _deleteOnDealloc = deleteOnDealloc;
    _context = [context retain];
    _pixelBuffer = NULL;
    _rotation = 0;
    return self;
}

- (void)dealloc {
    [self releaseGL];
    _internalFrame->release();
    _pixelBuffer = NULL;
    [super dealloc];
}

- (void)releaseGL {
    if (_context != nil) {
        {
            const zlk::sys::eagl::ScopedCurrentContext scope(zlk::apple::glContextOf(_context));
            // Only a texture the frame made is deleted; a caller's texture stays the caller's.
            if (scope.active() && _deleteOnDealloc && _textureName != 0) {
                const GLuint name = _textureName;
                glDeleteTextures(1, &name);
            }
            _downloader.reset();  // its framebuffer goes inside the context
        }
        [_context release];
        _context = nil;
    }
    // Whoever owned it, the frame has no texture from now on.
    _textureName = 0;
}

- (unsigned)glTextureName {
    return _textureName;
}

- (BOOL)isFlipped {
    return _flipped;
}

- (EAGLContext*)eaglContext {
    return _context;
}

- (unsigned)width {
    return _internalFrame->width();
}

- (unsigned)height {
    return _internalFrame->height();
}

- (NSInteger)format {
    return static_cast<NSInteger>(zlk::MediaFormat::rgba);  // the texture's layout
}

- (NSInteger)rotation {
    return _rotation;
}

- (void)setRotation:(NSInteger)rotation {
    _rotation = rotation;  // given to the internal frame at every sync
}

- (BOOL)syncInternalFrameWithTexture {
    if (_textureName == 0 || _context == nil) return NO;
    if (!_downloader) {
        try {
            _downloader = std::make_unique<zlk::sys::coreimage::TextureDownloader>(zlk::apple::glContextOf(_context));
        } catch (const std::bad_alloc&) {
            return NO;
        }
    }
    zlk::ILockedFrameData* pixels = _internalFrame->lock(zlk::LockAccess::write);
    if (pixels == NULL) return NO;
    const bool read =
        _downloader->download(_textureName, _internalFrame->width(), _internalFrame->height(), _flipped,
                              pixels->dataPointerOfPlanar(0), static_cast<size_t>(pixels->bytesPerLineOfPlanar(0)));
    try {
        zlk::setFrameRotation(_internalFrame, static_cast<int32_t>(_rotation));
    } catch (const std::exception&) {
    }
    pixels->release();
    return read ? YES : NO;
}

- (zlk::IFrame*)internalFrame {
    return [self syncInternalFrameWithTexture] ? _internalFrame : NULL;
}

- (id<ZOLTLockedFrameData>)lock:(NSInteger)access {
    if (access != static_cast<NSInteger>(zlk::LockAccess::read)) return nil;
    if (![self syncInternalFrameWithTexture]) return nil;
    zlk::ILockedFrameData* data = _internalFrame->lock(zlk::LockAccess::read);
    if (data == NULL) return nil;
    return [[[ZLKGLLockedFrameData alloc] initWithLockedData:data parent:self] autorelease];
}

- (zlk::CVPixelBufferRef)toCVPixelBuffer {
    if (_pixelBuffer != NULL) return _pixelBuffer;
    if (![self syncInternalFrameWithTexture]) return NULL;
    auto* extension = static_cast<zlk::IAppleCompatFrame*>(_internalFrame->extension(zlk::kFramePixelBufferExtension));
    if (extension == NULL) return NULL;
    _pixelBuffer = extension->toCVPixelBuffer();
    // The frame lives on in memory only; nothing changes when there was no buffer.
    if (_pixelBuffer != NULL) [self releaseGL];
    return _pixelBuffer;
}

@end
