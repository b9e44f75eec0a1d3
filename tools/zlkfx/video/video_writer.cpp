#include "video_writer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "video_reader.h"

namespace zlkfx {
namespace fs = std::filesystem;
namespace {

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
        const cv::Mat& picture = bgra.size() == inputSize_ ? bgra : fitInto(bgra, size_, canvas_);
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
                                     encoder_->pix_fmt, kFromBgraFlags, nullptr, nullptr, nullptr));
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

Failure openVideoFileSink(const std::string& path, FrameSource& source, cv::Size size,
                          std::unique_ptr<FrameSink>& sink) {
    auto video = std::make_unique<VideoFileSink>();
    if (Failure failure = video->open(path, source, size)) return failure;
    sink = std::move(video);
    return {};
}

}  // namespace zlkfx
