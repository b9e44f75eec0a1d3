#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/async_task.h"
#include "utils/task_runner.h"

namespace zlk::utils {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that normally end in microseconds; only reached when the code is broken.
constexpr auto kWaitLimit = 10s;

template <typename T>
bool waitFinished(const AsyncTask<T>& task) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!task.isFinished()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --- AsyncTask, run directly on the test thread ---

TEST(AsyncTaskTest, PendingTaskIsNotFinishedAndGetThrowsNotFinished) {
    AsyncTask<int> task([] { return 1; });
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(task.state(), AsyncTask<int>::kPending);
    try {
        task.get();
        FAIL() << "get() on a pending task returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Not finished");
    }
}

TEST(AsyncTaskTest, FinishedTaskReturnsTheValue) {
    AsyncTask<std::string> task([] { return std::string("lut"); });
    task.run();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(task.state(), AsyncTask<std::string>::kFinished);
    EXPECT_EQ(task.get(), "lut");
}

TEST(AsyncTaskTest, FailedTaskRethrowsTheFunctionsException) {
    AsyncTask<int> task([]() -> int { throw TestError("no faces"); });
    task.run();  // must not let the exception escape
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(task.state(), AsyncTask<int>::kFailed);
    try {
        task.get();
        FAIL() << "get() on a failed task returned";
    } catch (const TestError& error) {
        EXPECT_STREQ(error.what(), "no faces");
    }
}

TEST(AsyncTaskTest, EmptyFunctionFailsWithBadFunctionCall) {
    AsyncTask<int> task(std::function<int()>{});
    task.run();
    EXPECT_EQ(task.state(), AsyncTask<int>::kFailed);
    EXPECT_THROW(task.get(), std::bad_function_call);
}

TEST(AsyncTaskTest, RunsItsFunctionAtMostOnce) {
    int calls = 0;
    AsyncTask<int> task([&calls] { return ++calls; });
    task.run();
    task.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(task.get(), 1);
}

// --- AsyncTaskRunner ---

// Records the order in which tasks run, on which worker, and how many run at the same time.
struct RunLog {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};

    std::function<int()> task(std::string name, std::function<void()> body = {}) {
        return [this, name = std::move(name), body = std::move(body)] {
            const int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            if (body) {
                body();
            }
            {
                std::lock_guard lock(mutex);
                order.push_back(name);
                threads.push_back(std::this_thread::get_id());
            }
            --active;
            return 0;
        };
    }
};

TEST(AsyncTaskRunnerTest, RunsTasksInOrderOneAtATimeOnOneWorker) {
    RunLog log;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // A holds the worker until B and C are queued, so all three meet the same worker.
    auto a = std::make_shared<AsyncTask<int>>(log.task("A", [opened] { opened.wait(); }));
    auto b = std::make_shared<AsyncTask<int>>(log.task("B"));
    auto c = std::make_shared<AsyncTask<int>>(log.task("C"));

    AsyncTaskRunner runner;
    runner.enqueue(a);
    runner.enqueue(b);
    runner.enqueue(c);
    gate.set_value();
    ASSERT_TRUE(waitFinished(*c));

    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.order, (std::vector<std::string>{"A", "B", "C"}));
    ASSERT_EQ(log.threads.size(), 3U);
    EXPECT_EQ(log.threads[0], log.threads[1]);
    EXPECT_EQ(log.threads[1], log.threads[2]);
    EXPECT_NE(log.threads[0], std::this_thread::get_id());
    EXPECT_EQ(log.maxActive.load(), 1);
    EXPECT_TRUE(a->isFinished());
    EXPECT_TRUE(b->isFinished());
}

// Set on each worker thread by the first task it runs; its destructor runs when that thread ends.
// Thread ids may be reused by a later thread, thread-local storage is fresh on every new thread.
struct WorkerMarker {
    std::promise<void>* exited = nullptr;
    ~WorkerMarker() {
        if (exited != nullptr) {
            exited->set_value();
        }
    }
};
thread_local WorkerMarker workerMarker;

TEST(AsyncTaskRunnerTest, WorkerEndsWhenIdleAndALaterTaskStartsANewOne) {
    std::promise<void> firstWorkerExited;
    auto exited = firstWorkerExited.get_future();

    AsyncTaskRunner runner;
    auto first = std::make_shared<AsyncTask<bool>>([&firstWorkerExited] {
        workerMarker.exited = &firstWorkerExited;
        return true;
    });
    runner.enqueue(first);
    // No thread may stay alive without work: the first worker ends on its own.
    ASSERT_EQ(exited.wait_for(kWaitLimit), std::future_status::ready);

    auto second = std::make_shared<AsyncTask<bool>>([] { return workerMarker.exited == nullptr; });
    runner.enqueue(second);
    ASSERT_TRUE(waitFinished(*second));
    EXPECT_TRUE(second->get()) << "the second task ran on the first worker's thread";
}

TEST(AsyncTaskRunnerTest, WaitUntilIdleReturnsWithEveryTaskRunAndTheWorkerEnded) {
    std::promise<void> workerExited;
    auto exited = workerExited.get_future();
    auto slow = std::make_shared<AsyncTask<int>>([&workerExited] {
        workerMarker.exited = &workerExited;
        std::this_thread::sleep_for(30ms);  // still running when the wait begins
        return 1;
    });
    auto next = std::make_shared<AsyncTask<int>>([] { return 2; });

    AsyncTaskRunner runner;
    runner.waitUntilIdle();  // nothing enqueued yet: returns at once
    runner.enqueue(slow);
    runner.enqueue(next);
    runner.waitUntilIdle();
    EXPECT_TRUE(slow->isFinished());
    EXPECT_TRUE(next->isFinished());
    // Not "soon": the worker thread, with its thread-local storage, is gone when the wait returns.
    EXPECT_EQ(exited.wait_for(0s), std::future_status::ready);

    auto later = std::make_shared<AsyncTask<int>>([] { return 3; });
    runner.enqueue(later);  // a new worker starts after a wait
    runner.waitUntilIdle();
    EXPECT_EQ(later->get(), 3);
}

TEST(AsyncTaskRunnerTest, NullTaskIsIgnored) {
    AsyncTaskRunner runner;
    runner.enqueue(nullptr);  // a worker running a null task would crash
    auto task = std::make_shared<AsyncTask<int>>([] { return 7; });
    runner.enqueue(task);
    ASSERT_TRUE(waitFinished(*task));
    EXPECT_EQ(task->get(), 7);
}

TEST(AsyncTaskRunnerTest, DestructionWaitsForQueuedTasks) {
    auto slow = std::make_shared<AsyncTask<int>>([] {
        std::this_thread::sleep_for(50ms);  // keeps the others queued while the runner is destroyed
        return 1;
    });
    auto second = std::make_shared<AsyncTask<int>>([] { return 2; });
    auto third = std::make_shared<AsyncTask<int>>([] { return 3; });
    {
        AsyncTaskRunner runner;
        runner.enqueue(slow);
        runner.enqueue(second);
        runner.enqueue(third);
    }
    EXPECT_TRUE(slow->isFinished());
    EXPECT_TRUE(second->isFinished());
    EXPECT_TRUE(third->isFinished());
    EXPECT_EQ(third->get(), 3);
}

TEST(AsyncTaskRunnerTest, TaskFailureDoesNotStopTheQueue) {
    AsyncTaskRunner runner;
    auto failing = std::make_shared<AsyncTask<int>>([]() -> int { throw TestError("bad cube"); });
    auto next = std::make_shared<AsyncTask<int>>([] { return 5; });
    runner.enqueue(failing);
    runner.enqueue(next);
    ASSERT_TRUE(waitFinished(*next));
    EXPECT_THROW(failing->get(), TestError);
    EXPECT_EQ(next->get(), 5);
}

// The runner holds the only reference once the submitter drops its own; the task must still run
// and be released afterwards.
TEST(AsyncTaskRunnerTest, RunsAndReleasesATaskTheSubmitterDropped) {
    std::promise<void> ran;
    auto done = ran.get_future();
    auto task = std::make_shared<AsyncTask<int>>([&ran] {
        ran.set_value();
        return 0;
    });
    std::weak_ptr<AsyncTask<int>> watch = task;
    AsyncTaskRunner runner;
    runner.enqueue(std::move(task));
    ASSERT_EQ(done.wait_for(kWaitLimit), std::future_status::ready);
    // Released by the worker once its batch is done, not only when the runner goes away.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zlk::utils
