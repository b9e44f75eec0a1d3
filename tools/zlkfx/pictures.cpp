/*
 * Reads pictures as frames and writes frames back as pictures. A source decodes one picture per
 * next() call, and a sink passes the frame to writeImage, which encodes into a temporary file and
 * renames it onto the target, or writes to standard output for "-". DirectorySink gets no name
 * with the frame: it asks the source what was read last, so a frame has to be written before the
 * next one is read, and the source must outlive the sink. Failures travel as values that carry an
 * exit status and a message.
 */
#include "pictures.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "picture_writer.h"

namespace zlkfx {
namespace fs = std::filesystem;
namespace {

// Name order with runs of digits compared as numbers, so frame2.png comes before frame10.png.
bool naturalLess(const std::string& a, const std::string& b) {
    // Separate positions, since equal numbers can differ in length: 007 and 7 match, and the
    // comparison goes on behind them. a07 and a7 are therefore equivalent, and their order after
    // the sort is not defined.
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
            // With leading zeros gone, the longer run is the larger number, so 2 comes before 10
            // without a conversion that could overflow; runs of equal length compare as text.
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

}  // namespace

std::vector<fs::path> imagesIn(const fs::path& directory) {
    std::vector<fs::path> images;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception. The iteration order is unspecified, hence the sort below.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
        if (entry.is_regular_file(error) && isImageExtension(lowerExtension(entry.path().string())))
            images.push_back(entry.path());
    std::sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
        return naturalLess(a.filename().string(), b.filename().string());
    });
    return images;
}

bool isImageExtension(const std::string& extension) {
    // TIFF is left out: the library's decoder does not read it.
    static const char* const kImages[] = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".pgm", ".ppm", ".pnm", ".pbm"};
    return std::any_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return extension == e; });
}

std::string pictureFormatOf(std::string_view head) {
    const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    if (starts("\xFF\xD8\xFF")) return "JPEG";
    if (starts("\x89PNG\r\n\x1A\n")) return "PNG";
    if (starts("BM")) return "BMP";
    // The size test must come before substr(8, 4), which throws when head has fewer than 8 bytes;
    // bytes 4 to 7 hold a length and are skipped.
    if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "WebP";
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
        std::isspace(static_cast<unsigned char>(head[2])))
        return "PNM";
    // The lengths are given because these signatures contain a zero byte, where a plain literal
    // would end.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "TIFF";
    return "";
}

bool readsPicture(const std::string& format) { return !format.empty() && format != "TIFF"; }

std::string pictureExtension(const std::string& format) {
    if (format == "JPEG") return ".jpg";
    if (format == "PNG") return ".png";
    if (format == "BMP") return ".bmp";
    if (format == "PNM") return ".ppm";
    return "";
}

std::string PictureNames::next(const std::string& input) {
    fs::path kept(input);
    const std::string extension = lowerExtension(input);
    if (!canWritePicture(extension) || (alpha_ && !writesAlpha(extension))) kept.replace_extension(".png");
    std::string name = kept.string();
    // insert() fails for a name already taken. With alpha, a.jpg takes a.png, then a.png itself
    // becomes a-2.png. The suffix goes on kept's stem rather than on the last try, so a third one
    // is a-3.png, not a-2-3.png.
    for (int suffix = 2; !taken_.insert(name).second; ++suffix)
        name = kept.stem().string() + "-" + std::to_string(suffix) + kept.extension().string();
    return name;
}

namespace {

// One picture, decoded by the library from its file or from its bytes.
class ImageSource final : public FrameSource {
public:
    explicit ImageSource(std::string path) : path_(std::move(path)) {}
    ImageSource(std::vector<uint8_t> bytes, std::string name) : path_(std::move(name)), bytes_(std::move(bytes)) {
        // A flag rather than a test for empty bytes_: empty input still goes to the byte decoder
        // and isn't opened as a file called name.
        fromBytes_ = true;
    }
    // False means two things: the end when failure is untouched, a decoding error when it is set.
    // done_ is set before decoding, so a failed picture is not tried again.
    bool next(cv::Mat& bgra, Failure& failure) override {
        if (done_) return false;
        done_ = true;
        std::string why;
        bgra = fromBytes_ ? decodeImageBytes(bytes_, &why) : decodeImage(path_, &why);
        if (bgra.empty()) {
            failure = {kExitFile, "cannot decode " + path_ + " as an image" + because(why)};
            return false;
        }
        return true;
    }
    int64_t frameCount() const override { return 1; }
    double framesPerSecond() const override { return 0; }
    // Bytes have no file name; the empty string makes DirectorySink number the frame.
    std::string frameName() const override { return fromBytes_ ? "" : fs::path(path_).filename().string(); }

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    bool fromBytes_ = false;
    bool done_ = false;
};

class DirectorySource final : public FrameSource {
public:
    explicit DirectorySource(std::vector<fs::path> files) : files_(std::move(files)) {}
    bool next(cv::Mat& bgra, Failure& failure) override {
        if (index_ >= files_.size()) return false;
        // Moves on before decoding, so a call after a failure goes to the following file, and
        // frameName() looks one back.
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
    std::string frameName() const override { return index_ > 0 ? files_[index_ - 1].filename().string() : ""; }

private:
    std::vector<fs::path> files_;
    size_t index_ = 0;
};

class ImageSink final : public FrameSink {
public:
    ImageSink(std::string path, std::string extension) : path_(std::move(path)), extension_(std::move(extension)) {}
    Failure write(const cv::Mat& bgra) override {
        if (written_) return {kExitUsage, "an image output takes one frame"};
        // Set before writing, so a failed attempt uses up the one frame as well.
        written_ = true;
        return writeImage(path_, bgra, extension_);
    }
    Failure finish() override { return {}; }
    std::string describe() const override {
        return "wrote " + (path_ == "-" ? "the picture to standard output" : path_);
    }

private:
    std::string path_;
    std::string extension_;
    bool written_ = false;
};

// A video's frames, which have no names, are numbered: 000001.png...
std::string numberedFrame(int64_t number) {
    // Room for any int64_t: at most 20 characters, .png and the closing zero make 25. Six digits
    // are a minimum: 7 gives 000007.png, while 1000000 keeps its seven digits.
    char numbered[32];
    std::snprintf(numbered, sizeof numbered, "%06lld.png", static_cast<long long>(number));
    return numbered;
}

class DirectorySink final : public FrameSink {
public:
    DirectorySink(std::string path, bool alpha, const FrameSource& source)
        : path_(std::move(path)), alpha_(alpha), source_(source), names_(alpha) {}
    Failure write(const cv::Mat& bgra) override {
        ++count_;
        const std::string input = source_.frameName();
        std::string name;
        if (input.empty()) {
            name = numberedFrame(count_);
        } else {
            name = names_.next(input);
            named_ = true;
        }
        last_ = (fs::path(path_) / name).string();
        return writeImage(last_, bgra);
    }
    Failure finish() override { return {}; }
    std::string describe() const override {
        if (named_ && count_ == 1) return "wrote " + last_;
        return "wrote " + std::to_string(count_) + (named_ ? " pictures" : " PNG frames") +
               (alpha_ ? " with alpha" : "") + " into " + path_ + (named_ ? ", under their own names" : "");
    }

private:
    std::string path_;
    bool alpha_;
    const FrameSource& source_;
    PictureNames names_;
    std::string last_;
    bool named_ = false;
    int64_t count_ = 0;
};

}  // namespace

Failure unwritablePicture(const std::string& path, const std::string& extension) {
    return {kExitUsage,
            "zlkfx cannot write " +
                (extension.empty() ? std::string("pictures without an extension") : extension + " pictures") + " (" +
                path + "); it writes " + writablePictureFormats()};
}

std::unique_ptr<FrameSource> pictureFileSource(const std::string& path) { return std::make_unique<ImageSource>(path); }

std::unique_ptr<FrameSource> pictureBytesSource(std::vector<uint8_t> bytes, const std::string& name) {
    return std::make_unique<ImageSource>(std::move(bytes), name);
}

std::unique_ptr<FrameSource> directorySource(const std::string& directory) {
    return std::make_unique<DirectorySource>(imagesIn(directory));
}

std::unique_ptr<FrameSink> pictureSink(const std::string& path, const std::string& extension) {
    return std::make_unique<ImageSink>(path, extension);
}

std::unique_ptr<FrameSink> directorySink(const std::string& directory, bool alpha, const FrameSource& source) {
    return std::make_unique<DirectorySink>(directory, alpha, source);
}

Failure writeImage(const std::string& target, const cv::Mat& picture, const std::string& format) {
    // Standard output has no name to take a format from, so "-" needs format to be given.
    const std::string extension = format.empty() ? lowerExtension(target) : format;
    // Checked before create(), so a refused format leaves no temporary file.
    if (!canWritePicture(extension)) return unwritablePicture(target, extension);
    if (target == "-") {
        if (const std::string why = encodePicture(picture, extension, stdout); !why.empty())
            return {kExitFile, "cannot write standard output: " + why};
        // The encoders may leave bytes in stdio's buffer, so a full disk can show only here.
        if (std::fflush(stdout) != 0)
            return {kExitFile, "cannot write standard output: " + std::string(std::strerror(errno))};
        return {};
    }
    TemporaryFile file;
    if (Failure failure = file.create(target)) return failure;
    // Returning here destroys file uncommitted, which removes the temporary and leaves an existing
    // target as it was.
    if (const std::string why = encodePicture(picture, extension, file.stream()); !why.empty())
        return {kExitFile, "cannot write " + target + ": " + why};
    // commit() also closes the stream, so buffered bytes that cannot be written are reported
    // before the rename.
    return file.commit();
}

}  // namespace zlkfx
