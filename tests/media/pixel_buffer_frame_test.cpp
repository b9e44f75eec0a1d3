/*
 * Checks the traffic in both directions between frames and CoreVideo pixel buffers: a buffer
 * wrapped as a Frame, and a Frame presented as a buffer. Tests make buffers with newBuffer or,
 * where the moment of release matters, with CallerBytes, whose callback counts. Sharing is told
 * from copying by comparing plane addresses, and ownership is shown by dropping one holder at a
 * time and looking at what is still alive or locked. The last group goes through the public
 * extensions of the factory and its frames, and uses internalFrame to look at the Frame beneath.
 */
#include "media/pixel_buffer_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/api_frame_adapter.h"
#include "media/frame_factory.h"
#include "media/locked_frame.h"
#include "support/released.h"
#include "sys/corevideo/pixel_buffer.h"

namespace zlk {
namespace {

using media::Frame;
using media::FrameFormat;
using media::RangeType;
using sys::corevideo::PixelBufferHolder;
using testing::FramePtr;
using testing::LockPtr;

// Reaching the line after the call records a failure without throwing, so the rest of the test
// still runs. An exception of another type is not caught here: it goes on to gtest, which fails
// the test.
template <class Body>
void expectInvalid(Body&& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument& error) {
        // The std::string operand makes this a comparison of text, not of addresses, so the whole
        // message has to match.
        EXPECT_EQ(error.what(), message);
    }
}

struct TypeCase {
    const char* code;
    OSType type;
    FrameFormat format;
};

// Pairs are one to one, which lets the same rows check both directions of the mapping. The two 420
// types share nv12 and differ only in range, so a mapping that dropped the range would fail on one
// of them.
const TypeCase kTypes[] = {
    {"BGRA", kCVPixelFormatType_32BGRA, {MediaFormat::bgra, RangeType::full}},
    {"RGBA", kCVPixelFormatType_32RGBA, {MediaFormat::rgba, RangeType::full}},
    {"420f", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, {MediaFormat::nv12, RangeType::full}},
    {"420v", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, {MediaFormat::nv12, RangeType::video}},
};

// The returned holder takes over the single reference that the create call gives. A failed
// creation is only recorded: the holder is then empty, and the test goes on.
PixelBufferHolder newBuffer(OSType type, size_t width, size_t height, bool metal = false) {
    const CVPixelBufferAttributes attributes{0, 0, 0, metal};
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(width, height, type, &attributes, &buffer), kCVReturnSuccess);
    return PixelBufferHolder(buffer);
}

// Counts the release callbacks of a buffer over caller bytes.
struct CallerBytes {
    // The buffer uses these bytes in place, so this object has to outlive the last reference to
    // the buffer, and the vector must not be resized meanwhile.
    std::vector<uint8_t> pixels;
    int released = 0;
    // The first argument is the `this` that buffer() passes as context; the byte address is not
    // needed for counting.
    static void release(void* self, const void*) { ++static_cast<CallerBytes*>(self)->released; }

    // Refills `pixels`, so one object serves one buffer at a time. The size covers whole rows with
    // their padding: 3 x 2 RGBA pixels at 16 bytes per row take 32 bytes, of which 24 are pixels.
    PixelBufferHolder buffer(OSType type, size_t width, size_t height, size_t bytesPerRow) {
        pixels.assign(bytesPerRow * height, 7);
        CVPixelBufferRef made = nullptr;
        EXPECT_EQ(CVPixelBufferCreateWithBytes(width, height, type, pixels.data(), bytesPerRow, release, this, nullptr,
                                               &made),
                  kCVReturnSuccess);
        return PixelBufferHolder(made);
    }
};

TEST(PixelBufferFormats, MapBothWays) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(media::frameFormatOfPixelFormat(c.type), c.format);
        EXPECT_EQ(media::pixelFormatOfFrameFormat(c.format), c.type);
    }
    // A well-formed code that is absent from kTypes has to be refused, not mapped to something
    // near it.
    expectInvalid([] { media::frameFormatOfPixelFormat(fourCharCode("2vuy")); }, "Unsupported pixel format");
    FrameFormat oddRange(MediaFormat::nv12);
    // The media format stays valid here, so the refusal must come from the check of the range. The
    // case after it has an unknown media format and expects the other message.
    oddRange.range = static_cast<RangeType>(7);
    expectInvalid([&] { media::pixelFormatOfFrameFormat(oddRange); }, "Unknown RangeType");
    expectInvalid([] { media::pixelFormatOfFrameFormat(FrameFormat(static_cast<MediaFormat>(9))); },
                  "Unsupported media format");
}

TEST(PixelBufferFrame, WrapsEveryTypeOverTheBuffersPlanes) {
    for (const TypeCase& c : kTypes) {
        for (const bool metal : {false, true}) {
            SCOPED_TRACE(std::string(c.code) + (metal ? " metal" : ""));
            // Both sides are odd, which brings out the rounding of the chroma plane: 5 luma rows
            // go with 3 chroma rows, where rounding down would give 2.
            PixelBufferHolder buffer = newBuffer(c.type, 7, 5, metal);
            std::shared_ptr<Frame> frame = media::wrapPixelBuffer(buffer.get(), metal);
            EXPECT_EQ(frame->format(), c.format);
            EXPECT_EQ(frame->size(), (image::USize{7, 5}));
            EXPECT_EQ(frame->storage(), media::FrameStorage::pixelBuffer);
            EXPECT_EQ(frame->hasAttribute(media::FrameAttribute::metalCompatible), metal);
            // The same object is expected, not an equal one: wrapping must not make a second
            // buffer.
            EXPECT_EQ(media::pixelBufferOf(*frame), buffer.get());
            // CoreVideo promises base addresses only while the buffer is locked, so the lock is
            // taken before the planes are compared and lasts to the end of the loop body.
            media::LockedFrame locked(*frame, LockAccess::read);
            // Both indices are tried for every format. For BGRA and RGBA, index 1 has to answer
            // with null and stride 0, even if the buffer reports some memory for it.
            for (uint32_t i = 0; i < 2; ++i) {
                const auto plane = sys::corevideo::planeMemory(buffer.get(), i);
                const bool present = i < media::planeCount(c.format.format);
                EXPECT_EQ(locked.planeData(static_cast<int32_t>(i)), present ? plane.data : nullptr);
                EXPECT_EQ(locked.planeStride(static_cast<int32_t>(i)),
                          present ? static_cast<int32_t>(plane.bytesPerRow) : 0);
            }
            // The frame's chroma rows are what the buffer has: rounded up for the odd size.
            if (c.format.format == MediaFormat::nv12) {
                EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer.get(), 1), media::planeRows(MediaFormat::nv12, 5, 1));
            }
        }
    }
}

TEST(PixelBufferFrame, ReadAccessLocksTheBufferReadOnly) {
    PixelBufferHolder buffer = newBuffer(kCVPixelFormatType_32BGRA, 4, 4);
    std::shared_ptr<Frame> frame = media::wrapPixelBuffer(buffer.get(), false);
    struct Case {
        LockAccess access;
        CVPixelBufferLockFlags otherKind;  // an unlock of this kind matches nothing while the frame is locked
    };
    // Anything that writes needs a lock without the read-only flag, so for write and readWrite the
    // read-only unlock is the one that must be refused.
    for (const Case c : {Case{LockAccess::read, 0}, Case{LockAccess::write, kCVPixelBufferLock_ReadOnly},
                         Case{LockAccess::readWrite, kCVPixelBufferLock_ReadOnly}}) {
        SCOPED_TRACE(static_cast<int>(c.access));
        {
            // The inner block ends this lock before the buffer is checked again, so each access
            // starts from an unlocked buffer.
            media::LockedFrame locked(*frame, c.access);
            // The unlock serves as a probe for the kind of lock held. Being refused, it changes
            // nothing: the buffer is still locked on the next line, and the frame's own unlock
            // still finds its match.
            EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), c.otherKind), kCVReturnInvalidArgument);
            EXPECT_TRUE(sys::corevideo::isLocked(buffer.get()));
        }
        EXPECT_FALSE(sys::corevideo::isLocked(buffer.get()));
    }
}

TEST(PixelBufferFrame, HoldsItsOwnReferenceUntilTheFrameGoes) {
    // Declared before the holder and the frame and thus destroyed after them, because the release
    // callback writes into it.
    CallerBytes caller;
    PixelBufferHolder buffer = caller.buffer(kCVPixelFormatType_32RGBA, 3, 2, 16);
    std::shared_ptr<Frame> frame = media::wrapPixelBuffer(buffer.get(), false);
    buffer.reset();  // the creator's reference
    // The frame's own reference is now the only one, so a wrapper that merely borrowed the buffer
    // would show a release here.
    EXPECT_EQ(caller.released, 0);
    {
        media::LockedFrame locked(*frame, LockAccess::read);
        EXPECT_EQ(locked.planeData(0), caller.pixels.data());
        // The stride is the one the buffer was made with, not the 3 * 4 = 12 bytes that the pixels
        // of a row fill.
        EXPECT_EQ(locked.planeStride(0), 16);
    }
    frame.reset();
    EXPECT_EQ(caller.released, 1);
}

// A caller's live lock keeps the buffer locked while the library's own locks come and go.
TEST(PixelBufferFrame, BufferStaysLockedUntilTheLastHolderLetsGo) {
    PixelBufferHolder buffer = newBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 8, 4);
    FramePtr frame(new APIFrameAdapter(media::wrapPixelBuffer(buffer.get(), false), true));
    LockPtr held(frame->lock(LockAccess::read));
    ASSERT_TRUE(held);
    // Remembered as the reference address: the checks below expect it unchanged after other locks
    // have come and gone.
    uint8_t* const chroma = held->dataPointerOfPlanar(1);
    const std::shared_ptr<Frame> internal = internalFrame(frame.get()).frame;
    { media::LockedImage engine(*internal, LockAccess::read); }  // converts nv12 and unlocks at once
    // Takes a second lock, for writing, and drops it within the statement while `held` is still
    // there. Its unlock must not end the lock that `held` relies on.
    LockPtr(frame->lock(LockAccess::write)).reset();
    EXPECT_TRUE(sys::corevideo::isLocked(buffer.get()));
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer.get(), 1), chroma);
    EXPECT_EQ(held->dataPointerOfPlanar(1), chroma);
    // The last lock goes here, and only now may the buffer become unlocked.
    held.reset();
    EXPECT_FALSE(sys::corevideo::isLocked(buffer.get()));
}

TEST(PresentedFrame, SinglePlaneFrameIsSharedAndKeptLocked) {
    std::shared_ptr<Frame> frame = media::makeSharedFrame(MediaFormat::rgba, {5, 3});
    // A weak pointer observes the frame without adding to its owners, so its expiry tells exactly
    // when the buffer lets go.
    const std::weak_ptr<Frame> watch = frame;
    PixelBufferHolder buffer(media::presentAsPixelBuffer(frame));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_32RGBA);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 5u);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 3u);
    // The lock taken for presenting outlasts the call, as the buffer goes on using the frame's
    // plane addresses.
    EXPECT_EQ(frame->lockCount(), 1u);
    EXPECT_EQ(sys::corevideo::planeMemory(buffer.get(), 0).data, frame->planeData(0));  // no copy
    // Five pixels of 4 bytes give 20, so the rows are packed without padding.
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 20u);
    frame.reset();  // the buffer alone keeps the frame alive
    ASSERT_FALSE(watch.expired());
    // The temporary shared pointer lives only for this statement, so it does not keep the frame
    // from expiring below. The count is still 1 because the buffer's lock does not depend on the
    // test's own frame pointer.
    EXPECT_EQ(watch.lock()->lockCount(), 1u);
    // Releasing the buffer gives up its hold on the frame at once, with no later step needed.
    buffer.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(PresentedFrame, Nv12KeepsItsRangeAndRoundsChromaUp) {
    for (const RangeType range : {RangeType::full, RangeType::video}) {
        std::shared_ptr<Frame> frame = media::makeSharedFrame(FrameFormat(MediaFormat::nv12, range), {5, 3});
        PixelBufferHolder buffer(media::presentAsPixelBuffer(frame));
        ASSERT_TRUE(buffer);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), range == RangeType::video
                                                                     ? kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange
                                                                     : kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
        // Half of 5 x 3, rounded up on each side, is 3 x 2.
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer.get(), 1), 3u);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer.get(), 1), 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            const auto plane = sys::corevideo::planeMemory(buffer.get(), i);
            // Equal addresses and strides for both planes show that the buffer describes the
            // frame's memory and holds no copy.
            EXPECT_EQ(plane.data, frame->planeData(static_cast<int32_t>(i)));
            EXPECT_EQ(plane.bytesPerRow, static_cast<size_t>(frame->planeStride(static_cast<int32_t>(i))));
        }
        // Round trip: a frame over the presented buffer reads the same memory, range included.
        std::shared_ptr<Frame> back = media::wrapPixelBuffer(buffer.get(), false);
        EXPECT_EQ(back->format(), frame->format());
        media::LockedFrame locked(*back, LockAccess::read);
        EXPECT_EQ(locked.planeData(1), frame->planeData(1));
    }
}

TEST(PresentedFrame, PixelBufferFrameGivesItsOwnBuffer) {
    PixelBufferHolder buffer = newBuffer(kCVPixelFormatType_32BGRA, 2, 2);
    std::shared_ptr<Frame> frame = media::wrapPixelBuffer(buffer.get(), false);
    PixelBufferHolder presented(media::presentAsPixelBuffer(frame));
    // Both holders release one reference each, so presenting has to return a reference of its own
    // although the buffer is the same.
    EXPECT_EQ(presented.get(), buffer.get());
    // A frame that already sits on a pixel buffer needs no lasting lock, unlike the shared frames
    // above, whose count stays at 1.
    EXPECT_EQ(frame->lockCount(), 0u);
}

TEST(PresentedFrame, RefusalsLeaveTheFrameUnlocked) {
    expectInvalid(
        [] {
            media::presentAsPixelBuffer(media::makeSharedFrame(static_cast<MediaFormat>(9), {2, 2}));
        },
        "Unsupported media format");
    // A buffer can't have a zero side: nothing is made, and the frame is as it was.
    std::shared_ptr<Frame> empty = media::makeSharedFrame(MediaFormat::bgra, {0, 4});
    EXPECT_EQ(media::presentAsPixelBuffer(empty), nullptr);
    // The failed attempt must give back whatever it took: a lock left behind would show here, a
    // kept reference in the use count below.
    EXPECT_EQ(empty->lockCount(), 0u);
    EXPECT_EQ(empty.use_count(), 1);
}

// The public pixel-buffer extensions of frames and of the frame factory.
class PixelBufferExtensions : public ::testing::Test {
protected:
    // The cast checks nothing at run time, so the key and the interface type have to belong
    // together. A null answer stays null, which lets tests compare the result directly.
    IAppleCompatFrameFactory* extension() {
        return static_cast<IAppleCompatFrameFactory*>(factory->extension(kFrameFactoryPixelBufferExtension));
    }
    static IAppleCompatFrame* extensionOf(IFrame* frame) {
        return static_cast<IAppleCompatFrame*>(frame->extension(kFramePixelBufferExtension));
    }
    // gtest builds the fixture anew for each test, so an extension kept by one test's factory
    // never reaches another test.
    std::unique_ptr<IFrameFactory, testing::Released> factory{new FrameFactory(nullptr)};
};

TEST_F(PixelBufferExtensions, AreMadeOnceAndKept) {
    ASSERT_NE(extension(), nullptr);
    EXPECT_EQ(extension(), extension());
    // Two rows of 8 bytes, each holding 2 BGRA pixels.
    std::vector<uint8_t> pixels(16);
    FramePtr frame(factory->newBGRAFrame(pixels.data(), 8, 2, 2, false));
    ASSERT_NE(extensionOf(frame.get()), nullptr);
    // Pointer equality on repeated calls shows that the extension is kept with the frame, not made
    // per request.
    EXPECT_EQ(extensionOf(frame.get()), extensionOf(frame.get()));
    // The two keys are not interchangeable: a frame answers null to the factory's key.
    EXPECT_EQ(frame->extension(kFrameFactoryPixelBufferExtension), nullptr);
}

TEST_F(PixelBufferExtensions, FrameFromBufferGivesThatBufferBack) {
    PixelBufferHolder buffer = newBuffer(kCVPixelFormatType_32RGBA, 6, 4);
    FramePtr frame(extension()->newFrameWithCVPixelBuffer(buffer.get(), false));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->format(), MediaFormat::rgba);
    EXPECT_TRUE(internalFrame(frame.get()).ownsData);
    // The result is not put into a holder, because the frame keeps the reference. This differs
    // from presentAsPixelBuffer, whose result the caller must release. The repeated call checks
    // that the answer is stable.
    EXPECT_EQ(extensionOf(frame.get())->toCVPixelBuffer(), buffer.get());
    EXPECT_EQ(extensionOf(frame.get())->toCVPixelBuffer(), buffer.get());
    // Without a buffer there is no frame, and that is reported by null, not by an exception.
    EXPECT_EQ(extension()->newFrameWithCVPixelBuffer(nullptr, false), nullptr);
}

TEST_F(PixelBufferExtensions, VideoRangeBufferGivesAnNv12FrameOfVideoRange) {
    PixelBufferHolder buffer = newBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 4, 2);
    FramePtr frame(extension()->newFrameWithCVPixelBuffer(buffer.get(), true));
    ASSERT_TRUE(frame);
    // The public format tells nv12 only; the range has to be read from the internal frame.
    EXPECT_EQ(frame->format(), MediaFormat::nv12);
    const std::shared_ptr<Frame> internal = internalFrame(frame.get()).frame;
    EXPECT_EQ(internal->format().range, RangeType::video);
    // The attribute follows the `true` passed to the extension: the buffer itself was made with
    // newBuffer's default, without metal.
    EXPECT_TRUE(internal->hasAttribute(media::FrameAttribute::metalCompatible));
}

TEST_F(PixelBufferExtensions, CallerMemoryIsCopiedBeforeItIsExported) {
    std::vector<uint8_t> pixels(3 * 12, 40);
    // The last argument is false, so the frame refers to the caller's bytes and does not own them.
    // Exporting such memory in place would tie the buffer to bytes the caller may change.
    FramePtr frame(factory->newBGRAFrame(pixels.data(), 12, 3, 3, false));
    CVPixelBufferRef exported = extensionOf(frame.get())->toCVPixelBuffer();
    ASSERT_NE(exported, nullptr);
    // Has to come after the export: if the buffer shared the memory, the loop below would read 200
    // instead of 40.
    std::memset(pixels.data(), 200, pixels.size());  // the caller reuses its memory
    ASSERT_EQ(CVPixelBufferLockBaseAddress(exported, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(exported));
    EXPECT_NE(base, pixels.data());
    // Rows are stepped with the buffer's own stride, which may be larger than the caller's 12
    // bytes, and only the 12 pixel bytes of each row are compared.
    for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 12; ++x) EXPECT_EQ(base[y * CVPixelBufferGetBytesPerRow(exported) + x], 40);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(exported, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // The first export is kept, so a later request returns the same buffer and does not pick up
    // the caller's new bytes.
    EXPECT_EQ(extensionOf(frame.get())->toCVPixelBuffer(), exported);
}

TEST_F(PixelBufferExtensions, FrameThatOwnsItsPixelsIsExportedInPlace) {
    // The temporary vector dies at the end of this statement, so the frame depends on the final
    // `true`, which makes it keep its own copy.
    FramePtr frame(factory->newBGRAFrame(std::vector<uint8_t>(16, 1).data(), 8, 2, 2, true));
    const std::shared_ptr<Frame> internal = internalFrame(frame.get()).frame;
    CVPixelBufferRef exported = extensionOf(frame.get())->toCVPixelBuffer();
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(internal->lockCount(), 1u);  // kept locked for the buffer
    EXPECT_EQ(sys::corevideo::planeMemory(exported, 0).data, internal->planeData(0));
}

TEST_F(PixelBufferExtensions, BufferOverCallerBytesIsHandedBackWhenTheLastFrameGoes) {
    CallerBytes caller;
    PixelBufferHolder buffer = caller.buffer(kCVPixelFormatType_32BGRA, 4, 4, 16);
    FramePtr frame(extension()->newFrameWithCVPixelBuffer(buffer.get(), false));
    ASSERT_TRUE(frame);
    // From here on the frame alone keeps the buffer alive.
    buffer.reset();
    // Exporting must not leave an extra reference behind: if it did, the count would still be 0
    // after the frame is gone.
    ASSERT_NE(extensionOf(frame.get())->toCVPixelBuffer(), nullptr);
    EXPECT_EQ(caller.released, 0);
    frame.reset();
    EXPECT_EQ(caller.released, 1);
}

TEST_F(PixelBufferExtensions, FailureCachesNothing) {
    std::vector<uint8_t> pixels(16);
    // Zero-width frames are accepted by the factory, but no pixel buffer has a zero side.
    FramePtr frame(factory->newBGRAFrame(pixels.data(), 8, 0, 2, true));
    ASSERT_TRUE(frame);
    IAppleCompatFrame* view = extensionOf(frame.get());
    EXPECT_EQ(view->toCVPixelBuffer(), nullptr);
    // Asked again on purpose: the first failure must neither be remembered as a result nor leave a
    // lock for the second attempt to trip over.
    EXPECT_EQ(view->toCVPixelBuffer(), nullptr);
    EXPECT_EQ(internalFrame(frame.get()).frame->lockCount(), 0u);
}

}  // namespace
}  // namespace zlk
