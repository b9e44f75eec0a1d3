#include "sys/eagl/context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zlk::sys::eagl {
namespace {

// One display for the process, initialised on first use and never terminated: contexts may be
// released on any thread up to process exit, and terminating under them would pull the driver
// away.
struct Display {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    const char* failure = nullptr;
};

bool hasWord(const char* list, std::string_view word) {
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t end = rest.find(' ');
        if (rest.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

Display openDisplay() {
    Display result;
    // The surfaceless platform is a client extension: asked of EGL_NO_DISPLAY.
    if (!hasWord(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
        result.failure = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless)";
        return result;
    }
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        result.failure = "EGL has no eglGetPlatformDisplayEXT";
        return result;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        result.failure = "the surfaceless EGL display could not be initialised";
        return result;
    }
    if (!hasWord(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
        result.failure = "EGL cannot make a context current without a surface";
        return result;
    }
    // The surface type is asked for explicitly: its default (windows) matches no surfaceless config.
    const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                 EGL_DONT_CARE,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES3_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 8,
                                 EGL_NONE};
    EGLint count = 0;
    if (eglChooseConfig(display, attributes, &result.config, 1, &count) != EGL_TRUE || count < 1) {
        result.failure = "EGL has no GLES 3 configuration";
        return result;
    }
    result.display = display;
    return result;
}

const Display& display() {
    static const Display opened = openDisplay();
    return opened;
}

// This thread's current context; holding it keeps it alive while it is current.
thread_local std::shared_ptr<Context> currentContext;

}  // namespace

std::shared_ptr<Context> Context::create(const Context* shareWith) {
    const Display& shared = display();
    if (shared.display == EGL_NO_DISPLAY) throw std::runtime_error(shared.failure);
    // The API binding is per thread: every thread that makes a context must bind it.
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) throw std::runtime_error("EGL refused the GLES API");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    EGLContext share = shareWith != nullptr ? static_cast<EGLContext>(shareWith->context_) : EGL_NO_CONTEXT;
    EGLContext context = eglCreateContext(shared.display, shared.config, share, attributes);
    if (context == EGL_NO_CONTEXT) throw std::runtime_error("EGL could not make a GLES 3 context");
    return std::shared_ptr<Context>(new Context(context));
}

Context::~Context() {
    const EGLDisplay shared = display().display;
    // A context is destroyed while current only when its thread ends (the thread's reference is the
    // last one); release it from the thread first so EGL frees it now rather than never.
    if (eglGetCurrentContext() == static_cast<EGLContext>(context_)) {
        eglMakeCurrent(shared, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(shared, static_cast<EGLContext>(context_));
}

std::shared_ptr<Context> Context::current() {
    // A context made current behind our back (directly through EGL) is not ours to report.
    if (currentContext && eglGetCurrentContext() != static_cast<EGLContext>(currentContext->context_)) {
        return nullptr;
    }
    return currentContext;
}

bool Context::setCurrent(std::shared_ptr<Context> context) {
    const Display& shared = display();
    if (shared.display == EGL_NO_DISPLAY) return context == nullptr;
    const EGLContext wanted = context ? static_cast<EGLContext>(context->context_) : EGL_NO_CONTEXT;
    if (eglMakeCurrent(shared.display, EGL_NO_SURFACE, EGL_NO_SURFACE, wanted) != EGL_TRUE) return false;
    currentContext = std::move(context);
    return true;
}

bool Context::hasExtension(std::string_view extension) const {
    if (eglGetCurrentContext() != static_cast<EGLContext>(context_)) return false;
    return hasWord(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)), extension);
}

ScopedCurrentContext::ScopedCurrentContext(const std::shared_ptr<Context>& context) {
    if (!context) return;
    previousEGLContext_ = eglGetCurrentContext();
    if (previousEGLContext_ == context->eglContext()) {
        active_ = true;
        return;
    }
    previous_ = Context::current();
    previousDisplay_ = eglGetCurrentDisplay();
    previousDraw_ = eglGetCurrentSurface(EGL_DRAW);
    previousRead_ = eglGetCurrentSurface(EGL_READ);
    active_ = Context::setCurrent(context);
    switched_ = active_;
}

ScopedCurrentContext::~ScopedCurrentContext() {
    if (!switched_) return;
    const EGLContext previous = static_cast<EGLContext>(previousEGLContext_);
    if (previous == EGL_NO_CONTEXT) {
        Context::setCurrent(nullptr);
        return;
    }
    // Whatever was current before, ours or the application's own, with its surfaces.
    eglMakeCurrent(static_cast<EGLDisplay>(previousDisplay_), static_cast<EGLSurface>(previousDraw_),
                   static_cast<EGLSurface>(previousRead_), previous);
    currentContext = std::move(previous_);
}

}  // namespace zlk::sys::eagl
