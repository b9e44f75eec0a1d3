// The library's Objective-C interface (Objective-C++, manual reference counting).
//
// ZOLTSDKFactory makes frame factories and pipelines; everything they return conforms to the
// protocols below. Methods whose names begin with "new" or "copy" return objects the caller
// releases; other methods return autoreleased objects. Result codes are zlk::ResultCode values as
// NSInteger (0 ok, 1 invalid argument, 2 nothing to process, 3 failed, 4 out of memory); methods
// that make frames write theirs through an optional NSInteger * instead. Formats are
// zlk::MediaFormat values (1 BGRA, 2 RGBA, 3 NV12); rotations are degrees (0, 90, 180, 270).
#pragma once

#import <Foundation/Foundation.h>

#include "zlk/zlk.h"
#import "zlk/EAGLContext.h"

@protocol ZOLTDeviceContext <NSObject>
- (int)deviceContextType;  // 1: a GL context
@end

@protocol ZOLTGLDeviceContext <ZOLTDeviceContext>
@end

@protocol ZOLTLockedFrameData <NSObject>
// Bytes from one row of the plane to the next; 0 for a plane the format lacks.
- (unsigned)bytesPerLineOfPlanar:(int)planar;
// First byte of the plane, valid while this object lives; NULL for a plane the format lacks.
- (void*)dataPointerOfPlanar:(int)planar;
@end

@protocol ZOLTFrame <NSObject>
- (unsigned)width;
- (unsigned)height;
- (NSInteger)format;
- (NSInteger)rotation;
- (void)setRotation:(NSInteger)rotation;
// The planes, locked until the result is deallocated (access: 1 read, 2 write, 3 both); nil when
// the frame can't be locked, and always once its pixel buffer has been taken.
- (id<ZOLTLockedFrameData>)lock:(NSInteger)access;
// The frame as a pixel buffer, owned by the frame (valid while it lives; don't release it); NULL
// on failure. Once a pixel buffer came back the frame is that buffer's: it can no longer be
// locked, processed, or used as a background or colour reference.
- (zlk::CVPixelBufferRef)toCVPixelBuffer;
@end

@protocol ZOLTFrameFactory <NSObject>
// A frame over (makeCopy NO) or copied from (YES) the caller's pixels: one plane for BGRA and
// RGBA; for NV12 the luma rows then, right after them (data + bytesPerLine × height), the chroma
// rows with the same bytesPerLine. nil for another format, rows shorter than the pixels, no data
// or a zero size.
- (id<ZOLTFrame>)newFrameWithFormat:(NSInteger)format
                               data:(void*)data
                       bytesPerLine:(unsigned)bytesPerLine
                              width:(unsigned)width
                             height:(unsigned)height
                           makeCopy:(BOOL)makeCopy;
// A BGRA frame decoded from a picture file or from its bytes; nil when it can't be read or decoded.
- (id<ZOLTFrame>)imageWithContentOfFile:(NSString*)path;
- (id<ZOLTFrame>)imageWithData:(NSData*)data;
@end

@protocol ZOLTGLFrame <ZOLTFrame>
// The texture holding the frame; 0 once the frame has let go of it (after its pixel buffer was taken).
- (unsigned)glTextureName;
// YES when the texture's first row is the picture's top (memory's order), NO for GL's usual
// bottom-first order.
- (BOOL)isFlipped;
@end

@protocol ZOLTGLFrameFactory <NSObject>
// A frame over the caller's RGBA texture (format must be 2), read each time the library uses the
// frame; the caller keeps the texture and deletes it after the frame is gone. nil for another
// format, a zero size or one beyond the context's largest texture.
- (id<ZOLTGLFrame>)newFrameWithGLTexture:(unsigned)texture
                                  format:(NSInteger)format
                                   width:(unsigned)width
                                  height:(unsigned)height
                               isFlipped:(BOOL)flipped;
// A picture file drawn into a new texture the frame owns; nil when it can't be read or drawn.
- (id<ZOLTGLFrame>)imageWithContentOfFile:(NSString*)path;
@end

// Frames that can show the library's frame behind them (GL frames: after reading their texture).
@protocol ZLKInternalFrame
- (zlk::IFrame*)internalFrame;
@end

@protocol ZOLTReplacementController <NSObject>
- (id<ZOLTFrame>)background;
// Retains the frame shown behind the person; nil clears it.
- (void)setBackground:(id<ZOLTFrame>)background;
@end

@protocol ZOLTPipelineConfiguration <NSObject>
- (NSInteger)backend;  // zlk::Backend: 1 CPU, 2 GPU
- (void)setBackend:(NSInteger)backend;
- (NSInteger)segmentationPreset;  // 0..3
- (void)setSegmentationPreset:(NSInteger)preset;
- (BOOL)segmentationOnNeuralEngineEnabled;
- (void)setSegmentationOnNeuralEngineEnabled:(BOOL)enabled;
@end

@protocol ZOLTPipeline <NSObject>
// Only configurations this pipeline or another of the library's gave (copyConfiguration,
// copyDefaultConfiguration) are taken; anything else gives 1.
- (NSInteger)setConfiguration:(id<ZOLTPipelineConfiguration>)configuration;
- (id<ZOLTPipelineConfiguration>)copyConfiguration;
- (id<ZOLTPipelineConfiguration>)copyDefaultConfiguration;

- (NSInteger)enableBlurBackgroundWithPower:(float)power;
- (void)disableBlurBackground;
// The controller is the same object on every call until replacement is disabled; it is stored
// in *controller retained for the caller (who releases it) when controller is not NULL.
- (NSInteger)enableReplaceBackground:(id<ZOLTReplacementController>*)controller;
- (void)disableReplaceBackground;
- (NSInteger)enableDenoiseBackground;
- (void)disableDenoiseBackground;
- (float)denoisePower;
- (void)setDenoisePower:(float)power;
- (BOOL)denoiseWithFace;
- (void)setDenoiseWithFace:(BOOL)withFace;
- (NSInteger)enableBeautification;
- (void)disableBeautification;
- (float)beautificationLevel;
- (void)setBeautificationLevel:(float)level;
- (NSInteger)enableColorCorrection;
- (NSInteger)enableColorCorrectionWithReferance:(id<ZOLTFrame>)reference;
- (NSInteger)enableColorCorrectionWithLutFile:(NSString*)path;
- (void)disableColorCorrection;
- (float)colorCorrectionPower;  // 1 until set
- (void)setColorCorrectionPower:(float)power;
- (NSInteger)enableSmartZoom;
- (void)disableSmartZoom;
- (float)smartZoomLevel;
- (void)setSmartZoomLevel:(float)level;
- (NSInteger)enableLowLightAdjustment;
- (void)disableLowLightAdjustment;
- (float)lowLightAdjustmentPower;
- (void)setLowLightAdjustmentPower:(float)power;
- (NSInteger)enableSharpening;
- (void)disableSharpening;
- (float)sharpeningPower;
- (void)setSharpeningPower:(float)power;

// A new frame with the enabled effects (autoreleased), or nil with the code in *error (when
// given): 1 for a frame this pipeline can't read, 2 with no effect enabled. A GL pipeline
// returns GL frames (plain RGBA textures: red in the red channel) and takes frames that show
// their internal frame; the plain pipeline takes the frames of a ZOLTFrameFactory and returns
// frames in the input's format.
- (id<ZOLTFrame>)process:(id<ZOLTFrame>)frame error:(NSInteger*)error;
// The pixel buffer processed in place of a frame (it stays the caller's); 1 for a buffer of
// another type than "BGRA", "RGBA", "420f", "420v".
- (id<ZOLTFrame>)processCVPixelBuffer:(zlk::CVPixelBufferRef)pixelBuffer
                      metalCompatible:(BOOL)metalCompatible
                                error:(NSInteger*)error;
- (id<ZOLTFrame>)processCVPixelBuffer:(zlk::CVPixelBufferRef)pixelBuffer
                      metalCompatible:(BOOL)metalCompatible
                             rotation:(NSInteger)rotation
                                error:(NSInteger*)error;
@end

// The library's entry object.
@interface ZOLTSDKFactory : NSObject {
    zlk::ISDKFactory* _factory;
}
// nil when the library's SDK factory can't be made. initWithLogger: sends the library's
// messages to `logger`, which must outlive everything made from this factory.
- (id)init;
- (id)initWithLogger:(zlk::ILogger*)logger;
- (id<ZOLTFrameFactory>)newFrameFactory;
- (id<ZOLTPipeline>)newPipeline;
// GL variants bound to the application's context (a ZOLTEAGLDeviceContext); nil for another
// kind of context.
- (id<ZOLTGLFrameFactory>)newGLFrameFactoryWithContext:(id<ZOLTGLDeviceContext>)context;
- (id<ZOLTPipeline>)newPipelineWithContext:(id<ZOLTGLDeviceContext>)context;
@end

// The application's GL context as the library takes it.
@interface ZOLTEAGLDeviceContext : NSObject <ZOLTGLDeviceContext> {
    EAGLContext* _context;
}
- (id)initWithEAGL:(EAGLContext*)context;
+ (ZOLTEAGLDeviceContext*)deviceContextWithEAGL:(EAGLContext*)context;  // nil for nil
- (EAGLContext*)eaglContext;
@end
