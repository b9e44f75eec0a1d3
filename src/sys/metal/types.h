// Value types of the compute device: grid and region sizes, pixel formats, storage and usage flags.
// The enumerators carry the platform's numbers so that values logged or stored elsewhere read the
// same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace zlk::sys::metal {

// A grid, threadgroup or region size. Unused dimensions are 1.
struct Size {
    uint32_t width = 0;
    uint32_t height = 1;
    uint32_t depth = 1;

    bool operator==(const Size&) const = default;
    uint64_t count() const { return uint64_t{width} * height * depth; }
};

struct Origin {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;

    bool operator==(const Origin&) const = default;
};

struct Region {
    Origin origin;
    Size size;

    static Region make2D(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        return {{x, y, 0}, {width, height, 1}};
    }
    static Region make3D(uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height, uint32_t depth) {
        return {{x, y, z}, {width, height, depth}};
    }
};

// 8-bit normalised formats only: kernels see every one as four float channels (r, g, b, a) in 0..1;
// R8 reads as (r, 0, 0, 1) and RG8 as (r, g, 0, 1). BGRA8 is stored B, G, R, A in memory.
enum class PixelFormat : uint32_t {
    invalid = 0,
    r8Unorm = 10,
    rg8Unorm = 30,
    rgba8Unorm = 70,
    bgra8Unorm = 80,
};

// Bytes of one texel; 0 for invalid.
constexpr size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::r8Unorm: return 1;
        case PixelFormat::rg8Unorm: return 2;
        case PixelFormat::rgba8Unorm:
        case PixelFormat::bgra8Unorm: return 4;
        case PixelFormat::invalid: break;
    }
    return 0;
}

enum class TextureType : uint32_t { type2D = 2, type3D = 7 };

// Shared: the CPU may read and write the memory (replaceRegion, getBytes, buffer contents).
// Private: only kernels touch it; CPU access is refused.
enum class StorageMode : uint32_t { shared = 0, managed = 1, privateStorage = 2 };

enum class CpuCacheMode : uint32_t { defaultCache = 0, writeCombined = 1 };

// Recorded for the callers' bookkeeping; kernels are not checked against it.
enum class TextureUsage : uint32_t { unknown = 0, shaderRead = 1, shaderWrite = 2, renderTarget = 4 };

constexpr TextureUsage operator|(TextureUsage a, TextureUsage b) {
    return static_cast<TextureUsage>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// GPU families the engine may ask about. This device answers yes to the Apple families 1 to 7 and
// the common families: it has what they promise that matters here (non-uniform threadgroups, 3D
// textures, 8-bit normalised formats).
enum class GPUFamily : int32_t {
    apple1 = 1001,
    apple2 = 1002,
    apple3 = 1003,
    apple4 = 1004,
    apple5 = 1005,
    apple6 = 1006,
    apple7 = 1007,
    apple8 = 1008,
    mac2 = 2002,
    common1 = 3001,
    common2 = 3002,
    common3 = 3003,
};

// A transfer between host memory and a device's texture or buffer that the device could not do (a
// lost device, memory running out). The CPU device never throws it; a frame that meets it fails.
class DeviceFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zlk::sys::metal
