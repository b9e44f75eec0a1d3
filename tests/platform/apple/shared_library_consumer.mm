// An application of the shared libraries: the README example linked against libzlk_objc.so (over
// libzlk.so), which must export the Objective-C classes it names.
#import <Foundation/Foundation.h>

#include <cstdio>

int processOneFrame();

int main() {
    const int code = processOneFrame();
    std::printf("processOneFrame: %d\n", code);
    return code;
}
