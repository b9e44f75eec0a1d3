// The program bench_library_load starts: it loads libzlk.so (linked), asks its version and exits.
// Built a second time without the library (ZLK_PROBE_WITHOUT_LIBRARY) for the floor.
#ifndef ZLK_PROBE_WITHOUT_LIBRARY
#include <zlk/zlk.h>
#endif

int main() {
#ifndef ZLK_PROBE_WITHOUT_LIBRARY
    return zlk::version()[0] != '\0' ? 0 : 1;
#else
    return 0;
#endif
}
