// The sample range of YUV bytes.
#pragma once

#include <cstdint>

namespace zlk::image {

// Both BT.601: video (Y 16..235, chroma 16..240; "420v") or full (every byte value; "420f").
enum class YuvRange : uint8_t { video, full };

}  // namespace zlk::image
