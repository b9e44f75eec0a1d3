// Background work under the test's control: a task runner that only queues until told to run, and
// a clock that moves only when advanced. A pipeline given both is deterministic: no thread, no sleep.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "utils/clock.h"
#include "utils/task_runner.h"

namespace zlk::testing_support {

class ManualTaskRunner final : public utils::ITaskRunner {
public:
    void enqueue(std::shared_ptr<utils::IAsyncTask> task) override {
        if (task) queue_.push_back(std::move(task));
    }
    // Runs every queued task, oldest first, including any a task enqueues; returns how many ran.
    int runAll() {
        int count = 0;
        while (!queue_.empty()) {
            const std::shared_ptr<utils::IAsyncTask> task = std::move(queue_.front());
            queue_.pop_front();
            task->run();
            ++count;
        }
        return count;
    }
    size_t pending() const { return queue_.size(); }
    // Nothing runs on its own here: idle is every queued task run.
    void waitUntilIdle() override { runAll(); }

private:
    std::deque<std::shared_ptr<utils::IAsyncTask>> queue_;
};

class ManualClock final : public utils::IClock {
public:
    int64_t nowNanoseconds() const override { return now_; }
    void advanceMs(int64_t milliseconds) { now_ += milliseconds * 1'000'000; }
    void advanceNs(int64_t nanoseconds) { now_ += nanoseconds; }

private:
    int64_t now_ = 1'000'000'000;
};

}  // namespace zlk::testing_support
