#include "server/Scheduling.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "server/Log.h"
#include "server/Metrics.h"
#include "server/schedule/Schedule.h"

namespace zarnexd {
namespace {
JobId idOf(const std::string& s)
{
    return std::stoll(s);
}

// Stored times are milliseconds; the clock holds less (about 1677 to 2262). A stored value beyond what it
// holds is taken as the nearest end, never wrapped.
schedule::TimePoint fromMs(std::int64_t ms)
{
    using D = schedule::TimePoint::duration;
    constexpr auto lo = std::chrono::duration_cast<std::chrono::milliseconds>(D::min()).count() + 1;
    constexpr auto hi = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count() - 1;
    return schedule::TimePoint(std::chrono::duration_cast<D>(std::chrono::milliseconds(std::clamp(ms, lo, hi))));
}

std::int64_t toMs(schedule::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
} // namespace

Scheduling::Scheduling(Store& store, Runner& runner, const schedule::TimeSource* time, Metrics* metrics)
    : store_(store), runner_(runner), metrics_(metrics),
      ownTime_(time ? nullptr : std::make_unique<schedule::SystemTime>()), time_(time ? time : ownTime_.get())
{
    for (auto& [id, props] : store_.allJobs())
        if (relevant(props))
            cache_[id] = std::move(props);

    schedule::Scheduler::Hooks hooks;
    hooks.jobs = [this] {
        auto last = store_.lastScheduled();
        auto running = runner_.runningJobs();
        std::lock_guard g(mutex_);
        std::vector<schedule::JobState> jobs;
        jobs.reserve(cache_.size());
        for (const auto& [id, props] : cache_) {
            schedule::JobState s;
            s.id = std::to_string(id);
            s.properties = props;
            if (auto it = last.find(id); it != last.end())
                s.lastScheduled = fromMs(it->second);
            s.running = running.count(id) > 0;
            jobs.push_back(std::move(s));
        }
        return jobs;
    };
    hooks.start = [this](const std::string& id, schedule::TimePoint due) {
        RunEnded ended = [this](JobId job, RunStatus status) { runEnded(job, status); };
        std::function<void()> started;
        if (metrics_) {
            metrics_->scheduleLag(std::chrono::duration<double>(time_->now() - due).count());
            auto hooks = metrics_->runHooks(Trigger::Schedule, std::move(ended));
            ended = std::move(hooks.ended);
            started = std::move(hooks.started);
        }
        auto a = runner_.runJob(idOf(id), false, std::move(ended), std::move(started));
        if (!a.status)
            log::warning("a scheduled run did not start", {{"job", id}, {"error", a.error()}});
    };
    hooks.markScheduled = [this](const std::string& id, schedule::TimePoint due) {
        store_.setLastScheduled(idOf(id), toMs(due));
    };
    hooks.disable = [this](const std::string& id) {
        (void)store_.updateJob(idOf(id), {{"DISABLED", "Y"}}, {}); // a job removed meanwhile needs nothing
        refresh(idOf(id));
    };
    hooks.clearSkip = [this](const std::string& id) {
        (void)store_.updateJob(idOf(id), {{"SKIP", "N"}}, {});
        refresh(idOf(id));
    };
    scheduler_ = std::make_unique<schedule::Scheduler>(*time_, std::move(hooks));
}

Scheduling::~Scheduling()
{
    stop();
}

bool Scheduling::relevant(const Properties& props)
{
    auto is = [&](const char* name, const char* v) {
        auto it = props.find(name);
        return it != props.end() && it->second.find(v) != std::string::npos;
    };
    auto type = props.find("SCHEDULE_TYPE");
    bool scheduled = type != props.end() && type->second.find_first_not_of(' ') != std::string::npos;
    return scheduled || is("RETRY_ON_ERROR", "Y") || is("DISABLE_ON_ERROR", "Y");
}

void Scheduling::refresh(JobId id)
{
    auto props = store_.properties(id);
    {
        std::lock_guard g(mutex_);
        if (props && relevant(*props))
            cache_[id] = std::move(*props);
        else
            cache_.erase(id);
    }
    scheduler_->wake();
}

void Scheduling::jobChanged(JobId id)
{
    refresh(id);
}

void Scheduling::jobRemoved(JobId id)
{
    {
        std::lock_guard g(mutex_);
        cache_.erase(id);
    }
    scheduler_->wake();
}

void Scheduling::runEnded(JobId id, RunStatus status)
{
    scheduler_->runFinished(std::to_string(id), status != RunStatus::Succeeded);
}

std::string Scheduling::nextRunTime(JobId id)
{
    Properties props;
    {
        std::lock_guard g(mutex_);
        auto it = cache_.find(id);
        if (it == cache_.end())
            return std::string();
        props = it->second;
    }
    auto next = schedule::nextRun(props, time_->now());
    return next ? schedule::formatLocal(*next) : std::string();
}

void Scheduling::start()
{
    scheduler_->start();
}
void Scheduling::tick()
{
    scheduler_->tick();
}
void Scheduling::stop()
{
    if (scheduler_)
        scheduler_->stop();
}

} // namespace zarnexd
