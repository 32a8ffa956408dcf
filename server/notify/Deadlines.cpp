/*
 * Raises an event when a run lasts past its job's MAX_DURATION, a due time passes without a start
 * within LATE_AFTER, or a job goes without a success for SUCCESS_WITHIN. runRecorded and runEnded
 * note runs under mutex_; a background thread calls check, which compares those notes and the
 * store with the clock and hands what it finds to raise. Looks are serialised by checkMutex_,
 * which also covers the per-job state in watched_. That state lives in memory only, so a new
 * object measures from its own start time.
 */
#include "server/notify/Deadlines.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "server/core/DeadlineValues.h"
#include "server/core/Log.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
constexpr int kDueTimesPerLook = 100; // a job's due times looked at in one look, at most
constexpr int kRunsRead = 50;

std::int64_t msOf(schedule::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
schedule::TimePoint pointOf(std::int64_t ms)
{
    return schedule::TimePoint(std::chrono::milliseconds(ms));
}

std::string minutes(std::int64_t ms)
{
    // Whole minutes read as minutes, the rest as seconds rounded down: 120000 gives "2 min", 90000
    // "90 s".
    return ms % 60'000 == 0 ? std::to_string(ms / 60'000) + " min" : std::to_string(ms / 1000) + " s";
}

// A missing, empty or unparsable value all mean no deadline, so a malformed one raises nothing.
std::optional<std::chrono::milliseconds> deadlineOf(const Properties& job, std::string_view name)
{
    auto it = job.find(std::string(name));
    if (it == job.end() || it->second.empty())
        return std::nullopt;
    auto d = parseDeadline(name, it->second);
    return d ? *d : std::nullopt;
}
} // namespace

Deadlines::Deadlines(Store& store, const schedule::TimeSource* time) : store_(store), time_(time ? time : &systemTime_)
{
    startedMs_ = nowMs();
}

Deadlines::~Deadlines()
{
    stop();
}

std::int64_t Deadlines::nowMs() const
{
    return msOf(time_->now());
}

// Takes no lock, while raise walks the same list from the checking thread: add listeners before
// start().
void Deadlines::addListener(Listener listener)
{
    listeners_.push_back(std::move(listener));
}

// Does nothing while the thread exists; after stop() it can start again.
void Deadlines::start()
{
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Deadlines::stop()
{
    if (!thread_.joinable())
        return;
    {
        // Set under the mutex the loop waits with, so the wake cannot fall between its test of the
        // flag and its sleep. The lock must be released before the join, since the loop needs it
        // to finish.
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Deadlines::loop()
{
    while (!stopping_) {
        // An exception leaving the thread's function would end the process; caught here, it costs
        // only the rest of this look.
        try {
            check();
        } catch (const std::exception& e) {
            log::error("the deadlines could not be checked: " + std::string(e.what()));
        }
        MutexLock lock(mutex_);
        waitFor(wake_, mutex_, kLookEvery, [this] { return stopping_.load(); });
    }
}

void Deadlines::raise(const Properties& job, JobId jobId, const std::string& event, const std::string& what,
                      const std::string& extra)
{
    log::warning("job " + event + ": " + what, {{"job", jobId}});
    for (const auto& l : listeners_)
        l(job, jobId, event, what, extra);
}

void Deadlines::runRecorded(const Properties& job, const RunRecord& run)
{
    auto limit = deadlineOf(job, "MAX_DURATION");
    if (!limit)
        return;
    MutexLock lock(mutex_);
    // The limit is stored as it stands now, so a later edit of MAX_DURATION does not change it for
    // this run.
    running_[run.id] = Running{run.jobId, job, run.startedMs, limit->count(), false};
}

void Deadlines::runEnded(const Properties& job, const RunRecord& run)
{
    MutexLock lock(mutex_);
    running_.erase(run.id);
    // The later end time wins, so runs reported out of order cannot move the last success back.
    if (run.status == RunStatus::Succeeded && job.count("SUCCESS_WITHIN"))
        successes_[run.jobId] = std::max(successes_[run.jobId], run.endedMs);
}

void Deadlines::check()
{
    MutexLock look(checkMutex_);
    const std::int64_t now = nowMs();
    checkRuns(now);
    std::vector<JobId> ids;
    store_.listEach({"LATE_AFTER", "SUCCESS_WITHIN"}, [&](const ListedRow& row) {
        if (!row.values[0].empty() || !row.values[1].empty())
            ids.push_back(row.id);
    });
    // Jobs deleted or left without either deadline lose their state here, which keeps watched_
    // from growing.
    std::set<JobId> seen(ids.begin(), ids.end());
    for (auto it = watched_.begin(); it != watched_.end();)
        it = seen.count(it->first) ? std::next(it) : watched_.erase(it);
    for (JobId id : ids) {
        auto job = store_.jobProperties(id);
        // The job may have been deleted since it was listed.
        if (!job)
            continue;
        if (auto late = deadlineOf(*job, "LATE_AFTER"))
            checkLate(id, *job, late->count(), now);
        if (auto within = deadlineOf(*job, "SUCCESS_WITHIN"))
            checkSuccess(id, *job, within->count(), now);
    }
}

// Runs past their MAX_DURATION, each told once.
void Deadlines::checkRuns(std::int64_t now)
{
    std::vector<std::pair<std::int64_t, Running>> over;
    {
        MutexLock lock(mutex_);
        for (auto& [id, r] : running_)
            if (!r.raised && now - r.startedMs >= r.limitMs) {
                // Marked under the lock and copied out, so listeners run without mutex_ and cannot
                // hold up runRecorded or runEnded.
                r.raised = true;
                over.emplace_back(id, r);
            }
    }
    for (const auto& [id, r] : over) {
        nlohmann::json extra = {
            {"run",
             {{"id", id}, {"status", "running"}, {"started", isoTime(r.startedMs)}, {"running_ms", now - r.startedMs}}},
            {"max_duration_ms", r.limitMs}};
        raise(r.job, r.jobId, "overran",
              "run " + std::to_string(id) + " has been running for more than " + minutes(r.limitMs) + " (MAX_DURATION)",
              extra.dump());
    }
}

// Each due time whose LATE_AFTER has passed since the last look, told when no run of the job started
// between the due time and its deadline.
void Deadlines::checkLate(JobId id, const Properties& job, std::int64_t lateMs, std::int64_t now)
{
    Watched& w = watched_[id];
    // Starts one LATE_AFTER before the server's start: with a start at 12:00 and 10 minutes, a due
    // time of 11:55 is still judged, at 12:05.
    if (w.lateCursorMs == 0)
        w.lateCursorMs = startedMs_ - lateMs;
    std::vector<RunRecord> runs;
    bool read = false;
    for (int i = 0; i < kDueTimesPerLook; ++i) {
        auto next = schedule::nextRun(job, pointOf(w.lateCursorMs));
        // The deadline is still ahead; the cursor stays put, so the next look meets this due time
        // again.
        if (!next || msOf(*next) > now - lateMs)
            return;
        const std::int64_t due = msOf(*next);
        // Moved before judging, so a due time is told at most once; past the cap on due times, the
        // next look continues from here.
        w.lateCursorMs = due;
        if (!read) {
            runs = store_.runs(RunQuery{id, false, kRunsRead, 0});
            read = true;
        }
        bool started = false;
        // Both ends count, and one run can serve several due times: with 10 minutes, a start at
        // 12:06 covers 12:00 and 12:05.
        for (const auto& r : runs)
            started = started || (r.startedMs >= due && r.startedMs <= due + lateMs);
        if (started)
            continue;
        nlohmann::json extra = {{"due", isoTime(due)}, {"late_after_ms", lateMs}};
        raise(job, id, "late",
              "the run due at " + isoTime(due) + " did not start within " + minutes(lateMs) + " (LATE_AFTER)",
              extra.dump());
    }
}

// No success since the last one (or since the watch began) for SUCCESS_WITHIN: told once per such due time.
void Deadlines::checkSuccess(JobId id, const Properties& job, std::int64_t withinMs, std::int64_t now)
{
    Watched& w = watched_[id];
    {
        MutexLock lock(mutex_);
        if (auto it = successes_.find(id); it != successes_.end())
            w.lastSuccessMs = std::max(w.lastSuccessMs, it->second);
    }
    // Negative means the store has not been read yet, 0 that it held no success; a success noted
    // by runEnded makes the reading unnecessary.
    if (w.lastSuccessMs < 0) {
        w.lastSuccessMs = 0;
        for (const auto& r : store_.runs(RunQuery{id, false, 100, 0}))
            if (r.status == RunStatus::Succeeded) {
                w.lastSuccessMs = r.endedMs;
                break;
            }
    }
    // With a success at 10:00 and 60 minutes, due is 11:00 and is told once; a success at 11:20
    // moves it to 12:20, which can be told anew.
    const std::int64_t due = (w.lastSuccessMs > 0 ? w.lastSuccessMs : startedMs_) + withinMs;
    if (now < due || w.missedRaisedForMs == due)
        return;
    w.missedRaisedForMs = due;
    nlohmann::json extra = {{"due", isoTime(due)},
                            {"last_success", w.lastSuccessMs ? nlohmann::json(isoTime(w.lastSuccessMs)) : nullptr},
                            {"success_within_ms", withinMs}};
    std::string what = w.lastSuccessMs ? "no run succeeded since " + isoTime(w.lastSuccessMs)
                                       : std::string("no run succeeded since the server started");
    raise(job, id, "missed", what + ", within " + minutes(withinMs) + " (SUCCESS_WITHIN)", extra.dump());
}

} // namespace zarnexd
