// Frames, their locks and the frame factory.
#import "wrappers.h"

#include <cstdint>
#include <exception>

#include "media/api_frame_adapter.h"
#include "media/frame_factory.h"
#include "media/frame_format.h"

@implementation ZLKLockedFrameDataImpl

- (id)initWithLockedData:(zlk::ILockedFrameData*)data {
    if ((self = [super init]) == nil) {
        data->release();
        return nil;
    }
    _data = data;
    return self;
}

- (void)dealloc {
    _data->release();  // ends the lock
    [super dealloc];
}

- (unsigned)bytesPerLineOfPlanar:(int)planar {
    return static_cast<unsigned>(_data->bytesPerLineOfPlanar(planar));
}

- (void*)dataPointerOfPlanar:(int)planar {
    return _data->dataPointerOfPlanar(planar);
}

@end

@implementation ZLKFrameImpl

- (id)initWithFrame:(zlk::IFrame*)frame {
    if ((self = [super init]) == nil) {
        frame->release();
        return nil;
    }
    _frame = frame;
    _pixelBuffer = NULL;
    return self;
}

- (void)dealloc {
    _frame->release();  // the pixel buffer, if one was taken, goes with it
    _pixelBuffer = NULL;
    [super dealloc];
}

- (zlk::IFrame*)_wrappedFrame {
    return _pixelBuffer != NULL ? NULL : _frame;
}

- (unsigned)width {
    return _frame->width();
}

- (unsigned)height {
    return _frame->height();
}

- (NSInteger)format {
    return static_cast<NSInteger>(_frame->format());
}

- (NSInteger)rotation {
    try {
        return zlk::frameRotation(_frame);
    } catch (const std::exception&) {
        return 0;
    }
}

- (void)setRotation:(NSInteger)rotation {
    try {
        zlk::setFrameRotation(_frame, static_cast<int32_t>(rotation));
    } catch (const std::exception&) {
    }
}

- (id<ZOLTLockedFrameData>)lock:(NSInteger)access {
    // The pixel buffer holds the frame locked for as long as it exists.
    if (_pixelBuffer != NULL) return nil;
    zlk::ILockedFrameData* data = _frame->lock(static_cast<zlk::LockAccess>(access));
    if (data == NULL) return nil;
    return [[[ZLKLockedFrameDataImpl alloc] initWithLockedData:data] autorelease];
}

- (zlk::CVPixelBufferRef)toCVPixelBuffer {
    if (_pixelBuffer != NULL) return _pixelBuffer;
    auto* extension = static_cast<zlk::IAppleCompatFrame*>(_frame->extension(zlk::kFramePixelBufferExtension));
    if (extension == NULL) return NULL;
    // Kept (and the frame given up to it) only when there is a buffer: after a failure the frame
    // is still usable.
    _pixelBuffer = extension->toCVPixelBuffer();
    return _pixelBuffer;
}

@end

@implementation ZLKFrameFactoryImpl

- (id)initWithFrameFactory:(zlk::IFrameFactory*)factory {
    if ((self = [super init]) == nil) {
        factory->release();
        return nil;
    }
    _factory = factory;
    return self;
}

- (void)dealloc {
    _factory->release();
    [super dealloc];
}

- (id<ZOLTFrame>)newFrameWithFormat:(NSInteger)format
                               data:(void*)data
                       bytesPerLine:(unsigned)bytesPerLine
                              width:(unsigned)width
                             height:(unsigned)height
                           makeCopy:(BOOL)makeCopy {
    const auto mediaFormat = static_cast<zlk::MediaFormat>(format);
    const uint32_t planes = zlk::media::planeCount(mediaFormat);
    if (format != static_cast<int32_t>(mediaFormat) || planes == 0 || data == NULL) return nil;
    if (width == 0 || height == 0) return nil;  // a frame without pixels could never be processed
    // One pointer and one stride describe every plane: an NV12 picture is its luma rows followed
    // by its chroma rows, each bytesPerLine long. Rows shorter than the pixels are refused here
    // for every plane (the chroma plane of an odd width is one byte wider than the luma).
    uint8_t* pointers[2] = {static_cast<uint8_t*>(data), NULL};
    const uint32_t strides[2] = {bytesPerLine, bytesPerLine};
    for (uint32_t plane = 0; plane < planes; ++plane) {
        if (bytesPerLine < zlk::media::bytesPerLine(mediaFormat, width, plane)) return nil;
    }
    if (planes == 2) pointers[1] = pointers[0] + uint64_t{bytesPerLine} * height;
    zlk::IFrame* frame = zlk::makeFrame(mediaFormat, pointers, strides, width, height, makeCopy);
    if (frame == NULL) return nil;
    return [[ZLKFrameImpl alloc] initWithFrame:frame];
}

- (id<ZOLTFrame>)imageWithContentOfFile:(NSString*)path {
    if (path == nil) return nil;
    zlk::IFrame* frame = _factory->imageWithContentOfFile([path UTF8String]);
    if (frame == NULL) return nil;
    return [[[ZLKFrameImpl alloc] initWithFrame:frame] autorelease];
}

- (id<ZOLTFrame>)imageWithData:(NSData*)data {
    if (data == nil) return nil;
    zlk::IFrame* frame = _factory->imageWithData(static_cast<const uint8_t*>([data bytes]), [data length]);
    if (frame == NULL) return nil;
    return [[[ZLKFrameImpl alloc] initWithFrame:frame] autorelease];
}

@end
