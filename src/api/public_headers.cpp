// Compiles the public headers in this translation unit so that a header that stops being
// self-contained breaks the build, not an application's.
#include "zlk/zlk.h"
