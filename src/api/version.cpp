/*
 * Returns the version text, which is fixed at compile time.
 */
#include "zlk/version.h"

namespace zlk {

const char* version() noexcept { return ZLK_VERSION_STRING; }

}  // namespace zlk
