/*
 * Works out what an input path holds, checks that the output path suits it, and opens the matching
 * source and sink. Errors come back as a Failure, and an empty one means success. The kind that
 * classifyInput finds steers the later calls: stills and directories go to the picture code, while
 * video, cameras and V4L2 outputs go through the object videoModule hands out. Standard input ties
 * the calls to an order: classifyInput takes its first bytes off the stream into a shared string,
 * standardOutputFormat looks at them, and openSource moves them out. checkOutput belongs before
 * openSink, which relies on the combinations it refuses.
 */
#include "media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "picture_writer.h"
#include "pictures.h"
#include "video_module.h"

namespace zlkfx {
namespace fs = std::filesystem;
namespace {

// The match is exact, dot and lower case included, so callers pass what lowerExtension gives:
// ".MP4" would not be found.
bool isVideoExtension(const std::string& extension) {
    static const char* const kVideos[] = {".mp4", ".m4v",  ".mov", ".avi", ".mkv", ".webm",
                                          ".mpg", ".mpeg", ".ts",  ".y4m", ".flv"};
    return std::any_of(std::begin(kVideos), std::end(kVideos), [&](const char* e) { return extension == e; });
}

// The first bytes of an input, enough for every signature pictureFormatOf and YUV4MPEG2 have.
constexpr size_t kHeadSize = 16;

// Up to `size` bytes of `fd`, fewer only at its end.
std::string readAtMost(int fd, size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    // One read may give less than was asked, as a pipe often does, so the loop goes on from
    // `done`. A single read could leave classifyInput with half a signature.
    while (done < size) {
        const ssize_t got = ::read(fd, bytes.data() + done, size - done);
        // A signal that interrupts the read has taken no bytes, so the same read is simply tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// What classifyInput read of standard input, for its source.
std::string& standardInputHead() {
    // One string for the whole process, because a pipe cannot be rewound: the bytes read to
    // recognise the input must be put back in front of the rest. It is empty until classifyInput
    // has run on "-", and its content is no longer usable once openSource has moved it out.
    static std::string head;
    return head;
}

// Text for messages only. What is accepted is decided by readsPicture, so a change there needs the
// same change here.
constexpr char kReadablePictures[] = "JPEG, PNG, BMP, WebP and PNM";

Failure tiffRefused(const std::string& name) {
    return {kExitFile, name + " is a TIFF picture, which zlkfx does not read (it reads " +
                           std::string(kReadablePictures) + "); convert it to PNG first"};
}

// A picture larger than this on standard input is refused before it is all read: the decoder's
// budget (100 megapixels) would refuse it anyway.
constexpr size_t kMaxPictureBytes = size_t{1} << 30;

// The files a run would write into an output directory: its pictures under their names, or the
// numbered frames of a video that are there already.
std::vector<std::string> filesWrittenInto(const std::string& directory, const std::string& input, MediaKind kind,
                                          bool alpha) {
    std::vector<std::string> paths;
    // One object names all the pictures of a run, and is asked in the order imagesIn lists them.
    PictureNames names(alpha);
    if (kind == MediaKind::image) {
        paths.push_back((fs::path(directory) / names.next(fs::path(input).filename().string())).string());
    } else if (kind == MediaKind::directory) {
        for (const fs::path& picture : imagesIn(input))
            paths.push_back((fs::path(directory) / names.next(picture.filename().string())).string());
    } else {
        // A frame's name: six digits and ".png".
        const auto numbered = [](const std::string& name) {
            // The length is tested first, which keeps begin() + 6 inside the string. "000001.png"
            // has 10 characters and matches; "0000001.png" has 11 and does not.
            return name.size() == 10 && name.ends_with(".png") &&
                   std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
        };
        // Given an error code, the constructor does not throw when the directory cannot be opened:
        // it gives the end iterator, and the loop has nothing to visit.
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
            if (numbered(entry.path().filename().string())) paths.push_back(entry.path().string());
        // A directory is listed in no particular order. The numbers all have six digits, so
        // sorting the paths as text also sorts them by number.
        std::sort(paths.begin(), paths.end());
    }
    return paths;
}

// Refuses what standard output cannot carry: anything at all when it is a terminal, then whatever
// the input's kind rules out. `pictureFormat` is empty when no format was asked for.
Failure checkStandardOutput(const std::string& input, MediaKind inputKind, bool alpha,
                            const std::string& pictureFormat) {
    if (isatty(STDOUT_FILENO))
        return {kExitUsage,
                "-o - writes to standard output, which is a terminal: pipe it into a program, or give a file"};
    switch (inputKind) {
        case MediaKind::image: {
            const std::string format = standardOutputFormat(input, alpha, pictureFormat);
            // With alpha, standardOutputFormat already replaces an unsuitable format of the
            // input's own by ".png", so this refusal concerns a format the user asked for: a JPEG
            // input alone passes as PNG, but asking for JPEG fails.
            if (alpha && !writesAlpha(format))
                return {kExitUsage,
                        "--remove makes the background transparent and " + format + " has no alpha: give -f png"};
            return {};
        }
        case MediaKind::video:
            if (!pictureFormat.empty())
                return {kExitUsage, "-f names a picture's format; video goes to standard output as YUV4MPEG2"};
            if (alpha)
                return {kExitUsage,
                        "--remove makes the background transparent, and YUV4MPEG2 has no alpha: give a directory "
                        "for PNG frames with alpha"};
            return {};
        case MediaKind::directory:
            return {kExitUsage, "a directory's pictures cannot go to standard output: give a directory"};
    }
    return {};
}

}  // namespace

std::string lowerExtension(const std::string& path) {
    // Only the last dot counts, and a leading one starts no extension: "a/b.tar.GZ" gives ".gz",
    // while "a/.png" gives "".
    std::string extension = fs::path(path).extension().string();
    // The character goes in as unsigned char because tolower is undefined for negative values,
    // which the bytes of a UTF-8 name can be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::string standardOutputFormat(const std::string& input, bool alpha, const std::string& pictureFormat) {
    // A format asked for is returned as it is, even when it cannot hold the alpha;
    // checkStandardOutput is what refuses that pair.
    if (!pictureFormat.empty()) return pictureFormat;
    // Standard input has no name to take an extension from, so the format is recognised from the
    // kept first bytes. This must therefore run after classifyInput and before openSource.
    const std::string own =
        input == "-" ? pictureExtension(pictureFormatOf(standardInputHead())) : lowerExtension(input);
    return !canWritePicture(own) || (alpha && !writesAlpha(own)) ? ".png" : own;
}

bool isV4l2Device(const std::string& path) {
    // The name alone is enough here, so a /dev/video path counts as a device even when nothing
    // exists there. Other names are looked up, and stat follows links, so a link to such a device
    // is found too.
    if (path.starts_with("/dev/video")) return true;
    struct stat entry {};
    // 81: the character devices of video4linux (the kernel's list of devices, devices.txt).
    return ::stat(path.c_str(), &entry) == 0 && S_ISCHR(entry.st_mode) && major(entry.st_rdev) == 81;
}

const char* kindName(MediaKind kind) {
    switch (kind) {
        case MediaKind::image: return "image";
        case MediaKind::video: return "video";
        case MediaKind::directory: return "directory of images";
    }
    return "?";
}

// Sets `kind` only on success; after a failure it still holds what the caller put there.
Failure classifyInput(const std::string& path, MediaKind& kind) {
    if (path == "-") {
        if (isatty(STDIN_FILENO))
            return {kExitUsage,
                    "- reads standard input, which is a terminal: pipe a picture or a YUV4MPEG2 stream into zlkfx"};
        std::string& head = standardInputHead();
        // These bytes are now gone from the stream. Any later reader of standard input has to
        // start with `head`, as openSource does.
        head = readAtMost(STDIN_FILENO, kHeadSize);
        if (head.empty()) return {kExitFile, "standard input is empty: no picture or video came"};
        const std::string format = pictureFormatOf(head);
        if (head.starts_with("YUV4MPEG2")) {
            kind = MediaKind::video;
        } else if (readsPicture(format)) {
            kind = MediaKind::image;
        } else if (format == "TIFF") {
            return tiffRefused("standard input");
        } else {
            return {kExitFile, "standard input is neither a picture zlkfx reads (" + std::string(kReadablePictures) +
                                   ") nor a YUV4MPEG2 stream (video comes through a pipe as YUV4MPEG2: ffmpeg -i IN "
                                   "-f yuv4mpegpipe -)"};
        }
        return {};
    }
    std::error_code error;
    if (!fs::exists(path, error)) return {kExitFile, "no such file or directory: " + path};
    if (fs::is_directory(path, error)) {
        if (imagesIn(path).empty()) return {kExitFile, "no images in directory " + path};
        kind = MediaKind::directory;
        return {};
    }
    // Tested before the open because opening a named pipe could block until something writes to
    // it, and opening a device can have effects of its own.
    if (!fs::is_regular_file(path, error)) return {kExitFile, "not a regular file: " + path};
    // A regular file's first bytes: reading them cannot block or change anything.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {kExitFile, "cannot read " + path + ": " + std::strerror(errno)};
    const std::string head = readAtMost(fd, kHeadSize);
    ::close(fd);
    // By content, whatever the name: a picture the library reads, else a video, which FFmpeg
    // recognises (or refuses) when it is opened. A file named as a picture that holds none is
    // left to the picture decoder, whose refusal says what is wrong with it.
    const std::string format = pictureFormatOf(head);
    if (format == "TIFF") return tiffRefused(path);
    // A JPEG named "a.txt" is an image by its content. A file of no known signature is an image if
    // it has a picture's extension, as a damaged "a.png" would, and otherwise a video. A signature
    // that is recognised but not readable also makes it a video, whatever the name.
    kind = readsPicture(format) || (format.empty() && isImageExtension(lowerExtension(path))) ? MediaKind::image
                                                                                              : MediaKind::video;
    return {};
}

// `path` and `kind` must be the pair classifyInput accepted. For "-" this can be done once only,
// since it uses up both the kept bytes and the stream.
Failure openSource(const std::string& path, MediaKind kind, std::unique_ptr<FrameSource>& source) {
    if (kind == MediaKind::image) {
        if (path != "-") {
            source = pictureFileSource(path);
            return {};
        }
        // The kept bytes come first, then the rest of the stream in pieces of up to 1 MiB, so the
        // decoder sees the picture from its first byte.
        std::string bytes = std::move(standardInputHead());
        while (true) {
            const std::string more = readAtMost(STDIN_FILENO, 1 << 20);
            if (more.empty()) break;
            bytes += more;
            // The limit is tested after each piece, so no more than about 1 MiB beyond it is ever
            // held. Exactly 1 GiB still passes.
            if (bytes.size() > kMaxPictureBytes)
                return {kExitFile, "standard input holds more than 1 GiB: too much for a picture"};
        }
        source = pictureBytesSource(std::vector<uint8_t>(bytes.begin(), bytes.end()), "standard input");
        return {};
    }
    if (kind == MediaKind::directory) {
        source = directorySource(path);
        return {};
    }
    const VideoModule* video = nullptr;
    if (Failure failure = videoModule(video)) return failure;
    // The head goes along with the descriptor because the stream's first 16 bytes can no longer be
    // read from it.
    if (path == "-")
        return video->openY4mStream(STDIN_FILENO, std::move(standardInputHead()), "standard input", source);
    return video->openVideoFile(path, source);
}

Failure openCamera(const std::string& device, std::unique_ptr<FrameSource>& source) {
    std::error_code error;
    // The path is checked before the video module is asked for, so a mistyped device is reported
    // as such even where the module cannot be opened. Links are followed.
    const fs::file_status status = fs::status(device, error);
    if (!fs::exists(status)) return {kExitFile, "--camera " + device + ": no such device"};
    if (!fs::is_character_file(status)) return {kExitFile, "--camera " + device + ": not a video device"};
    const VideoModule* video = nullptr;
    if (Failure failure = videoModule(video)) return failure;
    return video->openCamera(device, source);
}

void addInputFiles(const std::string& input, MediaKind kind, InputFiles& files) {
    if (input == "-") {
        // Standard input redirected from a file is that file.
        files.add("/dev/stdin");
        return;
    }
    if (kind != MediaKind::directory) {
        files.add(input);
        return;
    }
    for (const fs::path& picture : imagesIn(input)) files.add(picture.string());
}

std::string defaultOutputPath(const std::string& input, MediaKind kind, bool alpha) {
    fs::path path(input);
    if (kind == MediaKind::directory) {
        // "pics/" and "pics/." both end up as "pics" and give "pics.zlk" beside the input. With
        // the slash left on, the result would be "pics/.zlk", inside the input directory. The size
        // test keeps the root "/" from becoming empty.
        std::string name = path.lexically_normal().string();
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        return name + ".zlk";
    }
    // The extension's case is kept for an image that needs no other format: "a/b.PNG" gives
    // "a/b.zlk.PNG".
    const fs::path stem = path.parent_path() / (path.stem().string() + ".zlk");
    // The bare stem names a directory: "c.mov" gives "c.zlk", which openSink creates for the
    // numbered frames.
    if (kind == MediaKind::video && alpha) return stem.string();
    std::string extension = path.extension().string();
    if (!canWritePicture(lowerExtension(input)) || (alpha && !writesAlpha(lowerExtension(input)))) extension = ".png";
    return stem.string() + extension;
}

Failure checkOutput(const std::string& path, const std::string& input, MediaKind inputKind, bool alpha, bool named,
                    const std::string& pictureFormat, OutputPolicy& policy, std::string& target) {
    // Only the calls to policy.check for a single file may replace this. In the other accepted
    // cases openSink gets the path as the user gave it.
    target = path;
    if (path == "-") return checkStandardOutput(input, inputKind, alpha, pictureFormat);
    if (!pictureFormat.empty())
        return {kExitUsage, "-f names the format of a picture written to standard output (-o -), and the output is " +
                                path + ", whose format its extension gives"};
    // Comes before the tests on extensions, since a path such as /dev/video2 has none and would be
    // refused as no video file.
    if (isV4l2Device(path)) {
        if (inputKind != MediaKind::video)
            return {kExitUsage, "a V4L2 output device (" + path + ") takes video from a camera or a video file, not " +
                                    (inputKind == MediaKind::image ? "a picture" : "a directory of pictures")};
        if (alpha)
            return {kExitUsage, "--remove makes the background transparent, and a V4L2 device's frames have no alpha"};
        const VideoModule* video = nullptr;
        if (Failure failure = videoModule(video)) return failure;
        return video->checkV4l2Output(path);
    }
    const std::string extension = lowerExtension(path);
    std::error_code error;
    const bool isDirectory = fs::is_directory(path, error);
    // Receives what checkAll finds for files inside a directory. Only the verdict is used:
    // `target` stays the directory.
    std::vector<std::string> targets;
    switch (inputKind) {
        case MediaKind::image:
            // Only a directory that exists takes an image. Any other path is treated as a file
            // name, as openSink does too, so a new name without an extension is refused below.
            if (isDirectory) {
                // Into the directory under its own name, which must not be the input itself.
                const std::vector<std::string> inside = filesWrittenInto(path, input, inputKind, alpha);
                if (policy.inputs().contains(inside.front()))
                    return {kExitUsage, "writing into " + path + " would overwrite the input " + input +
                                            ": give another directory or an image file"};
                return policy.checkAll(inside, targets);
            }
            if (isVideoExtension(extension))
                return {kExitUsage,
                        "the input is an image, so the output must be an image file (.png, .jpg...) or an "
                        "existing directory, not " +
                            path};
            if (!canWritePicture(extension)) return unwritablePicture(path, extension);
            if (alpha && !writesAlpha(extension))
                return {kExitUsage,
                        "--remove makes the background transparent and " + extension + " has no alpha: write a .png"};
            return policy.check(path, named, target);
        case MediaKind::video:
            // An existing directory is accepted whatever it is called, even "frames.png"; a path
            // that does not exist is judged by its extension.
            if (alpha && (isVideoExtension(extension) || isImageExtension(extension)) && !isDirectory)
                return {kExitUsage,
                        "--remove makes the background transparent, which the available video encoders "
                        "drop: give a directory for PNG frames with alpha, not " +
                            path};
            if (!alpha && (isDirectory || !isVideoExtension(extension)))
                return {kExitUsage,
                        "the input is a video, so the output must be a video file (.mp4, .avi, .mkv, "
                        ".webm, .mpg, .y4m, or - for YUV4MPEG2 on standard output), not " +
                            path};
            if (alpha) {
                // An input file without an extension gets past the test above, so it is caught
                // here, before openSink tries to make a directory of that name.
                if (policy.inputs().contains(path))
                    return {kExitUsage, "writing " + path + " would overwrite an input of this run"};
                return isDirectory ? policy.checkAll(filesWrittenInto(path, input, inputKind, alpha), targets)
                                   : Failure{};
            }
            return policy.check(path, named, target);
        case MediaKind::directory: {
            if ((isVideoExtension(extension) || isImageExtension(extension)) && !isDirectory)
                return {kExitUsage,
                        "the input is a directory of images, so the output must be a directory, not " + path};
            // The pictures keep their names: written into their own directory they would replace
            // the inputs, some before they are read.
            if (fs::equivalent(path, input, error))
                return {kExitUsage, "the output directory is the input directory " + input +
                                        ", whose pictures would be overwritten: give another directory"};
            // A directory that does not exist yet holds nothing to overwrite; openSink creates it.
            if (!isDirectory) return {};
            return policy.checkAll(filesWrittenInto(path, input, inputKind, alpha), targets);
        }
    }
    return {};
}

Failure openSink(const std::string& path, MediaKind inputKind, bool alpha, FrameSource& source, cv::Size size,
                 const std::string& pictureFormat, std::unique_ptr<FrameSink>& sink) {
    std::error_code error;
    // "-" is tested first, so it means standard output even if a directory of that name exists.
    if (inputKind == MediaKind::image && (path == "-" || !fs::is_directory(path, error))) {
        // For a file the format is left empty, and the target's extension decides.
        sink = pictureSink(path, path == "-" ? pictureFormat : "");
        return {};
    }
    // What is left here is an image into an existing directory, a directory of pictures, or a
    // video with alpha. "-" must not come this far with these, or a directory named "-" would be
    // created; checkOutput has refused those pairs.
    if (inputKind != MediaKind::video || alpha) {
        fs::create_directories(path, error);
        // The result is tested rather than the error code, so a directory that was already there
        // is as good as a new one.
        if (!fs::is_directory(path, error)) return {kExitFile, "cannot create directory " + path};
        sink = directorySink(path, alpha, source);
        // PNG frames have no place for sound, so the source need not keep it for a sink that never
        // asks. Sources without sound ignore the call.
        source.dropAudio();
        return {};
    }
    const VideoModule* video = nullptr;
    if (Failure failure = videoModule(video)) return failure;
    if (path != "-" && isV4l2Device(path)) return video->openV4l2Sink(path, source, size, sink);
    return video->openVideoSink(path, source, size, sink);
}

// Expects 8-bit BGRA whose colours are not multiplied by alpha, since the blend below multiplies
// them itself.
cv::Mat flattenForDisplay(const cv::Mat& bgra) {
    cv::Mat bgr(bgra.size(), CV_8UC3);
    constexpr int kSquare = 16;
    for (int y = 0; y < bgra.rows; ++y) {
        const cv::Vec4b* in = bgra.ptr<cv::Vec4b>(y);
        cv::Vec3b* out = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgra.cols; ++x) {
            // Squares of 16 pixels alternate by the parity of column plus row: x=20, y=5 gives
            // 1+0, odd, so 200; x=20, y=20 gives 1+1, even, so 150.
            const int checker = ((x / kSquare + y / kSquare) & 1) ? 200 : 150;
            const int alpha = in[x][3];
            // Adding 127 before the division rounds to the nearest value. Colour 100 with alpha
            // 128 over 200 gives (12800 + 25400 + 127) / 255 = 150. Alpha 255 returns the colour
            // unchanged and alpha 0 the checker, so the result stays within 0 to 255.
            for (int c = 0; c < 3; ++c)
                out[x][c] = static_cast<uint8_t>((in[x][c] * alpha + checker * (255 - alpha) + 127) / 255);
        }
    }
    return bgr;
}

}  // namespace zlkfx
