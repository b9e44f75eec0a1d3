#include "zlk/version.h"

#include <gtest/gtest.h>

#include <string>

// The header is generated from the project version and the library reports its own: an
// application compiled against these headers and running this library sees the same version.
TEST(Version, HeaderAndLibraryAgree) {
    EXPECT_STREQ(zlk::version(), ZLK_VERSION_STRING);
    EXPECT_EQ(std::to_string(ZLK_VERSION_MAJOR) + "." + std::to_string(ZLK_VERSION_MINOR) + "." +
                  std::to_string(ZLK_VERSION_PATCH),
              ZLK_VERSION_STRING);
}
