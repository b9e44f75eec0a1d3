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

// swscale's flags for the way to the library's BGRA and the way back. Its fast paths are biased:
// 4:2:0 to BGRA without exact rounding and per-pixel chroma darkens by about a level of luma,
// and BGRA to YUV without exact rounding takes off a few tenths more, so a video through an
// effect that changes nothing came out two levels darker. With these the round trip is the
// exact BT.601 arithmetic, within rounding.
constexpr int kToBgraFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
constexpr int kFromBgraFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;

// swscale's matrix for a colour space: the tagged one, BT.601 when there is none it knows.
const int* yuvCoefficients(AVColorSpace space);

// `bgra` as a picture of `size`: itself when it has that size, else scaled into `canvas` in
// proportion, centred between black bars. One video stream has one size.
const cv::Mat& fitInto(const cv::Mat& bgra, cv::Size size, cv::Mat& canvas);

}  // namespace zlkfx
