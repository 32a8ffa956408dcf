#pragma once
// Puts the schedule library to work in the server: NEXT_RUN_TIME, and the scheduler thread that starts due
// jobs through the runner.
//
// The scheduler keeps the jobs it can act on (a schedule, retries or disabling on error) in memory with only
// the properties it reads, ordered by their next time: loaded once from the store at start, then told of
// every change by the API (every job it changes or removes, every run's end) and, on a store several servers
// share, by the store of the changes the others make. A tick looks only at what is due or changed, so
// neither unscheduled jobs nor scheduled ones that are not due cost it anything.
//
// A due firing is claimed in the store together with its run (Store::claimFiring), so of several servers on
// one store exactly one starts it. Due jobs are started by a few starter threads, so one slow start (a
// supervisor to execute, a commit to wait for) does not hold up the others due at the same minute.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/core/WorkQueue.h"
#include "server/run/RunObserver.h"
#include "server/run/Runner.h"
#include "server/store/Store.h"

namespace schedule {
struct Calendars;
struct Parsed;
struct Shape;
class Scheduler;
class TimeSource;
using TimePoint = std::chrono::system_clock::time_point;
} // namespace schedule

namespace zarnexd {

class Metrics;

// A run observer: every job run's end (retries, DISABLE_ON_ERROR) comes from the runner.
class Scheduling : public RunObserver {
public:
    // `time` is for tests (a clock they move); nullptr means the system clock. `metrics` (may be null)
    // takes the lag of the runs the schedule starts.
    Scheduling(Store& store, Runner& runner, const schedule::TimeSource* time = nullptr, Metrics* metrics = nullptr);
    ~Scheduling();
    Scheduling(const Scheduling&) = delete;
    Scheduling& operator=(const Scheduling&) = delete;

    // What the API tells: a job was created or changed, a job was removed.
    void jobChanged(JobId id);
    // A job just created with `props`, whose schedule validate() read as `schedule`, `toldBefore` being
    // changesTold() from before its create: the scheduler takes `props` as they are, with no read of the
    // store, unless changes were told meanwhile (one of them may have been this job's, so then it reads the job).
    void jobCreated(JobId id, const Properties& props, const schedule::Parsed& schedule, std::uint64_t toldBefore);
    std::uint64_t changesTold();
    void jobRemoved(JobId id);
    // What the runner tells: a run of a job ended.
    void runEnded(const Properties& job, const RunRecord& run) override;
    // NEXT_RUN_TIME of a job, "" when it has none.
    std::string nextRunTime(JobId id);

    void start();
    void stop();
    void tick(); // one scheduler pass on the caller's thread (tests)

    // The jobs' default zone and the holiday calendars, as last read from the store. Read again at once by
    // calendarsChanged() (a write through this server), and on a store several servers share also when
    // another server changed them (checked every few seconds).
    std::shared_ptr<const schedule::Calendars> calendars();
    void calendarsChanged();
    schedule::TimePoint now() const; // the scheduler's clock

    // Only the properties the scheduler reads, without empty values.
    static Properties schedulerView(const Properties& props);

private:
    static constexpr int kStarters = 16;
    void refresh(JobId id);
    void reload(); // every job read again (news from other servers may have been missed)
    static bool relevant(const Properties& props);
    void queueStart(JobId id, schedule::TimePoint due);
    void startDue(WorkQueue& queue, JobId id, schedule::TimePoint due);
    void stopStarters();

    Store& store_;
    Runner& runner_;
    Metrics* metrics_;
    std::mutex mutex_;
    // What nextRunTime answers from: each job's properties, shared with the scheduler's copy of them.
    std::unordered_map<JobId, std::shared_ptr<const schedule::Shape>> cache_;
    std::atomic<std::uint64_t> told_{0}; // jobs set or removed from the store's word so far (changed under mutex_)

    std::mutex startMutex_;            // guards starts_
    std::unique_ptr<WorkQueue> starts_; // due starts, made at the first and ended at the stop

    // The calendars (CalendarsWatch.cpp): what the store held at its stamp, and the thread that asks a shared
    // store whether another server changed them.
    std::shared_ptr<const schedule::Calendars> readCalendars(std::int64_t& stamp);
    void watchCalendars();
    // Writes the ledger's records (Ledger.cpp) and counts them by fate; a store away loses them, with a warning.
    void recordDue(const std::vector<DueRecord>& rows);
    // The ledger's record of a run the schedule started for `due` (started, late or caught up), kept until
    // the starters have no start waiting, and then written with the others in one write by flushStarts().
    void recordStart(JobId id, std::int64_t dueMs, std::int64_t startedMs, std::int64_t runId, RunTrigger trigger);
    void flushStarts();
    std::mutex ledgerMutex_; // guards startRecords_
    std::vector<DueRecord> startRecords_;
    std::mutex calendarsMutex_; // guards calendars_, calendarsStamp_ and the watch's stop
    std::shared_ptr<const schedule::Calendars> calendars_;
    std::int64_t calendarsStamp_ = -1;
    std::condition_variable calendarsCv_;
    bool calendarsStopping_ = false;
    std::thread calendarsWatch_;

    std::unique_ptr<schedule::TimeSource> ownTime_;
    const schedule::TimeSource* time_;
    std::unique_ptr<schedule::Scheduler> scheduler_;
};

} // namespace zarnexd
