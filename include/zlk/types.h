// Values that cross the library boundary: result codes, enumerations and the release contract.
#pragma once

#include <cstdint>

namespace zlk {

// Result of every public operation that can fail.
enum class ResultCode : int32_t {
    ok = 0,
    invalidArgument = 1,   // null required pointer, non-finite number, value out of range, rejected input
    nothingToProcess = 2,  // process() without an engine or with no effect enabled
    failed = 3,            // engine/model/resource could not be made, effect unsupported, internal error
    outOfMemory = 4,       // memory exhausted; also any error escaping the engine during process()
};

// Pixel layout of a frame.
enum class MediaFormat : int32_t {
    bgra = 1,  // one plane, bytes B, G, R, A
    rgba = 2,  // one plane, bytes R, G, B, A
    nv12 = 3,  // plane 0 luma, plane 1 interleaved U, V at half resolution
};

// Access flags for locking a frame; a bit mask.
enum class LockAccess : int32_t {
    read = 1,
    write = 2,
    readWrite = 3,
};

constexpr bool includesWrite(LockAccess access) {
    return (static_cast<int32_t>(access) & static_cast<int32_t>(LockAccess::write)) != 0;
}

// Engine a pipeline processes frames with.
enum class Backend : int32_t {
    cpu = 1,
    gpu = 2,
};

// Bit of the segmentation flags that lets segmentation models run on the neural engine.
constexpr int32_t kSegmentationFlagNeuralEngine = 4;

// Base of every object a caller receives from a factory operation: call release() exactly once.
class IRelease {
public:
    virtual void release() = 0;

protected:
    virtual ~IRelease() = default;
};

}  // namespace zlk
