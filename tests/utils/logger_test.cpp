/*
 * Checks that a LogLine gathers what is streamed into it and hands its logger one message when it
 * is destroyed. Two fake loggers stand at the receiving end: one keeps copies for comparison, the
 * other throws to show that the failure stays inside the line. The inner scopes matter, because
 * the message exists only after the line has gone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logs/log_line.h"
#include "logs/logger.h"

namespace zlk::logs {
namespace {

// Copies each message, since the record is only valid during the call.
class RecordingLogger : public ILogger {
public:
    void log(const LogMessage& message) override { messages.emplace_back(message.level, std::string(message.text)); }
    std::vector<std::pair<int32_t, std::string>> messages;
};

class ThrowingLogger : public ILogger {
public:
    void log(const LogMessage& /*message*/) override {
        // Counted before the throw, so a test can tell a swallowed exception from a logger that
        // was not called.
        ++calls;
        throw std::runtime_error("sink closed");
    }
    int calls = 0;
};

TEST(LogLineTest, LogsOnceAtDestructionWithLevelAndConcatenatedText) {
    RecordingLogger logger;
    {
        LogLine line(&logger, 3);
        line << "abc";
        line << "def";
        EXPECT_TRUE(logger.messages.empty()) << "logged before the line ended";
    }
    ASSERT_EQ(logger.messages.size(), 1U);
    EXPECT_EQ(logger.messages[0].first, 3);
    EXPECT_EQ(logger.messages[0].second, "abcdef");
}

TEST(LogLineTest, FormatsWhatIsStreamed) {
    struct Case {
        const char* name;
        void (*write)(LogLine&);
        int32_t level;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing streamed", [](LogLine&) {}, kLevelError, ""},
        {"numbers", [](LogLine& l) { l << 42 << ' ' << -7 << ' ' << 1.5; }, kLevelInfo, "42 -7 1.5"},
        {"std::string and manipulator", [](LogLine& l) { l << std::string("id=") << std::hex << 255; }, kLevelDebug,
         "id=ff"},
        {"embedded NUL", [](LogLine& l) { l << std::string("a\0b", 3); }, kLevelWarning, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        {
            LogLine line(&logger, c.level);
            c.write(line);
        }
        ASSERT_EQ(logger.messages.size(), 1U);
        EXPECT_EQ(logger.messages[0].first, c.level);
        EXPECT_EQ(logger.messages[0].second, c.expected);
    }
}

TEST(LogLineTest, TemporaryLineLogsAtTheEndOfTheStatement) {
    RecordingLogger logger;
    // The temporary dies at the semicolon, so the message is already recorded when the next
    // statement reads it.
    LogLine(&logger, kLevelError) << "Failure to create pipeline: "
                                  << "no models";
    ASSERT_EQ(logger.messages.size(), 1U);
    EXPECT_EQ(logger.messages[0].second, "Failure to create pipeline: no models");
}

TEST(LogLineTest, ExceptionFromTheLoggerIsSwallowed) {
    ThrowingLogger logger;
    // The line is destroyed inside the macro's block, which puts the logger's exception within the
    // checked code.
    EXPECT_NO_THROW({
        LogLine line(&logger, kLevelError);
        line << "x";
    });
    // Exactly one call: the logger was reached, and the failed message was not sent again.
    EXPECT_EQ(logger.calls, 1);
}

TEST(LogLineTest, NullLoggerDropsTheMessage) {
    EXPECT_NO_THROW({ LogLine(nullptr, kLevelError) << "nobody listens"; });
    NullLogger discard;
    EXPECT_NO_THROW({ LogLine(&discard, kLevelError) << "discarded"; });
}

}  // namespace
}  // namespace zlk::logs
