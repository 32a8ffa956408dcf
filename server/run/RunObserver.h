#pragma once
// What hears of every job run's start and end. The runner publishes each once, on the run's own thread,
// to the observers the composition root registered (the scheduler, the metrics, the mail, and whatever
// else must follow a run); an observer never throws.
#include <cstdint>

#include "server/core/Properties.h"
#include "server/store/Store.h"

namespace zarnexd {

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The run's start was recorded: `run` holds its id, its job's id, its start time and what started it
    // (its status is Running); `job` is the job as the run started from it. Told on to runStarted unless
    // an observer takes it itself.
    virtual void runRecorded(const Properties& job, const RunRecord& run)
    {
        runStarted(job, run.jobId, run.id, run.startedMs);
    }
    virtual void runStarted(const Properties& job, JobId jobId, std::int64_t runId, std::int64_t startedMs)
    {
        (void)job, (void)jobId, (void)runId, (void)startedMs;
    }
    // The run's end was recorded (or tried: `run.status` is what it ended as).
    virtual void runEnded(const Properties& job, const RunRecord& run) = 0;
};

} // namespace zarnexd
