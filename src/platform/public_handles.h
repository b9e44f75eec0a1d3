// What the GStreamer element and the Python module both need around the public interface: handles
// that release library objects when they go, and result codes in words.
#pragma once

#include <memory>
#include <string>

#include "zlk/zlk.h"

namespace zlk::platform {

struct Releaser {
    void operator()(IRelease* object) const {
        if (object) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// "failed (3)" and the like.
inline std::string describe(ResultCode code) {
    const char* words = "unknown result code";
    switch (code) {
        case ResultCode::ok: words = "ok"; break;
        case ResultCode::invalidArgument: words = "invalid argument"; break;
        case ResultCode::nothingToProcess: words = "nothing to process"; break;
        case ResultCode::failed: words = "failed"; break;
        case ResultCode::outOfMemory: words = "out of memory"; break;
    }
    return std::string(words) + " (" + std::to_string(static_cast<int32_t>(code)) + ")";
}

}  // namespace zlk::platform
