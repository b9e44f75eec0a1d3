#include "media.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zlkfx {
namespace fs = std::filesystem;
namespace {

std::string lowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool isImageExtension(const std::string& extension) {
    static const char* const kImages[] = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff", ".pgm", ".ppm", ".pnm"};
    return std::any_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return extension == e; });
}

bool isVideoExtension(const std::string& extension) {
    static const char* const kVideos[] = {".mp4", ".m4v", ".mov", ".avi", ".mkv", ".webm", ".mpg", ".mpeg", ".ts", ".y4m"};
    return std::any_of(std::begin(kVideos), std::end(kVideos), [&](const char* e) { return extension == e; });
}

bool isAlphaImageExtension(const std::string& extension) {
    return extension == ".png" || extension == ".webp" || extension == ".tif" || extension == ".tiff";
}

// Name order with runs of digits compared as numbers, so frame2.png comes before frame10.png.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t iEnd = i;
            size_t jEnd = j;
            while (iEnd < a.size() && std::isdigit(static_cast<unsigned char>(a[iEnd]))) ++iEnd;
            while (jEnd < b.size() && std::isdigit(static_cast<unsigned char>(b[jEnd]))) ++jEnd;
            std::string_view x(a.data() + i, iEnd - i);
            std::string_view y(b.data() + j, jEnd - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = iEnd;
            j = jEnd;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::vector<fs::path> imagesIn(const fs::path& directory) {
    std::vector<fs::path> images;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
        if (entry.is_regular_file(error) && isImageExtension(lowerExtension(entry.path().string())))
            images.push_back(entry.path());
    std::sort(images.begin(), images.end(),
              [](const fs::path& a, const fs::path& b) { return naturalLess(a.filename().string(), b.filename().string()); });
    return images;
}

class ImageSource final : public FrameSource {
public:
    explicit ImageSource(std::string path) : path_(std::move(path)) {}
    bool next(cv::Mat& bgra, Failure& failure) override {
        if (done_) return false;
        done_ = true;
        std::string why;
        bgra = decodeImage(path_, &why);
        if (bgra.empty()) {
            failure = {kExitFile, "cannot decode " + path_ + " as an image" + because(why)};
            return false;
        }
        return true;
    }
    int64_t frameCount() const override { return 1; }
    double framesPerSecond() const override { return 0; }

private:
    std::string path_;
    bool done_ = false;
};

class DirectorySource final : public FrameSource {
public:
    explicit DirectorySource(std::vector<fs::path> files) : files_(std::move(files)) {}
    bool next(cv::Mat& bgra, Failure& failure) override {
        if (index_ >= files_.size()) return false;
        const std::string path = files_[index_++].string();
        std::string why;
        bgra = decodeImage(path, &why);
        if (bgra.empty()) {
            failure = {kExitFile, "cannot decode " + path + " as an image" + because(why)};
            return false;
        }
        return true;
    }
    int64_t frameCount() const override { return static_cast<int64_t>(files_.size()); }
    double framesPerSecond() const override { return 0; }

private:
    std::vector<fs::path> files_;
    size_t index_ = 0;
};

class VideoSource final : public FrameSource {
public:
    bool open(const std::string& path, int api = cv::CAP_FFMPEG) {
        capture_.open(path, api);
        if (!capture_.isOpened()) return false;
        // Frames arrive as decoded, without OpenCV turning them by the container's rotation tag.
        count_ = static_cast<int64_t>(capture_.get(cv::CAP_PROP_FRAME_COUNT));
        fps_ = capture_.get(cv::CAP_PROP_FPS);
        return true;
    }
    bool next(cv::Mat& bgra, Failure&) override {
        // A failed read is either the end or a packet the decoder refused (a damaged stretch):
        // OpenCV gives up on the packet and the next read goes on after it. Reads are retried
        // until one succeeds; only failures followed by a frame count as lost, and a long run of
        // failures is taken as the end.
        for (int failures = 0; failures < kMaxFailedReadsInARow; ++failures) {
            if (capture_.read(bgr_) && !bgr_.empty()) {
                skipped_ += failures;
                ++decoded_;
                cv::cvtColor(bgr_, bgra, bgr_.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
                return true;
            }
        }
        ended_ = true;
        return false;
    }
    int64_t frameCount() const override { return std::max<int64_t>(count_, 0); }
    double framesPerSecond() const override { return fps_; }
    // Frames skipped mid-stream, and at the end the frames the container declares but never gave
    // (a demuxer may drop a damaged stretch without a failed read).
    int64_t framesLost() const override {
        const int64_t missing = ended_ ? count_ - decoded_ - skipped_ : 0;
        return skipped_ + std::max<int64_t>(missing, 0);
    }

private:
    // A failed read at the end costs microseconds; a damaged stretch is rarely this long.
    static constexpr int kMaxFailedReadsInARow = 1000;
    cv::VideoCapture capture_;
    cv::Mat bgr_;
    int64_t count_ = 0;
    double fps_ = 0;
    int64_t decoded_ = 0;
    int64_t skipped_ = 0;
    bool ended_ = false;
};

class ImageSink final : public FrameSink {
public:
    explicit ImageSink(std::string path) : path_(std::move(path)) {}
    Failure write(const cv::Mat& bgra) override {
        if (written_) return {kExitUsage, "an image output takes one frame"};
        written_ = true;
        return writeImage(path_, bgra);
    }
    Failure finish() override { return {}; }
    std::string describe() const override { return "wrote " + path_; }

private:
    std::string path_;
    bool written_ = false;
};

class DirectorySink final : public FrameSink {
public:
    DirectorySink(std::string path, bool alpha) : path_(std::move(path)), alpha_(alpha) {}
    Failure write(const cv::Mat& bgra) override {
        char name[32];
        std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(++count_));
        return writeImage((fs::path(path_) / name).string(), bgra);
    }
    Failure finish() override { return {}; }
    std::string describe() const override {
        return "wrote " + std::to_string(count_) + " PNG frames" + (alpha_ ? " with alpha" : "") + " into " + path_;
    }

private:
    std::string path_;
    bool alpha_;
    int64_t count_ = 0;
};

class VideoSink final : public FrameSink {
public:
    Failure open(const std::string& path, double fps, cv::Size size) {
        path_ = path;
        fps_ = fps;
        const std::string extension = lowerExtension(path);
        // Codecs OpenCV's FFmpeg writer can produce from Debian's FFmpeg, best first.
        std::vector<std::pair<const char*, int>> codecs;
        if (extension == ".avi") codecs = {{"MJPEG", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')}};
        else if (extension == ".webm") codecs = {{"VP8", cv::VideoWriter::fourcc('V', 'P', '8', '0')}};
        else if (extension == ".mpg" || extension == ".mpeg") codecs = {{"MPEG-1", cv::VideoWriter::fourcc('P', 'I', 'M', '1')}};
        else codecs = {{"H.264", cv::VideoWriter::fourcc('a', 'v', 'c', '1')}, {"MPEG-4", cv::VideoWriter::fourcc('m', 'p', '4', 'v')}};
        for (const auto& [name, fourcc] : codecs) {
            if (writer_.open(path, cv::CAP_FFMPEG, fourcc, fps, size, true)) {
                codec_ = name;
                return {};
            }
        }
        return {kExitFile, "cannot write a video to " + path + " (OpenCV's FFmpeg writer refused the file or codec; "
                           "try .mp4, .avi, .mkv or .webm)"};
    }
    Failure write(const cv::Mat& bgra) override {
        cv::cvtColor(bgra, bgr_, cv::COLOR_BGRA2BGR);
        writer_.write(bgr_);
        ++count_;
        return {};
    }
    Failure finish() override {
        writer_.release();
        std::error_code error;
        if (count_ > 0 && fs::file_size(path_, error) == 0)
            return {kExitFile, "the video encoder wrote nothing to " + path_};
        return {};
    }
    std::string describe() const override {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.3g", fps_);
        return "wrote " + std::to_string(count_) + " frames (" + codec_ + ", " + rate + " fps) to " + path_;
    }

private:
    cv::VideoWriter writer_;
    cv::Mat bgr_;
    std::string path_;
    std::string codec_;
    double fps_ = 0;
    int64_t count_ = 0;
};

}  // namespace

const char* kindName(MediaKind kind) {
    switch (kind) {
        case MediaKind::image: return "image";
        case MediaKind::video: return "video";
        case MediaKind::directory: return "directory of images";
    }
    return "?";
}

Failure classifyInput(const std::string& path, MediaKind& kind) {
    std::error_code error;
    if (!fs::exists(path, error)) return {kExitFile, "no such file or directory: " + path};
    if (fs::is_directory(path, error)) {
        if (imagesIn(path).empty()) return {kExitFile, "no images in directory " + path};
        kind = MediaKind::directory;
        return {};
    }
    if (!fs::is_regular_file(path, error)) return {kExitFile, "not a regular file: " + path};
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
    } else {
        return {kExitFile, "cannot read " + path};
    }
    const std::string extension = lowerExtension(path);
    if (isImageExtension(extension)) kind = MediaKind::image;
    else if (isVideoExtension(extension)) kind = MediaKind::video;
    else return {kExitFile, "unknown input type '" + extension + "' for " + path + " (see --help for the formats)"};
    return {};
}

Failure openSource(const std::string& path, MediaKind kind, std::unique_ptr<FrameSource>& source) {
    switch (kind) {
        case MediaKind::image: source = std::make_unique<ImageSource>(path); return {};
        case MediaKind::directory: source = std::make_unique<DirectorySource>(imagesIn(path)); return {};
        case MediaKind::video: {
            auto video = std::make_unique<VideoSource>();
            if (!video->open(path)) return {kExitFile, "cannot decode " + path + " as a video"};
            source = std::move(video);
            return {};
        }
    }
    return {kExitFile, "unknown input"};
}

Failure openCamera(const std::string& device, std::unique_ptr<FrameSource>& source) {
    std::error_code error;
    const fs::file_status status = fs::status(device, error);
    if (!fs::exists(status)) return {kExitFile, "--camera " + device + ": no such device"};
    if (!fs::is_character_file(status)) return {kExitFile, "--camera " + device + ": not a video device"};
    auto camera = std::make_unique<VideoSource>();
    if (!camera->open(device, cv::CAP_V4L2))
        return {kExitFile, "--camera " + device + ": cannot capture from it (busy, no permission, or not a camera)"};
    source = std::move(camera);
    return {};
}

std::string defaultOutputPath(const std::string& input, MediaKind kind, bool alpha) {
    fs::path path(input);
    if (kind == MediaKind::directory) {
        std::string name = path.lexically_normal().string();
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        return name + ".zlk";
    }
    const fs::path stem = path.parent_path() / (path.stem().string() + ".zlk");
    if (kind == MediaKind::video && alpha) return stem.string();
    std::string extension = path.extension().string();
    if (alpha && !isAlphaImageExtension(lowerExtension(input))) extension = ".png";
    return stem.string() + extension;
}

Failure checkOutput(const std::string& path, MediaKind inputKind, bool alpha) {
    const std::string extension = lowerExtension(path);
    std::error_code error;
    const bool isDirectory = fs::is_directory(path, error);
    switch (inputKind) {
        case MediaKind::image:
            if (isDirectory || !isImageExtension(extension))
                return {kExitUsage, "the input is an image, so the output must be an image file (.png, .jpg...), not " + path};
            if (alpha && !isAlphaImageExtension(extension))
                return {kExitUsage, "--remove makes the background transparent and " + extension +
                                        " has no alpha: write a .png (or .webp, .tiff)"};
            return {};
        case MediaKind::video:
            if (alpha && (isVideoExtension(extension) || isImageExtension(extension)) && !isDirectory)
                return {kExitUsage, "--remove makes the background transparent, which the available video encoders "
                                    "drop: give a directory for PNG frames with alpha, not " + path};
            if (!alpha && (isDirectory || !isVideoExtension(extension)))
                return {kExitUsage, "the input is a video, so the output must be a video file (.mp4, .avi, .mkv, "
                                    ".webm, .mpg), not " + path};
            return {};
        case MediaKind::directory:
            if ((isVideoExtension(extension) || isImageExtension(extension)) && !isDirectory)
                return {kExitUsage, "the input is a directory of images, so the output must be a directory, not " + path};
            return {};
    }
    return {};
}

Failure openSink(const std::string& path, MediaKind inputKind, bool alpha, double framesPerSecond, cv::Size size,
                 std::unique_ptr<FrameSink>& sink) {
    if (inputKind == MediaKind::image) {
        sink = std::make_unique<ImageSink>(path);
        return {};
    }
    if (inputKind == MediaKind::directory || alpha) {
        std::error_code error;
        fs::create_directories(path, error);
        if (!fs::is_directory(path, error)) return {kExitFile, "cannot create directory " + path};
        sink = std::make_unique<DirectorySink>(path, alpha);
        return {};
    }
    auto video = std::make_unique<VideoSink>();
    if (Failure failure = video->open(path, framesPerSecond > 0 ? framesPerSecond : 25, size)) return failure;
    sink = std::move(video);
    return {};
}

Failure writeImage(const std::string& path, const cv::Mat& picture) {
    cv::Mat toWrite = picture;
    const std::string extension = lowerExtension(path);
    if (picture.channels() == 4 && !isAlphaImageExtension(extension)) cv::cvtColor(picture, toWrite, cv::COLOR_BGRA2BGR);
    bool written = false;
    try {
        written = cv::imwrite(path, toWrite);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) return {kExitFile, "cannot write " + path};
    return {};
}

cv::Mat flattenForDisplay(const cv::Mat& bgra) {
    cv::Mat bgr(bgra.size(), CV_8UC3);
    constexpr int kSquare = 16;
    for (int y = 0; y < bgra.rows; ++y) {
        const cv::Vec4b* in = bgra.ptr<cv::Vec4b>(y);
        cv::Vec3b* out = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgra.cols; ++x) {
            const int checker = ((x / kSquare + y / kSquare) & 1) ? 200 : 150;
            const int alpha = in[x][3];
            for (int c = 0; c < 3; ++c) out[x][c] = static_cast<uint8_t>((in[x][c] * alpha + checker * (255 - alpha) + 127) / 255);
        }
    }
    return bgr;
}

}  // namespace zlkfx
