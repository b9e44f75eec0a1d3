// Puts a picture behind the person in a photo, through the Objective-C interface:
//
//   zlk_replace_background PHOTO BACKGROUND
//
// prints how much of the photo the background took. Build (GCC's Objective-C++ on GNUstep base):
//
//   g++ -x objective-c++ -fobjc-exceptions -fobjc-call-cxx-cdtors -fconstant-string-class=NSConstantString
//       -isystem /usr/include/GNUstep replace_background.mm -lzlk_objc -lzlk -lgnustep-base -lobjc -o
//       zlk_replace_background
#import <zlk/ZOLTSDK.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PHOTO BACKGROUND\n", argv[0]);
        return 2;
    }
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    ZOLTSDKFactory* sdk = [[ZOLTSDKFactory alloc] init];
    id<ZOLTFrameFactory> frames = [sdk newFrameFactory];
    id<ZOLTPipeline> pipeline = [sdk newPipeline];

    // The CPU engine (1); the default configuration asks for the GPU one.
    id<ZOLTPipelineConfiguration> configuration = [pipeline copyDefaultConfiguration];
    [configuration setBackend:1];
    [pipeline setConfiguration:configuration];
    [configuration release];

    // Both pictures decoded by the library (autoreleased frames).
    id<ZOLTFrame> photo = [frames imageWithContentOfFile:[NSString stringWithUTF8String:argv[1]]];
    id<ZOLTFrame> background = [frames imageWithContentOfFile:[NSString stringWithUTF8String:argv[2]]];
    int status = 0;
    if (photo == nil || background == nil) {
        std::fprintf(stderr, "cannot read %s\n", photo == nil ? argv[1] : argv[2]);
        status = 1;
    } else {
        id<ZOLTReplacementController> replacement = nil;
        NSInteger code = [pipeline enableReplaceBackground:&replacement];
        [replacement setBackground:background];  // retained by the controller
        [replacement release];

        // The person's outline follows them over frames: the still is shown a few times to settle.
        id<ZOLTFrame> result = nil;
        for (int frame = 0; frame < 10 && code == 0; ++frame) result = [pipeline process:photo error:&code];
        if (result == nil) {
            std::fprintf(stderr, "processing failed with code %ld\n", (long)code);
            status = 1;
        } else {
            // How many pixels the replacement changed: the background's share of the photo.
            id<ZOLTLockedFrameData> before = [photo lock:1];
            id<ZOLTLockedFrameData> after = [result lock:1];
            unsigned changed = 0;
            for (unsigned y = 0; y < [result height]; ++y) {
                const uint8_t* a = (const uint8_t*)[before dataPointerOfPlanar:0] + y * [before bytesPerLineOfPlanar:0];
                const uint8_t* b = (const uint8_t*)[after dataPointerOfPlanar:0] + y * [after bytesPerLineOfPlanar:0];
                for (unsigned x = 0; x < [result width] * 4; x += 4)
                    if (std::abs(a[x] - b[x]) + std::abs(a[x + 1] - b[x + 1]) + std::abs(a[x + 2] - b[x + 2]) > 30)
                        ++changed;
            }
            std::printf("%ux%u: the background took %u%% of the photo\n", [result width], [result height],
                        changed * 100 / ([result width] * [result height]));
        }
    }
    [pipeline release];
    [frames release];
    [sdk release];
    [pool drain];
    return status;
}
