// Where the library's diagnostic messages go. The application may install its own logger; the
// default one discards everything.
#pragma once

#include <cstdint>
#include <string_view>

#include "zlk/log_level.h"

namespace zlk::logs {

// Message levels, the public ones (zlk/log_level.h): the library reports errors, and which compute
// device a GPU engine runs on as info.
inline constexpr int32_t kLevelDebug = static_cast<int32_t>(LogLevel::debug);
inline constexpr int32_t kLevelInfo = static_cast<int32_t>(LogLevel::info);
inline constexpr int32_t kLevelWarning = static_cast<int32_t>(LogLevel::warning);
inline constexpr int32_t kLevelError = static_cast<int32_t>(LogLevel::error);

// One message. The text is not terminated, and it and the record are valid only during log().
struct LogMessage {
    int32_t level = kLevelError;
    std::string_view text;
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void log(const LogMessage& message) = 0;
};

class NullLogger final : public ILogger {
public:
    void log(const LogMessage& /*message*/) override {}
};

}  // namespace zlk::logs
