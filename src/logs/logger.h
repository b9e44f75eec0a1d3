// Where the library's diagnostic messages go. The application may install its own logger; the
// default one discards everything.
#pragma once

#include <cstdint>
#include <string_view>

namespace zlk::logs {

// Message levels. The library itself reports errors only.
inline constexpr int32_t kLevelDebug = 0;
inline constexpr int32_t kLevelInfo = 1;
inline constexpr int32_t kLevelWarning = 2;
inline constexpr int32_t kLevelError = 3;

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
