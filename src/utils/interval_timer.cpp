#include "utils/interval_timer.h"

#include <chrono>

namespace zlk::utils {
namespace {

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void IntervalTimer::restart(int64_t intervalMs) {
    interval_ = intervalMs;
    start_ = nowNanoseconds();
    forced_ = false;
}

bool IntervalTimer::elapsed() const {
    return forced_ || nowNanoseconds() - start_ > interval_ * 1'000'000;
}

}  // namespace zlk::utils
