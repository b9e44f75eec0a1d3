// Leak reports under AddressSanitizer leave out the Objective-C runtime and GNUstep base only:
// their class tables, selector and method caches, constant strings and per-thread state live
// until the process ends. LeakSanitizer asks every instrumented program for these itself, so test
// discovery and ctest runs need no options.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libobjc.so\n"
           "leak:libgnustep-base.so\n";
}
