#include "utils/cpu_features.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

namespace zlk::utils {

namespace {

VectorLevel detect() noexcept {
#if ZLK_X86
    __builtin_cpu_init();
    // The AVX2 level is the Haswell set: AVX2 with FMA (every processor that has one has the other;
    // the colour-table kernel uses both).
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorLevel::avx2;
    if (__builtin_cpu_supports("sse2")) return VectorLevel::sse2;
#endif
    return VectorLevel::c;
}

VectorLevel environmentCap() noexcept {
    const char* value = std::getenv("ZLK_CPU_FLAGS");
    if (value == nullptr) return VectorLevel::avx2;
    const std::string_view flags(value);
    if (flags == "c") return VectorLevel::c;
    if (flags == "sse2") return VectorLevel::sse2;
    return VectorLevel::avx2;
}

// The environment is read once, at the first question; later caps come from capVectorLevel only.
std::atomic<int>& cap() noexcept {
    static std::atomic<int> value{static_cast<int>(environmentCap())};
    return value;
}

}  // namespace

VectorLevel processorVectorLevel() noexcept {
    static const VectorLevel level = detect();
    return level;
}

VectorLevel vectorLevel() noexcept {
    return std::min(processorVectorLevel(), static_cast<VectorLevel>(cap().load(std::memory_order_relaxed)));
}

VectorLevel capVectorLevel(VectorLevel level) noexcept {
    return static_cast<VectorLevel>(cap().exchange(static_cast<int>(level), std::memory_order_relaxed));
}

}  // namespace zlk::utils
