// One unit of background work and the interface the task runner drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zlk::utils {

class IAsyncTask {
public:
    virtual ~IAsyncTask() = default;
    // Does the work. Implementations report failures through their own state and must not throw.
    virtual void run() = 0;
};

// A function returning T, run once in the background. The frame thread polls isFinished() (a single
// atomic read) and then picks up the value or the exception with get().
template <typename T>
class AsyncTask final : public IAsyncTask {
public:
    // State values; 1 is never used.
    static constexpr int32_t kPending = 0;
    static constexpr int32_t kRunning = 2;
    static constexpr int32_t kFinished = 3;
    static constexpr int32_t kFailed = 4;

    explicit AsyncTask(std::function<T()> function) : function_(std::move(function)) {}

    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;

    // Runs the function if the task is still pending; a second call does nothing. Never throws:
    // the value or the exception is stored, then the state is published, so a reader that sees
    // kFinished or kFailed may read them without further synchronisation.
    void run() override {
        int32_t expected = kPending;
        if (!state_.compare_exchange_strong(expected, kRunning)) {
            return;
        }
        try {
            // An empty std::function throws std::bad_function_call here.
            T value = function_();
            if (result_) {
                *result_ = std::move(value);
            } else {
                result_.emplace(std::move(value));
            }
            state_.store(kFinished);
        } catch (...) {
            error_ = std::current_exception();
            state_.store(kFailed);
        }
    }

    bool isFinished() const {
        const int32_t state = state_.load();
        return state == kFinished || state == kFailed;
    }

    int32_t state() const { return state_.load(); }

    // The value of a finished task. Rethrows the function's exception if it threw; throws
    // std::runtime_error("Not finished") while the task is pending or running, and
    // std::bad_optional_access if no value is engaged.
    T& get() {
        if (!isFinished()) {
            throw std::runtime_error("Not finished");
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        return result_.value();
    }

private:
    std::atomic<int32_t> state_{kPending};
    std::function<T()> function_;
    std::optional<T> result_;
    std::exception_ptr error_;
};

}  // namespace zlk::utils
