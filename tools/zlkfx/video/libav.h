// What the video part's FFmpeg code shares: owners for FFmpeg's objects, its error text, the
// colour of a stream, and the fitting of a frame of another size into a video's one size.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <memory>
#include <string>

namespace zlkfx {

// AV_TIME_BASE_Q, which is a C compound literal.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

std::string errorText(int code);

// Decoders log every damaged macroblock and encoders their settings; the tool says what matters
// in its own words.
void quietLibav();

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
const int* yuvCoefficients(AVColorSpace space);

// `bgra` as a picture of `size`: itself when it has that size, else scaled into `canvas` in
// proportion, centred between black bars. One video stream has one size.
const cv::Mat& fitInto(const cv::Mat& bgra, cv::Size size, cv::Mat& canvas);

}  // namespace zlkfx
