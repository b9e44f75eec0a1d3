/*
 * Tests the CVPixelBuffer calls, the buffer pool and PixelBufferHolder, mostly over a small table
 * of formats. Creation is checked in two ways: buffers with their own memory must have rows
 * rounded up to 64 bytes, and buffers over CallerPlanes memory must keep the caller's addresses
 * and strides. Released records what the release callback was given, so a test can check both when
 * a wrapped buffer let go and what it handed back. Caller memory and record are locals that have
 * to outlive the last release, because the callback writes through a pointer to the record. The
 * other tests cover lock balance, refused arguments, the Metal flag, and reuse, flush and lifetime
 * in the pool.
 */
#include "sys/corevideo/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zlk {
namespace {

using sys::corevideo::PixelBufferHolder;

// What a format's planes hold at a size (bytes of pixel data per row, rows).
struct PlaneShape {
    // Excludes padding. Expected strides are derived from it: rounded up to 64 for own memory,
    // plus 8 for caller memory.
    size_t rowBytes;
    // For a chroma plane this counts two-byte U,V pairs, so an image 5 pixels wide has (5 + 1) / 2
    // = 3 here and 6 in rowBytes.
    size_t width;
    size_t rows;
};

struct FormatCase {
    const char* name;
    OSType type;
    size_t width, height;
    // Zero for a single-block format, but planes[0] is filled in even then. Loops over the planes
    // therefore run once, not zero times, when this is 0.
    size_t planeCount;  // as CVPixelBufferGetPlaneCount
    PlaneShape planes[2];
};

// Some tests pick entries by index: 0 as a single-block format, 2 as an even-sized planar one and
// 3 as the 5 by 3 planar one. Add new formats at the end, or those tests change what they cover.
const FormatCase kFormats[] = {
    {"BGRA", kCVPixelFormatType_32BGRA, 33, 7, 0, {{132, 33, 7}, {}}},
    {"RGBA", kCVPixelFormatType_32RGBA, 16, 2, 0, {{64, 16, 2}, {}}},
    {"420f", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 6, 2, {{64, 64, 6}, {64, 32, 3}}},
    // Odd sizes: the chroma plane is rounded up so the last column and row keep their U,V pair.
    {"420f odd", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 5, 3, 2, {{5, 5, 3}, {6, 3, 2}}},
    {"420v odd", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 129, 9, 2, {{129, 129, 9}, {130, 65, 5}}},
};

// Rounds up to a multiple of 64 with integer division: 132 gives 195 / 64 * 64 = 192, while 64
// gives 127 / 64 * 64 = 64 and stays as it is.
size_t alignedRow(size_t bytes) { return (bytes + 63) / 64 * 64; }

// Counts release callbacks and remembers what they were given.
struct Released {
    // Counted by both callbacks, so a test can tell "not yet" (0) from "once" and from "twice".
    int calls = 0;
    const void* address = nullptr;
    const void* data = nullptr;
    size_t dataSize = 0;
    size_t planes = 0;
    const void* planeAddresses[2] = {nullptr, nullptr};

    // The creation call is given &released as its context pointer, which comes back here as self.
    // The cast is valid only while that record is alive.
    static void single(void* self, const void* address) {
        auto* r = static_cast<Released*>(self);
        ++r->calls;
        r->address = address;
    }
    static void planar(void* self, const void* data, size_t size, size_t count, const void* addresses[]) {
        auto* r = static_cast<Released*>(self);
        ++r->calls;
        r->data = data;
        r->dataSize = size;
        r->planes = count;
        // The second bound keeps a larger count from writing past planeAddresses; planes still
        // holds the count as it was given.
        for (size_t i = 0; i < count && i < 2; ++i) r->planeAddresses[i] = addresses[i];
    }
};

// Caller memory for a format: each plane with 8 bytes of padding per row.
struct CallerPlanes {
    // Owns the bytes that addresses points into. A copy of the struct would get its own vectors
    // but keep pointers to the original's, so pass it by reference.
    std::vector<uint8_t> memory[2];
    void* addresses[2] = {nullptr, nullptr};
    size_t widths[2] = {0, 0};
    size_t heights[2] = {0, 0};
    size_t bytesPerRow[2] = {0, 0};

    // A single-block format fills entry 0 only and leaves entry 1 null and zero. For the 33 by 7
    // BGRA entry the stride is 132 + 8 = 140 and the block 140 * 7 = 980 bytes.
    explicit CallerPlanes(const FormatCase& c) {
        for (size_t i = 0; i < (c.planeCount == 0 ? 1 : 2); ++i) {
            // With the table's sizes this never gives a multiple of 64 (140, 72, 13, 14, 137,
            // 138), so a buffer that used its own aligned stride instead of the caller's would
            // fail the checks.
            bytesPerRow[i] = c.planes[i].rowBytes + 8;
            widths[i] = c.planes[i].width;
            heights[i] = c.planes[i].rows;
            memory[i].assign(bytesPerRow[i] * heights[i], 0);
            addresses[i] = memory[i].data();
        }
    }
};

// Wraps the caller's memory with the call that fits the format. On success the reference in out
// belongs to the test, and both caller and released must stay alive until the last release.
CVReturn createOverCaller(const FormatCase& c, CallerPlanes& caller, Released& released, CVPixelBufferRef* out,
                          const CVPixelBufferAttributes* attributes = nullptr) {
    if (c.planeCount == 0)
        return CVPixelBufferCreateWithBytes(c.width, c.height, c.type, caller.addresses[0], caller.bytesPerRow[0],
                                            Released::single, &released, attributes, out);
    // The data pointer and size describe the CallerPlanes object itself, not the pixels, which
    // live in its vectors. That makes them values the tests can recognise when the base address
    // and the callback report them.
    return CVPixelBufferCreateWithPlanarBytes(c.width, c.height, c.type, &caller, sizeof caller, 2, caller.addresses,
                                              caller.widths, caller.heights, caller.bytesPerRow, Released::planar,
                                              &released, attributes, out);
}

void expectShape(CVPixelBufferRef buffer, const FormatCase& c) {
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), c.width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), c.height);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.type);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), c.planeCount);
    // The table has only plane counts 0 and 2, so this expects planar for exactly the two-plane
    // formats.
    EXPECT_EQ(CVPixelBufferIsPlanar(buffer), c.planeCount == 2);
}

TEST(PixelBuffer, OwnMemoryHasAlignedRowsPerFormat) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        CVPixelBufferRef raw = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(c.width, c.height, c.type, nullptr, &raw), kCVReturnSuccess);
        // Takes over the reference from creation, so the buffer is released at the end of each
        // round, even if a later ASSERT returns from the test.
        PixelBufferHolder buffer(raw);
        expectShape(raw, c);
        EXPECT_FALSE(CVPixelBufferIsMetalCompatible(raw));
        // Base addresses are null without a lock, so the address checks below have to come before
        // the unlock.
        ASSERT_EQ(CVPixelBufferLockBaseAddress(raw, 0), kCVReturnSuccess);
        if (c.planeCount == 0) {
            EXPECT_EQ(CVPixelBufferGetBytesPerRow(raw), alignedRow(c.planes[0].rowBytes));
            auto address = reinterpret_cast<uintptr_t>(CVPixelBufferGetBaseAddress(raw));
            EXPECT_NE(address, 0u);
            EXPECT_EQ(address % 64, 0u);
            EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(raw, 0), nullptr);  // not planar
        } else {
            // For the 5 by 3 entry both strides are 64, so the chroma plane is expected 64 * 3 =
            // 192 bytes after the luma plane.
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(raw, i), alignedRow(c.planes[i].rowBytes));
                EXPECT_EQ(CVPixelBufferGetWidthOfPlane(raw, i), c.planes[i].width);
                EXPECT_EQ(CVPixelBufferGetHeightOfPlane(raw, i), c.planes[i].rows);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(CVPixelBufferGetBaseAddressOfPlane(raw, i)) % 64, 0u);
            }
            // The chroma plane follows the luma plane's padded rows.
            EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(raw, 1)),
                      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(raw, 0)) +
                          alignedRow(c.planes[0].rowBytes) * c.planes[0].rows);
            // Index 2 is one past the last plane and must give null, not an address beyond the
            // block.
            EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(raw, 2), nullptr);
            // The two planes can have different strides, so the whole-buffer stride is expected to
            // be 0 and callers have to ask per plane.
            EXPECT_EQ(CVPixelBufferGetBytesPerRow(raw), 0u);
        }
        // Every byte of every plane is writable (AddressSanitizer checks the block's bounds).
        for (size_t i = 0; i < (c.planeCount == 0 ? 1 : 2); ++i) {
            const auto plane = sys::corevideo::planeMemory(raw, i);
            // Writes the last pixel byte of each row, the furthest one a format needs. In the 5 by
            // 3 entry's chroma plane these are offsets 5 and 64 + 5 = 69.
            for (size_t y = 0; y < plane.height; ++y) plane.data[y * plane.bytesPerRow + c.planes[i].rowBytes - 1] = 1;
        }
        EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnSuccess);
    }
}

// References are counted by hand here instead of with a holder, because the test checks at which
// release the callback runs.
TEST(PixelBuffer, CallerBytesAreUsedInPlaceAndHandedBackOnce) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        CallerPlanes caller(c);
        Released released;
        CVPixelBufferRef raw = nullptr;
        ASSERT_EQ(createOverCaller(c, caller, released, &raw), kCVReturnSuccess);
        expectShape(raw, c);
        // The unlock below has to pass the same read-only flag, since the two kinds of lock are
        // matched separately.
        ASSERT_EQ(CVPixelBufferLockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
        if (c.planeCount == 0) {
            EXPECT_EQ(CVPixelBufferGetBaseAddress(raw), caller.addresses[0]);
            EXPECT_EQ(CVPixelBufferGetBytesPerRow(raw), caller.bytesPerRow[0]);
        } else {
            EXPECT_EQ(CVPixelBufferGetBaseAddress(raw), &caller);  // the dataPtr it was given
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(raw, i), caller.addresses[i]);
                EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(raw, i), caller.bytesPerRow[i]);
            }
        }
        EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);

        // Two more holders: the callback waits for the last of the three.
        CVPixelBufferRetain(raw);
        CVPixelBufferRetain(raw);
        CVPixelBufferRelease(raw);
        CVPixelBufferRelease(raw);
        EXPECT_EQ(released.calls, 0);
        // Drops the last reference, so raw must not be used from here on. The checks below read
        // only the record and the caller's own memory.
        CVPixelBufferRelease(raw);
        EXPECT_EQ(released.calls, 1);
        if (c.planeCount == 0) {
            EXPECT_EQ(released.address, caller.addresses[0]);
        } else {
            EXPECT_EQ(released.data, &caller);
            EXPECT_EQ(released.dataSize, sizeof caller);
            EXPECT_EQ(released.planes, 2u);
            EXPECT_EQ(released.planeAddresses[0], caller.addresses[0]);
            EXPECT_EQ(released.planeAddresses[1], caller.addresses[1]);
        }
    }
}

// Read-only and writable locks are balanced separately, while the addresses stay readable as long
// as a lock of either kind is held.
TEST(PixelBuffer, PixelsAreReachableOnlyWhileLockedAndUnlocksMustBalance) {
    CVPixelBufferRef raw = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(4, 4, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &raw),
              kCVReturnSuccess);
    PixelBufferHolder buffer(raw);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(raw, 0), nullptr);
    // Nothing to unlock, of either kind.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnInvalidArgument);

    // Holds one lock of each kind at once, so the unlocks below show which of them each flag ends.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferLockBaseAddress(raw, 0), kCVReturnSuccess);
    // A writable unlock ends the writable lock only; a second one matches nothing.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnInvalidArgument);
    EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(raw, 1), nullptr);  // the read-only lock remains
    EXPECT_TRUE(sys::corevideo::isLocked(raw));
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(raw, 1), nullptr);
    EXPECT_FALSE(sys::corevideo::isLocked(raw));
    // The memory itself stays where it was for the GPU side.
    EXPECT_NE(sys::corevideo::planeMemory(raw, 1).data, nullptr);
    // A null buffer is reported as an error code, not dereferenced.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
}

// Each case breaks one rule of a creation call and names the code expected for it. No case may
// produce a buffer or run the release callback, since after a refusal the memory still belongs to
// the caller.
TEST(PixelBuffer, RefusedCreationsMakeNothingAndKeepTheCallback) {
    const FormatCase& bgra = kFormats[0];
    const FormatCase& nv12 = kFormats[3];
    CallerPlanes single(bgra);
    CallerPlanes planar(nv12);
    // Shared by the cases, so a single count of 0 after the loop covers them together.
    Released released;
    const OSType yuv422 = fourCharCode("2vuy");
    struct Case {
        const char* name;
        CVReturn expected;
        // Receives the out pointer from the loop, which can then inspect what a refused call left
        // there.
        std::function<CVReturn(CVPixelBufferRef*)> create;
    };
    // Gives 3 - 1 = 2 luma rows where the 3-row image needs 3; the chroma height stays right.
    size_t shortLumaHeight[2] = {planar.heights[0] - 1, planar.heights[1]};
    // The luma stride stays 13 and the chroma stride becomes 6 - 1 = 5. That would hold 5 bytes
    // for 5 pixels, but the rounded-up chroma row has 3 pairs and needs 6.
    size_t shortChromaRow[2] = {planar.bytesPerRow[0], nv12.planes[1].rowBytes - 1};
    const Case cases[] = {
        {"unknown type", kCVReturnInvalidPixelFormat,
         [&](CVPixelBufferRef* out) { return CVPixelBufferCreate(4, 4, yuv422, nullptr, out); }},
        {"zero width", kCVReturnInvalidSize,
         [&](CVPixelBufferRef* out) { return CVPixelBufferCreate(0, 4, kCVPixelFormatType_32BGRA, nullptr, out); }},
        {"rows shorter than the pixels", kCVReturnInvalidSize,
         [&](CVPixelBufferRef* out) {
             // The stride passed is 33 * 4 - 1 = 131, one byte less than a row of pixels takes.
             return CVPixelBufferCreateWithBytes(bgra.width, bgra.height, bgra.type, single.addresses[0],
                                                 bgra.width * 4 - 1, Released::single, &released, nullptr, out);
         }},
        {"null bytes", kCVReturnInvalidArgument,
         [&](CVPixelBufferRef* out) {
             // The stride of 132 is exactly enough, which leaves the null address as the reason to
             // refuse.
             return CVPixelBufferCreateWithBytes(bgra.width, bgra.height, bgra.type, nullptr, bgra.width * 4,
                                                 Released::single, &released, nullptr, out);
         }},
        {"planar type over single bytes", kCVReturnInvalidPixelFormat,
         [&](CVPixelBufferRef* out) {
             // A stride of 64 is ample for 5 pixels; it is the two-plane type that does not fit a
             // call taking one block.
             return CVPixelBufferCreateWithBytes(nv12.width, nv12.height, nv12.type, single.addresses[0], 64,
                                                 Released::single, &released, nullptr, out);
         }},
        {"single type over planes", kCVReturnInvalidPixelFormat,
         [&](CVPixelBufferRef* out) {
             // The plane arrays suit the 5 by 3 size, so only the single-block type is wrong.
             return CVPixelBufferCreateWithPlanarBytes(nv12.width, nv12.height, bgra.type, nullptr, 0, 2,
                                                       planar.addresses, planar.widths, planar.heights,
                                                       planar.bytesPerRow, Released::planar, &released, nullptr, out);
         }},
        {"one plane", kCVReturnInvalidArgument,
         [&](CVPixelBufferRef* out) {
             // The type needs two planes and the arrays hold two, but the count passed is 1.
             return CVPixelBufferCreateWithPlanarBytes(nv12.width, nv12.height, nv12.type, nullptr, 0, 1,
                                                       planar.addresses, planar.widths, planar.heights,
                                                       planar.bytesPerRow, Released::planar, &released, nullptr, out);
         }},
        {"luma plane too short", kCVReturnInvalidSize,
         [&](CVPixelBufferRef* out) {
             return CVPixelBufferCreateWithPlanarBytes(nv12.width, nv12.height, nv12.type, nullptr, 0, 2,
                                                       planar.addresses, planar.widths, shortLumaHeight,
                                                       planar.bytesPerRow, Released::planar, &released, nullptr, out);
         }},
        {"chroma rows too short for the rounded-up width", kCVReturnInvalidSize,
         [&](CVPixelBufferRef* out) {
             return CVPixelBufferCreateWithPlanarBytes(nv12.width, nv12.height, nv12.type, nullptr, 0, 2,
                                                       planar.addresses, planar.widths, planar.heights, shortChromaRow,
                                                       Released::planar, &released, nullptr, out);
         }},
        {"pool without size", kCVReturnInvalidSize,
         [&](CVPixelBufferRef*) {
             // This case creates a pool and ignores the out argument, so the loop finds its
             // sentinel unchanged.
             CVPixelBufferPoolRef pool = nullptr;
             const CVPixelBufferAttributes attributes{0, 0, kCVPixelFormatType_32BGRA, false};
             return CVPixelBufferPoolCreate(nullptr, &attributes, &pool);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record's address serves as a non-null marker and is only compared, never used as a
        // buffer. A refused call may clear out or leave it alone; any other value would mean a
        // buffer was made.
        auto* sentinel = reinterpret_cast<CVPixelBufferRef>(&released);
        CVPixelBufferRef out = sentinel;
        EXPECT_EQ(c.create(&out), c.expected);
        EXPECT_TRUE(out == nullptr || out == sentinel);
    }
    EXPECT_EQ(released.calls, 0);
    // Without an out pointer there is nowhere to return the reference, so even valid sizes and
    // types must be refused.
    EXPECT_EQ(CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, nullptr, nullptr), kCVReturnInvalidArgument);
}

TEST(PixelBuffer, MetalCompatibilityIsKeptAsGiven) {
    // Size and type are zero here, yet both creations below must succeed: they take those from
    // their own arguments, and the attributes add only the Metal flag.
    const CVPixelBufferAttributes metal{0, 0, 0, true};
    const FormatCase& c = kFormats[2];
    CVPixelBufferRef own = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(c.width, c.height, c.type, &metal, &own), kCVReturnSuccess);
    EXPECT_TRUE(CVPixelBufferIsMetalCompatible(own));
    CVPixelBufferRelease(own);
    CallerPlanes caller(c);
    Released released;
    CVPixelBufferRef wrapped = nullptr;
    // Same flag over caller memory; the count at the end also shows that passing attributes still
    // leaves one callback on release.
    ASSERT_EQ(createOverCaller(c, caller, released, &wrapped, &metal), kCVReturnSuccess);
    EXPECT_TRUE(CVPixelBufferIsMetalCompatible(wrapped));
    CVPixelBufferRelease(wrapped);
    EXPECT_EQ(released.calls, 1);
}

// Follows two buffers through a pool: both out at once, one returned and given out again, then the
// pool released while both are still held.
TEST(PixelBufferPool, HandsBackReleasedBuffersWithTheSameAttributes) {
    const CVPixelBufferAttributes attributes{7, 5, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true};
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, &attributes, &pool), kCVReturnSuccess);
    CVPixelBufferRef first = nullptr;
    CVPixelBufferRef second = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &first), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &second), kCVReturnSuccess);
    EXPECT_NE(first, second);  // both in use: two buffers
    for (CVPixelBufferRef buffer : {first, second}) {
        EXPECT_EQ(CVPixelBufferGetWidth(buffer), 7u);
        EXPECT_EQ(CVPixelBufferGetHeight(buffer), 5u);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), attributes.pixelFormatType);
        EXPECT_TRUE(CVPixelBufferIsMetalCompatible(buffer));
        // The 5 rows round up to (5 + 1) / 2 = 3 chroma rows, as for buffers created directly.
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), 3u);
    }
    // A buffer released while still locked comes back unlocked.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(first, 0), kCVReturnSuccess);
    // The test held the only reference, so the buffer returns to the pool. Until it is given out
    // again, first is good only for comparing addresses.
    CVPixelBufferRelease(first);
    CVPixelBufferRef again = nullptr;
    // The other buffer is still out, so the returned one must be handed over in place of a new
    // one.
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &again), kCVReturnSuccess);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(sys::corevideo::isLocked(again));
    // The writable lock taken before the release must not survive the round trip, so there is
    // nothing left to unlock.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(again, 0), kCVReturnInvalidArgument);

    // The pool outlives its own release while buffers are out; they stay usable and go with it.
    CVPixelBufferPoolRelease(pool);
    ASSERT_EQ(CVPixelBufferLockBaseAddress(second, 0), kCVReturnSuccess);
    // Writes pixels after the pool's own release, which AddressSanitizer would report if that had
    // freed buffers still in use.
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(second, 1))[0] = 9;
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(second, 0), kCVReturnSuccess);
    CVPixelBufferRelease(second);
    CVPixelBufferRelease(again);  // the last one: the pool and its kept buffers are freed (ASan: no leak)
}

// The pool starts with two buffers made; a flush frees the kept ones and leaves those in use alone
// (AddressSanitizer sees any use of a freed one).
TEST(PixelBufferPool, FlushFreesKeptBuffersOnly) {
    // A row is 64 * 4 = 256 bytes, already a multiple of 64, so the stride expected below is 256
    // with no padding.
    const CVPixelBufferAttributes attributes{64, 16, kCVPixelFormatType_32RGBA, false};
    const CVPixelBufferPoolAttributes poolAttributes{2};
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool), kCVReturnSuccess);
    CVPixelBufferRef a = nullptr;
    CVPixelBufferRef b = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &a), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnSuccess);
    // Puts the buffer among those the pool keeps, which is what makes it subject to the flush; a
    // must not be touched afterwards.
    CVPixelBufferRelease(a);
    CVPixelBufferPoolFlush(pool);  // `a` is freed; `b`, still out, is not
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
    // Offset 255 is the last byte of the first row, 64 * 4 - 1.
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b))[255] = 1;
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
    CVPixelBufferRef c = nullptr;
    // The pool must still work after a flush. The new buffer could land at the address of the
    // freed one, so its stride is checked and not its identity.
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &c), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(c), 256u);
    CVPixelBufferRelease(b);
    CVPixelBufferRelease(c);
    CVPixelBufferPoolRelease(pool);
}

TEST(PixelBufferHolder, ReleasesItsReferenceOnce) {
    CallerPlanes caller(kFormats[0]);
    Released released;
    CVPixelBufferRef raw = nullptr;
    ASSERT_EQ(createOverCaller(kFormats[0], caller, released, &raw), kCVReturnSuccess);
    {
        // The retain makes a second reference, which the holder takes over without adding one of
        // its own. The creator's reference is still counted separately.
        PixelBufferHolder holder(CVPixelBufferRetain(raw));
        PixelBufferHolder moved(std::move(holder));
        EXPECT_FALSE(holder);  // NOLINT(bugprone-use-after-move): the moved-from holder is empty
        EXPECT_EQ(moved.get(), raw);
        // Leaves the one in moved as the last reference, so the callback must wait for the end of
        // the scope.
        CVPixelBufferRelease(raw);  // the creator's reference
        EXPECT_EQ(released.calls, 0);
    }
    // Two holders were destroyed, but only moved still had a reference to release.
    EXPECT_EQ(released.calls, 1);
}

}  // namespace
}  // namespace zlk
