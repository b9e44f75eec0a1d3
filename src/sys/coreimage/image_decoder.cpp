#include "sys/coreimage/image_decoder.h"

#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_ops.h"
#include "utils/files.h"

namespace zlk::sys::coreimage {

namespace {

// Any decoded matrix (gray, BGR, BGRA; 8 or 16 bits) as a bgra8 image.
image::Image toBgra(const cv::Mat& decoded) {
    if (decoded.empty()) return {};
    cv::Mat eight = decoded;
    if (decoded.depth() == CV_16U) {
        decoded.convertTo(eight, CV_8U, 1.0 / 257.0);
    } else if (decoded.depth() != CV_8U) {
        decoded.convertTo(eight, CV_8U, 255.0);  // float pictures hold 0..1
    }
    image::Image result(static_cast<uint32_t>(eight.cols), static_cast<uint32_t>(eight.rows),
                        image::ImageFormat::bgra8);
    cv::Mat target = image::asMat(result);
    switch (eight.channels()) {
        case 1: cv::cvtColor(eight, target, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(eight, target, cv::COLOR_BGR2BGRA); break;
        case 4: eight.copyTo(target); break;
        default: return {};
    }
    return result;
}

// IMREAD_UNCHANGED keeps alpha and bit depth and ignores orientation metadata: the picture as stored.
constexpr int kReadFlags = cv::IMREAD_UNCHANGED;

}  // namespace

image::Image decodeImageFile(const std::string& path) {
    // Read the bytes ourselves: the decoder then never sees a path that is not a regular file.
    const std::string bytes = utils::readFile(path);
    return decodeImageData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

image::Image decodeImageData(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
    const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
    try {
        return toBgra(cv::imdecode(encoded, kReadFlags));
    } catch (const cv::Exception&) {
        return {};  // a damaged file is not a picture
    }
}

}  // namespace zlk::sys::coreimage
