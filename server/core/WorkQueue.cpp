#include "server/core/WorkQueue.h"

#include <algorithm>

#include "server/core/Log.h"

namespace zarnexd {

WorkQueue::WorkQueue(std::string name, int threads, std::size_t queue)
    : name_(std::move(name)), threads_(std::max(1, threads)), limit_(queue)
{
}

WorkQueue::~WorkQueue()
{
    stop();
}

void WorkQueue::start()
{
    MutexLock lock(mutex_);
    if (!pool_.empty() || stopping_)
        return;
    for (int i = 0; i < threads_; ++i)
        pool_.emplace_back([this] { work(); });
}

bool WorkQueue::submit(std::function<void()> job)
{
    {
        MutexLock lock(mutex_);
        if (stopping_ || jobs_.size() >= limit_ + idleThreads_)
            return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

bool WorkQueue::waitIdle(std::chrono::milliseconds timeout)
{
    MutexLock lock(mutex_);
    return waitFor(idle_, mutex_, timeout, [this]() REQUIRES(mutex_) { return jobs_.empty() && running_ == 0; });
}

void WorkQueue::stop()
{
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        threads.swap(pool_);
    }
    wake_.notify_all();
    for (auto& t : threads)
        t.join();
    if (!dropped.empty())
        log::debug("work dropped at the stop", {{"queue", name_}, {"jobs", static_cast<long long>(dropped.size())}});
    dropped.clear(); // outside the lock: a job's captures may take locks of their own as they go
    idle_.notify_all();
}

int WorkQueue::running()
{
    MutexLock lock(mutex_);
    return running_;
}

std::size_t WorkQueue::waiting()
{
    MutexLock lock(mutex_);
    return jobs_.size();
}

void WorkQueue::work()
{
    MutexLock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        wait(wake_, mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
        --idleThreads_;
        if (stopping_)
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            log::error("a job of a work queue failed", {{"queue", name_}, {"error", e.what()}});
        } catch (...) {
            log::error("a job of a work queue failed", {{"queue", name_}});
        }
        job = nullptr;
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0)
            idle_.notify_all();
    }
}

} // namespace zarnexd
