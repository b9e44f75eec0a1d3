// GL contexts without a window: GLES 3 contexts on EGL's surfaceless platform, and the calling
// thread's current context, in the shape camera and rendering code already uses (a context object,
// "current context" per thread, a scope that switches to a context and back).
#pragma once

#include <memory>
#include <string_view>

namespace zlk::sys::eagl {

class Context {
public:
    // A new GLES 3 context, sharing textures and buffers with `shareWith` when given. No display
    // server and no environment variable is involved: the display is Mesa's surfaceless platform.
    // Throws std::runtime_error when EGL offers no such display or context.
    static std::shared_ptr<Context> create(const Context* shareWith = nullptr);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The calling thread's current context (null when none of ours is). The thread holds a
    // reference to it until another context is made current or the thread ends.
    static std::shared_ptr<Context> current();
    // Makes `context` current on the calling thread (null: no context). False when EGL refuses,
    // in which case the previous context stays current.
    static bool setCurrent(std::shared_ptr<Context> context);

    // Whether the context's GL implementation names `extension` (e.g. "GL_EXT_read_format_bgra").
    // Needs the context current; false otherwise.
    bool hasExtension(std::string_view extension) const;

    void* eglContext() const { return context_; }

private:
    explicit Context(void* context) : context_(context) {}

    void* context_;  // EGLContext
};

// Makes a context current for the scope and puts back what was current before at its end (also a
// context the application made current through EGL itself). When the wanted context is already
// current nothing changes; `active()` tells whether the switch worked (GL calls must not be made
// otherwise).
class ScopedCurrentContext {
public:
    explicit ScopedCurrentContext(const std::shared_ptr<Context>& context);
    ~ScopedCurrentContext();
    ScopedCurrentContext(const ScopedCurrentContext&) = delete;
    ScopedCurrentContext& operator=(const ScopedCurrentContext&) = delete;

    bool active() const { return active_; }

private:
    std::shared_ptr<Context> previous_;
    void* previousDisplay_ = nullptr;
    void* previousEGLContext_ = nullptr;
    void* previousDraw_ = nullptr;
    void* previousRead_ = nullptr;
    bool switched_ = false;
    bool active_ = false;
};

}  // namespace zlk::sys::eagl
