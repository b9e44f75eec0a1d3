// GL texture transfer: a texture's pixels read into BGRA memory, BGRA memory drawn into a texture.
//
// Orientation. GL's first texture row is the bottom of the picture, memory's first row its top, so
// a texture that is not "flipped" has its rows in the reverse order of memory's, and both directions
// reverse them. A flipped texture holds its rows top first, as memory does, and is copied row for row.
//
// Each object belongs to one context and makes it current for the duration of a call (restoring
// what was current), so it may be called on any thread whose GL state it then leaves as it found
// it: framebuffer and texture bindings and pixel-store settings are put back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sys/eagl/context.h"

namespace zlk::sys::coreimage {

class TextureDownloader {
public:
    explicit TextureDownloader(std::shared_ptr<sys::eagl::Context> context);
    ~TextureDownloader();
    TextureDownloader(const TextureDownloader&) = delete;
    TextureDownloader& operator=(const TextureDownloader&) = delete;

    // Reads width x height pixels of `texture` (level 0, from its origin) into BGRA rows
    // `bytesPerRow` apart. False, with the pixels unspecified, when the context cannot be made
    // current, the name is not a texture, the texture cannot be read through a framebuffer (no
    // storage, a format that is not colour-renderable), the rows do not fit, or GL reports an error.
    bool download(uint32_t texture, uint32_t width, uint32_t height, bool flipped, uint8_t* pixels, size_t bytesPerRow);

    // Whether reads come as BGRA from the driver (GL_EXT_read_format_bgra) rather than as RGBA
    // swapped here; known after the first download.
    bool readsBGRA() const { return readFormat_ == ReadFormat::bgra; }

private:
    enum class ReadFormat { unknown, bgra, rgba };

    std::shared_ptr<sys::eagl::Context> context_;
    uint32_t framebuffer_ = 0;
    ReadFormat readFormat_ = ReadFormat::unknown;
    std::vector<uint8_t> rows_;  // reused: rows read before they are reordered or swapped
};

class TextureUploader {
public:
    explicit TextureUploader(std::shared_ptr<sys::eagl::Context> context);
    TextureUploader(const TextureUploader&) = delete;
    TextureUploader& operator=(const TextureUploader&) = delete;

    // Gives `texture` (an existing texture name) new RGBA8 storage of width x height and fills it
    // from BGRA rows `bytesPerRow` apart. `done` is called exactly once, on every path, as soon as
    // the pixels are no longer read (before this returns): a caller that keeps a lock or a buffer
    // alive for the upload lets go of it there. False when the rows do not fit, the size is zero or
    // beyond GL's limit, the context cannot be made current or GL reports an error.
    bool upload(uint32_t texture, uint32_t width, uint32_t height, bool flipped, const uint8_t* pixels,
                size_t bytesPerRow, const std::function<void()>& done);

private:
    std::shared_ptr<sys::eagl::Context> context_;
    std::vector<uint8_t> rows_;  // reused: the RGBA rows in texture order
};

}  // namespace zlk::sys::coreimage
