// YUV4MPEG2 (.y4m), the raw video FFmpeg and GStreamer speak through pipes: a text header, then
// "FRAME" and the planes of each picture. Read and written here rather than by FFmpeg's muxers,
// so that a stream that stops inside a frame is an error (FFmpeg's demuxer takes it for the end)
// and a colour space zlkfx does not read is refused by its name.
#pragma once

#include <memory>
#include <string>

#include "../media.h"

namespace zlkfx {

// A stream on `fd` whose first bytes, `head`, were read already; `name` names it in messages
// ("standard input", or the file's path). Fails on a header zlkfx cannot read.
Failure openY4mSource(int fd, std::string head, const std::string& name, std::unique_ptr<FrameSource>& source);

// 4:2:0, BT.601, limited range, at the source's frame rate (25 fps when it has none); frames of
// another size than the first are fitted into it. `path` "-" writes to standard output, anything
// else a file renamed into place by finish().
Failure openY4mSink(const std::string& path, const FrameSource& source, cv::Size size,
                    std::unique_ptr<FrameSink>& sink);

}  // namespace zlkfx
