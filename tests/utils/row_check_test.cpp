// The row harness itself (tests/support/row_check.h): it must notice a variant that writes past
// its row, one that writes a different byte, and pass variants that agree.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "support/row_check.h"

namespace zlk::testing_support {
namespace {

using Row = void (*)(const uint8_t* in, uint8_t* out, uint32_t width);

void copyRow(const uint8_t* in, uint8_t* out, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) out[i] = in[i];
}
void copyRowOnePast(const uint8_t* in, uint8_t* out, uint32_t width) {
    copyRow(in, out, width);
    out[width] = 0;
}
void copyRowLastWrong(const uint8_t* in, uint8_t* out, uint32_t width) {
    copyRow(in, out, width);
    if (width > 0) out[width - 1] = static_cast<uint8_t>(in[width - 1] + 1);
}

// One width for the failing variants: a failure is reported once per width.
void check(Row variant, uint32_t first = 0, uint32_t last = 40) {
    const RowVariants<Row> variants = {{"C", copyRow}, {"variant", variant}};
    forEachWidth(first, last, {1}, [&](uint32_t width, std::mt19937& random) {
        const auto in = randomBytes(width, random);
        expectRowsMatch(
            variants, [&](Row row, RowOutputs& out) { row(in.data(), out.take<uint8_t>(width), width); },
            "width " + std::to_string(width));
    });
}

TEST(RowCheck, PassesVariantsThatAgree) { check(copyRow); }

TEST(RowCheck, NoticesAWriteOutsideTheRow) {
    EXPECT_NONFATAL_FAILURE(check(copyRowOnePast, 17, 17), "variant wrote outside output 0, width 17");
}

TEST(RowCheck, NoticesADifferentByte) {
    EXPECT_NONFATAL_FAILURE(check(copyRowLastWrong, 18, 18), "differs from C in output 0 at byte 17 of 18, width 18");
}

}  // namespace
}  // namespace zlk::testing_support
