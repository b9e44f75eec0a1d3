/*
 * Checks who owns a ColorLUT's bytes and when its buffer is replaced. A sized table holds its own
 * entries, while a view points at memory the caller keeps alive. Buffer addresses are compared to
 * tell a reused or handed-over buffer from a fresh one.
 */
#include "lut/color_lut.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zlk::image {
namespace {

TEST(ColorLUT, DefaultIsEmptyAndSizedTablesHoldEveryEntry) {
    const ColorLUT none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.format(), ImageFormat::none);
    EXPECT_EQ(none.size(), (LutSize{0, 0, 0}));
    const ColorLUT lut({3, 4, 5}, ImageFormat::bgra8);
    EXPECT_FALSE(lut.empty());
    // 60 entries of 4 bytes make 240; the same dimensions in rgb8 make 180.
    EXPECT_EQ(lut.byteCount(), 3u * 4 * 5 * 4);
    EXPECT_EQ(ColorLUT({3, 4, 5}, ImageFormat::rgb8).byteCount(), 3u * 4 * 5 * 3);
    EXPECT_TRUE(ColorLUT({0, 0, 0}, ImageFormat::rgb8).empty());
}

TEST(ColorLUT, CopiesAreDeepAndMovesTakeTheBuffer) {
    std::vector<uint8_t> memory(2 * 2 * 2 * 3, 10);
    const ColorLUT view = ColorLUT::view(memory.data(), {2, 2, 2}, ImageFormat::rgb8);
    EXPECT_EQ(view.data(), memory.data());

    ColorLUT copy(view);
    EXPECT_NE(copy.data(), memory.data());
    // Writing through the copy must not reach the memory behind the view.
    copy.data()[0] = 99;
    EXPECT_EQ(memory[0], 10);
    EXPECT_EQ(copy.data()[1], 10);

    // Taken before the move, because copy gives its buffer up.
    const uint8_t* buffer = copy.data();
    ColorLUT moved(std::move(copy));
    EXPECT_EQ(moved.data(), buffer);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty
    ColorLUT assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), buffer);
    EXPECT_EQ(assigned.size(), (LutSize{2, 2, 2}));
    EXPECT_EQ(assigned.format(), ImageFormat::rgb8);
}

TEST(ColorLUT, EnsureKeepsAMatchingTableAndReplacesOthers) {
    ColorLUT lut({4, 4, 4}, ImageFormat::rgba8);
    const uint8_t* before = lut.data();
    lut.ensure({4, 4, 4}, ImageFormat::rgba8);
    EXPECT_EQ(lut.data(), before);
    // Equal dimensions are not enough to keep a table: with 3-byte entries, 256 bytes become 192.
    lut.ensure({4, 4, 4}, ImageFormat::rgb8);
    EXPECT_EQ(lut.format(), ImageFormat::rgb8);
    EXPECT_EQ(lut.byteCount(), 4u * 4 * 4 * 3);
    lut.ensure({5, 4, 4}, ImageFormat::rgb8);
    EXPECT_EQ(lut.size(), (LutSize{5, 4, 4}));
}

}  // namespace
}  // namespace zlk::image
