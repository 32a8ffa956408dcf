#pragma once
// The watch over the jobs' deadlines (DeadlineValues.h): a run that starts too late after its due time
// (LATE_AFTER: event "late"), one that goes on too long (MAX_DURATION: "overran"), and a job that has not
// succeeded for too long (SUCCESS_WITHIN: "missed"). Each is raised once per due time: once for a due time
// not started, once for a run, once for a due success (the last success, or the watch's start when there
// was none, plus SUCCESS_WITHIN). The events go to every listener the composition root adds (the mail and
// the web hooks).
//
// A thread looks every few seconds; check() is that look, for tests that move their own clock. What was
// raised is kept in memory: a due time whose LATE_AFTER passed before the watch started is not looked at,
// and a missed success still missing is raised once more by a server started again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ThreadSafety.h"
#include "server/run/RunObserver.h"
#include "server/schedule/Schedule.h"
#include "server/store/Store.h"

namespace zarnexd {

class Deadlines : public RunObserver {
public:
    // `job` as it is now, its id, the event, one line on what happened, and JSON members for the event's body.
    using Listener = std::function<void(const Properties& job, JobId jobId, const std::string& event,
                                        const std::string& what, const std::string& extra)>;
    static constexpr std::chrono::seconds kLookEvery{5};

    // `time` (may be null: the system clock) outlives the watch.
    Deadlines(Store& store, const schedule::TimeSource* time = nullptr);
    ~Deadlines();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    void addListener(Listener listener); // before start()
    void start();
    void stop();
    // One look at every job's deadlines, as of the clock's now.
    void check();

    void runRecorded(const Properties& job, const RunRecord& run) override;
    void runEnded(const Properties& job, const RunRecord& run) override;

private:
    struct Running {
        JobId jobId = 0;
        Properties job;
        std::int64_t startedMs = 0;
        std::int64_t limitMs = 0;
        bool raised = false;
    };
    struct Watched {
        std::int64_t lateCursorMs = 0;   // due times up to here have been looked at for LATE_AFTER
        std::int64_t lastSuccessMs = -1; // -1: not read yet; 0: none
        std::int64_t missedRaisedForMs = 0;
    };
    std::int64_t nowMs() const;
    void raise(const Properties& job, JobId jobId, const std::string& event, const std::string& what,
               const std::string& extra);
    void checkRuns(std::int64_t now);
    void checkLate(JobId id, const Properties& job, std::int64_t lateMs, std::int64_t now);
    void checkSuccess(JobId id, const Properties& job, std::int64_t withinMs, std::int64_t now);
    void loop();

    Store& store_;
    const schedule::TimeSource* time_;
    schedule::SystemTime systemTime_;
    std::int64_t startedMs_ = 0; // when the watch began: no deadline before it is raised
    std::vector<Listener> listeners_;

    Mutex mutex_;
    std::map<std::int64_t, Running> running_ GUARDED_BY(mutex_); // by run id
    std::map<JobId, std::int64_t> successes_ GUARDED_BY(mutex_); // the last success seen ending, by job
    std::map<JobId, Watched> watched_;                           // only check() touches it, one look at a time
    Mutex checkMutex_;

    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace zarnexd
