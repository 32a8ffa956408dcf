#pragma once
// The one work queue of the server: a fixed number of threads taking jobs in order from a bounded queue.
// A job beyond the bound is refused, not queued, so a flood of work costs a refusal and no memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ThreadSafety.h"

namespace zarnexd {

class WorkQueue {
public:
    // `queue`: jobs that may wait for a thread beyond those an idle thread takes at once.
    WorkQueue(std::string name, int threads, std::size_t queue);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Starts the threads; jobs submitted before wait for them.
    void start() EXCLUDES(mutex_);
    // False when the queue is full or stopping: the job is not run.
    bool submit(std::function<void()> job) EXCLUDES(mutex_);
    // Waits until no job waits or runs; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    // Waits for the jobs under way; the queued ones are dropped, unrun. Idempotent.
    void stop() EXCLUDES(mutex_);

    // Jobs running now, and jobs waiting for a thread.
    int running() EXCLUDES(mutex_);
    std::size_t waiting() EXCLUDES(mutex_);

private:
    void work() EXCLUDES(mutex_);

    const std::string name_;
    const int threads_;
    const std::size_t limit_;
    Mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    std::size_t idleThreads_ GUARDED_BY(mutex_) = 0; // a job for one of them is not counted as queued
    int running_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> pool_ GUARDED_BY(mutex_);
};

} // namespace zarnexd
