// The table zlkfx finds with dlsym when it opens this module (video_module.h).
#include "../video_module.h"

#include "v4l2_output.h"
#include "video_reader.h"
#include "video_writer.h"
#include "y4m.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zlkfx {
namespace {

// YUV4MPEG2 files go to our reader, which refuses a cut-off frame and names a colour space it
// does not read; everything else to FFmpeg.
Failure openVideoFile(const std::string& path, std::unique_ptr<FrameSource>& source) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {kExitFile, "cannot read " + path + ": " + std::strerror(errno)};
    std::string head(9, '\0');
    // A shorter file or a failed read leaves fewer than nine characters in head, so the comparison
    // fails and FFmpeg gets to judge the file.
    const ssize_t got = ::read(fd, head.data(), head.size());
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // The descriptor already stands past the nine bytes, so they are passed along in head. It is
    // not closed on this path.
    if (head == "YUV4MPEG2") return openY4mSource(fd, head, path, source);
    ::close(fd);
    auto video = std::make_unique<VideoFileSource>();
    if (Failure failure = video->open(path)) return failure;
    source = std::move(video);
    return {};
}

Failure openCamera(const std::string& device, std::unique_ptr<FrameSource>& source) {
    auto camera = std::make_unique<VideoFileSource>();
    // The reason open() gives is replaced by one that names the option and the usual causes.
    if (camera->open(device, true))
        return {kExitFile, "--camera " + device + ": cannot capture from it (busy, no permission, or not a camera)"};
    source = std::move(camera);
    return {};
}

Failure openVideoSink(const std::string& path, FrameSource& source, cv::Size size, std::unique_ptr<FrameSink>& sink) {
    // "-" has no extension to go by, so it is tested by itself.
    if (path == "-" || lowerExtension(path) == ".y4m") return openY4mSink(path, source, size, sink);
    return openVideoFileSink(path, source, size, sink);
}

Failure openV4l2(const std::string& device, FrameSource& source, cv::Size size, std::unique_ptr<FrameSink>& sink) {
    return openV4l2Sink(device, source, size, sink);
}

// The entries are matched by position, so their order must follow the fields of VideoModule.
constexpr VideoModule kModule{kVideoModuleVersion, openVideoFile,   openCamera, openY4mSource,
                              openVideoSink,       checkV4l2Output, openV4l2};

}  // namespace
}  // namespace zlkfx

// C linkage keeps the name unmangled for dlsym, and default visibility exports it even from a
// build that hides its symbols. The table is static, so the pointer holds while the module stays
// loaded.
extern "C" __attribute__((visibility("default"))) const zlkfx::VideoModule* zlkfx_video_module() {
    return &zlkfx::kModule;
}
