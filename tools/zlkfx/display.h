// zlkfx's window (--show): each result as it is made, through SDL2 (which FFmpeg's libavdevice
// already brings), so that no GUI toolkit is needed.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "effects.h"

namespace zlkfx {

class Display {
public:
    Display() = default;
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    ~Display();

    // Opens the window; fails with status 2 when there is no display to open it on.
    Failure open(const std::string& title);
    // Shows an 8-bit BGR picture, the window fitted to it on the first one. False once the user
    // closed the window or pressed q or Esc.
    bool show(const cv::Mat& bgr);

private:
    struct Window;
    Window* window_ = nullptr;
    bool initialised_ = false;
};

}  // namespace zlkfx
