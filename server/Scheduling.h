#pragma once
// Puts the schedule library to work in the server: NEXT_RUN_TIME, and the scheduler thread that starts due
// jobs through the runner.
//
// The scheduler asks for the jobs at every tick; a cache answers, loaded once from the store and kept up to
// date by the API, which tells of every job it changes or removes and of every run's end. It holds only jobs
// the scheduler can act on (a schedule, retries or disabling on error), so 32,767 unscheduled jobs cost a
// tick nothing.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/Runner.h"
#include "server/Store.h"

namespace schedule {
class Scheduler;
class TimeSource;
} // namespace schedule

namespace zarnexd {

class Metrics;

class Scheduling {
public:
    // `time` is for tests (a clock they move); nullptr means the system clock. `metrics` (may be null)
    // counts the runs the schedule starts and their lag.
    Scheduling(Store& store, Runner& runner, const schedule::TimeSource* time = nullptr, Metrics* metrics = nullptr);
    ~Scheduling();
    Scheduling(const Scheduling&) = delete;
    Scheduling& operator=(const Scheduling&) = delete;

    // What the API tells: a job was created or changed, a job was removed, a run of a job ended.
    void jobChanged(JobId id);
    void jobRemoved(JobId id);
    void runEnded(JobId id, RunStatus status);
    // NEXT_RUN_TIME of a job, "" when it has none.
    std::string nextRunTime(JobId id);

    void start();
    void stop();
    void tick(); // one scheduler pass on the caller's thread (tests)

private:
    void refresh(JobId id);
    static bool relevant(const Properties& props);

    Store& store_;
    Runner& runner_;
    Metrics* metrics_;
    std::mutex mutex_;
    std::map<JobId, Properties> cache_;
    std::unique_ptr<schedule::TimeSource> ownTime_;
    const schedule::TimeSource* time_;
    std::unique_ptr<schedule::Scheduler> scheduler_;
};

} // namespace zarnexd
