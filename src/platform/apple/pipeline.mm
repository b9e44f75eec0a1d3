// Pipeline configurations, the replacement controller and the pipeline.
#import "wrappers.h"

#include <cmath>
#include <cstdint>
#include <exception>

#include "media/api_frame_adapter.h"

using zlk::apple::setError;

namespace {
NSInteger codeOf(zlk::ResultCode code) { return static_cast<NSInteger>(code); }
}  // namespace

@implementation ZLKPipelineConfigurationImpl

- (id)initWithConfig:(zlk::IPipelineConfiguration*)config {
    if ((self = [super init]) == nil) {
        config->release();
        return nil;
    }
    _config = config;
    return self;
}

- (void)dealloc {
    _config->release();
    [super dealloc];
}

- (zlk::IPipelineConfiguration*)config {
    return _config;
}

- (NSInteger)backend {
    return _config->backend();
}

- (void)setBackend:(NSInteger)backend {
    _config->setBackend(static_cast<int32_t>(backend));
}

- (NSInteger)segmentationPreset {
    return _config->segmentationPreset();
}

- (void)setSegmentationPreset:(NSInteger)preset {
    _config->setSegmentationPreset(static_cast<int32_t>(preset));
}

- (BOOL)segmentationOnNeuralEngineEnabled {
    return (_config->segmentationFlags() & zlk::kSegmentationFlagNeuralEngine) != 0;
}

- (void)setSegmentationOnNeuralEngineEnabled:(BOOL)enabled {
    // Bit 0 is always set; the neural-engine bit is the only choice the application has.
    _config->setSegmentationFlags(1 + (enabled ? zlk::kSegmentationFlagNeuralEngine : 0));
}

@end

@implementation ZLKReplacementControllerImpl

- (id)initWithController:(zlk::IReplacementController*)controller {
    if ((self = [super init]) == nil) {
        controller->release();
        return nil;
    }
    _controller = controller;
    _background = nil;
    return self;
}

- (void)dealloc {
    [_background release];
    _controller->release();
    [super dealloc];
}

- (id<ZOLTFrame>)background {
    return _background;
}

- (void)setBackground:(id<ZOLTFrame>)background {
    [background retain];
    [_background release];
    _background = background;
    if (background == nil) {
        _controller->clearBackground();
        return;
    }
    zlk::IFrame* frame = NULL;
    if ([(id)background isKindOfClass:[ZLKFrameImpl class]]) frame = [(ZLKFrameImpl*)background _wrappedFrame];
    // A frame the library can't read is kept but shows nothing.
    _controller->setBackground(frame);
}

@end

@implementation ZLKGLReplacementControllerImpl

- (void)setBackground:(id<ZOLTFrame>)background {
    if (background == nil) {
        [super setBackground:nil];
        return;
    }
    if (![(id)background respondsToSelector:@selector(internalFrame)]) return;
    zlk::IFrame* frame = [(id<ZLKInternalFrame>)background internalFrame];  // reads the texture
    if (frame == NULL) return;                                              // the previous background stays
    [background retain];
    [_background release];
    _background = background;
    _controller->setBackground(frame);
}

@end

@implementation ZLKPipelineImpl

- (id)initWithPipeline:(zlk::IPipeline*)pipeline frameFactory:(zlk::IFrameFactory*)factory {
    if ((self = [super init]) == nil) {
        pipeline->release();
        factory->release();
        return nil;
    }
    _pipeline = pipeline;
    _frameFactory = factory;
    _colorCorrectionPower = 1.0f;
    _replaceController = nil;
    return self;
}

- (void)dealloc {
    [_replaceController release];
    _pipeline->release();
    _frameFactory->release();
    [super dealloc];
}

- (zlk::IFrame*)coreFrameOf:(id<ZOLTFrame>)frame {
    if (![(id)frame isKindOfClass:[ZLKFrameImpl class]]) return NULL;
    return [(ZLKFrameImpl*)frame _wrappedFrame];
}

- (Class)replacementControllerClass {
    return [ZLKReplacementControllerImpl class];
}

- (id<ZOLTFrame>)wrapResult:(zlk::IFrame*)result inputFlipped:(BOOL)flipped error:(NSInteger*)error {
    (void)flipped;
    ZLKFrameImpl* frame = [[ZLKFrameImpl alloc] initWithFrame:result];
    if (frame == nil) {
        setError(error, codeOf(zlk::ResultCode::outOfMemory));
        return nil;
    }
    return [frame autorelease];
}

- (NSInteger)setConfiguration:(id<ZOLTPipelineConfiguration>)configuration {
    // Only the library's own configurations carry a core configuration; any other object is
    // refused rather than sent a message it does not have.
    if (![(id)configuration isKindOfClass:[ZLKPipelineConfigurationImpl class]]) {
        return codeOf(zlk::ResultCode::invalidArgument);
    }
    return codeOf(_pipeline->setConfiguration([(ZLKPipelineConfigurationImpl*)configuration config]));
}

- (id<ZOLTPipelineConfiguration>)copyConfiguration {
    zlk::IPipelineConfiguration* config = _pipeline->copyConfiguration();
    return config == NULL ? nil : [[ZLKPipelineConfigurationImpl alloc] initWithConfig:config];
}

- (id<ZOLTPipelineConfiguration>)copyDefaultConfiguration {
    zlk::IPipelineConfiguration* config = _pipeline->copyDefaultConfiguration();
    return config == NULL ? nil : [[ZLKPipelineConfigurationImpl alloc] initWithConfig:config];
}

- (NSInteger)enableBlurBackgroundWithPower:(float)power {
    return codeOf(_pipeline->enableBlurBackground(power));
}

- (void)disableBlurBackground {
    _pipeline->disableBlurBackground();
}

- (NSInteger)enableReplaceBackground:(id<ZOLTReplacementController>*)controller {
    if (_replaceController == nil) {
        zlk::IReplacementController* core = NULL;
        const zlk::ResultCode code = _pipeline->enableReplaceBackground(&core);
        if (code != zlk::ResultCode::ok) return codeOf(code);
        // The wrapper releases the core controller when it can't be made.
        _replaceController = [[[self replacementControllerClass] alloc] initWithController:core];
        if (_replaceController == nil) {
            _pipeline->disableReplaceBackground();
            return codeOf(zlk::ResultCode::outOfMemory);
        }
    }
    if (controller != NULL) *controller = [_replaceController retain];
    return codeOf(zlk::ResultCode::ok);
}

- (void)disableReplaceBackground {
    _pipeline->disableReplaceBackground();
    [_replaceController release];
    _replaceController = nil;
}

- (NSInteger)enableDenoiseBackground {
    return codeOf(_pipeline->enableDenoiseBackground());
}

- (void)disableDenoiseBackground {
    _pipeline->disableDenoiseBackground();
}

- (float)denoisePower {
    return _pipeline->denoisePower();
}

- (void)setDenoisePower:(float)power {
    _pipeline->setDenoisePower(power);
}

- (BOOL)denoiseWithFace {
    return _pipeline->denoiseWithFace() ? YES : NO;
}

- (void)setDenoiseWithFace:(BOOL)withFace {
    _pipeline->setDenoiseWithFace(withFace ? true : false);
}

- (NSInteger)enableBeautification {
    return codeOf(_pipeline->enableBeautification());
}

- (void)disableBeautification {
    _pipeline->disableBeautification();
}

- (float)beautificationLevel {
    return _pipeline->beautificationLevel();
}

- (void)setBeautificationLevel:(float)level {
    _pipeline->setBeautificationLevel(level);
}

- (NSInteger)enableColorCorrection {
    return codeOf(_pipeline->enableColorCorrection());
}

- (NSInteger)enableColorCorrectionWithReferance:(id<ZOLTFrame>)reference {
    zlk::IFrame* frame = [self coreFrameOf:reference];
    if (frame == NULL) return codeOf(zlk::ResultCode::invalidArgument);
    return codeOf(_pipeline->enableColorCorrectionWithReferance(frame));
}

- (NSInteger)enableColorCorrectionWithLutFile:(NSString*)path {
    if (path == nil) return codeOf(zlk::ResultCode::invalidArgument);
    return codeOf(_pipeline->enableColorCorrectionWithLutFile([path UTF8String]));
}

- (void)disableColorCorrection {
    _pipeline->disableColorCorrection();
}

- (float)colorCorrectionPower {
    return _colorCorrectionPower;  // the pipeline has no getter
}

- (void)setColorCorrectionPower:(float)power {
    // The pipeline ignores NaN and infinity; the property keeps what the pipeline holds.
    if (std::isfinite(power)) _colorCorrectionPower = power;
    _pipeline->setColorCorrectionPower(power);
}

- (NSInteger)enableSmartZoom {
    return codeOf(_pipeline->enableSmartZoom());
}

- (void)disableSmartZoom {
    _pipeline->disableSmartZoom();
}

- (float)smartZoomLevel {
    return _pipeline->smartZoomLevel();
}

- (void)setSmartZoomLevel:(float)level {
    _pipeline->setSmartZoomLevel(level);
}

- (NSInteger)enableLowLightAdjustment {
    return codeOf(_pipeline->enableLowLightAdjustment());
}

- (void)disableLowLightAdjustment {
    _pipeline->disableLowLightAdjustment();
}

- (float)lowLightAdjustmentPower {
    return _pipeline->lowLightAdjustmentPower();
}

- (void)setLowLightAdjustmentPower:(float)power {
    _pipeline->setLowLightAdjustmentPower(power);
}

- (NSInteger)enableSharpening {
    return codeOf(_pipeline->enableSharpening());
}

- (void)disableSharpening {
    _pipeline->disableSharpening();
}

- (float)sharpeningPower {
    return _pipeline->sharpeningPower();
}

- (void)setSharpeningPower:(float)power {
    _pipeline->setSharpeningPower(power);
}

- (id<ZOLTFrame>)process:(id<ZOLTFrame>)frame error:(NSInteger*)error {
    zlk::IFrame* input = [self coreFrameOf:frame];
    if (input == NULL) {
        setError(error, codeOf(zlk::ResultCode::invalidArgument));
        return nil;
    }
    zlk::ResultCode code = zlk::ResultCode::ok;
    zlk::IFrame* result = _pipeline->process(input, &code);
    setError(error, codeOf(code));
    if (result == NULL) return nil;
    const BOOL flipped = [(id)frame respondsToSelector:@selector(isFlipped)] ? [(id<ZOLTGLFrame>)frame isFlipped] : NO;
    return [self wrapResult:result inputFlipped:flipped error:error];
}

- (id<ZOLTFrame>)processCVPixelBuffer:(zlk::CVPixelBufferRef)pixelBuffer
                      metalCompatible:(BOOL)metalCompatible
                                error:(NSInteger*)error {
    return [self processCVPixelBuffer:pixelBuffer metalCompatible:metalCompatible rotation:0 error:error];
}

- (id<ZOLTFrame>)processCVPixelBuffer:(zlk::CVPixelBufferRef)pixelBuffer
                      metalCompatible:(BOOL)metalCompatible
                             rotation:(NSInteger)rotation
                                error:(NSInteger*)error {
    auto* buffers =
        static_cast<zlk::IAppleCompatFrameFactory*>(_frameFactory->extension(zlk::kFrameFactoryPixelBufferExtension));
    zlk::IFrame* input = buffers != NULL ? buffers->newFrameWithCVPixelBuffer(pixelBuffer, metalCompatible) : NULL;
    if (input == NULL) {
        setError(error, codeOf(zlk::ResultCode::invalidArgument));
        return nil;
    }
    if (rotation != 0) {
        try {
            zlk::setFrameRotation(input, static_cast<int32_t>(rotation));
        } catch (const std::exception&) {
        }
    }
    zlk::ResultCode code = zlk::ResultCode::ok;
    zlk::IFrame* result = _pipeline->process(input, &code);
    input->release();  // the pixel buffer stays the caller's
    setError(error, codeOf(code));
    if (result == NULL) return nil;
    return [self wrapResult:result inputFlipped:NO error:error];
}

@end
