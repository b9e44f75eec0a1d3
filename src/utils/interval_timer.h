// Throttles periodic work: "if elapsed(), do the work and restart(period)".
#pragma once

#include <cstdint>

#include "utils/clock.h"

namespace zlk::utils {

class IntervalTimer {
public:
    // A new timer is forced: its first elapsed() is true. The clock must outlive the timer.
    explicit IntervalTimer(const IClock& clock = steadyClock()) : clock_(&clock) {}

    // Starts a new period of `intervalMs` milliseconds from now and clears a pending force.
    void restart(int64_t intervalMs);
    // True when forced, or when strictly more than the interval has passed since restart().
    bool elapsed() const;
    // Makes elapsed() true until the next restart().
    void force() { forced_ = true; }

private:
    const IClock* clock_;
    int64_t start_ = 0;     // clock nanoseconds
    int64_t interval_ = 0;  // milliseconds
    bool forced_ = true;
};

}  // namespace zlk::utils
