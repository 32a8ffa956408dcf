#include "server/Scheduling.h"

#include <chrono>
#include <iostream>

#include "server/schedule/Schedule.h"

namespace zarnexd {
namespace {
JobId idOf(const std::string& s)
{
    return std::stoll(s);
}

schedule::TimePoint fromMs(std::int64_t ms)
{
    return schedule::TimePoint(std::chrono::milliseconds(ms));
}

std::int64_t toMs(schedule::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
} // namespace

Scheduling::Scheduling(Store& store, Runner& runner, const schedule::TimeSource* time)
    : store_(store), runner_(runner), ownTime_(time ? nullptr : std::make_unique<schedule::SystemTime>()),
      time_(time ? time : ownTime_.get())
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
        // A due time this far behind was missed (the server was down): the run makes up for it.
        const bool late = time_->now() - due > schedule::Scheduler::lateAfter;
        auto a = runner_.runJob(
            idOf(id), false, [this](JobId job, RunStatus status) { runEnded(job, status); },
            late ? RunTrigger::CatchUp : RunTrigger::Schedule);
        if (!a.status)
            std::cerr << "zarnexd: scheduled run of job " << id << " did not start: " << a.error() << "\n";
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
    // A cancelled run was an operator's decision, not an error: it is not retried and disables nothing.
    scheduler_->runFinished(std::to_string(id), status != RunStatus::Succeeded && status != RunStatus::Cancelled);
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
