/*
 * Turns FFmpeg error codes into text, silences its log, picks swscale's colour matrices and fits
 * pictures of another size between black bars, keeping no state of its own beyond the one-time log
 * switch.
 */
#include "libav.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace zlkfx {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void quietLibav() {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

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

const cv::Mat& fitInto(const cv::Mat& bgra, cv::Size size, cv::Mat& canvas) {
    // The result refers to either argument, so both must outlive its use.
    if (bgra.size() == size) return bgra;
    // The smaller ratio fits both sides: 1920x1080 into 640x480 gives a third, so 640x360 with 60
    // black rows above and below.
    const double scale =
        std::min(static_cast<double>(size.width) / bgra.cols, static_cast<double>(size.height) / bgra.rows);
    // A sliver must not round to nothing: 1000x1 into 100x100 scales to a height of 0.1, kept at
    // 1.
    const cv::Size fitted(std::clamp(static_cast<int>(std::lround(bgra.cols * scale)), 1, size.width),
                          std::clamp(static_cast<int>(std::lround(bgra.rows * scale)), 1, size.height));
    canvas.create(size, CV_8UC4);
    canvas.setTo(cv::Scalar(0, 0, 0, 255));
    cv::resize(bgra,
               canvas(cv::Rect((size.width - fitted.width) / 2, (size.height - fitted.height) / 2, fitted.width,
                               fitted.height)),
               fitted, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return canvas;
}

}  // namespace zlkfx
