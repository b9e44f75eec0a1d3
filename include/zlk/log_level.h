// The levels of the library's diagnostic messages: the first argument of ILogger::log (zlk/sdk.h).
#pragma once

#include <cstdint>

namespace zlk {

enum class LogLevel : int32_t {
    debug = 0,
    info = 1,  // news: which compute device a GPU engine runs on
    warning = 2,
    error = 3,  // why an operation was refused or failed
};

// True for the levels whose messages say why something was refused or failed (warning and above);
// debug and info messages are news and explain no result code. An application that shows the
// reason for a refusal keeps these and lets the others pass.
constexpr bool explainsFailure(int32_t level) noexcept { return level >= static_cast<int32_t>(LogLevel::warning); }

}  // namespace zlk
