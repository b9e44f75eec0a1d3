#include "video_reader.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavdevice/version.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <dlfcn.h>

#include <cmath>

namespace zlkfx {
namespace {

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

// A phone records a portrait video as landscape frames with a display matrix saying how to
// turn them, as FFmpeg's player does: the matrix rotates by `angle` counterclockwise, so the
// frames are turned by its opposite, to the nearest quarter turn.
int uprightTurn(const AVStream* stream) {
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return 0;
    const double angle = av_display_rotation_get(matrix);
    if (!std::isfinite(angle)) return 0;
    const long quarters = std::lround(-angle / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

}  // namespace

Failure VideoFileSource::open(const std::string& path, bool camera) {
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

bool VideoFileSource::next(cv::Mat& bgra, Failure&) {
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

int64_t VideoFileSource::start(AVRational timeBase) const {
    return input_->start_time == AV_NOPTS_VALUE
               ? 0
               : av_rescale_q_rnd(input_->start_time, kMicroseconds, timeBase, AV_ROUND_DOWN);
}

Colour VideoFileSource::colour() const {
    const AVCodecParameters* parameters = videoStream()->codecpar;
    return {parameters->color_space, parameters->color_primaries, parameters->color_trc};
}

void VideoFileSource::readAudioUntil(int64_t end, AVRational timeBase) {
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

Failure VideoFileSource::refused(const std::string& why) const {
    return {kExitFile, "cannot decode " + path_ + " as a video" + because(why)};
}

// The next packet of the file into packet_, a copy of it kept aside when it is sound. False
// at the end.
bool VideoFileSource::readPacket() {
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

void VideoFileSource::convert(cv::Mat& bgra) {
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    const int width = frame_->width;
    const int height = frame_->height;
    scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, width, height, AV_PIX_FMT_BGRA,
                                       kToBgraFlags, nullptr, nullptr, nullptr));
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

}  // namespace zlkfx
