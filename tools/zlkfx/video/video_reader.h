// A video file, or a V4L2 camera, through FFmpeg's demuxer and decoder. Each frame comes with its
// own timestamp, so a variable frame rate and gaps survive, and a frame of another size comes out
// at that size. Only packets the decoder refuses count as lost; a frame it decodes with errors (a
// damaged stretch it patched) is kept and counted as damaged. The sound's packets are kept aside,
// untouched, for the video writer to copy.
#pragma once

#include <deque>
#include <string>

#include "../media.h"
#include "libav.h"

namespace zlkfx {

class VideoFileSource final : public FrameSource {
public:
    // `camera`: a V4L2 device, read live through libavdevice.
    Failure open(const std::string& path, bool camera = false);

    bool next(cv::Mat& bgra, Failure& failure) override;
    int64_t frameCount() const override { return std::max<int64_t>(count_, 0); }
    double framesPerSecond() const override { return rate_.num > 0 ? av_q2d(rate_) : 0; }
    int64_t framesLost() const override { return lost_; }
    int64_t framesDamaged() const override { return damaged_; }
    // Stops keeping the sound aside, for an output that has no place for it (PNG frames).
    void dropAudio() override {
        audioIndex_ = -1;
        audio_.clear();
    }

    // True for a camera: its times are its clock's, not a file's.
    bool live() const override { return live_; }

    // For the video writer.
    const AVStream* videoStream() const { return input_->streams[videoIndex_]; }
    const AVStream* audioStream() const { return audioIndex_ >= 0 ? input_->streams[audioIndex_] : nullptr; }
    AVRational frameRate() const { return rate_; }
    // Where the input starts (its earliest stream), in `timeBase`, rounded down; what the output
    // counts its times from, so that picture and sound stay together.
    int64_t start(AVRational timeBase) const;
    // The last frame's timestamp and duration in the video stream's time base; AV_NOPTS_VALUE and 0
    // when the file does not say.
    int64_t timestamp() const { return timestamp_; }
    int64_t duration() const { return duration_; }
    Colour colour() const;
    // True once every frame has been given: the run was not cut short.
    bool ended() const { return ended_; }
    // The sound's packets read so far, handed over.
    std::deque<Packet> takeAudio() { return std::exchange(audio_, {}); }
    // Reads on, dropping the picture, until the sound reaches `end` (in `timeBase`, from the
    // input's start) or the file ends: for a video stopped before its end.
    void readAudioUntil(int64_t end, AVRational timeBase);

private:
    Failure refused(const std::string& why) const;
    bool readPacket();
    void convert(cv::Mat& bgra);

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
    int turn_ = 0;  // degrees clockwise each frame is turned to stand upright
    std::deque<Packet> audio_;
    // A decoder that does nothing but fail is given up on.
    static constexpr int kMaxErrorsInARow = 1000;
    int errorsInARow_ = 0;
};

}  // namespace zlkfx
