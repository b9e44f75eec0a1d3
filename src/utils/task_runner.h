// Runs background tasks one at a time, in submission order, on a worker thread that exists only
// while there is work.
#pragma once

#include <future>
#include <list>
#include <memory>
#include <mutex>

#include "utils/async_task.h"

namespace zlk::utils {

// Takes background tasks. The library runs them on AsyncTaskRunner's worker; tests may hold them
// and run them when they choose.
class ITaskRunner {
public:
    virtual ~ITaskRunner() = default;
    // Runs the task some time later, after every task enqueued before it; a null task is ignored.
    // Never waits for a running task.
    virtual void enqueue(std::shared_ptr<IAsyncTask> task) = 0;
    // Returns once every task enqueued so far has run and nothing of the runner is still working.
    // Call it from the thread that enqueues, never from a task.
    virtual void waitUntilIdle() = 0;
};

class AsyncTaskRunner final : public ITaskRunner {
public:
    AsyncTaskRunner() = default;
    // Blocks until every task enqueued so far has run (waitUntilIdle).
    ~AsyncTaskRunner() override;

    AsyncTaskRunner(const AsyncTaskRunner&) = delete;
    AsyncTaskRunner& operator=(const AsyncTaskRunner&) = delete;

    // Appends the task and starts a worker if none is running; a null task is ignored. Never waits
    // for a running task. If the thread cannot be started, the std::system_error propagates and the
    // task stays queued for the next successful enqueue.
    void enqueue(std::shared_ptr<IAsyncTask> task) override;
    // Also joins the worker thread: when it returns, no thread of the runner exists, so nothing
    // the tasks allocated is still held by a running thread.
    void waitUntilIdle() override;

private:
    void workerLoop();

    std::mutex mutex_;
    std::list<std::shared_ptr<IAsyncTask>> queue_;  // not yet taken by the worker, oldest first
    std::future<void> worker_;                      // current or last worker
    bool workerRunning_ = false;
};

}  // namespace zlk::utils
