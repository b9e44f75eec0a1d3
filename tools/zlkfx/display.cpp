#include "display.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace zlkfx {
namespace {

// SDL2 and what it loads (X11, Wayland, sound servers: some fifty libraries) are opened only when
// a window is asked for, so that every other run starts without them.
struct Sdl {
#define ZLKFX_SDL_FUNCTION(name) decltype(&::name) name = nullptr;
// clang-format off
#define ZLKFX_SDL_FUNCTIONS(F) \
    F(SDL_SetHint) \
    F(SDL_InitSubSystem) \
    F(SDL_QuitSubSystem) \
    F(SDL_GetError) \
    F(SDL_GetCurrentVideoDriver) \
    F(SDL_CreateWindow) \
    F(SDL_DestroyWindow) \
    F(SDL_SetWindowSize) \
    F(SDL_CreateRenderer) \
    F(SDL_DestroyRenderer) \
    F(SDL_CreateTexture) \
    F(SDL_DestroyTexture) \
    F(SDL_UpdateTexture) \
    F(SDL_RenderClear) \
    F(SDL_RenderCopy) \
    F(SDL_RenderPresent) \
    F(SDL_PollEvent)
    // clang-format on
    ZLKFX_SDL_FUNCTIONS(ZLKFX_SDL_FUNCTION)
#undef ZLKFX_SDL_FUNCTION

    // "" once every function is found, else why not.
    std::string load() {
        void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::string("SDL2 is not installed (") + dlerror() + ")";
        std::string missing;
#define ZLKFX_SDL_FUNCTION(name)                                       \
    name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
    if (!name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
        ZLKFX_SDL_FUNCTIONS(ZLKFX_SDL_FUNCTION)
#undef ZLKFX_SDL_FUNCTION
        return missing.empty() ? "" : "SDL2 lacks " + missing;
    }
};

Sdl sdl;

}  // namespace

struct Display::Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    cv::Size size;
};

Display::~Display() {
    if (window_) {
        if (window_->texture) sdl.SDL_DestroyTexture(window_->texture);
        if (window_->renderer) sdl.SDL_DestroyRenderer(window_->renderer);
        if (window_->window) sdl.SDL_DestroyWindow(window_->window);
        delete window_;
    }
    if (initialised_) sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Failure Display::open(const std::string& title) {
    // Without a display SDL would fall back to drawing off screen, and show nothing. A driver
    // chosen by name (SDL_VIDEODRIVER: kmsdrm on a console, offscreen in a test) is taken as asked.
    const bool driverChosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
    if (!driverChosen && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return {kExitUsage,
                "--show needs a display to open a window on, and there is none (DISPLAY and "
                "WAYLAND_DISPLAY are unset); write the results with -o instead"};
    if (const std::string why = sdl.load(); !why.empty()) return {kExitUsage, "--show needs " + why};
    // zlkfx handles SIGINT and SIGTERM itself: the video written so far is finished first.
    sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (sdl.SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return {kExitUsage, std::string("--show needs a display to open a window on: ") + sdl.SDL_GetError()};
    initialised_ = true;
    const char* driver = sdl.SDL_GetCurrentVideoDriver();
    if (!driverChosen && driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0))
        return {kExitUsage, "--show needs a display to open a window on: SDL found none it can draw on"};
    window_ = new Window;
    window_->window = sdl.SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 360,
                                           SDL_WINDOW_RESIZABLE);
    if (window_->window) window_->renderer = sdl.SDL_CreateRenderer(window_->window, -1, 0);
    if (!window_->renderer) return {kExitUsage, std::string("--show cannot open a window: ") + sdl.SDL_GetError()};
    return {};
}

bool Display::show(const cv::Mat& bgr) {
    CV_Assert(bgr.type() == CV_8UC3);
    if (!window_->texture || window_->size != bgr.size()) {
        if (window_->texture) sdl.SDL_DestroyTexture(window_->texture);
        window_->texture = sdl.SDL_CreateTexture(window_->renderer, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING,
                                                 bgr.cols, bgr.rows);
        if (!window_->texture) return false;
        if (window_->size.area() == 0) sdl.SDL_SetWindowSize(window_->window, bgr.cols, bgr.rows);
        window_->size = bgr.size();
    }
    sdl.SDL_UpdateTexture(window_->texture, nullptr, bgr.data, static_cast<int>(bgr.step[0]));
    sdl.SDL_RenderClear(window_->renderer);
    sdl.SDL_RenderCopy(window_->renderer, window_->texture, nullptr, nullptr);
    sdl.SDL_RenderPresent(window_->renderer);
    for (SDL_Event event; sdl.SDL_PollEvent(&event);) {
        if (event.type == SDL_QUIT) return false;
        if (event.type == SDL_KEYDOWN && (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_ESCAPE))
            return false;
    }
    return true;
}

}  // namespace zlkfx
