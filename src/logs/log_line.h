// Builds one message with stream insertions and hands it to the logger when the line ends:
//     LogLine(logger, kLevelError) << "loadImage error: " << e.what();
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>

#include "logs/logger.h"

namespace zlk::logs {

class LogLine {
public:
    // `logger` is not owned and must outlive the line; a null logger drops the message.
    LogLine(ILogger* logger, int32_t level) : logger_(logger), level_(level) {}
    // Calls the logger's log() exactly once with the collected text; an exception it throws is
    // swallowed, since this runs in a destructor and logging must never take the caller down.
    ~LogLine();

    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <typename Value>
    LogLine& operator<<(const Value& value) {
        stream_ << value;
        return *this;
    }
    // Manipulators such as std::hex.
    LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        stream_ << manipulator;
        return *this;
    }
    LogLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        stream_ << manipulator;
        return *this;
    }

private:
    ILogger* logger_;
    int32_t level_;
    std::ostringstream stream_;
};

}  // namespace zlk::logs
