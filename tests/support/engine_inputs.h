// Inputs for engine tests that only need something plausible to process: a smooth gradient
// picture, a frame of it in any format, and identity colour tables of any size.
#pragma once

#include <memory>

#include "image/image.h"
#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "lut/lut_ops.h"
#include "media/frame.h"
#include "media/locked_frame.h"

namespace zlk::testing_support {

inline image::Image gradient(image::USize size) {
    image::Image out(size, image::ImageFormat::bgra8);
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = out.row(y) + 4 * x;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y), p[3] = 255;
        }
    return out;
}

// The gradient as a library-allocated frame of `format` (NV12: BT.601 limited range, labelled so).
inline std::shared_ptr<media::Frame> gradientFrame(MediaFormat format, image::USize size) {
    const image::Image picture = gradient(size);
    auto frame = media::makeSharedFrame(
        format == MediaFormat::nv12 ? media::FrameFormat(format, media::RangeType::video) : media::FrameFormat(format),
        size);
    const media::LockedFrame planes(*frame, LockAccess::write);
    if (format == MediaFormat::nv12)
        image::bgraToNv12(picture, planes.planeData(0), planes.planeStride(0), planes.planeData(1),
                          planes.planeStride(1), image::YuvRange::video);
    else
        image::copyPlane(picture.data(), picture.stride(), planes.planeData(0), planes.planeStride(0),
                         picture.rowBytes(), size.height);
    return frame;
}

inline image::ColorLUT identityTable(image::LutSize size, image::ImageFormat format) {
    image::ColorLUT identity({2, 2, 2}, image::ImageFormat::rgba8);
    image::fillIdentityLut(identity.data(), identity.size(), identity.format());
    image::ColorLUT out;
    image::resampleColorLut(identity, out, size, format);
    return out;
}

}  // namespace zlk::testing_support
