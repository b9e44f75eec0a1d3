// Where timers read the time. The library reads the steady clock; tests give a clock they move by
// hand, so time-driven behaviour (refresh periods, throttling) is checked without waiting.
#pragma once

#include <cstdint>

namespace zlk::utils {

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic nanoseconds from an arbitrary origin.
    virtual int64_t nowNanoseconds() const = 0;
};

// The process's steady clock; lives for the whole program.
const IClock& steadyClock();

}  // namespace zlk::utils
