// A V4L2 device for zlkfx's tests, where no v4l2loopback module can be loaded: preloaded
// (LD_PRELOAD), it answers open() of the path in FAKE_V4L2_PATH with a file of its own
// (FAKE_V4L2_FRAMES, where every frame written lands) and the V4L2 calls zlkfx makes on it:
//   VIDIOC_QUERYCAP  capabilities from FAKE_V4L2_CAPS: "output" (a loopback device, output and
//                    read/write) or "capture" (a camera);
//   VIDIOC_S_FMT     takes the format as asked and writes "WIDTHxHEIGHT FOURCC BYTESPERLINE\n" to
//                    FAKE_V4L2_FORMAT;
//   anything else    fails with ENOTTY, as a device that does not know the request.
// Every other open() and ioctl() goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

static int fakeFd = -1;

static int openFake(const char* path, int flags, mode_t mode, const char* symbol) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, symbol);
    const char* fake = getenv("FAKE_V4L2_PATH");
    if (fake && path && strcmp(path, fake) == 0) {
        const char* frames = getenv("FAKE_V4L2_FRAMES");
        if (!frames) {
            errno = ENOENT;
            return -1;
        }
        // Each open starts the device afresh, as a new writer of a loopback device does.
        const int fd = real(frames, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fakeFd = fd;
        return fd;
    }
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return openFake(path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return openFake(path, flags, mode, "open64");
}

int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (fd != fakeFd || fd < 0) {
        int (*real)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
        return real(fd, request, argument);
    }
    if (request == VIDIOC_QUERYCAP) {
        struct v4l2_capability* capability = argument;
        memset(capability, 0, sizeof *capability);
        const char* caps = getenv("FAKE_V4L2_CAPS");
        const int output = caps && strcmp(caps, "output") == 0;
        strcpy((char*)capability->driver, output ? "v4l2 loopback" : "uvcvideo");
        strcpy((char*)capability->card, output ? "zlkfx test loopback" : "zlkfx test camera");
        capability->device_caps = (output ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_READWRITE;
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    if (request == VIDIOC_S_FMT) {
        struct v4l2_format* format = argument;
        if (format->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
            errno = EINVAL;
            return -1;
        }
        const char* log = getenv("FAKE_V4L2_FORMAT");
        FILE* file = log ? fopen(log, "w") : NULL;
        if (file) {
            const unsigned fourcc = format->fmt.pix.pixelformat;
            fprintf(file, "%ux%u %c%c%c%c %u\n", format->fmt.pix.width, format->fmt.pix.height, fourcc & 0xFF,
                    (fourcc >> 8) & 0xFF, (fourcc >> 16) & 0xFF, fourcc >> 24, format->fmt.pix.bytesperline);
            fclose(file);
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}
