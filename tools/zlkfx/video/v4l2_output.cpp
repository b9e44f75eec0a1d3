/*
 * Sends pictures to a V4L2 output device as YUYV. Both entry points open and check the device
 * through openOutputDevice: checkV4l2Output closes the descriptor again, while V4l2Sink keeps it
 * until it is destroyed. The sink's open() settles the format with the driver and sizes the buffer
 * and scaler from the answer, so it must succeed before write() is called. Each write() converts
 * one picture into that reused buffer, waits until the frame is due if the source is not live, and
 * pushes the bytes out.
 */
#include "v4l2_output.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "libav.h"

namespace zlkfx {
namespace {

const char kLoopbackHint[] =
    "a virtual camera is a v4l2loopback device: sudo modprobe v4l2loopback video_nr=10 card_label=zlkfx "
    "exclusive_caps=1, then -o /dev/video10";

// Repeats a call that a signal interrupted; after any other error errno is left for the caller to
// report.
int ioctlRetrying(int fd, unsigned long request, void* argument) {
    int result = 0;
    do result = ::ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

// Opens `device` and checks that it takes frames through write(); the descriptor, or -1 with the
// refusal in `failure`.
int openOutputDevice(const std::string& device, std::string& card, Failure& failure) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        failure = {kExitFile, "-o " + device + ": " +
                                  (error == ENOENT ? std::string("no such device (") + kLoopbackHint + ")"
                                                   : std::string("cannot open it: ") + std::strerror(error))};
        return -1;
    }
    v4l2_capability capability{};
    // An ordinary file or another kind of device opens without trouble and is found out here,
    // because it does not answer this request.
    if (ioctlRetrying(fd, VIDIOC_QUERYCAP, &capability) < 0) {
        ::close(fd);
        failure = {kExitUsage, "-o " + device + " is not a V4L2 device (" + kLoopbackHint + ")"};
        return -1;
    }
    // The name sits in a fixed-size array, so the length is bounded by the array rather than by a
    // terminating zero.
    card.assign(reinterpret_cast<const char*>(capability.card),
                strnlen(reinterpret_cast<const char*>(capability.card), sizeof capability.card));
    // One driver may serve several nodes: capabilities covers them all, device_caps just the node
    // opened, and it is filled in only when the flag says so.
    const uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    const std::string named = device + " (" + card + ")";
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
        ::close(fd);
        failure = {kExitUsage, "-o " + named + " is not a V4L2 output device" +
                                   ((caps & V4L2_CAP_VIDEO_CAPTURE) ? " but a capture device (a camera)" : "") + "; " +
                                   kLoopbackHint};
        return -1;
    }
    if (!(caps & V4L2_CAP_READWRITE)) {
        ::close(fd);
        failure = {kExitUsage, "-o " + named +
                                   " is an output device that takes no frames through write(), "
                                   "which zlkfx writes with; " +
                                   kLoopbackHint};
        return -1;
    }
    return fd;
}

// Frames as YUYV (4:2:2, BT.601 limited range), which every V4L2 reader takes.
class V4l2Sink final : public FrameSink {
public:
    ~V4l2Sink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Failure open(const std::string& device, const FrameSource& source, cv::Size size) {
        device_ = device;
        Failure failure;
        fd_ = openOutputDevice(device, card_, failure);
        if (fd_ < 0) return failure;
        // A width of 641 becomes 640; a width of 1 becomes 0 and is refused below.
        size_ = {size.width & ~1, size.height};  // YUYV pairs the pixels of a row
        if (size_.width == 0 || size_.height == 0)
            return {kExitFile, "cannot send " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                   " frames to " + device};
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        format.fmt.pix.width = static_cast<uint32_t>(size_.width);
        format.fmt.pix.height = static_cast<uint32_t>(size_.height);
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        // Two bytes a pixel: 640x480 takes 1280 bytes a row and 614400 a frame.
        format.fmt.pix.bytesperline = static_cast<uint32_t>(size_.width * 2);
        format.fmt.pix.sizeimage = static_cast<uint32_t>(size_.area() * 2);
        format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
        if (ioctlRetrying(fd_, VIDIOC_S_FMT, &format) < 0)
            return {kExitFile, "-o " + device + ": the device refused " + std::to_string(size_.width) + "x" +
                                   std::to_string(size_.height) + " YUYV frames: " + std::strerror(errno)};
        // VIDIOC_S_FMT can succeed and still change the request, writing back what the driver
        // chose. Going on with another size or pixel format would send frames the device misreads.
        if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV ||
            format.fmt.pix.width != static_cast<uint32_t>(size_.width) ||
            format.fmt.pix.height != static_cast<uint32_t>(size_.height))
            return {kExitFile, "-o " + device + ": the device takes " + std::to_string(format.fmt.pix.width) + "x" +
                                   std::to_string(format.fmt.pix.height) + " frames in another format, not " +
                                   std::to_string(size_.width) + "x" + std::to_string(size_.height) +
                                   " YUYV (is another program writing to it?)"};
        // The driver may ask for padded rows. The larger value keeps its layout and still leaves
        // room for a full row of pixels.
        stride_ = std::max<int>(static_cast<int>(format.fmt.pix.bytesperline), size_.width * 2);
        frame_.assign(static_cast<size_t>(stride_) * static_cast<size_t>(size_.height), 0);
        scaler_.reset(sws_getContext(size_.width, size_.height, AV_PIX_FMT_BGRA, size_.width, size_.height,
                                     AV_PIX_FMT_YUYV422, kFromBgraFlags, nullptr, nullptr, nullptr));
        if (!scaler_) return {kExitFile, "cannot convert pictures for " + device};
        // Full-range BGRA in, limited-range YUV out, both with the default BT.601 matrix to agree
        // with the colour space set above. The last three values are neutral: no brightness shift,
        // and contrast and saturation of 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 0, 0, 1 << 16, 1 << 16);
        // A camera gives its frames at its own pace; a file's are sent at its frame rate, so that a
        // reader of the virtual camera sees them play rather than rush by.
        if (!source.live() && source.framesPerSecond() > 0)
            interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / source.framesPerSecond()));
        return {};
    }

    Failure write(const cv::Mat& bgra) override {
        // An odd width loses its last column; another size is fitted in.
        const cv::Mat& picture =
            bgra.rows == size_.height && (bgra.cols & ~1) == size_.width ? bgra : fitInto(bgra, size_, canvas_);
        const uint8_t* const in[4] = {picture.data, nullptr, nullptr, nullptr};
        // The step is the picture's real row length, so a 641-pixel row is read as 640 without a
        // copy and the next row still starts in the right place.
        const int inStrides[4] = {static_cast<int>(picture.step[0]), 0, 0, 0};
        uint8_t* const out[4] = {frame_.data(), nullptr, nullptr, nullptr};
        const int outStrides[4] = {stride_, 0, 0, 0};
        sws_scale(scaler_.get(), in, inStrides, 0, size_.height, out, outStrides);
        // The interval stays zero for a live source or an unknown rate, and the frame then goes
        // out at once.
        if (interval_.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            // The clock starts with the first frame, so time spent on setup does not make the
            // early frames late.
            if (count_ == 0) start_ = now;
            // Each frame is due relative to the start, not to the frame before, so delays do not
            // add up: at 25 fps the interval is 40 ms and frame 50 is due after 2 s. A late frame
            // does not wait.
            std::this_thread::sleep_until(start_ + count_ * interval_);
        }
        const uint8_t* data = frame_.data();
        size_t left = frame_.size();
        // write() may take fewer bytes than offered, so the rest is offered again; an interrupted
        // call repeats with the same bytes.
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return {kExitFile, "cannot write to " + device_ + ": " + std::strerror(errno)};
            data += written;
            left -= static_cast<size_t>(written);
        }
        // Counted once the whole frame is out; the count also sets when the next one is due.
        ++count_;
        return {};
    }

    // Nothing is held back between frames, so there is nothing to flush.
    Failure finish() override { return {}; }

    std::string describe() const override {
        return "sent " + std::to_string(count_) + " frames (" + std::to_string(size_.width) + "x" +
               std::to_string(size_.height) + " YUYV) to the V4L2 output device " + device_ + " (" + card_ + ")";
    }

private:
    std::string device_;
    std::string card_;
    // -1 while no device is open, which the destructor checks.
    int fd_ = -1;
    cv::Size size_;
    int stride_ = 0;
    std::vector<uint8_t> frame_;
    Scaler scaler_;
    cv::Mat canvas_;
    std::chrono::steady_clock::duration interval_{0};
    std::chrono::steady_clock::time_point start_;
    int64_t count_ = 0;
};

}  // namespace

Failure checkV4l2Output(const std::string& device) {
    std::string card;
    Failure failure;
    const int fd = openOutputDevice(device, card, failure);
    if (fd >= 0) ::close(fd);
    return failure;
}

Failure openV4l2Sink(const std::string& device, const FrameSource& source, cv::Size size,
                     std::unique_ptr<FrameSink>& sink) {
    auto v4l2 = std::make_unique<V4l2Sink>();
    // On failure the local sink is destroyed, closing any descriptor it holds, and the caller's
    // sink is left as it was.
    if (Failure failure = v4l2->open(device, source, size)) return failure;
    sink = std::move(v4l2);
    return {};
}

}  // namespace zlkfx
