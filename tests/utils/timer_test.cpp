#include <gtest/gtest.h>

#include <chrono>

#include "support/manual_background.h"
#include "utils/interval_timer.h"

namespace zlk::utils {
namespace {

// An interval no test run will reach.
constexpr int64_t kHourMs = 60 * 60 * 1000;

TEST(IntervalTimerTest, NewTimerIsElapsed) {
    const IntervalTimer timer;
    EXPECT_TRUE(timer.elapsed());
}

TEST(IntervalTimerTest, RestartStartsAFreshPeriod) {
    IntervalTimer timer;
    timer.restart(kHourMs);
    EXPECT_FALSE(timer.elapsed());
}

TEST(IntervalTimerTest, ElapsesOnlyOnceStrictlyMoreThanTheIntervalHasPassed) {
    testing_support::ManualClock clock;
    IntervalTimer timer(clock);
    timer.restart(100);
    clock.advanceNs(100'000'000);
    EXPECT_FALSE(timer.elapsed());
    clock.advanceNs(1);
    EXPECT_TRUE(timer.elapsed());
    timer.restart(100);  // a new period from the clock's current time
    EXPECT_FALSE(timer.elapsed());
}

TEST(IntervalTimerTest, TheSteadyClockElapsesAZeroInterval) {
    IntervalTimer timer;
    timer.restart(0);
    // Strictly more than 0 ns must pass; the clock advances, so this ends almost at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!timer.elapsed() && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(timer.elapsed());
}

TEST(IntervalTimerTest, ForceElapsesAtOnceUntilTheNextRestart) {
    IntervalTimer timer;
    timer.restart(kHourMs);
    timer.force();
    EXPECT_TRUE(timer.elapsed());
    EXPECT_TRUE(timer.elapsed()) << "reading elapsed() must not consume the force";
    timer.restart(kHourMs);
    EXPECT_FALSE(timer.elapsed());
}

}  // namespace
}  // namespace zlk::utils
