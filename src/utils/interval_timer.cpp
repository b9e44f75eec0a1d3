/*
 * Supplies the default steady clock and decides whether a timer's period is over by comparing
 * clock readings.
 */
#include "utils/interval_timer.h"

#include <chrono>

namespace zlk::utils {

namespace {

class SteadyClock final : public IClock {
public:
    int64_t nowNanoseconds() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

const IClock& steadyClock() {
    static const SteadyClock clock;
    return clock;
}

void IntervalTimer::restart(int64_t intervalMs) {
    interval_ = intervalMs;
    start_ = clock_->nowNanoseconds();
    forced_ = false;
}

// With an interval of 5, a difference of 5'000'000 ns is still false and 5'000'001 is true.
bool IntervalTimer::elapsed() const { return forced_ || clock_->nowNanoseconds() - start_ > interval_ * 1'000'000; }

}  // namespace zlk::utils
