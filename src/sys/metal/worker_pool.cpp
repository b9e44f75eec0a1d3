#include "sys/metal/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zlk::sys::metal {

namespace {

// Workers serve every pipeline of the process, so they run on the process's CPUs (those of its
// main thread, which `taskset` and the like set), not on those of the thread that happened to make
// them first: an application that pins each of its pipeline threads to a core would otherwise put
// all of the device's work on the first one's core.
void takeTheProcessCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(getpid(), sizeof cpus, &cpus) == 0) sched_setaffinity(0, sizeof cpus, &cpus);
}

}  // namespace

struct WorkerPool::Job {
    uint64_t count = 0;
    uint64_t bands = 0;
    Work work = nullptr;
    void* context = nullptr;
    std::atomic<uint64_t> next{0};    // next band to claim
    std::atomic<bool> failed{false};  // a band threw: claim no more
    std::mutex mutex;                 // guards finished, error
    std::condition_variable allFinished;
    uint64_t finished = 0;
    std::exception_ptr error;
};

WorkerPool::WorkerPool(uint32_t threadCount) : threadCount_(std::max<uint32_t>(threadCount, 1)) {
    // Every caller's job, and one more per worker that may still hold a finished one.
    spareJobs_.resize(size_t{threadCount_} * 2 + 2);
    for (std::shared_ptr<Job>& job : spareJobs_) job = std::make_shared<Job>();
    jobs_.reserve(spareJobs_.size());
    workers_.reserve(threadCount_ - 1);
    for (uint32_t i = 1; i < threadCount_; ++i)
        workers_.emplace_back([this] {
            takeTheProcessCpus();
            workerLoop();
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// Claims and runs bands until none is left; true when this call ran the job's last band.
bool WorkerPool::runBands(Job& job) {
    uint64_t ran = 0;
    std::exception_ptr error;
    for (;;) {
        const uint64_t band = job.next.fetch_add(1, std::memory_order_relaxed);
        if (band >= job.bands) break;
        ++ran;
        if (job.failed.load(std::memory_order_relaxed)) continue;  // skipped, still counted
        const uint64_t first = job.count * band / job.bands;
        const uint64_t last = job.count * (band + 1) / job.bands;
        try {
            job.work(job.context, first, last);
        } catch (...) {
            job.failed.store(true, std::memory_order_relaxed);
            if (!error) error = std::current_exception();
        }
    }
    if (ran == 0) return false;
    std::lock_guard lock(job.mutex);
    if (error && !job.error) job.error = error;
    job.finished += ran;
    if (job.finished != job.bands) return false;
    job.allFinished.notify_all();
    return true;
}

void WorkerPool::run(uint64_t count, Work work, void* context) {
    if (count == 0) return;
    if (threadCount_ == 1 || count == 1) {
        work(context, 0, count);
        return;
    }
    // Jobs are made with the pool and used again once no worker holds them any more (a worker that
    // found no band left may still be letting go of one), so a dispatch allocates nothing.
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<Job>& candidate : spareJobs_)
            if (candidate.use_count() == 1) {
                job = candidate;
                break;
            }
    }
    if (!job) job = std::make_shared<Job>();
    job->next.store(0, std::memory_order_relaxed);
    job->failed.store(false, std::memory_order_relaxed);
    job->finished = 0;
    job->error = nullptr;
    job->count = count;
    // A few bands per thread evens out rows of unequal cost.
    job->bands = std::min<uint64_t>(count, uint64_t{threadCount_} * 4);
    job->work = work;
    job->context = context;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    wake_.notify_all();
    runBands(*job);
    {
        std::unique_lock lock(job->mutex);
        job->allFinished.wait(lock, [&] { return job->finished == job->bands; });
    }
    {
        std::lock_guard lock(mutex_);
        std::erase(jobs_, job);
    }
    if (job->error) {
        const std::exception_ptr error = std::exchange(job->error, nullptr);
        std::rethrow_exception(error);
    }
}

void WorkerPool::workerLoop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] {
                if (stopping_) return true;
                // Jobs whose bands are all claimed stay listed until their caller removes them.
                return std::any_of(jobs_.begin(), jobs_.end(),
                                   [](const auto& j) { return j->next.load(std::memory_order_relaxed) < j->bands; });
            });
            if (stopping_) return;
            for (const auto& j : jobs_)
                if (j->next.load(std::memory_order_relaxed) < j->bands) {
                    job = j;
                    break;
                }
        }
        // Bands are claimed without the lock: another thread may have taken the last ones since
        // the wait saw them.
        if (job) runBands(*job);
    }
}

}  // namespace zlk::sys::metal
