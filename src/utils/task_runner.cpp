#include "utils/task_runner.h"

#include <utility>

namespace zlk::utils {

AsyncTaskRunner::~AsyncTaskRunner() { waitUntilIdle(); }

void AsyncTaskRunner::waitUntilIdle() {
    // Only enqueue() replaces the future, and only when no worker is running; the caller does not
    // enqueue meanwhile, so the future read here is the one of the last worker, which drains the
    // queue before it ends. Waiting on an std::async future joins its thread.
    if (worker_.valid()) {
        worker_.wait();
    }
}

void AsyncTaskRunner::enqueue(std::shared_ptr<IAsyncTask> task) {
    if (!task) {
        return;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (workerRunning_) {
        return;
    }
    // The previous worker has already found the queue empty; this only joins its thread.
    if (worker_.valid()) {
        worker_.wait();
    }
    worker_ = std::async(std::launch::async, [this] { workerLoop(); });
    workerRunning_ = true;
}

void AsyncTaskRunner::workerLoop() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        std::list<std::shared_ptr<IAsyncTask>> batch;
        batch.swap(queue_);
        lock.unlock();
        for (const auto& task : batch) {
            // run() is not supposed to throw; if an implementation does anyway, the worker keeps
            // going so that the tasks behind it still run and the runner does not stay "running".
            try {
                task->run();
            } catch (...) {
            }
        }
        lock.lock();
        // Tasks their submitters have already dropped are destroyed here.
        batch.clear();
    }
    workerRunning_ = false;
}

}  // namespace zlk::utils
