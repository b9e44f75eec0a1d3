/*
 * Reads and writes raw YUV4MPEG2 video over plain descriptors, turning each picture between its
 * YUV planes and BGRA with swscale. On the reading side the header is parsed once and fixes the
 * plane sizes and the bytes a frame takes; after that a frame is its text line, then exactly that
 * many bytes. Bytes read past a line wait in a buffer that the line reader and the sample reader
 * both drain first, so reading the descriptor around them would lose data. On the writing side
 * opening sends the header, and each picture follows as one block.
 */
#include "y4m.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <vector>

#include "../output_files.h"
#include "libav.h"

namespace zlkfx {
namespace {

// The header and a frame's line are short; anything longer is not a YUV4MPEG2 stream.
constexpr size_t kMaxLine = 4096;
// As the picture decoder's budget: a header declaring more is refused before any memory is taken.
constexpr int64_t kMaxPixels = 100'000'000;

// Shown when a C field is refused. It is kept by hand, so a row added to kLayouts needs its name
// here too.
const char kReadable[] = "C420jpeg, C420mpeg2, C420paldv, C420, C422, C444, C411 and Cmono, 8 bits a sample";

struct Layout {
    const char* name;
    AVPixelFormat format;
    int chromaShiftX;  // chroma planes are (width >> shift) rounded up; -1: no chroma planes
    int chromaShiftY;
};

// A C field has to equal a name in full: 420p10 matches no row and is refused instead of being
// read with the wrong sample size. The four 4:2:0 names share one plane layout.
constexpr Layout kLayouts[] = {
    {"420jpeg", AV_PIX_FMT_YUV420P, 1, 1},  {"420mpeg2", AV_PIX_FMT_YUV420P, 1, 1},
    {"420paldv", AV_PIX_FMT_YUV420P, 1, 1}, {"420", AV_PIX_FMT_YUV420P, 1, 1},
    {"422", AV_PIX_FMT_YUV422P, 1, 0},      {"444", AV_PIX_FMT_YUV444P, 0, 0},
    {"411", AV_PIX_FMT_YUV411P, 2, 0},      {"mono", AV_PIX_FMT_GRAY8, -1, -1},
};

// Adding (1 << shift) - 1 first makes a partly covered block count as a whole one: width 5 gives
// (5 + 1) >> 1 = 3 at shift 1, and (5 + 3) >> 2 = 2 at shift 2.
int roundedUpShift(int value, int shift) { return (value + (1 << shift) - 1) >> shift; }

// Reads up to `size` bytes, fewer only at the end of the stream; -1 with errno on an error.
ssize_t readFully(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    // A pipe may hand over less than was asked for, so a short read says nothing yet; only a read
    // of 0 bytes is the end.
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

class Y4mSource final : public FrameSource {
public:
    // `head` becomes the start of buffered_, so bytes already taken from `fd` are parsed as if
    // they had just been read.
    Y4mSource(int fd, std::string head, std::string name)
        : fd_(fd), buffered_(std::move(head)), name_(std::move(name)) {}
    // The source owns its descriptor from construction on, so a file whose header is refused is
    // closed here as well.
    ~Y4mSource() override {
        if (fd_ != STDIN_FILENO) ::close(fd_);
    }

    // Has to succeed before next(), which relies on the format, plane sizes and frameBytes_ set
    // here.
    Failure readHeader() {
        std::string header;
        if (Failure failure = readLine(header, "its header")) return failure;
        if (!header.starts_with("YUV4MPEG2")) return refused("it is not a YUV4MPEG2 stream");
        std::istringstream fields(header.substr(9));
        std::string field;
        std::string space = "420jpeg";  // what a stream without a C field is
        int width = 0;
        int height = 0;
        while (fields >> field) {
            const char tag = field[0];
            const std::string value = field.substr(1);
            if (tag == 'W')
                width = std::atoi(value.c_str());
            else if (tag == 'H')
                height = std::atoi(value.c_str());
            else if (tag == 'C')
                space = value;
            else if (tag == 'F' && std::sscanf(value.c_str(), "%d:%d", &rate_.num, &rate_.den) != 2)
                rate_ = {0, 1};
            else if (field == "XCOLORRANGE=FULL")
                fullRange_ = true;
        }
        if (width <= 0 || height <= 0) return refused("its header gives no frame size (W and H)");
        // Widened before multiplying, since 65536x65536 would overflow an int. Staying within the
        // budget also keeps each plane's area() inside an int.
        if (static_cast<int64_t>(width) * height > kMaxPixels)
            return refused("its " + std::to_string(width) + "x" + std::to_string(height) +
                           " frames are over the budget of 100 megapixels");
        const Layout* layout = nullptr;
        for (const Layout& candidate : kLayouts)
            if (space == candidate.name) layout = &candidate;
        if (!layout)
            return refused("its colour space C" + space + " is not one zlkfx reads (it reads " + kReadable + ")");
        format_ = layout->format;
        width_ = width;
        height_ = height;
        planes_[0] = {width, height};
        // A 5x3 picture in 4:2:0 has a 5x3 luma plane and two 3x2 chroma planes, so frameBytes_
        // becomes 15 + 6 + 6 = 27. For Cmono the chroma planes stay 0x0 and add nothing.
        if (layout->chromaShiftX >= 0) {
            planes_[1] = {roundedUpShift(width, layout->chromaShiftX), roundedUpShift(height, layout->chromaShiftY)};
            planes_[2] = planes_[1];
        }
        frameBytes_ = 0;
        for (const cv::Size& plane : planes_) frameBytes_ += static_cast<size_t>(plane.area());
        return {};
    }

    // Returning false with `failure` left as it was means the stream ended; an error or a cut-off
    // frame also returns false, but sets it.
    bool next(cv::Mat& bgra, Failure& failure) override {
        std::string line;
        // The end of the stream between two frames is its end; anywhere else it was cut short.
        if (buffered_.empty()) {
            uint8_t first = 0;
            const ssize_t got = readFully(fd_, &first, 1);
            if (got == 0) return false;
            if (got < 0) {
                failure = readError();
                return false;
            }
            // The probe has consumed the first byte of the frame's line, so it goes back for
            // readLine to find.
            buffered_.push_back(static_cast<char>(first));
        }
        const std::string frame = "frame " + std::to_string(count_ + 1);
        if ((failure = readLine(line, frame))) return false;
        // Only the beginning is compared, so parameters after FRAME are accepted and ignored.
        if (!line.starts_with("FRAME")) {
            failure = refused(frame + " does not begin with FRAME");
            return false;
        }
        samples_.resize(frameBytes_);
        const ssize_t got = readFully(fd_, samples_.data(), frameBytes_);
        if (got < 0) {
            failure = readError();
            return false;
        }
        if (static_cast<size_t>(got) != frameBytes_) {
            failure = {kExitFile, name_ + " ends inside " + frame + " of its YUV4MPEG2 stream (" + std::to_string(got) +
                                      " of its " + std::to_string(frameBytes_) +
                                      " bytes came): the writer stopped early"};
            return false;
        }
        convert(bgra);
        ++count_;
        return true;
    }
    int64_t frameCount() const override { return 0; }
    // 0 means no usable rate, from a missing or malformed F field or one like F0:0; the test also
    // keeps av_q2d from dividing by zero.
    double framesPerSecond() const override { return rate_.num > 0 && rate_.den > 0 ? av_q2d(rate_) : 0; }

private:
    Failure refused(const std::string& why) const {
        return {kExitFile, "cannot read " + name_ + " as a YUV4MPEG2 video: " + why};
    }
    Failure readError() const { return {kExitFile, "cannot read " + name_ + ": " + std::strerror(errno)}; }

    // A line up to its '\n', from what was read ahead first.
    Failure readLine(std::string& line, const std::string& what) {
        line.clear();
        while (true) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return {};
            }
            // Tested only when no newline was found, so input without line ends stops growing the
            // buffer soon after kMaxLine.
            if (buffered_.size() > kMaxLine) return refused(what + " is not a line of text");
            char more[256];
            // One byte at a time would be slow; what is read past the line stays in buffered_,
            // which readFully hands out before it reads on.
            const ssize_t got = ::read(fd_, more, sizeof more);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return readError();
            if (got == 0)
                return {kExitFile,
                        name_ + " ends inside " + what + " of its YUV4MPEG2 stream: the writer stopped early"};
            buffered_.append(more, static_cast<size_t>(got));
        }
    }

    // readFully, with the bytes read ahead of a line taken first.
    ssize_t readFully(int fd, uint8_t* data, size_t size) {
        // With small pictures one read ahead can hold several frames: only `size` bytes are taken,
        // and the rest stays for the next line.
        const size_t ahead = std::min(size, buffered_.size());
        std::memcpy(data, buffered_.data(), ahead);
        buffered_.erase(0, ahead);
        if (ahead == size) return static_cast<ssize_t>(size);
        const ssize_t rest = zlkfx::readFully(fd, data + ahead, size - ahead);
        return rest < 0 ? rest : static_cast<ssize_t>(ahead) + rest;
    }

    void convert(cv::Mat& bgra) {
        // sws_getCachedContext takes over the old context and either returns it or frees it for a
        // new one, hence release() before reset(): scaler_ must not free it a second time.
        scaler_.reset(sws_getCachedContext(scaler_.release(), width_, height_, format_, width_, height_,
                                           AV_PIX_FMT_BGRA, kToBgraFlags, nullptr, nullptr, nullptr));
        // YUV4MPEG2 names no matrix: BT.601, as FFmpeg reads it.
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_DEFAULT), fullRange_ ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        // swscale's vector code writes a little past the end of the last row: a spare row takes it.
        bgra = cv::Mat(height_ + 1, width_, CV_8UC4).rowRange(0, height_);
        // The planes lie one after another without padding, so each stride is the plane's width
        // and each plane starts where the one before ends.
        const uint8_t* planes[4] = {samples_.data(), nullptr, nullptr, nullptr};
        int strides[4] = {planes_[0].width, planes_[1].width, planes_[2].width, 0};
        if (planes_[1].area() > 0) {
            planes[1] = planes[0] + planes_[0].area();
            planes[2] = planes[1] + planes_[1].area();
        }
        uint8_t* const out[4] = {bgra.data, nullptr, nullptr, nullptr};
        const int outStrides[4] = {static_cast<int>(bgra.step[0]), 0, 0, 0};
        sws_scale(scaler_.get(), planes, strides, 0, height_, out, outStrides);
    }

    int fd_;
    std::string buffered_;  // read past the last line
    std::string name_;
    AVRational rate_{0, 1};
    AVPixelFormat format_ = AV_PIX_FMT_YUV420P;
    bool fullRange_ = false;
    int width_ = 0;
    int height_ = 0;
    cv::Size planes_[3];
    size_t frameBytes_ = 0;
    std::vector<uint8_t> samples_;
    Scaler scaler_;
    int64_t count_ = 0;
};

class Y4mSink final : public FrameSink {
public:
    // Sends the header as its last step, so it precedes any frame; scaler_ and the sizes write()
    // uses are set by then.
    Failure open(const std::string& path, const FrameSource& source, cv::Size size) {
        path_ = path;
        toStandardOutput_ = path == "-";
        size_ = size;
        if (size.width <= 0 || size.height <= 0) return {kExitFile, "cannot write an empty video to " + where()};
        // Turns the double back into a fraction for the header: 29.97002997 becomes 30000:1001. A
        // source without a rate gives 0 and falls to 25:1.
        AVRational rate = av_d2q(source.framesPerSecond(), 1001000);
        if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
        rate_ = av_q2d(rate);
        if (toStandardOutput_) {
            fd_ = STDOUT_FILENO;
            // A reader that goes away is a write error with a message, not a silent SIGPIPE.
            std::signal(SIGPIPE, SIG_IGN);
        } else {
            if (Failure failure = file_.create(path)) return failure;
            // The descriptor still belongs to file_. put() writes to it directly, past the
            // stream's own buffer.
            fd_ = fileno(file_.stream());
        }
        // Rounded up as the reader does it: 5x3 gives 3x2. Rounding down would shift every later
        // frame for a reader.
        chroma_ = {(size.width + 1) / 2, (size.height + 1) / 2};
        scaler_.reset(sws_getContext(size.width, size.height, AV_PIX_FMT_BGRA, size.width, size.height,
                                     AV_PIX_FMT_YUV420P, kFromBgraFlags, nullptr, nullptr, nullptr));
        if (!scaler_) return {kExitFile, "cannot convert pictures for " + where()};
        // Full range in, limited range out, which has to agree with XCOLORRANGE=LIMITED in the
        // header.
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 0, 0, 1 << 16, 1 << 16);
        char header[160];
        std::snprintf(header, sizeof header,
                      "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n", size.width,
                      size.height, rate.num, rate.den);
        return put(reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    }

    Failure write(const cv::Mat& bgra) override {
        const cv::Mat& picture = fitInto(bgra, size_, canvas_);
        const size_t luma = static_cast<size_t>(size_.area());
        const size_t chroma = static_cast<size_t>(chroma_.area());
        static constexpr char kFrame[] = "FRAME\n";
        // sizeof counts the terminating zero, which must not reach the stream, hence the - 1. A
        // 4x4 picture takes 6 + 16 + 2 * 4 = 30 bytes.
        frame_.resize(sizeof kFrame - 1 + luma + 2 * chroma);
        std::memcpy(frame_.data(), kFrame, sizeof kFrame - 1);
        uint8_t* const planes[4] = {frame_.data() + sizeof kFrame - 1, frame_.data() + sizeof kFrame - 1 + luma,
                                    frame_.data() + sizeof kFrame - 1 + luma + chroma, nullptr};
        const int strides[4] = {size_.width, chroma_.width, chroma_.width, 0};
        const uint8_t* const in[4] = {picture.data, nullptr, nullptr, nullptr};
        const int inStrides[4] = {static_cast<int>(picture.step[0]), 0, 0, 0};
        sws_scale(scaler_.get(), in, inStrides, 0, size_.height, planes, strides);
        if (Failure failure = put(frame_.data(), frame_.size())) return failure;
        // Counted only once the whole frame is out, so messages give the number of complete
        // frames.
        ++count_;
        return {};
    }

    Failure finish() override {
        if (toStandardOutput_) return {};
        return file_.commit();
    }

    std::string describe() const override {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.3g", rate_);
        return "wrote " + std::to_string(count_) + " frames (YUV4MPEG2 4:2:0, " + rate + " fps) to " + where();
    }

private:
    std::string where() const { return toStandardOutput_ ? std::string("standard output") : path_; }

    // Repeats until everything is written, as a pipe may accept only part of a frame at once.
    Failure put(const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                // Reached on standard output because open() ignores SIGPIPE; otherwise the signal
                // would end the process before write could return.
                if (errno == EPIPE)
                    return {kExitFile, "the reader of " + where() + " closed it after " + std::to_string(count_) +
                                           " frames: the rest of the video is not written"};
                return {kExitFile, "cannot write " + where() + ": " + std::strerror(errno)};
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return {};
    }

    TemporaryFile file_;
    std::string path_;
    bool toStandardOutput_ = false;
    int fd_ = -1;
    cv::Size size_;
    cv::Size chroma_;
    double rate_ = 25;
    Scaler scaler_;
    std::vector<uint8_t> frame_;
    cv::Mat canvas_;
    int64_t count_ = 0;
};

}  // namespace

// `source` is set only on success. `fd` passes to the new object at once, so after a failure the
// caller must not use it, unless it is standard input.
Failure openY4mSource(int fd, std::string head, const std::string& name, std::unique_ptr<FrameSource>& source) {
    auto y4m = std::make_unique<Y4mSource>(fd, std::move(head), name);
    if (Failure failure = y4m->readHeader()) return failure;
    source = std::move(y4m);
    return {};
}

// `sink` is likewise left alone on failure, and by success the header has already been written.
Failure openY4mSink(const std::string& path, const FrameSource& source, cv::Size size,
                    std::unique_ptr<FrameSink>& sink) {
    auto y4m = std::make_unique<Y4mSink>();
    if (Failure failure = y4m->open(path, source, size)) return failure;
    sink = std::move(y4m);
    return {};
}

}  // namespace zlkfx
