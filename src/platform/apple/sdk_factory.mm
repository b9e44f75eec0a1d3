// The entry class, the application's GL context and the device context that carries it.
#import "wrappers.h"

#include <exception>
#include <memory>

#include "sys/eagl/context.h"

struct EAGLContextState {
    std::shared_ptr<zlk::sys::eagl::Context> context;
};

@interface EAGLContext (ZLKState)
- (EAGLContextState*)zlkState;
@end

namespace {

// The EAGLContext made current on this thread through +setCurrentContext:, retained until another
// one is made current or the thread ends.
struct CurrentEAGLContext {
    EAGLContext* context = nil;
    ~CurrentEAGLContext() { [context release]; }
};
thread_local CurrentEAGLContext currentEAGLContext;

}  // namespace

std::shared_ptr<zlk::sys::eagl::Context> zlk::apple::glContextOf(EAGLContext* context) {
    if (context == nil) return nullptr;
    return [context zlkState]->context;
}

@implementation EAGLContext

- (id)initWithAPI:(EAGLRenderingAPI)api {
    return [self initWithAPI:api shareContext:nil];
}

- (id)initWithAPI:(EAGLRenderingAPI)api shareContext:(EAGLContext*)context {
    if ((self = [super init]) == nil) return nil;
    _state = NULL;
    if (api != kEAGLRenderingAPIOpenGLES3) {
        [self release];
        return nil;
    }
    try {
        const zlk::sys::eagl::Context* share = context != nil ? context->_state->context.get() : nullptr;
        _state = new EAGLContextState{zlk::sys::eagl::Context::create(share)};
    } catch (const std::exception&) {
        [self release];
        return nil;
    }
    return self;
}

- (void)dealloc {
    delete _state;
    [super dealloc];
}

- (EAGLContextState*)zlkState {
    return _state;
}

- (EAGLRenderingAPI)API {
    return kEAGLRenderingAPIOpenGLES3;
}

+ (EAGLContext*)currentContext {
    EAGLContext* context = currentEAGLContext.context;
    // The library switches contexts only inside its own calls and puts them back; a context made
    // current through EGL directly is not one of these.
    if (context == nil || zlk::sys::eagl::Context::current() != context->_state->context) return nil;
    return [[context retain] autorelease];
}

+ (BOOL)setCurrentContext:(EAGLContext*)context {
    if (!zlk::sys::eagl::Context::setCurrent(context != nil ? context->_state->context : nullptr)) return NO;
    [context retain];
    [currentEAGLContext.context release];
    currentEAGLContext.context = context;
    return YES;
}

@end

@implementation ZOLTEAGLDeviceContext

- (id)initWithEAGL:(EAGLContext*)context {
    if ((self = [super init]) == nil) return nil;
    _context = [context retain];
    return self;
}

+ (ZOLTEAGLDeviceContext*)deviceContextWithEAGL:(EAGLContext*)context {
    if (context == nil) return nil;
    return [[[ZOLTEAGLDeviceContext alloc] initWithEAGL:context] autorelease];
}

- (void)dealloc {
    [_context release];
    [super dealloc];
}

- (EAGLContext*)eaglContext {
    return _context;
}

- (int)deviceContextType {
    return 1;
}

@end

namespace {

// The context's EAGLContext when it is a device context that has one; nil otherwise.
EAGLContext* eaglContextOf(id<ZOLTGLDeviceContext> context) {
    if (![(id)context respondsToSelector:@selector(eaglContext)]) return nil;
    id eagl = [(id)context eaglContext];
    return [eagl isKindOfClass:[EAGLContext class]] ? (EAGLContext*)eagl : nil;
}

}  // namespace

@implementation ZOLTSDKFactory

- (id)init {
    return [self initWithLogger:NULL];
}

- (id)initWithLogger:(zlk::ILogger*)logger {
    if ((self = [super init]) == nil) return nil;
    _factory = zlk::createSDKFactory(logger);
    if (_factory == NULL) {
        [self release];
        return nil;
    }
    return self;
}

- (void)dealloc {
    if (_factory != NULL) _factory->release();
    [super dealloc];
}

- (id<ZOLTFrameFactory>)newFrameFactory {
    zlk::IFrameFactory* factory = _factory->newFrameFactory();
    return factory == NULL ? nil : [[ZLKFrameFactoryImpl alloc] initWithFrameFactory:factory];
}

// A core pipeline and the frame factory its wrapper unwraps pixel buffers with; NO (nothing
// made) when either can't be had.
- (BOOL)makePipeline:(zlk::IPipeline**)pipeline frameFactory:(zlk::IFrameFactory**)factory {
    *pipeline = _factory->newPipeline();
    if (*pipeline == NULL) return NO;
    *factory = _factory->newFrameFactory();
    if (*factory != NULL) return YES;
    (*pipeline)->release();
    return NO;
}

- (id<ZOLTPipeline>)newPipeline {
    zlk::IPipeline* pipeline = NULL;
    zlk::IFrameFactory* factory = NULL;
    if (![self makePipeline:&pipeline frameFactory:&factory]) return nil;
    return [[ZLKPipelineImpl alloc] initWithPipeline:pipeline frameFactory:factory];
}

- (id<ZOLTGLFrameFactory>)newGLFrameFactoryWithContext:(id<ZOLTGLDeviceContext>)context {
    EAGLContext* eagl = eaglContextOf(context);
    if (eagl == nil) return nil;
    zlk::IFrameFactory* factory = _factory->newFrameFactory();
    return factory == NULL ? nil : [[ZLKGLFrameFactoryImpl alloc] initWithEAGL:eagl factory:factory];
}

- (id<ZOLTPipeline>)newPipelineWithContext:(id<ZOLTGLDeviceContext>)context {
    EAGLContext* eagl = eaglContextOf(context);
    zlk::IPipeline* pipeline = NULL;
    zlk::IFrameFactory* factory = NULL;
    if (eagl == nil || ![self makePipeline:&pipeline frameFactory:&factory]) return nil;
    return [[ZLKGLPipelineImpl alloc] initWithPipeline:pipeline eagl:eagl frameFactory:factory];
}

@end
