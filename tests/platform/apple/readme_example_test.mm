// The README's Objective-C example, taken from the README at configure time (readme_example.mm in
// the build tree), compiled here and run.
#import "objc_test_support.h"

int processOneFrame();

namespace zlk::apple::testing {
namespace {

class ReadmeExample : public ObjcTest {};

TEST_F(ReadmeExample, ProcessesAFrame) { EXPECT_EQ(processOneFrame(), 0); }

}  // namespace
}  // namespace zlk::apple::testing
