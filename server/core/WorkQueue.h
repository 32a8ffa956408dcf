#pragma once
// The one work queue of the server: threads taking jobs in order from a queue.
// - Fixed: a number of threads started together, and a bounded queue. A job beyond the bound is refused, not
//   queued, so a flood of work costs a refusal and no memory.
// - Elastic: a thread per job when none waits for work, each ending after it has waited `idle` for one; no
//   bound, for work that must never be refused (a run followed to its end).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ThreadSafety.h"

namespace zarnexd {

class WorkQueue {
public:
    struct Elastic {
        std::chrono::milliseconds idle;
    };
    // `queue`: jobs that may wait for a thread beyond those an idle thread takes at once.
    WorkQueue(std::string name, int threads, std::size_t queue);
    WorkQueue(std::string name, Elastic elastic);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Starts a fixed queue's threads; jobs submitted before wait for them. An elastic queue needs no start.
    void start() EXCLUDES(mutex_);
    // False when the queue is full or stopping: the job is not run. An elastic queue throws
    // std::system_error when no thread can be made for the job, which is then not run either.
    bool submit(std::function<void()> job) EXCLUDES(mutex_);
    // Waits until no job waits or runs; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    // Waits `delay` on a job's thread; false, at once, when the queue stops meanwhile.
    bool pause(std::chrono::milliseconds delay) EXCLUDES(mutex_);
    enum class Queued { Dropped, Run };
    // Waits for the jobs under way; the queued ones are dropped, unrun, or run first. Idempotent.
    void stop(Queued queued = Queued::Dropped) EXCLUDES(mutex_);

    // Jobs running now, jobs waiting for a thread, and the threads there are.
    int running() EXCLUDES(mutex_);
    std::size_t waiting() EXCLUDES(mutex_);
    std::size_t threads() EXCLUDES(mutex_);

private:
    void work() EXCLUDES(mutex_);
    bool takeWork() REQUIRES(mutex_); // waits for a job; false when the thread should end
    void joinFinished() REQUIRES(mutex_);

    const std::string name_;
    const int threads_;
    const std::size_t limit_;
    const bool elastic_ = false;
    const std::chrono::milliseconds idleFor_{0};
    Mutex mutex_;
    std::condition_variable wake_, idle_, stopped_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    std::size_t idleThreads_ GUARDED_BY(mutex_) = 0; // a job for one of them is not counted as queued
    int running_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool runQueued_ GUARDED_BY(mutex_) = false; // the stop runs what is queued
    std::list<std::thread> pool_ GUARDED_BY(mutex_);
    std::vector<std::thread::id> finished_ GUARDED_BY(mutex_); // elastic threads that ended, to be joined
};

} // namespace zarnexd
