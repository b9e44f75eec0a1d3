#include "media.h"

#include "picture_writer.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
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
    static const char* const kImages[] = {".jpg", ".jpeg", ".png", ".bmp", ".webp",
                                          ".tif", ".tiff", ".pgm", ".ppm", ".pnm"};
    return std::any_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return extension == e; });
}

bool isVideoExtension(const std::string& extension) {
    static const char* const kVideos[] = {".mp4",  ".m4v", ".mov",  ".avi", ".mkv",
                                          ".webm", ".mpg", ".mpeg", ".ts",  ".y4m"};
    return std::any_of(std::begin(kVideos), std::end(kVideos), [&](const char* e) { return extension == e; });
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
    std::sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
        return naturalLess(a.filename().string(), b.filename().string());
    });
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
    std::string frameName() const override { return fs::path(path_).filename().string(); }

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
    std::string frameName() const override { return index_ > 0 ? files_[index_ - 1].filename().string() : ""; }

private:
    std::vector<fs::path> files_;
    size_t index_ = 0;
};

// FFmpeg's devices (V4L2 cameras) are registered with libavformat by libavdevice, which brings
// some two hundred libraries (filters, sound servers, X11): it is opened only for a camera, so
// that every other run starts without them. "" when the devices are registered.
std::string registerDevices() {
    static const std::string problem = []() -> std::string {
        const char* name = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);
        void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::string("FFmpeg's device library is not installed (") + dlerror() + ")";
        auto registerAll = reinterpret_cast<decltype(&avdevice_register_all)>(dlsym(library, "avdevice_register_all"));
        if (!registerAll) return std::string(name) + " has no avdevice_register_all";
        registerAll();
        return "";
    }();
    return problem;
}

// AV_TIME_BASE_Q, which is a C compound literal.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Decoders log every damaged macroblock and encoders their settings; the tool says what matters
// in its own words.
void quietLibav() {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (!(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// How YUV samples of a video map to RGB, kept from input to output so that a clip tagged BT.709
// comes out as it went in.
struct Colour {
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
};

// swscale's matrix for a colour space: the tagged one, BT.601 when there is none it knows.
const int* yuvCoefficients(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return sws_getCoefficients(space);
        default: return sws_getCoefficients(SWS_CS_DEFAULT);
    }
}

// A video file through FFmpeg's demuxer and decoder. Each frame comes with its own timestamp, so
// a variable frame rate and gaps survive, and a frame of another size comes out at that size.
// Only packets the decoder refuses count as lost; a frame it decodes with errors (a damaged
// stretch it patched) is kept and counted as damaged. The sound's packets are kept aside,
// untouched, for the video sink to copy.
class VideoFileSource final : public FrameSource {
public:
    // `camera`: a V4L2 device, read live through libavdevice.
    Failure open(const std::string& path, bool camera = false) {
        quietLibav();
        path_ = path;
        live_ = camera;
        const AVInputFormat* format = nullptr;
        if (camera) {
            if (const std::string why = registerDevices(); !why.empty()) return refused(why);
            format = av_find_input_format("video4linux2");
            if (!format) return refused("this FFmpeg has no V4L2 input");
        }
        AVFormatContext* input = nullptr;
        if (int error = avformat_open_input(&input, path.c_str(), format, nullptr); error < 0)
            return refused(errorText(error));
        input_.reset(input);
        if (int error = avformat_find_stream_info(input, nullptr); error < 0) return refused(errorText(error));
        const AVCodec* codec = nullptr;
        videoIndex_ = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (videoIndex_ == AVERROR_DECODER_NOT_FOUND) return refused("no decoder for its video stream");
        if (videoIndex_ < 0) return refused("it has no video stream");
        audioIndex_ = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
        AVStream* stream = input->streams[videoIndex_];
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0)
            return refused("out of memory");
        decoder_->pkt_timebase = stream->time_base;
        decoder_->thread_count = 0;
        if (int error = avcodec_open2(decoder_.get(), codec, nullptr); error < 0) return refused(errorText(error));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) return refused("out of memory");
        turn_ = uprightTurn(stream);
        rate_ = av_guess_frame_rate(input, stream, nullptr);
        count_ = stream->nb_frames;
        if (count_ <= 0 && input->duration > 0 && rate_.num > 0)
            count_ = av_rescale_q(input->duration, kMicroseconds, av_inv_q(rate_));
        return {};
    }

    bool next(cv::Mat& bgra, Failure&) override {
        while (true) {
            const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (received == 0) {
                errorsInARow_ = 0;
                if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++damaged_;
                convert(bgra);
                timestamp_ = frame_->best_effort_timestamp;
                duration_ = frame_->pkt_duration;
                av_frame_unref(frame_.get());
                return true;
            }
            if (received == AVERROR_EOF) {
                ended_ = true;
                return false;
            }
            // A frame-threaded decoder reports a refused packet when its frame would come out.
            if (received != AVERROR(EAGAIN)) {
                ++lost_;
                if (++errorsInARow_ > kMaxErrorsInARow) return false;
                continue;
            }
            errorsInARow_ = 0;
            if (demuxed_) {  // drained and the decoder wants more: nothing is left
                ended_ = true;
                return false;
            }
            if (!readPacket()) {
                // The end of the file, or a read error there is no going past: what the decoder
                // still holds comes out first.
                demuxed_ = true;
                avcodec_send_packet(decoder_.get(), nullptr);
                continue;
            }
            if (packet_->stream_index == videoIndex_ && avcodec_send_packet(decoder_.get(), packet_.get()) < 0) ++lost_;
            av_packet_unref(packet_.get());
        }
    }
    int64_t frameCount() const override { return std::max<int64_t>(count_, 0); }
    double framesPerSecond() const override { return rate_.num > 0 ? av_q2d(rate_) : 0; }
    int64_t framesLost() const override { return lost_; }
    int64_t framesDamaged() const override { return damaged_; }

    // True for a camera: its times are its clock's, not a file's.
    bool live() const { return live_; }
    // Degrees clockwise each frame is turned to stand upright, from the stream's display matrix.
    int uprightTurn() const { return turn_; }

    // For the video sink.
    const AVStream* videoStream() const { return input_->streams[videoIndex_]; }
    const AVStream* audioStream() const { return audioIndex_ >= 0 ? input_->streams[audioIndex_] : nullptr; }
    AVRational frameRate() const { return rate_; }
    // Where the input starts (its earliest stream), in `timeBase`, rounded down; what the output
    // counts its times from, so that picture and sound stay together.
    int64_t start(AVRational timeBase) const {
        return input_->start_time == AV_NOPTS_VALUE
                   ? 0
                   : av_rescale_q_rnd(input_->start_time, kMicroseconds, timeBase, AV_ROUND_DOWN);
    }
    // The last frame's timestamp and duration in the video stream's time base; AV_NOPTS_VALUE and 0
    // when the file does not say.
    int64_t timestamp() const { return timestamp_; }
    int64_t duration() const { return duration_; }
    Colour colour() const {
        const AVCodecParameters* parameters = videoStream()->codecpar;
        return {parameters->color_space, parameters->color_primaries, parameters->color_trc};
    }
    // True once every frame has been given: the run was not cut short.
    bool ended() const { return ended_; }
    // Stops keeping the sound aside, for an output that has no place for it (PNG frames).
    void dropAudio() {
        audioIndex_ = -1;
        audio_.clear();
    }
    // The sound's packets read so far, handed over.
    std::deque<Packet> takeAudio() { return std::exchange(audio_, {}); }
    // Reads on, dropping the picture, until the sound reaches `end` (in `timeBase`, from the
    // input's start) or the file ends: for a video stopped before its end.
    void readAudioUntil(int64_t end, AVRational timeBase) {
        if (audioIndex_ < 0) return;
        const AVRational audioBase = audioStream()->time_base;
        const int64_t offset = start(audioBase);
        while (!demuxed_) {
            if (!readPacket()) {
                demuxed_ = true;
                break;
            }
            av_packet_unref(packet_.get());
            if (audio_.empty()) continue;
            const AVPacket& last = *audio_.back();
            const int64_t time = last.pts != AV_NOPTS_VALUE ? last.pts : last.dts;
            if (time != AV_NOPTS_VALUE && av_compare_ts(time - offset, audioBase, end, timeBase) >= 0) break;
        }
    }

private:
    Failure refused(const std::string& why) const {
        return {kExitFile, "cannot decode " + path_ + " as a video" + because(why)};
    }

    // A phone records a portrait video as landscape frames with a display matrix saying how to
    // turn them, as FFmpeg's player does: the matrix rotates by `angle` counterclockwise, so the
    // frames are turned by its opposite, to the nearest quarter turn.
    static int uprightTurn(const AVStream* stream) {
        const auto* matrix =
            reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        if (!matrix) return 0;
        const double angle = av_display_rotation_get(matrix);
        if (!std::isfinite(angle)) return 0;
        const long quarters = std::lround(-angle / 90.0);
        return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
    }

    // The next packet of the file into packet_, a copy of it kept aside when it is sound. False
    // at the end.
    bool readPacket() {
        while (true) {
            const int error = av_read_frame(input_.get(), packet_.get());
            if (error == AVERROR(EAGAIN)) continue;
            if (error < 0) return false;
            if (packet_->stream_index == audioIndex_) {
                Packet copy(av_packet_clone(packet_.get()));
                if (copy) audio_.push_back(std::move(copy));
            }
            return true;
        }
    }

    void convert(cv::Mat& bgra) {
        const auto format = static_cast<AVPixelFormat>(frame_->format);
        const int width = frame_->width;
        const int height = frame_->height;
        scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, width, height, AV_PIX_FMT_BGRA,
                                           SWS_BICUBIC, nullptr, nullptr, nullptr));
        const bool fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
        sws_setColorspaceDetails(scaler_.get(), yuvCoefficients(frame_->colorspace), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        // swscale's vector code writes a little past the end of the last row: a spare row takes it.
        bgra = cv::Mat(height + 1, width, CV_8UC4).rowRange(0, height);
        uint8_t* const planes[4] = {bgra.data, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(bgra.step[0]), 0, 0, 0};
        sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, height, planes, strides);
        // The library is handed opaque pictures, whatever transparency the video had.
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
        if (descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA)) {
            const cv::Mat opaque(bgra.size(), CV_8UC1, cv::Scalar(255));
            cv::insertChannel(opaque, bgra, 3);
        }
        // Upright before the effects: the matte and the face detector expect a standing person.
        if (turn_ != 0) {
            cv::Mat turned;
            cv::rotate(bgra, turned,
                       turn_ == 90    ? cv::ROTATE_90_CLOCKWISE
                       : turn_ == 180 ? cv::ROTATE_180
                                      : cv::ROTATE_90_COUNTERCLOCKWISE);
            bgra = turned;
        }
    }

    std::string path_;
    std::unique_ptr<AVFormatContext, InputCloser> input_;
    std::unique_ptr<AVCodecContext, CodecFreer> decoder_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    Packet packet_;
    Scaler scaler_;
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    AVRational rate_{0, 1};
    int64_t count_ = 0;
    int64_t lost_ = 0;
    int64_t damaged_ = 0;
    int64_t timestamp_ = AV_NOPTS_VALUE;
    int64_t duration_ = 0;
    bool demuxed_ = false;
    bool ended_ = false;
    bool live_ = false;
    int turn_ = 0;
    std::deque<Packet> audio_;
    // A decoder that does nothing but fail is given up on.
    static constexpr int kMaxErrorsInARow = 1000;
    int errorsInARow_ = 0;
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

// The names a directory's pictures are written under, in their order. Pictures with names keep
// them: a directory of photos comes out as the same photos, in the same formats (as a single
// photo keeps its extension), rather than renumbered. A format zlkfx cannot write, and with alpha
// a format that has none, becomes PNG; a name another picture of the run already took gets -2,
// -3... before its extension (a.jpg and a.png both become a.png under --remove).
class PictureNames {
public:
    explicit PictureNames(bool alpha) : alpha_(alpha) {}
    std::string next(const std::string& input) {
        fs::path kept(input);
        const std::string extension = lowerExtension(input);
        if (!canWritePicture(extension) || (alpha_ && !writesAlpha(extension))) kept.replace_extension(".png");
        std::string name = kept.string();
        for (int suffix = 2; !taken_.insert(name).second; ++suffix)
            name = kept.stem().string() + "-" + std::to_string(suffix) + kept.extension().string();
        return name;
    }

private:
    bool alpha_;
    std::set<std::string> taken_;
};

// A video's frames, which have no names, are numbered: 000001.png...
std::string numberedFrame(int64_t number) {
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

// A video file through FFmpeg's encoders and muxers. Frames keep the times the source gave them,
// rescaled to the encoder's and then the container's time base (a camera's frames are spaced at
// its rate); the source's sound is copied packet for packet when the container can hold it.
class VideoFileSink final : public FrameSink {
public:
    // A run that stopped on a failure leaves nothing under the output's name: the temporary file
    // goes with the sink.
    ~VideoFileSink() override = default;

    Failure open(const std::string& path, FrameSource& source, cv::Size size) {
        quietLibav();
        path_ = path;
        input_ = dynamic_cast<VideoFileSource*>(&source);
        // A camera's frames are spaced at its rate, and it has no sound to copy.
        if (input_ && input_->live()) input_ = nullptr;
        inputSize_ = size;
        size_ = {size.width & ~1, size.height & ~1};  // 4:2:0 pictures have even sizes
        if (size_.width == 0 || size_.height == 0)
            return {kExitFile, "cannot write a " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                   " video to " + path + " (a video frame is at least 2x2)"};
        rate_ = input_ ? input_->frameRate() : av_d2q(source.framesPerSecond(), 1001000);
        if (rate_.num <= 0 || rate_.den <= 0) rate_ = {25, 1};
        // FFmpeg opens the file by name: the temporary file is made (exclusively) and closed, and
        // FFmpeg writes into it.
        if (Failure failure = file_.create(path)) return failure;
        file_.closeStream();
        Failure failure = create(true);
        // A container that takes the sound's codec by name and then refuses it when the file
        // is begun: the picture alone.
        if (failure && audio_) failure = create(false);
        if (failure) {
            finished_ = true;
            output_.reset();
            file_.abandon();
            return failure;
        }
        if (!audioNote_.empty()) std::fprintf(stderr, "zlkfx: %s\n", audioNote_.c_str());
        return {};
    }

    Failure write(const cv::Mat& bgra) override {
        // The first frame's size is the output's; a frame of another size is fitted into it.
        cv::Mat picture = bgra;
        if (bgra.size() != inputSize_) {
            const double scale =
                std::min(static_cast<double>(size_.width) / bgra.cols, static_cast<double>(size_.height) / bgra.rows);
            const cv::Size fitted(std::clamp(static_cast<int>(std::lround(bgra.cols * scale)), 1, size_.width),
                                  std::clamp(static_cast<int>(std::lround(bgra.rows * scale)), 1, size_.height));
            canvas_.create(size_, CV_8UC4);
            canvas_.setTo(cv::Scalar(0, 0, 0, 255));
            cv::resize(bgra,
                       canvas_(cv::Rect((size_.width - fitted.width) / 2, (size_.height - fitted.height) / 2,
                                        fitted.width, fitted.height)),
                       fitted, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
            picture = canvas_;
        }
        if (av_frame_make_writable(frame_.get()) < 0) return {kExitFile, "out of memory writing " + path_};
        // Odd sizes lose their last row or column: the conversion reads size_ of the picture.
        const uint8_t* const planes[4] = {picture.data, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(picture.step[0]), 0, 0, 0};
        sws_scale(scaler_.get(), planes, strides, 0, size_.height, frame_->data, frame_->linesize);

        // The frame's time: the source's, counted from the input's start, else one frame on.
        const int64_t step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate_), encoder_->time_base));
        int64_t pts = AV_NOPTS_VALUE;
        int64_t duration = 0;
        if (input_ && input_->timestamp() != AV_NOPTS_VALUE) {
            const AVRational base = input_->videoStream()->time_base;
            pts = av_rescale_q(input_->timestamp() - input_->start(base), base, encoder_->time_base);
            duration = av_rescale_q(input_->duration(), base, encoder_->time_base);
        }
        if (pts == AV_NOPTS_VALUE) pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + step;
        // Times must rise; two frames that land on one tick of a coarser time base are spread out.
        if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) pts = lastPts_ + 1;
        if (duration <= 0) duration = step;
        frame_->pts = pts;
        durations_[pts] = duration;
        lastPts_ = pts;
        end_ = pts + duration;
        if (Failure failure = encode(frame_.get())) return failure;
        ++count_;
        return copyAudio(false);
    }

    Failure finish() override {
        if (finished_) return {};
        finished_ = true;
        Failure failure = encode(nullptr);
        if (!failure) failure = copyAudio(true);
        if (const int error = av_write_trailer(output_.get()); error < 0 && !failure)
            failure = {kExitFile, "cannot finish " + path_ + ": " + errorText(error)};
        output_.reset();
        video_ = nullptr;
        audio_ = nullptr;
        std::error_code error;
        if (!failure && count_ > 0 && fs::file_size(file_.path(), error) == 0)
            failure = {kExitFile, "the video encoder wrote nothing to " + path_};
        if (failure) {
            file_.abandon();
            return failure;
        }
        return file_.commit();
    }

    std::string describe() const override {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.3g", av_q2d(rate_));
        const std::string sound = soundName_.empty() ? "" : " and the sound (" + soundName_ + ", copied)";
        return "wrote " + std::to_string(count_) + " frames (" + codecName_ + ", " + rate + " fps)" + sound + " to " +
               path_;
    }

private:
    // The container, the encoder and the streams, with the sound or without it.
    Failure create(bool withAudio) {
        output_.reset();
        encoder_.reset();
        video_ = nullptr;
        audio_ = nullptr;
        soundName_.clear();
        audioNote_.clear();
        AVFormatContext* output = nullptr;
        avformat_alloc_output_context2(&output, nullptr, nullptr, path_.c_str());
        if (!output)
            return {kExitFile, "cannot write a video to " + path_ +
                                   " (no container for its extension; try .mp4, .avi, .mkv or .webm)"};
        output_.reset(output);
        if (Failure failure = openEncoder()) return failure;
        video_ = avformat_new_stream(output, nullptr);
        if (!video_ || avcodec_parameters_from_context(video_->codecpar, encoder_.get()) < 0)
            return {kExitFile, "out of memory writing " + path_};
        video_->time_base = encoder_->time_base;
        video_->avg_frame_rate = rate_;

        const AVStream* sound = input_ ? input_->audioStream() : nullptr;
        if (sound && withAudio) {
            if (avformat_query_codec(output->oformat, sound->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
                audioNote_ = noRoomForSound(sound);
            } else {
                audio_ = avformat_new_stream(output, nullptr);
                if (!audio_ || avcodec_parameters_copy(audio_->codecpar, sound->codecpar) < 0)
                    return {kExitFile, "out of memory writing " + path_};
                audio_->codecpar->codec_tag = 0;
                audio_->time_base = sound->time_base;
                soundName_ = avcodec_get_name(sound->codecpar->codec_id);
            }
        } else if (sound) {
            audioNote_ = noRoomForSound(sound);
        }

        if (!(output->oformat->flags & AVFMT_NOFILE))
            if (const int error = avio_open(&output->pb, file_.path().c_str(), AVIO_FLAG_WRITE); error < 0)
                return {kExitFile, "cannot write " + path_ + ": " + errorText(error)};
        if (const int error = avformat_write_header(output, nullptr); error < 0)
            return {kExitFile, "cannot write a video to " + path_ + ": " + errorText(error)};
        headerWritten_ = true;

        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) return {kExitFile, "out of memory writing " + path_};
        frame_->format = encoder_->pix_fmt;
        frame_->width = size_.width;
        frame_->height = size_.height;
        if (av_frame_get_buffer(frame_.get(), 0) < 0) return {kExitFile, "out of memory writing " + path_};
        scaler_.reset(sws_getContext(size_.width, size_.height, AV_PIX_FMT_BGRA, size_.width, size_.height,
                                     encoder_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) return {kExitFile, "cannot convert pictures for " + path_};
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 yuvCoefficients(encoder_->colorspace),
                                 encoder_->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
        return {};
    }

    std::string noRoomForSound(const AVStream* sound) const {
        return std::string("the sound (") + avcodec_get_name(sound->codecpar->codec_id) +
               ") is left out: " + lowerExtension(path_) + " files cannot hold it (try .mkv)";
    }

    // Codecs for the container, best first, each tried with the input's time base (which keeps
    // every timestamp as it was) and then with one tick a frame (encoders such as MPEG-1 and
    // MPEG-4 part 2 take only that). AVI has one slot a tick, so it gets one tick a frame first:
    // a gap there is a run of empty slots.
    Failure openEncoder() {
        const std::string extension = lowerExtension(path_);
        std::vector<std::pair<const char*, const char*>> codecs;  // encoder, name for the user
        if (extension == ".avi")
            codecs = {{"mjpeg", "MJPEG"}};
        else if (extension == ".webm")
            codecs = {{"libvpx", "VP8"}};
        else if (extension == ".mpg" || extension == ".mpeg")
            codecs = {{"mpeg1video", "MPEG-1"}};
        else
            codecs = {{"libx264", "H.264"}, {"mpeg4", "MPEG-4"}};
        const AVRational frameTick = av_inv_q(rate_);
        const AVRational inputBase =
            input_ && std::strcmp(output_->oformat->name, "avi") != 0 ? input_->videoStream()->time_base : frameTick;
        const Colour colour = input_ ? input_->colour() : Colour{};
        for (const auto& [encoderName, userName] : codecs) {
            const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
            if (!codec || avformat_query_codec(output_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0) continue;
            for (const AVRational timeBase : {inputBase, frameTick}) {
                encoder_.reset(avcodec_alloc_context3(codec));
                if (!encoder_) return {kExitFile, "out of memory writing " + path_};
                AVCodecContext& c = *encoder_;
                c.width = size_.width;
                c.height = size_.height;
                c.time_base = timeBase;
                c.framerate = rate_;
                c.sample_aspect_ratio = {1, 1};
                // MJPEG's pictures are full range; the others limited, in the input's matrix.
                c.pix_fmt = codec->id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
                c.color_range = codec->id == AV_CODEC_ID_MJPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
                c.colorspace = colour.space;
                c.color_primaries = colour.primaries;
                c.color_trc = colour.transfer;
                // x264 keeps its own constant-quality default; the others get a bit rate of a
                // bit a pixel a frame (three for MJPEG) and a key frame every 12.
                if (codec->id != AV_CODEC_ID_H264) {
                    const double rate =
                        (codec->id == AV_CODEC_ID_MJPEG ? 3.0 : 1.0) * av_q2d(rate_) * size_.width * size_.height;
                    c.bit_rate = static_cast<int64_t>(std::min(rate, static_cast<double>(INT_MAX) / 2));
                    c.gop_size = 12;
                }
                if (output_->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
                if (avcodec_open2(&c, codec, nullptr) >= 0) {
                    codecName_ = userName;
                    return {};
                }
            }
        }
        encoder_.reset();
        return {kExitFile, "cannot write a video to " + path_ + " (no encoder available for " + extension +
                               " files; try .mp4, .avi, .mkv or .webm)"};
    }

    // Sends a frame (null: the end) and writes the packets that come out.
    Failure encode(const AVFrame* frame) {
        if (const int error = avcodec_send_frame(encoder_.get(), frame); error < 0)
            return {kExitFile, "the video encoder failed writing " + path_ + ": " + errorText(error)};
        while (true) {
            const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
            if (received < 0)
                return {kExitFile, "the video encoder failed writing " + path_ + ": " + errorText(received)};
            // The frame's duration, for the container's last frame and its average rate.
            if (const auto it = durations_.find(packet_->pts); it != durations_.end()) {
                if (packet_->duration <= 0) packet_->duration = it->second;
                durations_.erase(it);
            }
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, video_->time_base);
            packet_->stream_index = video_->index;
            if (const int error = av_interleaved_write_frame(output_.get(), packet_.get()); error < 0)
                return {kExitFile, "cannot write " + path_ + ": " + errorText(error)};
        }
    }

    // Writes the sound the source has read, up to the end of the last frame written; `atEnd`:
    // all of it when every frame was given, else up to that end after reading on to it.
    Failure copyAudio(bool atEnd) {
        if (!input_) return {};
        const bool whole = atEnd && input_->ended();
        if (atEnd && !whole) input_->readAudioUntil(end_, encoder_->time_base);
        std::deque<Packet> fresh = input_->takeAudio();
        if (!audio_) return {};
        for (Packet& packet : fresh) pendingAudio_.push_back(std::move(packet));
        const AVRational base = input_->audioStream()->time_base;
        const int64_t offset = input_->start(base);
        while (!pendingAudio_.empty()) {
            AVPacket* packet = pendingAudio_.front().get();
            const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool beyond =
                time != AV_NOPTS_VALUE && av_compare_ts(time - offset, base, end_, encoder_->time_base) >= 0;
            if (beyond && !whole) {
                if (atEnd) pendingAudio_.clear();  // after the last frame of a video cut short
                break;
            }
            if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
            if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
            av_packet_rescale_ts(packet, base, audio_->time_base);
            packet->stream_index = audio_->index;
            packet->pos = -1;
            const int error = av_interleaved_write_frame(output_.get(), packet);
            pendingAudio_.pop_front();
            if (error < 0) return {kExitFile, "cannot write the sound to " + path_ + ": " + errorText(error)};
        }
        return {};
    }

    TemporaryFile file_;  // declared first: it goes after the muxer has closed it
    std::string path_;
    VideoFileSource* input_ = nullptr;  // null for a camera
    cv::Size inputSize_;
    cv::Size size_;
    AVRational rate_{25, 1};
    std::unique_ptr<AVFormatContext, OutputCloser> output_;
    std::unique_ptr<AVCodecContext, CodecFreer> encoder_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    Packet packet_;
    Scaler scaler_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    std::string codecName_;
    std::string soundName_;  // the codec of the sound copied, "" when there is none
    std::string audioNote_;
    std::map<int64_t, int64_t> durations_;  // by timestamp, until the frame's packet comes out
    std::deque<Packet> pendingAudio_;
    cv::Mat canvas_;
    int64_t lastPts_ = AV_NOPTS_VALUE;
    int64_t end_ = 0;  // the end of the last frame written, in the encoder's time base
    int64_t count_ = 0;
    bool headerWritten_ = false;
    bool finished_ = false;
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
    // Asked, not opened: nothing is opened before the outputs are known to be safe.
    if (::access(path.c_str(), R_OK) != 0) return {kExitFile, "cannot read " + path};
    const std::string extension = lowerExtension(path);
    if (isImageExtension(extension))
        kind = MediaKind::image;
    else if (isVideoExtension(extension))
        kind = MediaKind::video;
    else
        return {kExitFile, "unknown input type '" + extension + "' for " + path + " (see --help for the formats)"};
    return {};
}

Failure openSource(const std::string& path, MediaKind kind, std::unique_ptr<FrameSource>& source) {
    switch (kind) {
        case MediaKind::image: source = std::make_unique<ImageSource>(path); return {};
        case MediaKind::directory: source = std::make_unique<DirectorySource>(imagesIn(path)); return {};
        case MediaKind::video: {
            auto video = std::make_unique<VideoFileSource>();
            if (Failure failure = video->open(path)) return failure;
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
    auto camera = std::make_unique<VideoFileSource>();
    if (camera->open(device, true))
        return {kExitFile, "--camera " + device + ": cannot capture from it (busy, no permission, or not a camera)"};
    source = std::move(camera);
    return {};
}

void addInputFiles(const std::string& input, MediaKind kind, InputFiles& files) {
    if (kind != MediaKind::directory) {
        files.add(input);
        return;
    }
    for (const fs::path& picture : imagesIn(input)) files.add(picture.string());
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
    if (!canWritePicture(lowerExtension(input)) || (alpha && !writesAlpha(lowerExtension(input)))) extension = ".png";
    return stem.string() + extension;
}

namespace {

// The files a run would write into an output directory: its pictures under their names, or the
// numbered frames of a video that are there already.
std::vector<std::string> filesWrittenInto(const std::string& directory, const std::string& input, MediaKind kind,
                                          bool alpha) {
    std::vector<std::string> paths;
    PictureNames names(alpha);
    if (kind == MediaKind::image) {
        paths.push_back((fs::path(directory) / names.next(fs::path(input).filename().string())).string());
    } else if (kind == MediaKind::directory) {
        for (const fs::path& picture : imagesIn(input))
            paths.push_back((fs::path(directory) / names.next(picture.filename().string())).string());
    } else {
        static const std::regex kNumbered("[0-9]{6}\\.png");
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
            if (std::regex_match(entry.path().filename().string(), kNumbered)) paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
    }
    return paths;
}

Failure unwritablePicture(const std::string& path, const std::string& extension) {
    return {kExitUsage,
            "zlkfx cannot write " +
                (extension.empty() ? std::string("pictures without an extension") : extension + " pictures") + " (" +
                path + "); it writes " + writablePictureFormats()};
}

}  // namespace

Failure checkOutput(const std::string& path, const std::string& input, MediaKind inputKind, bool alpha, bool named,
                    OutputPolicy& policy, std::string& target) {
    const std::string extension = lowerExtension(path);
    std::error_code error;
    const bool isDirectory = fs::is_directory(path, error);
    target = path;
    std::vector<std::string> targets;
    switch (inputKind) {
        case MediaKind::image:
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
            if (alpha && (isVideoExtension(extension) || isImageExtension(extension)) && !isDirectory)
                return {kExitUsage,
                        "--remove makes the background transparent, which the available video encoders "
                        "drop: give a directory for PNG frames with alpha, not " +
                            path};
            if (!alpha && (isDirectory || !isVideoExtension(extension)))
                return {kExitUsage,
                        "the input is a video, so the output must be a video file (.mp4, .avi, .mkv, "
                        ".webm, .mpg), not " +
                            path};
            if (alpha) {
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
            if (!isDirectory) return {};
            return policy.checkAll(filesWrittenInto(path, input, inputKind, alpha), targets);
        }
    }
    return {};
}

Failure openSink(const std::string& path, MediaKind inputKind, bool alpha, FrameSource& source, cv::Size size,
                 std::unique_ptr<FrameSink>& sink) {
    std::error_code error;
    if (inputKind == MediaKind::image && !fs::is_directory(path, error)) {
        sink = std::make_unique<ImageSink>(path);
        return {};
    }
    if (inputKind != MediaKind::video || alpha) {
        fs::create_directories(path, error);
        if (!fs::is_directory(path, error)) return {kExitFile, "cannot create directory " + path};
        sink = std::make_unique<DirectorySink>(path, alpha, source);
        if (auto* video = dynamic_cast<VideoFileSource*>(&source)) video->dropAudio();
        return {};
    }
    auto video = std::make_unique<VideoFileSink>();
    if (Failure failure = video->open(path, source, size)) return failure;
    sink = std::move(video);
    return {};
}

Failure writeImage(const std::string& target, const cv::Mat& picture) {
    const std::string extension = lowerExtension(target);
    if (!canWritePicture(extension)) return unwritablePicture(target, extension);
    TemporaryFile file;
    if (Failure failure = file.create(target)) return failure;
    if (const std::string why = encodePicture(picture, extension, file.stream()); !why.empty())
        return {kExitFile, "cannot write " + target + ": " + why};
    return file.commit();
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
            for (int c = 0; c < 3; ++c)
                out[x][c] = static_cast<uint8_t>((in[x][c] * alpha + checker * (255 - alpha) + 127) / 255);
        }
    }
    return bgr;
}

}  // namespace zlkfx
