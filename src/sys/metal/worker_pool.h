// The threads a dispatch runs on: the calling thread plus threadCount() - 1 workers that sleep
// between dispatches. A dispatch is cut into contiguous bands of work items (row spans of the
// grid); every thread takes the next band until none is left, so a slow band delays only itself.
// The workers run on the CPUs of the process's main thread, whichever thread made the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zlk::sys::metal {

class WorkerPool {
public:
    // Work on items [first, last).
    using Work = void (*)(void* context, uint64_t first, uint64_t last);

    // `threadCount` threads in all, the caller of run() included; at least 1.
    explicit WorkerPool(uint32_t threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    uint32_t threadCount() const { return threadCount_; }

    // Runs work over items [0, count) and returns when every band has run. Several threads may call
    // run at once; their bands share the workers. If a band throws, bands not yet started are
    // skipped and the first exception is rethrown here.
    void run(uint64_t count, Work work, void* context);

    template <class Body>
    void run(uint64_t count, Body& body) {
        run(
            count, [](void* c, uint64_t first, uint64_t last) { (*static_cast<Body*>(c))(first, last); }, &body);
    }

private:
    struct Job;

    static bool runBands(Job& job);
    void workerLoop();

    const uint32_t threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Job>> jobs_;       // a vector keeps its capacity
    std::vector<std::shared_ptr<Job>> spareJobs_;  // taken by run() when only this list holds them
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zlk::sys::metal
