// A logger that keeps every message it receives, for checking what the library logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logs/logger.h"

namespace zlk::testing {

struct RecordingLogger final : logs::ILogger {
    void log(const logs::LogMessage& message) override {
        messages.emplace_back(message.text);
        levels.push_back(message.level);
    }
    std::vector<std::string> messages;
    std::vector<int32_t> levels;
};

}  // namespace zlk::testing
