// zlkfx's video part (video/): FFmpeg's libraries and what is built on them — video files, V4L2
// cameras and output devices, YUV4MPEG2 streams. FFmpeg's libraries bring some hundred and twenty
// shared libraries, whose loading took most of a start-up that is otherwise about 20 ms, so the
// part is a module zlkfx opens (dlopen) only when a run reads or writes video: --help, --version
// and pictures start without it. The module uses zlkfx's own functions (files, messages), which
// the executable exports to it.
#pragma once

#include <memory>
#include <string>

#include "media.h"

namespace zlkfx {

// Raised whenever the table below changes: a module of another build is refused.
constexpr int kVideoModuleVersion = 1;

struct VideoModule {
    int version;
    // A video file FFmpeg reads (a YUV4MPEG2 file through video/y4m.h).
    Failure (*openVideoFile)(const std::string& path, std::unique_ptr<FrameSource>& source);
    // A V4L2 camera through libavdevice, itself opened only then.
    Failure (*openCamera)(const std::string& device, std::unique_ptr<FrameSource>& source);
    // A YUV4MPEG2 stream on `fd`, whose first bytes `head` were read already.
    Failure (*openY4mStream)(int fd, std::string head, const std::string& name, std::unique_ptr<FrameSource>& source);
    // A video file in the container of its extension, or YUV4MPEG2 for .y4m and "-".
    Failure (*openVideoSink)(const std::string& path, FrameSource& source, cv::Size size,
                             std::unique_ptr<FrameSink>& sink);
    Failure (*checkV4l2Output)(const std::string& device);
    Failure (*openV4l2Sink)(const std::string& device, FrameSource& source, cv::Size size,
                            std::unique_ptr<FrameSink>& sink);
};

// The module, opened on the first call; fails with status 1 and the loader's reason when it is
// missing or from another build.
Failure videoModule(const VideoModule*& module);

}  // namespace zlkfx

// The module's one exported symbol.
extern "C" const zlkfx::VideoModule* zlkfx_video_module();
