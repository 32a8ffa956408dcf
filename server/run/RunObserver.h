#pragma once
// What hears of every job run's start and end. The runner publishes each once, on the run's own thread,
// to the observers the composition root registered (mail, and whatever else must follow a run).
#include <cstdint>

#include "server/core/Properties.h"
#include "server/store/Store.h"

namespace zarnexd {

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The run was recorded as started; `job` is the job as the run started from it.
    virtual void runStarted(const Properties& job, JobId jobId, std::int64_t runId, std::int64_t startedMs) = 0;
    // The run's end was recorded (or tried: `run.status` is what it ended as).
    virtual void runEnded(const Properties& job, const RunRecord& run) = 0;
};

} // namespace zarnexd
