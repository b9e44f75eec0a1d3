// Where zlkfx's frames come from and go to: a still image, a video file (FFmpeg's libraries:
// demuxed, decoded and written with the input's timestamps and sound, turned upright as its
// display matrix says), a camera (V4L2 through FFmpeg's libavdevice), a directory of images,
// standard input and output ("-": a picture, or video as YUV4MPEG2) and a V4L2 output device (a
// virtual camera). Pictures are handled here (pictures.h); video by the video part, a module
// opened only for a run that has video (video_module.h). Every file is written through
// output_files.h: never over an input, never through a link zlkfx did not name, and renamed into
// place only when complete.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "effects.h"
#include "output_files.h"

namespace zlkfx {

enum class MediaKind { image, video, directory };

const char* kindName(MediaKind kind);

// ".png" for "a/b.PNG"; "" without an extension.
std::string lowerExtension(const std::string& path);

// The kind of an input from what it holds: a picture by its first bytes (whatever its name), a
// video otherwise (FFmpeg decides, when it is opened), a directory of pictures. "-" is standard
// input, a picture or a YUV4MPEG2 stream, whose first bytes are read (and kept) here. Fails for a
// missing path, a picture format the library does not read (TIFF), a directory without pictures,
// and standard input that is a terminal or neither.
Failure classifyInput(const std::string& path, MediaKind& kind);

// True for a V4L2 device path (/dev/video*, or a character device of V4L2's major number).
bool isV4l2Device(const std::string& path);

// Frames in order, as BGRA.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // False at the end; a failure is reported through `failure`.
    virtual bool next(cv::Mat& bgra, Failure& failure) = 0;
    // 0 when unknown (a video's count is the container's figure or an estimate, for progress only).
    virtual int64_t frameCount() const = 0;
    // 0 when the input has none (an image, a directory); a video's average rate.
    virtual double framesPerSecond() const = 0;
    // Packets of a video that the decoder refused so far, each a frame left out (a damaged stretch).
    virtual int64_t framesLost() const { return 0; }
    // Frames the decoder gave with errors it patched over (damage around them), written as given.
    virtual int64_t framesDamaged() const { return 0; }
    // The file name of the frame `next` gave last when frames are picture files (an image, a
    // directory of them), so that its result can be written under it; "" for a video or a camera.
    virtual std::string frameName() const { return ""; }
    // True for a camera, whose frames come at its own pace.
    virtual bool live() const { return false; }
    // Stops keeping a video's sound aside, for an output that has no place for it (PNG frames).
    virtual void dropAudio() {}
};

Failure openSource(const std::string& path, MediaKind kind, std::unique_ptr<FrameSource>& source);

// A camera through FFmpeg's V4L2 input (libavdevice); fails for a missing path, a path that is no device, or
// a device that cannot be opened for capture. Its frames never end by themselves.
Failure openCamera(const std::string& device, std::unique_ptr<FrameSource>& source);

class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual Failure write(const cv::Mat& bgra) = 0;
    // Completes what was written and renames it into place. A sink destroyed without it leaves
    // nothing under the output's name.
    virtual Failure finish() = 0;
    // A line for the user on what was written and where.
    virtual std::string describe() const = 0;
};

// The output path when none is given: the input's name with ".zlk" before its extension; PNG for
// images with alpha, a directory for videos with alpha.
std::string defaultOutputPath(const std::string& input, MediaKind kind, bool alpha);

// The files an input names (a file, or a directory's pictures), for the output checks.
void addInputFiles(const std::string& input, MediaKind kind, InputFiles& files);

// Checks the output path against the input and its kind before any work is done: an output that
// would overwrite an input, a picture format zlkfx cannot write, and outputs that exist without
// the user's leave are refused. `named`: the user gave the path. Sets `target` to where a file
// output is renamed to (a link the user named is followed); for a directory, the directory. The
// sink is opened on the first frame, when its size is known.
// "-" is standard output (a picture in `pictureFormat`, an extension, or the input's own format;
// video as YUV4MPEG2); a V4L2 device must be an output device.
Failure checkOutput(const std::string& path, const std::string& input, MediaKind inputKind, bool alpha, bool named,
                    const std::string& pictureFormat, OutputPolicy& policy, std::string& target);

// The format (an extension) of a picture written to standard output: -f's (`pictureFormat`), else
// the input's own when zlkfx writes it; PNG when it does not, or when the picture has alpha its
// format cannot hold.
std::string standardOutputFormat(const std::string& input, bool alpha, const std::string& pictureFormat);

// A directory takes pictures under their input's names (with --remove, a format without alpha
// becomes .png) and a video's frames as numbered PNGs (000001.png...); an image input may go into
// an existing directory too.
// A video sink writes each frame at the time the source gave it (a camera's at its frame rate),
// copies the source's sound when the container can hold it, and keeps the first frame's size:
// a later frame of another size is scaled to fit it, in proportion, between black bars.
// `path` is the target checkOutput gave.
// `pictureFormat`: for "-", the extension the picture is written in (standardOutputFormat).
Failure openSink(const std::string& path, MediaKind inputKind, bool alpha, FrameSource& source, cv::Size size,
                 const std::string& pictureFormat, std::unique_ptr<FrameSink>& sink);

// Writes a picture in the format of `format` (an extension: ".png"), else of the target's own
// extension, under a temporary name, then renames it onto `target` (checked by the output policy
// first); "-" writes to standard output. A failure names the path.
Failure writeImage(const std::string& target, const cv::Mat& picture, const std::string& format = "");

// A BGRA picture with its transparent parts over a grey checkerboard, as BGR.
cv::Mat flattenForDisplay(const cv::Mat& bgra);

}  // namespace zlkfx
