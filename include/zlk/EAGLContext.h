// GL contexts for GL-based applications (Objective-C++): a GLES 3 context without a window, and
// the thread's current context. On Linux every context is GLES 3 on EGL's surfaceless display, so
// it needs neither a display server nor a window; render into textures through framebuffers.
#pragma once

#import <Foundation/Foundation.h>

typedef NSUInteger EAGLRenderingAPI;
// The one API offered: GLES 3 (its contexts also run GLES 2 code).
enum { kEAGLRenderingAPIOpenGLES3 = 3 };

struct EAGLContextState;

@interface EAGLContext : NSObject {
    struct EAGLContextState* _state;
}
// A new context of `api`; nil when the API is not kEAGLRenderingAPIOpenGLES3 or the system has
// no GLES 3 context to give.
- (id)initWithAPI:(EAGLRenderingAPI)api;
// As initWithAPI:, sharing textures, buffers and programs with `context` (nil: shares nothing).
- (id)initWithAPI:(EAGLRenderingAPI)api shareContext:(EAGLContext*)context;
- (EAGLRenderingAPI)API;

// The calling thread's current context, nil when none is (or one was made current through EGL
// directly). Autoreleased.
+ (EAGLContext*)currentContext;
// Makes `context` current on the calling thread (nil: none); NO when it can't be, for example
// because it is current on another thread. The thread retains its current context.
+ (BOOL)setCurrentContext:(EAGLContext*)context;
@end
