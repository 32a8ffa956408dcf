#include "server/schedule/Scheduling.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <malloc.h>

#include "server/core/Job.h"
#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/ops/Metrics.h"
#include "server/schedule/DueTimes.h"
#include "server/schedule/Schedule.h"
#include "server/store/ActsOn.h"

namespace zarnexd {
namespace {
// How long a start that found the store away waits before it is tried again.
constexpr std::chrono::seconds kStartRetry{1};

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

// A stored scheduled job as the scheduler takes it: its schedule properties (shared) and its last mark.
schedule::JobState stateOf(const ScheduledJob& job, schedule::ShapePtr shape)
{
    schedule::JobState s;
    s.id = std::to_string(job.id);
    if (job.lastScheduledMs)
        s.lastScheduled = fromMs(*job.lastScheduledMs);
    s.shape = std::move(shape);
    return s;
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
    schedule::Scheduler::Hooks hooks;
    hooks.running = [this](const std::string& id) { return runner_.isRunning(idOf(id)); };
    hooks.start = [this](const std::string& id, schedule::TimePoint due) { queueStart(idOf(id), due); };
    hooks.markMany = [this](const std::vector<schedule::Scheduler::Mark>& marks) {
        std::vector<std::pair<JobId, std::int64_t>> rows;
        rows.reserve(marks.size());
        for (const auto& [id, due] : marks)
            rows.emplace_back(idOf(id), toMs(due));
        // A store away (a database outage) holds up none of the starts: each claim marks its own firing.
        try {
            store_.setLastScheduled(rows);
        } catch (const std::exception& e) {
            log::warning("the scheduler's marks could not be stored",
                         {{"jobs", std::to_string(rows.size())}, {"error", e.what()}});
        }
    };
    hooks.disable = [this](const std::string& id) {
        (void)store_.updateJob(idOf(id), {{std::string(prop::kDisabled), "Y"}},
                               {}); // a job removed meanwhile needs nothing
        refresh(idOf(id));
    };
    hooks.clearSkip = [this](const std::string& id) {
        (void)store_.updateJob(idOf(id), {{std::string(prop::kSkip), "N"}}, {});
        refresh(idOf(id));
    };
    hooks.passedOver = [this](const std::vector<schedule::Scheduler::Passed>& passed) {
        std::vector<DueRecord> rows;
        rows.reserve(passed.size());
        const std::int64_t now = toMs(time_->now());
        for (const auto& p : passed)
            rows.push_back({idOf(p.id), toMs(p.due), now, p.fate, p.detail, 0});
        recordDue(rows);
    };
    scheduler_ = std::make_unique<schedule::Scheduler>(*time_, std::move(hooks));
    calendarsChanged();

    // One pass over the rows, each job taken as it is read; jobs with the same schedule share one copy of it.
    // The store reads only the scheduler's properties, without the empty ones: the scheduler's view as it is.
    store_.eachScheduledJob(schedule::schedulerPropertyNames(), [this](ScheduledJob& job) {
        if (!relevant(job.properties))
            return;
        auto shape = scheduler_->shape(std::move(job.properties));
        cache_[job.id] = shape;
        scheduler_->load(stateOf(job, std::move(shape)));
    });
    ::malloc_trim(0); // what the read of the rows took is given back
}

Scheduling::~Scheduling()
{
    stop();
}

Properties Scheduling::schedulerView(const Properties& props)
{
    Properties out;
    for (const auto& name : schedule::schedulerPropertyNames())
        if (auto it = props.find(name); it != props.end() && !it->second.empty())
            out.emplace_hint(out.end(), name, it->second);
    return out;
}

bool Scheduling::relevant(const Properties& props)
{
    return schedulerActsOn(props); // as the stores' indexes and queries select them
}

void Scheduling::refresh(JobId id)
{
    auto props = store_.properties(id);
    {
        std::lock_guard g(mutex_);
        told_.fetch_add(1, std::memory_order_release);
        if (props && relevant(*props)) {
            auto shape = scheduler_->shape(schedulerView(*props));
            cache_[id] = shape;
            scheduler_->set({std::to_string(id), {}, std::nullopt, false, std::move(shape)});
        } else {
            cache_.erase(id);
            scheduler_->remove(std::to_string(id));
        }
    }
    scheduler_->wake();
}

void Scheduling::jobChanged(JobId id)
{
    refresh(id);
}

std::uint64_t Scheduling::changesTold()
{
    return told_.load(std::memory_order_acquire);
}

void Scheduling::jobCreated(JobId id, const Properties& props, const schedule::Parsed& schedule,
                            std::uint64_t toldBefore)
{
    // The store holds `props` as they are, but only its job properties.
    Properties view;
    for (const auto& [name, value] : props)
        if (!value.empty() && schedule::isSchedulerProperty(name) && isJobProperty(name))
            view.emplace_hint(view.end(), name, value);
    // Not known to the scheduler yet, so there is nothing to drop; a change made meanwhile was told itself.
    if (!relevant(view))
        return;
    auto shape = scheduler_->shape(std::move(view));
    auto added = scheduler_->newJob({std::to_string(id), {}, std::nullopt, false, shape}, schedule);
    // The entry is made before the lock is taken, which every create shares.
    decltype(cache_) one;
    one.emplace(id, std::move(shape));
    auto entry = one.extract(one.begin());
    bool taken = false;
    {
        std::lock_guard g(mutex_);
        // A change told since may have been this job's, read after `props` were stored: then the job is read.
        if (told_.load(std::memory_order_relaxed) == toldBefore) {
            if (auto put = cache_.insert(std::move(entry)); !put.inserted)
                put.position->second = std::move(put.node.mapped());
            scheduler_->add(std::move(added)); // wakes the scheduler only if the job is due before it looks anyway
            taken = true;
        }
    }
    if (!taken)
        refresh(id);
}

void Scheduling::jobRemoved(JobId id)
{
    {
        std::lock_guard g(mutex_);
        told_.fetch_add(1, std::memory_order_release);
        cache_.erase(id);
        scheduler_->remove(std::to_string(id));
    }
    scheduler_->wake();
}

void Scheduling::queueStart(JobId id, schedule::TimePoint due)
{
    std::lock_guard g(startMutex_);
    if (!starts_) {
        starts_ = std::make_unique<WorkQueue>("scheduled starts", kStarters, std::numeric_limits<std::size_t>::max());
        starts_->start();
    }
    starts_->submit([this, q = starts_.get(), id, due] { startDue(*q, id, due); });
}

void Scheduling::startDue(WorkQueue& queue, JobId id, schedule::TimePoint due)
{
    bool answered = false, retry = false;
    try {
        // Only a run this server starts counts: another sharing the store may take the firing.
        std::function<void()> started;
        if (metrics_)
            started = [this, due] {
                metrics_->scheduleLag(std::chrono::duration<double>(time_->now() - due).count());
            };
        // A due time this far behind was missed (the server was down): the run makes up for it.
        const bool late = time_->now() - due > schedule::Scheduler::lateAfter;
        const RunTrigger trigger = late ? RunTrigger::CatchUp : RunTrigger::Schedule;
        bool overlap = false; // ASYNC = Y: runs of the job may overlap
        {
            std::lock_guard g(mutex_);
            if (auto it = cache_.find(id); it != cache_.end())
                overlap = Job(it->second->properties).async();
        }
        // The firing is taken and its run recorded in one write, so it starts once however many
        // servers share the store, and a server dying after taking it leaves its run to be marked.
        std::optional<std::int64_t> claimed;
        std::int64_t claimedAt = 0; // on the scheduler's clock, as its due times are
        auto claim = [this, id, dueMs = toMs(due), trigger, overlap, &answered, &claimed,
                      &claimedAt](std::int64_t startedMs) {
            auto run = store_.claimFiring(id, dueMs, startedMs, trigger, overlap);
            answered = true;
            claimed = run;
            claimedAt = toMs(time_->now());
            return run;
        };
        auto a = runner_.runJobRecorded(id, claim, trigger, std::move(started));
        if (claimed) // the firing was this server's: the ledger says what became of it
            recordStart(id, toMs(due), claimedAt, *claimed, trigger);
        if (!a.status)
            log::warning("a scheduled run did not start", {{"job", std::to_string(id)}, {"error", a.error()}});
    } catch (const StoreFull& e) {
        log::warning("a scheduled run did not start", {{"job", std::to_string(id)}, {"error", e.what()}});
    } catch (const std::exception& e) {
        // Before the claim was answered (the store away, its database down) the firing is not taken: it
        // is tried again until the store answers, never dropped. Once answered it is settled.
        log::warning(answered ? "a scheduled run did not start"
                              : "a scheduled run could not start yet; tried again",
                     {{"job", std::to_string(id)}, {"error", e.what()}});
        retry = !answered;
    }
    // Tried again a while later, unless the server stops meanwhile.
    if (retry && queue.pause(kStartRetry))
        queue.submit([this, &queue, id, due] { startDue(queue, id, due); });
    if (queue.waiting() == 0) // the starts due together are made: their ledger records in one write
        flushStarts();
}

void Scheduling::stopStarters()
{
    std::unique_ptr<WorkQueue> starts;
    {
        std::lock_guard g(startMutex_);
        starts.swap(starts_);
    }
    if (starts)
        starts->stop(); // the server is stopping: what did not start stays unstarted
    flushStarts();
}

void Scheduling::runEnded(const Properties&, const RunRecord& run)
{
    // A cancelled run was an operator's decision, not an error: it is not retried and disables nothing.
    scheduler_->runFinished(std::to_string(run.jobId),
                            run.status != RunStatus::Succeeded && run.status != RunStatus::Cancelled);
}

std::string Scheduling::nextRunTime(JobId id)
{
    std::shared_ptr<const schedule::Shape> shape;
    {
        std::lock_guard g(mutex_);
        auto it = cache_.find(id);
        if (it == cache_.end())
            return std::string();
        shape = it->second;
    }
    // As schedule::nextRun, with the schedule read once, and shown on the job's own clock.
    const schedule::Parsed& p = shape->parsed;
    if (!shape->understood || p.disabled)
        return std::string();
    const schedule::Frame frame = schedule::frameOf(p, *calendars());
    auto next = schedule::nextDueTime(p, frame, time_->now());
    if (next && p.skip)
        next = schedule::nextDueTime(p, frame, *next);
    return next ? frame.zone.format(*next) : std::string();
}

void Scheduling::start()
{
    // Servers sharing the store tell each other of the jobs they write.
    store_.watchChanges([this](std::optional<JobId> job, bool scheduled) {
        if (!job) {
            reload();
            return;
        }
        if (scheduled) {
            refresh(*job);
            return;
        }
        bool known = false;
        {
            std::lock_guard g(mutex_);
            known = cache_.count(*job) > 0;
        }
        if (known)
            jobRemoved(*job);
    });
    scheduler_->start();
    if (store_.sessionTable()) { // other servers may change the calendars
        std::lock_guard g(calendarsMutex_);
        calendarsStopping_ = false;
        if (!calendarsWatch_.joinable())
            calendarsWatch_ = std::thread([this] { watchCalendars(); });
    }
}

void Scheduling::reload()
{
    auto jobs = store_.scheduledJobs(schedule::schedulerPropertyNames());
    {
        std::lock_guard g(mutex_);
        told_.fetch_add(1, std::memory_order_release);
        decltype(cache_) fresh;
        fresh.reserve(jobs.size());
        for (auto& job : jobs) {
            if (!relevant(job.properties))
                continue;
            auto shape = scheduler_->shape(schedulerView(job.properties));
            fresh[job.id] = shape;
            scheduler_->set(stateOf(job, std::move(shape)));
        }
        for (const auto& [id, props] : cache_)
            if (!fresh.count(id))
                scheduler_->remove(std::to_string(id));
        cache_.swap(fresh);
    }
    scheduler_->wake();
}
void Scheduling::tick()
{
    scheduler_->tick();
}
void Scheduling::stop()
{
    store_.watchChanges({});
    {
        std::lock_guard g(calendarsMutex_);
        calendarsStopping_ = true;
    }
    calendarsCv_.notify_all();
    if (calendarsWatch_.joinable())
        calendarsWatch_.join();
    if (scheduler_)
        scheduler_->stop();
    stopStarters();
}

} // namespace zarnexd
