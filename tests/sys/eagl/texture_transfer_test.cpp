/*
 * Checks copies between GL textures and BGRA rows in memory against a computed picture. pictureAt
 * gives the expected colour of a pixel, and textureRow maps picture rows to texture rows for both
 * orientations. makeTexture and readTexture reach textures through plain GL, so uploads and
 * downloads are each judged without relying on the other, while pictureRows builds the memory
 * side. The fixture makes a fresh context current before each test, which the GL helpers need.
 * Further tests cover refused input, the done callback and the GL state left to the caller.
 */
#include "sys/coreimage/texture_transfer.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "sys/eagl/context.h"

namespace zlk::sys::coreimage {
namespace {

using sys::eagl::Context;
using sys::eagl::ScopedCurrentContext;

// A picture as memory holds it: row 0 is the top. Every byte differs from its neighbours, so a
// swapped channel, a reversed row order or a shifted row shows.
struct Bgra {
    uint8_t b, g, r, a;
};
// The casts wrap modulo 256: at x = 63, y = 0 blue is 441 - 256 = 185. Green depends on y alone,
// so a sideways shift shows in the other channels. Alpha stays within 200 to 249, so an alpha
// forced to 0 or 255 is noticed.
Bgra pictureAt(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 5 + 1), static_cast<uint8_t>(x ^ (y * 3)),
            static_cast<uint8_t>(200 + (x + y) % 50)};
}

// Texture row of picture row y: GL's first row is the picture's bottom unless the texture is flipped.
uint32_t textureRow(uint32_t y, uint32_t height, bool flipped) { return flipped ? y : height - 1 - y; }

// A texture holding the picture, written with plain GL (RGBA, first texture row first).
GLuint makeTexture(uint32_t width, uint32_t height, bool flipped) {
    std::vector<uint8_t> rows(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Bgra p = pictureAt(x, y);
            // In an unflipped 5x3 texture, picture pixel (2, 0) belongs to texture row 2, so its
            // bytes start at (2 * 5 + 2) * 4 = 48.
            uint8_t* out = &rows[(size_t{textureRow(y, height, flipped)} * width + x) * 4];
            out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
        }
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // This setting and the unbinding below outlast the call, so a test that sets up GL state of
    // its own must make its textures first.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // glTexImage2D leaves the storage mutable, so the same texture name can later be given another
    // size.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rows.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The texture's RGBA bytes, first texture row first, read with plain GL.
std::vector<uint8_t> readTexture(GLuint texture, uint32_t width, uint32_t height) {
    // OpenGL ES has no glGetTexImage, so the texture is attached to a temporary framebuffer and
    // read from there.
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> rows(size_t{width} * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Row 0 of the framebuffer is row 0 of the texture, so the bytes arrive in texture order and
    // callers apply textureRow themselves.
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rows.data());
    // Binds framebuffer 0 rather than the previous one, so a caller's own framebuffer binding is
    // lost.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return rows;
}

// The picture in BGRA rows `stride` apart, padding bytes 0xEE.
std::vector<uint8_t> pictureRows(uint32_t width, uint32_t height, size_t stride) {
    std::vector<uint8_t> rows(stride * height, 0xEE);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Bgra p = pictureAt(x, y);
            // With width 33 and 12 bytes of padding the stride is 144, so pixel (2, 1) starts at
            // 144 + 8 = 152.
            uint8_t* out = &rows[y * stride + x * 4];
            out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
        }
    }
    return rows;
}

class TextureTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = Context::create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test issues GL calls
        // without a context.
        ASSERT_TRUE(Context::setCurrent(context_));
    }
    void TearDown() override { Context::setCurrent(nullptr); }

    std::shared_ptr<Context> context_;
};

struct Shape {
    uint32_t width, height;
    size_t padding;  // bytes after each row of memory
    // True when texture row 0 holds the top of the picture, false when it holds the bottom.
    bool flipped;
};
// Odd widths, one row, one column, rows padded to a multiple of 4 and to an odd count.
const Shape kShapes[] = {
    {1, 1, 0, false},  {5, 3, 0, false}, {5, 3, 0, true},   {33, 7, 12, false},
    {33, 7, 12, true}, {1, 9, 3, true},  {64, 1, 0, false}, {17, 16, 64, true},
};

TEST_F(TextureTransfer, DownloadGivesThePictureInBGRAWithItsRowsInMemoryOrder) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " padding " << shape.padding
                                        << (shape.flipped ? " flipped" : ""));
        const GLuint texture = makeTexture(shape.width, shape.height, shape.flipped);
        const size_t stride = size_t{shape.width} * 4 + shape.padding;
        // Filled with the same 0xEE that pictureRows uses for padding, so one comparison covers
        // both the pixels and the gaps after each row.
        std::vector<uint8_t> pixels(stride * shape.height, 0xEE);
        TextureDownloader downloader(context_);
        ASSERT_TRUE(downloader.download(texture, shape.width, shape.height, shape.flipped, pixels.data(), stride));
        EXPECT_EQ(pixels, pictureRows(shape.width, shape.height, stride));  // padding untouched too
        glDeleteTextures(1, &texture);
    }
}

TEST_F(TextureTransfer, UploadDrawsThePictureInTextureOrderAsRGBA) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " padding " << shape.padding
                                        << (shape.flipped ? " flipped" : ""));
        const size_t stride = size_t{shape.width} * 4 + shape.padding;
        const std::vector<uint8_t> pixels = pictureRows(shape.width, shape.height, stride);
        GLuint texture = 0;
        // Only a name is reserved here; the texture has neither size nor storage until the upload
        // provides them.
        glGenTextures(1, &texture);
        TextureUploader uploader(context_);
        int doneCalls = 0;
        ASSERT_TRUE(uploader.upload(texture, shape.width, shape.height, shape.flipped, pixels.data(), stride,
                                    [&] { ++doneCalls; }));
        // Read straight after upload returns, so the callback must have run by then and not at
        // some later time.
        EXPECT_EQ(doneCalls, 1);
        const std::vector<uint8_t> rows = readTexture(texture, shape.width, shape.height);
        // Counts wrong pixels instead of expecting each one, so a bad transfer gives one failure
        // per shape rather than thousands.
        size_t wrong = 0;
        for (uint32_t y = 0; y < shape.height; ++y) {
            for (uint32_t x = 0; x < shape.width; ++x) {
                const Bgra p = pictureAt(x, y);
                const uint8_t* got = &rows[(size_t{textureRow(y, shape.height, shape.flipped)} * shape.width + x) * 4];
                wrong += got[0] != p.r || got[1] != p.g || got[2] != p.b || got[3] != p.a;
            }
        }
        EXPECT_EQ(wrong, 0u);
        glDeleteTextures(1, &texture);
    }
}

TEST_F(TextureTransfer, UploadReallocatesTheTextureAtTheNewSizeAndReadsBackUnchanged) {
    // Starts at 3x2 so that the first upload has to change the size; the second pass keeps 40x30
    // and changes only the orientation.
    GLuint texture = makeTexture(3, 2, false);
    TextureUploader uploader(context_);
    TextureDownloader downloader(context_);
    for (const bool flipped : {false, true}) {
        const std::vector<uint8_t> pixels = pictureRows(40, 30, 40 * 4);
        // The empty callback checks that an upload without a done function is accepted.
        ASSERT_TRUE(uploader.upload(texture, 40, 30, flipped, pixels.data(), 40 * 4, {}));
        std::vector<uint8_t> back(pixels.size());
        ASSERT_TRUE(downloader.download(texture, 40, 30, flipped, back.data(), 40 * 4));
        EXPECT_EQ(back, pixels) << "flipped " << flipped;
    }
    glDeleteTextures(1, &texture);
}

TEST_F(TextureTransfer, ReadsBGRAFromTheDriverWhereItCan) {
    const GLuint texture = makeTexture(4, 4, true);
    std::vector<uint8_t> pixels(64);
    TextureDownloader downloader(context_);
    ASSERT_TRUE(downloader.download(texture, 4, 4, true, pixels.data(), 16));
    // Asked after a download has run. Either answer passes, provided it agrees with the extension
    // list of the context.
    EXPECT_EQ(downloader.readsBGRA(), context_->hasExtension("GL_EXT_read_format_bgra"));
    glDeleteTextures(1, &texture);
}

TEST_F(TextureTransfer, RefusesWhatItCannotRead) {
    const GLuint texture = makeTexture(4, 4, false);
    GLuint withoutStorage = 0;
    glGenTextures(1, &withoutStorage);
    // Binding turns the reserved name into a real texture object, still without an image. That
    // separates this case from 987654, which was never generated.
    glBindTexture(GL_TEXTURE_2D, withoutStorage);
    glBindTexture(GL_TEXTURE_2D, 0);
    std::vector<uint8_t> pixels(4 * 4 * 4);
    struct Case {
        const char* name;
        GLuint texture;
        uint32_t width, height;
        size_t stride;
        uint8_t* pixels;
    };
    // Each case spoils one thing in an otherwise valid 4x4 read. A row needs 4 * 4 = 16 bytes, so
    // a stride of 15 is one byte short.
    const Case cases[] = {
        {"texture 0", 0, 4, 4, 16, pixels.data()},
        {"a name that is no texture", 987654, 4, 4, 16, pixels.data()},
        {"a texture without storage", withoutStorage, 4, 4, 16, pixels.data()},
        {"rows shorter than the pixels", texture, 4, 4, 15, pixels.data()},
        {"zero width", texture, 0, 4, 16, pixels.data()},
        {"zero height", texture, 4, 0, 16, pixels.data()},
        {"no memory", texture, 4, 4, 16, nullptr},
    };
    TextureDownloader downloader(context_);
    for (const Case& c : cases) {
        EXPECT_FALSE(downloader.download(c.texture, c.width, c.height, false, c.pixels, c.stride)) << c.name;
    }
    // Nothing GL was left wrong by the refusals: a good read still works.
    EXPECT_TRUE(downloader.download(texture, 4, 4, false, pixels.data(), 16));
    // GL keeps an error until it is asked for, so this also catches one raised during any of the
    // refusals above.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteTextures(1, &texture);
    glDeleteTextures(1, &withoutStorage);
}

TEST_F(TextureTransfer, UploadCallsDoneOnceOnEveryFailure) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    const std::vector<uint8_t> pixels(16 * 4, 7);
    struct Case {
        const char* name;
        GLuint texture;
        uint32_t width, height;
        size_t stride;
        const uint8_t* pixels;
    };
    // In the last case the stride of 2^32 is exactly 2^30 pixels of 4 bytes, so only the width is
    // at fault. The memory behind it is just 64 bytes, so the refusal has to come before any pixel
    // is read.
    const Case cases[] = {
        {"texture 0", 0, 4, 4, 16, pixels.data()},
        {"rows shorter than the pixels", texture, 4, 4, 12, pixels.data()},
        {"zero size", texture, 0, 0, 16, pixels.data()},
        {"no pixels", texture, 4, 4, 16, nullptr},
        {"beyond GL's texture size", texture, 1u << 30, 1, size_t{1} << 32, pixels.data()},
    };
    TextureUploader uploader(context_);
    for (const Case& c : cases) {
        int doneCalls = 0;
        EXPECT_FALSE(uploader.upload(c.texture, c.width, c.height, false, c.pixels, c.stride, [&] { ++doneCalls; }))
            << c.name;
        EXPECT_EQ(doneCalls, 1) << c.name;
    }
    glDeleteTextures(1, &texture);
}

TEST_F(TextureTransfer, UploadFailsWhenItsContextIsGoneFromEGLButStillCallsDone) {
    // A context on another thread's hands: the uploader still makes it current on this one, so the
    // case of a context that cannot be made current is one EGL refuses; we get it by making it
    // current on a second thread that keeps it.
    auto busy = Context::create();
    // Both promises are used by the thread through references, so they must outlive the join at
    // the end.
    std::promise<void> holding, finish;
    std::thread holder([&] {
        Context::setCurrent(busy);
        // Signalled only after setCurrent, so once the wait below returns the other thread has
        // already made its attempt to take the context.
        holding.set_value();
        finish.get_future().wait();
        Context::setCurrent(nullptr);
    });
    holding.get_future().wait();
    TextureUploader uploader(busy);
    const std::vector<uint8_t> pixels(16, 1);
    int doneCalls = 0;
    // Expectations here must stay non-fatal: an ASSERT would return before the join, and
    // destroying a joinable std::thread ends the process.
    EXPECT_FALSE(uploader.upload(1, 2, 2, false, pixels.data(), 8, [&] { ++doneCalls; }));
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(Context::current(), context_);  // ours stays current
    // Has to come before the join, because the holder thread waits for it and the join would
    // otherwise never return.
    finish.set_value();
    holder.join();
}

TEST_F(TextureTransfer, LeavesTheCallersGLStateAsItFoundIt) {
    auto other = Context::create();
    // Made before the state below is set, since makeTexture itself unbinds the texture and changes
    // the unpack alignment.
    const GLuint source = makeTexture(8, 8, false);
    GLuint bound = 0;
    glGenTextures(1, &bound);
    glBindTexture(GL_TEXTURE_2D, bound);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // 8 and 2 differ both from GL's default of 4 and from the 1 used by the helpers, so a reset to
    // a default shows as well as a forgotten restore.
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);

    std::vector<uint8_t> pixels(8 * 8 * 4);
    TextureDownloader downloader(context_);
    ASSERT_TRUE(downloader.download(source, 8, 8, false, pixels.data(), 32));
    TextureUploader uploader(context_);
    ASSERT_TRUE(uploader.upload(source, 8, 8, true, pixels.data(), 32, {}));

    GLint value = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<GLuint>(value), bound);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), framebuffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 8);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 2);

    // Called while another context is current, it works in its own and puts the other one back.
    ASSERT_TRUE(Context::setCurrent(other));
    EXPECT_TRUE(downloader.download(source, 8, 8, false, pixels.data(), 32));
    EXPECT_EQ(Context::current(), other);
    // The names deleted below were generated in this context, so it must be current again first.
    ASSERT_TRUE(Context::setCurrent(context_));

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &bound);
    glDeleteTextures(1, &source);
}

}  // namespace
}  // namespace zlk::sys::coreimage
