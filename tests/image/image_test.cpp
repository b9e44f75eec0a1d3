/*
 * Pins down who owns an image's memory and when it is replaced. Owned images are compact and start
 * zeroed, while views and sub-images write straight into someone else's rows and must leave the
 * padding between them alone. The copy tests cover both outcomes for a view, writing through or
 * detaching to its own memory, by comparing data pointers and the caller's bytes afterwards. The
 * rest checks bounds, moves and the rounding of fractional rectangles.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace zlk::image {
namespace {

// A padded BGRA view over caller memory: rows of `width` pixels, `pad` spare bytes each.
struct PaddedRows {
    PaddedRows(uint32_t width, uint32_t height, uint32_t pad)
        : stride(width * 4 + pad), bytes(static_cast<size_t>(stride) * height) {
        // Bytes count up from 1, and the sizes used here stay below 255 bytes, so none of them is
        // 0. Tests rely on that to tell untouched bytes from cleared ones.
        std::iota(bytes.begin(), bytes.end(), uint8_t{1});
        image = Image::view(bytes.data(), stride, {width, height}, ImageFormat::bgra8);
    }
    // Must stay declared before the bytes, whose size is computed from it during construction.
    int64_t stride;
    std::vector<uint8_t> bytes;
    // Points into the vector above, so that vector must not be resized while the view is in use.
    Image image;
};

TEST(Image, OwnedImageIsCompactAndZeroFilled) {
    Image image(3, 2, ImageFormat::rgb8);
    EXPECT_FALSE(image.empty());
    EXPECT_TRUE(image.owning());
    // 3 pixels of 3 bytes, with no padding.
    EXPECT_EQ(image.stride(), 9);
    for (uint32_t y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(image.row(y)[x], 0);
}

// The requested height is still reported, so an image can be empty without being 0x0.
TEST(Image, SizeWithoutPixelsAllocatesNothing) {
    Image image(0, 10, ImageFormat::bgra8);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(image.width(), 0u);
    EXPECT_EQ(image.height(), 10u);
    EXPECT_EQ(image.data(), nullptr);
}

TEST(Image, ViewOfNullOrEmptySizeIsEmpty) {
    uint8_t pixel[4] = {};
    EXPECT_TRUE(Image::view(nullptr, 4, {1, 1}, ImageFormat::bgra8).empty());
    EXPECT_TRUE(Image::view(pixel, 4, {0, 1}, ImageFormat::bgra8).empty());
    EXPECT_FALSE(Image::view(pixel, 4, {1, 1}, ImageFormat::bgra8).empty());
}

TEST(Image, CopyOfPaddedViewIsCompactAndIndependent) {
    PaddedRows source(3, 4, 5);
    Image copy(source.image);
    EXPECT_TRUE(copy.owning());
    // The source stride is 17 (12 pixel bytes and 5 spare); the copy drops the padding.
    EXPECT_EQ(copy.stride(), 12);
    for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(copy.row(y), source.image.row(y), 12), 0);
    // The copied byte was 1, so it would read 0 here if the copy still shared the source's memory.
    source.bytes[0] = 0;
    EXPECT_NE(copy.row(0)[0], 0);
}

TEST(Image, CopyFromIntoCompactViewOfSameByteSizeWritesThrough) {
    Image target(2, 2, ImageFormat::bgra8);
    Image view = Image::view(target.data(), target.stride(), target.size(), ImageFormat::bgra8);
    Image source(4, 1, ImageFormat::rgba8);  // same 16 bytes, another shape
    for (int i = 0; i < 16; ++i) source.data()[i] = static_cast<uint8_t>(i + 1);

    // The view is compact and the byte counts match, so the pixels land in the target's memory
    // while the view itself takes the new shape and format.
    view.copyFrom(source);

    EXPECT_EQ(view.data(), target.data());
    EXPECT_EQ(view.size(), (USize{4, 1}));
    EXPECT_EQ(view.format(), ImageFormat::rgba8);
    EXPECT_EQ(target.data()[15], 16);
}

TEST(Image, CopyFromIntoPaddedViewDetachesIt) {
    PaddedRows target(2, 2, 4);
    const std::vector<uint8_t> before = target.bytes;
    Image source(2, 2, ImageFormat::bgra8);
    std::memset(source.data(), 0xAB, 16);

    // Rows of 8 bytes sit 12 apart here, so the view lets go of the caller's memory and gets its
    // own. The caller's buffer, pixels included, must stay as it was.
    target.image.copyFrom(source);

    EXPECT_NE(target.image.data(), target.bytes.data());
    EXPECT_TRUE(target.image.owning());
    EXPECT_EQ(target.image.row(1)[7], 0xAB);
    EXPECT_EQ(target.bytes, before);
}

TEST(Image, CopyFromOwnSubImageReadsBeforeReplacingMemory) {
    Image image(4, 4, ImageFormat::gray8);
    for (int i = 0; i < 16; ++i) image.data()[i] = static_cast<uint8_t>(i);
    // Views the middle pixels 5, 6, 9 and 10 inside the image that is about to be overwritten.
    // Releasing the old memory before copying would leave the source dangling.
    Image inner = image.subImage({1, 1, 2, 2});
    image.copyFrom(inner);
    ASSERT_EQ(image.size(), (USize{2, 2}));
    EXPECT_EQ(image.data()[0], 5);
    EXPECT_EQ(image.data()[3], 10);
}

TEST(Image, MoveLeavesDefaultImage) {
    Image source(2, 2, ImageFormat::gray8);
    const uint8_t* data = source.data();
    // The pixel memory changes hands without a copy, hence the equal pointer.
    Image moved(std::move(source));
    EXPECT_EQ(moved.data(), data);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.size(), (USize{0, 0}));
    EXPECT_EQ(source.format(), ImageFormat::none);
}

TEST(Image, SubImageBounds) {
    const Image image(8, 6, ImageFormat::bgra8);
    struct Case {
        Rect rect;
        bool inside;
    };
    // An empty rectangle within the image is accepted. A height of 6.5 is refused although it
    // would truncate to 6, so the bounds are tested on the fractional values.
    const Case cases[] = {
        {{0, 0, 8, 6}, true},  {{2, 1, 6, 5}, true},    {{7.9, 5.9, 0, 0}, true},
        {{1, 0, 8, 6}, false}, {{0, 0, 8, 6.5}, false}, {{-1, 0, 2, 2}, false},
    };
    for (const Case& c : cases) {
        if (c.inside) {
            EXPECT_NO_THROW(static_cast<void>(image.subImage(c.rect))) << c.rect.x << "," << c.rect.y;
        } else {
            // Caught by hand because the message is checked as well as the type.
            try {
                static_cast<void>(image.subImage(c.rect));
                ADD_FAILURE() << "accepted " << c.rect.x << "," << c.rect.y << " " << c.rect.width;
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "rect is out of image");
            }
        }
    }
}

TEST(Image, SubImageViewsTheSourceRows) {
    Image image(8, 6, ImageFormat::bgra8);
    Image sub = image.subImage({2.7, 1.2, 3.9, 2.5});  // truncated to (2, 1, 3, 2)
    EXPECT_EQ(sub.size(), (USize{3, 2}));
    EXPECT_EQ(sub.stride(), image.stride());
    // One row down and two 4-byte pixels in. The sub-image keeps the parent's stride, so its row 1
    // is the parent's row 2, starting at byte 8.
    EXPECT_EQ(sub.data(), image.data() + image.stride() + 2 * 4);
    sub.row(1)[0] = 9;
    EXPECT_EQ(image.row(2)[8], 9);
}

TEST(Image, ClearKeepsRowPadding) {
    PaddedRows rows(2, 3, 3);
    rows.image.clear();
    for (uint32_t y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(rows.image.row(y)[x], 0);
        // Bytes 8 to 10 are padding and keep their non-zero fill.
        for (int x = 8; x < 11; ++x) EXPECT_NE(rows.image.row(y)[x], 0);
    }
}

TEST(Image, EnsureReallocatesOnlyOnChange) {
    Image image(2, 2, ImageFormat::gray8);
    image.data()[0] = 7;
    const uint8_t* data = image.data();
    image.ensure({2, 2}, ImageFormat::gray8);
    EXPECT_EQ(image.data(), data);
    EXPECT_EQ(image.data()[0], 7);
    // Same size but another format: the image gets fresh zeroed memory, so the 7 is gone.
    image.ensure({2, 2}, ImageFormat::rgb8);
    EXPECT_EQ(image.format(), ImageFormat::rgb8);
    EXPECT_EQ(image.data()[0], 0);
}

TEST(Rect, IntegerBoundsAndClamp) {
    const Rect r{1.5, 2.25, 3.0, 1.5};
    // Edges round outwards: x from 1.5..4.5 to 1..5 and y from 2.25..3.75 to 2..4, giving a 4 x 2
    // rectangle.
    EXPECT_EQ(r.integerBounds(), (Rect{1, 2, 4, 2}));
    // Coordinates are clamped separately: 0 moves up to the left edge 1.5, and 10 down to the
    // bottom edge 2.25 + 1.5 = 3.75.
    EXPECT_EQ(r.clamp({0, 10}), (Vec2{1.5, 3.75}));
    EXPECT_TRUE(r.contains(Vec2{4.5, 3.75}));  // inclusive bottom-right corner
    EXPECT_FALSE(r.contains(Vec2{4.51, 3.0}));
}

}  // namespace
}  // namespace zlk::image
