/*
 * Copies the stream to a string that outlives log(), whose message only views it.
 */
#include "logs/log_line.h"

#include <string>

namespace zlk::logs {

LogLine::~LogLine() {
    if (logger_ == nullptr) {
        return;
    }
    try {
        const std::string text = stream_.str();
        logger_->log(LogMessage{level_, text});
    } catch (...) {
    }
}

}  // namespace zlk::logs
