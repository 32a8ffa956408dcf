#include "server/core/WorkQueue.h"

#include <algorithm>

#include "server/core/Log.h"

namespace zarnexd {

WorkQueue::WorkQueue(std::string name, int threads, std::size_t queue)
    : name_(std::move(name)), threads_(std::max(1, threads)), limit_(queue)
{
}

WorkQueue::WorkQueue(std::string name, Elastic elastic)
    : name_(std::move(name)), threads_(0), limit_(0), elastic_(true), idleFor_(elastic.idle)
{
}

WorkQueue::~WorkQueue()
{
    stop();
}

void WorkQueue::start()
{
    MutexLock lock(mutex_);
    if (elastic_ || !pool_.empty() || stopping_)
        return;
    for (int i = 0; i < threads_; ++i)
        pool_.emplace_back([this] { work(); });
}

bool WorkQueue::submit(std::function<void()> job)
{
    MutexLock lock(mutex_);
    if (stopping_ || (!elastic_ && jobs_.size() >= idleThreads_ && jobs_.size() - idleThreads_ >= limit_))
        return false;
    jobs_.push_back(std::move(job));
    // A thread that waits for work takes it; only when every thread is busy is an elastic one made.
    if (!elastic_ || idleThreads_ >= jobs_.size()) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    joinFinished();
    try {
        pool_.emplace_back([this] { work(); });
    } catch (...) {
        // No thread for it: the job is not run, and its captures go outside the lock (they may take locks).
        auto lost = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        throw;
    }
    return true;
}

bool WorkQueue::waitIdle(std::chrono::milliseconds timeout)
{
    MutexLock lock(mutex_);
    return waitFor(idle_, mutex_, timeout, [this]() REQUIRES(mutex_) { return jobs_.empty() && running_ == 0; });
}

bool WorkQueue::pause(std::chrono::milliseconds delay)
{
    MutexLock lock(mutex_);
    return !waitFor(stopped_, mutex_, delay, [this]() REQUIRES(mutex_) { return stopping_; });
}

void WorkQueue::stop(Queued queued)
{
    std::deque<std::function<void()>> dropped;
    std::list<std::thread> threads;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        runQueued_ = runQueued_ || queued == Queued::Run;
        if (!runQueued_)
            dropped.swap(jobs_);
        threads.swap(pool_);
        finished_.clear(); // their threads are among those joined here
    }
    wake_.notify_all();
    stopped_.notify_all();
    for (auto& t : threads)
        if (t.joinable())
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

std::size_t WorkQueue::threads()
{
    MutexLock lock(mutex_);
    return pool_.size() - finished_.size();
}

void WorkQueue::joinFinished()
{
    // An ended thread said so in its last hold of the lock, so it is past every use of the queue: joined
    // here, by the next thread's maker.
    for (const auto id : finished_) {
        auto it = std::find_if(pool_.begin(), pool_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it != pool_.end()) {
            it->join();
            pool_.erase(it);
        }
    }
    finished_.clear();
}

bool WorkQueue::takeWork()
{
    ++idleThreads_;
    auto ready = [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); };
    if (elastic_)
        waitFor(wake_, mutex_, idleFor_, ready);
    else
        wait(wake_, mutex_, ready);
    --idleThreads_;
    // Queued work is taken even at a stop that runs it; an elastic thread that waited in vain ends.
    return !jobs_.empty() && (!stopping_ || runQueued_);
}

void WorkQueue::work()
{
    MutexLock lock(mutex_);
    while (takeWork()) {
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
        job = nullptr; // its captures go before the lock is taken again
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0)
            idle_.notify_all();
    }
    if (elastic_ && !stopping_)
        finished_.push_back(std::this_thread::get_id());
}

} // namespace zarnexd
