// A video file through FFmpeg's encoders and muxers: H.264 (or MPEG-4 part 2) in .mp4, .mov and
// .mkv, MJPEG in .avi, VP8 in .webm, MPEG-1 in .mpg. Frames keep the times the source gave them,
// rescaled to the encoder's and then the container's time base (a camera's frames are spaced at
// its rate); the source's sound is copied packet for packet when the container can hold it. The
// file is written under a temporary name and renamed onto `path` by finish().
#pragma once

#include <memory>
#include <string>

#include "../media.h"

namespace zlkfx {

Failure openVideoFileSink(const std::string& path, FrameSource& source, cv::Size size,
                          std::unique_ptr<FrameSink>& sink);

}  // namespace zlkfx
