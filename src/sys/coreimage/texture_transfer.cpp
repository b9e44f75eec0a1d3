#include "sys/coreimage/texture_transfer.h"

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <limits>
#include <new>
#include <utility>

namespace zlk::sys::coreimage {
namespace {

// GL state a transfer changes, put back when the transfer ends.
class SavedBinding {
public:
    SavedBinding(GLenum query, GLenum target, void (*bind)(GLenum, GLuint)) : target_(target), bind_(bind) {
        GLint name = 0;
        glGetIntegerv(query, &name);
        name_ = static_cast<GLuint>(name);
    }
    ~SavedBinding() { bind_(target_, name_); }
    SavedBinding(const SavedBinding&) = delete;
    SavedBinding& operator=(const SavedBinding&) = delete;

private:
    GLenum target_;
    void (*bind_)(GLenum, GLuint);
    GLuint name_ = 0;
};

class SavedPixelStore {
public:
    explicit SavedPixelStore(GLenum name) : name_(name) { glGetIntegerv(name, &value_); }
    ~SavedPixelStore() { glPixelStorei(name_, value_); }
    SavedPixelStore(const SavedPixelStore&) = delete;
    SavedPixelStore& operator=(const SavedPixelStore&) = delete;

private:
    GLenum name_;
    GLint value_ = 0;
};

void bindFramebuffer(GLenum target, GLuint name) { glBindFramebuffer(target, name); }
void bindTexture(GLenum target, GLuint name) { glBindTexture(target, name); }
void bindBuffer(GLenum target, GLuint name) { glBindBuffer(target, name); }

void clearErrors() {
    // An error left by the application must not be taken for ours (GL keeps a few error flags).
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

bool fits(uint32_t width, uint32_t height, size_t bytesPerRow) {
    if (width == 0 || height == 0) return false;
    const auto maxSize = static_cast<uint32_t>(std::numeric_limits<GLsizei>::max());
    if (width > maxSize || height > maxSize) return false;
    // libyuv and GL take strides as int; rows shorter than the pixels they hold would overlap.
    return bytesPerRow >= size_t{width} * 4 && bytesPerRow <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

TextureDownloader::TextureDownloader(std::shared_ptr<sys::eagl::Context> context) : context_(std::move(context)) {}

TextureDownloader::~TextureDownloader() {
    if (framebuffer_ == 0) return;
    const sys::eagl::ScopedCurrentContext scope(context_);
    if (scope.active()) glDeleteFramebuffers(1, &framebuffer_);
}

bool TextureDownloader::download(uint32_t texture, uint32_t width, uint32_t height, bool flipped, uint8_t* pixels,
                                 size_t bytesPerRow) {
    if (texture == 0 || pixels == nullptr || !fits(width, height, bytesPerRow)) return false;
    const sys::eagl::ScopedCurrentContext scope(context_);
    if (!scope.active()) return false;
    if (glIsTexture(texture) != GL_TRUE) return false;
    if (readFormat_ == ReadFormat::unknown) {
        readFormat_ = context_->hasExtension("GL_EXT_read_format_bgra") ? ReadFormat::bgra : ReadFormat::rgba;
    }
    clearErrors();
    if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
    if (framebuffer_ == 0) return false;

    const SavedBinding framebufferBinding(GL_FRAMEBUFFER_BINDING, GL_FRAMEBUFFER, bindFramebuffer);
    const SavedPixelStore alignment(GL_PACK_ALIGNMENT);
    const SavedPixelStore rowLength(GL_PACK_ROW_LENGTH);
    const SavedBinding packBuffer(GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER, bindBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    bool read = false;
    if (complete) {
        const auto w = static_cast<int>(width);
        const auto h = static_cast<int>(height);
        const GLenum format = readFormat_ == ReadFormat::bgra ? GL_BGRA_EXT : GL_RGBA;
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (flipped && format == GL_BGRA_EXT && bytesPerRow % 4 == 0) {
            // Rows already in memory's order and layout: straight into the caller's rows.
            glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / 4));
            glReadPixels(0, 0, w, h, format, GL_UNSIGNED_BYTE, pixels);
            read = glGetError() == GL_NO_ERROR;
        } else {
            try {
                rows_.resize(size_t{width} * 4 * height);
            } catch (const std::bad_alloc&) {
                rows_ = {};
            }
            if (!rows_.empty()) {
                glPixelStorei(GL_PACK_ROW_LENGTH, 0);
                glReadPixels(0, 0, w, h, format, GL_UNSIGNED_BYTE, rows_.data());
                read = glGetError() == GL_NO_ERROR;
            }
            if (read) {
                // A negative height makes libyuv read the rows bottom first: GL's order reversed.
                const int rows = flipped ? h : -h;
                const int stride = static_cast<int>(bytesPerRow);
                if (format == GL_BGRA_EXT) {
                    libyuv::ARGBCopy(rows_.data(), w * 4, pixels, stride, w, rows);
                } else {
                    libyuv::ABGRToARGB(rows_.data(), w * 4, pixels, stride, w, rows);
                }
            }
        }
    }
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return read;
}

TextureUploader::TextureUploader(std::shared_ptr<sys::eagl::Context> context) : context_(std::move(context)) {}

bool TextureUploader::upload(uint32_t texture, uint32_t width, uint32_t height, bool flipped, const uint8_t* pixels,
                             size_t bytesPerRow, const std::function<void()>& done) {
    // `done` runs once on every path; the pixels are copied into texture order first, so it can
    // run before any GL work.
    bool copied = false;
    if (texture != 0 && pixels != nullptr && fits(width, height, bytesPerRow)) {
        try {
            rows_.resize(size_t{width} * 4 * height);
            const auto h = static_cast<int>(height);
            // ABGRToARGB swaps the first and third byte of every pixel: BGRA in, RGBA out. A
            // texture that is not flipped takes the bottom row first.
            libyuv::ABGRToARGB(pixels, static_cast<int>(bytesPerRow), rows_.data(), static_cast<int>(width) * 4,
                               static_cast<int>(width), flipped ? h : -h);
            copied = true;
        } catch (const std::bad_alloc&) {
            rows_ = {};
        }
    }
    if (done) done();
    if (!copied) return false;

    const sys::eagl::ScopedCurrentContext scope(context_);
    if (!scope.active()) return false;
    clearErrors();
    const SavedBinding textureBinding(GL_TEXTURE_BINDING_2D, GL_TEXTURE_2D, bindTexture);
    const SavedPixelStore alignment(GL_UNPACK_ALIGNMENT);
    const SavedPixelStore rowLength(GL_UNPACK_ROW_LENGTH);
    // With a pixel buffer object bound, GL would take the pointer for an offset into it.
    const SavedBinding unpackBuffer(GL_PIXEL_UNPACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER, bindBuffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rows_.data());
    // Without mipmaps the default minifying filter would leave the texture incomplete to samplers.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    return glGetError() == GL_NO_ERROR;
}

}  // namespace zlk::sys::coreimage
