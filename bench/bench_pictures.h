// Pictures the benchmarks feed the library and its anchors: a test photo at any size, and rings of
// distinct frames made from it.
//
// A benchmark that hands the same frame over and over reads it from the cache after the first
// time; a camera never does. A ring of frames that together hold more than kRingBytes is read from
// memory like a camera's frames, so the cache-resident figure and the one from memory can stand
// side by side.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"

namespace zlk::bench {

// 64 MB: more than the last-level cache one core of these machines reaches (the virtual machines
// report 508 MB of L3, the sum over their chips; a frame copied round a ring of this size costs
// several times the copy of one frame again and again, bench_frames BM_MemcpyBgraFrame*).
inline constexpr size_t kRingBytes = size_t{64} << 20;

// Frames of `frameBytes` each a ring needs to hold more than kRingBytes.
inline size_t ringLength(size_t frameBytes) { return kRingBytes / frameBytes + 1; }

// The picture `file` scaled to `size` (area averaging), as opaque BGRA; smooth gradients when the
// file cannot be read.
inline image::Image photo(const std::filesystem::path& file, image::USize size) {
    image::Image out(size, image::ImageFormat::bgra8);
    const cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
    if (bgr.empty()) {
        for (uint32_t y = 0; y < size.height; ++y)
            for (uint32_t x = 0; x < size.width; ++x) {
                uint8_t* p = out.row(y) + 4 * x;
                p[0] = uint8_t(x / 5), p[1] = uint8_t(y / 3), p[2] = uint8_t((x + y) / 8), p[3] = 255;
            }
        return out;
    }
    cv::Mat scaled, bgra;
    cv::resize(bgr, scaled, cv::Size(static_cast<int>(size.width), static_cast<int>(size.height)), 0, 0,
               cv::INTER_AREA);
    cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
    for (uint32_t y = 0; y < size.height; ++y) std::memcpy(out.row(y), bgra.ptr<uint8_t>(int(y)), out.rowBytes());
    return out;
}

// Copy `index` of a ring: the picture moved right by 8 pixels an index, its columns wrapping round,
// so every frame of the ring has the picture's content but bytes of its own.
inline image::Image shiftedCopy(const image::Image& picture, size_t index) {
    image::Image out(picture.size(), picture.format());
    const size_t pixel = picture.rowBytes() / picture.width();
    const size_t shift = (index * 8 % picture.width()) * pixel;
    for (uint32_t y = 0; y < picture.height(); ++y) {
        const uint8_t* source = picture.row(y);
        uint8_t* target = out.row(y);
        std::memcpy(target + shift, source, picture.rowBytes() - shift);
        std::memcpy(target, source + picture.rowBytes() - shift, shift);
    }
    return out;
}

}  // namespace zlk::bench
