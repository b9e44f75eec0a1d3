/*
 * Reduces the GPU engine's device description to a bare device name, or wraps it as the reason in
 * "none (...)".
 */
#include <string>
#include <string_view>

#include "gpu/metal/gpu_engine.h"
#include "zlk/sdk.h"

namespace zlk {

const char* gpuEngineComputeDevice() noexcept {
    static constexpr std::string_view kChosen = "Compute device: ";
    thread_local std::string answer;
    try {
        const std::string description = gpu::metal::gpuEngineDeviceDescription();
        answer = description.starts_with(kChosen) ? description.substr(kChosen.size()) : "none (" + description + ")";
        return answer.c_str();
    } catch (...) {
        // A literal, because building a string here could throw again inside a noexcept function.
        return "none (the library could not look for a device)";
    }
}

}  // namespace zlk
