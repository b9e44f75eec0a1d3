// A V4L2 output device, such as v4l2loopback's virtual camera, written through the V4L2 API:
// the format set with VIDIOC_S_FMT, each frame written with write().
#pragma once

#include <memory>
#include <string>

#include "../media.h"

namespace zlkfx {

// Refuses, by name, a path that is no V4L2 device, a device that is not an output device (a
// camera) and one that takes no write(); opens nothing it keeps.
Failure checkV4l2Output(const std::string& device);

Failure openV4l2Sink(const std::string& device, const FrameSource& source, cv::Size size,
                     std::unique_ptr<FrameSink>& sink);

}  // namespace zlkfx
