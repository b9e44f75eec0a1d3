/*
 * Tests which GLES context is current on a thread, and who keeps it alive, through Context and
 * ScopedCurrentContext. The tests compare the class's own idea of the current context with EGL's,
 * nest scopes, share textures between contexts and end a thread that still has one current. They
 * need an EGL setup that can create GLES 3 contexts and make them current without a surface.
 */
#include "sys/eagl/context.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zlk::sys::eagl {
namespace {

class EaglContext : public ::testing::Test {
protected:
    // The current context is thread state and outlasts a test body, so it is cleared here even
    // when an ASSERT ended the test early.
    void TearDown() override { Context::setCurrent(nullptr); }
};

TEST_F(EaglContext, MadeCurrentOnItsThreadOnly) {
    auto context = Context::create();
    ASSERT_TRUE(context);
    // Creating a context must not make it current as a side effect.
    EXPECT_EQ(Context::current(), nullptr);
    ASSERT_TRUE(Context::setCurrent(context));
    EXPECT_EQ(Context::current(), context);
    EXPECT_EQ(eglGetCurrentContext(), context->eglContext());
    // A real GLES 3 context with no surface at all.
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    EXPECT_GE(major, 3);

    // Starts out non-null, so a null afterwards proves that the other thread stored what it saw.
    // The join makes the read below safe from a race.
    std::shared_ptr<Context> seenElsewhere = context;
    std::thread([&] { seenElsewhere = Context::current(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);

    ASSERT_TRUE(Context::setCurrent(nullptr));
    EXPECT_EQ(Context::current(), nullptr);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST_F(EaglContext, ScopesNestAndPutBackWhatWasCurrent) {
    auto first = Context::create();
    auto second = Context::create();
    ASSERT_TRUE(Context::setCurrent(first));
    {
        // Enters a scope for the context that is already current; leaving it must keep first
        // current, not clear it.
        const ScopedCurrentContext same(first);
        EXPECT_TRUE(same.active());
        EXPECT_EQ(Context::current(), first);
        {
            const ScopedCurrentContext other(second);
            EXPECT_TRUE(other.active());
            EXPECT_EQ(Context::current(), second);
        }
        EXPECT_EQ(Context::current(), first);
    }
    EXPECT_EQ(Context::current(), first);
    ASSERT_TRUE(Context::setCurrent(nullptr));
    {
        // With nothing current beforehand, the end of the scope has to go back to none.
        const ScopedCurrentContext scope(second);
        EXPECT_TRUE(scope.active());
        EXPECT_EQ(Context::current(), second);
    }
    EXPECT_EQ(Context::current(), nullptr);
    EXPECT_FALSE(ScopedCurrentContext(nullptr).active());
}

TEST_F(EaglContext, SharedContextsSeeEachOthersTextures) {
    auto owner = Context::create();
    auto sharing = Context::create(owner.get());
    auto separate = Context::create();
    GLuint texture = 0;
    {
        const ScopedCurrentContext scope(owner);
        glGenTextures(1, &texture);
        // glGenTextures only reserves a name. It becomes a texture at its first bind, and
        // glIsTexture would report false before that.
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // Completes the commands in this context before another one looks for the texture.
        glFinish();
    }
    {
        const ScopedCurrentContext scope(sharing);
        EXPECT_EQ(glIsTexture(texture), GL_TRUE);
    }
    {
        const ScopedCurrentContext scope(separate);
        // Names belong to a share group, so the same number is not a texture in this context.
        EXPECT_EQ(glIsTexture(texture), GL_FALSE);
    }
}

TEST_F(EaglContext, ContextCurrentOnAnEndingThreadIsLetGo) {
    std::weak_ptr<Context> watched;
    std::thread([&] {
        auto context = Context::create();
        watched = context;
        // Moves the only strong reference in, leaving the thread's current context as the sole
        // owner.
        ASSERT_TRUE(Context::setCurrent(std::move(context)));
        EXPECT_FALSE(watched.expired());  // the thread's current context keeps it
    }).join();
    // The join returns only once the thread has ended, so its hold on the context must be gone by
    // now.
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zlk::sys::eagl
