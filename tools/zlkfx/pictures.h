// Pictures in and out: one picture (a file, or the bytes of standard input), a directory of them
// in name order, and the sinks that write them back, never over an input.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media.h"

namespace zlkfx {

// True for an extension (".png", lower case) a directory's pictures are taken by.
bool isImageExtension(const std::string& extension);

// The pictures of a directory, in name order with runs of digits compared as numbers.
std::vector<std::filesystem::path> imagesIn(const std::filesystem::path& directory);

// The format the first bytes of a file say it is in: "JPEG", "PNG", "BMP", "WebP", "PNM" (the
// pictures the library reads), "TIFF" (one it does not), or "".
std::string pictureFormatOf(std::string_view head);
// True for the formats the library's decoder reads.
bool readsPicture(const std::string& format);
// The extension a picture format is written with: ".jpg" for "JPEG"; "" for one zlkfx does not write.
std::string pictureExtension(const std::string& format);

// The names a directory's pictures are written under, in their order. Pictures with names keep
// them: a directory of photos comes out as the same photos, in the same formats (as a single
// photo keeps its extension), rather than renumbered. A format zlkfx cannot write, and with alpha
// a format that has none, becomes PNG; a name another picture of the run already took gets -2,
// -3... before its extension (a.jpg and a.png both become a.png under --remove).
class PictureNames {
public:
    explicit PictureNames(bool alpha) : alpha_(alpha) {}
    std::string next(const std::string& input);

private:
    bool alpha_;
    std::set<std::string> taken_;
};

// The refusal of a picture format zlkfx does not write, with those it does (status 2).
Failure unwritablePicture(const std::string& path, const std::string& extension);

std::unique_ptr<FrameSource> pictureFileSource(const std::string& path);
// A picture's encoded bytes, `name` for messages.
std::unique_ptr<FrameSource> pictureBytesSource(std::vector<uint8_t> bytes, const std::string& name);
std::unique_ptr<FrameSource> directorySource(const std::string& directory);

// One picture to `path`, in the format of `extension`; "-" is standard output.
std::unique_ptr<FrameSink> pictureSink(const std::string& path, const std::string& extension);
// Pictures under their input's names, or a video's frames as numbered PNGs (000001.png...).
std::unique_ptr<FrameSink> directorySink(const std::string& directory, bool alpha, const FrameSource& source);

}  // namespace zlkfx
