#pragma once
// Per-job series for /metrics, so that alert rules can ask about one job ("no success of job 12 in 26 hours"):
// the last success and the last failure (seconds since the epoch), the last run's duration, and whether a run
// of it is going, each labelled with the job's id, name and folder. One series per job and family: with very
// many jobs the scrape grows with them, and the switch (--job-metrics off) leaves them out.
//
// A job's series appear once the server knows of a run of it: seed() reads each job's last runs at start
// (in the background), and every run's end after that updates them.
#include <cstdint>
#include <map>
#include <string>

#include "server/core/ThreadSafety.h"
#include "server/run/RunObserver.h"
#include "server/store/Store.h"

namespace zarnexd {

class JobMetrics : public RunObserver {
public:
    explicit JobMetrics(bool enabled = true) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }

    // Reads every job's last runs from `store` (in one pass, job by job); the runs seen since are kept.
    void seed(Store& store);
    void runRecorded(const Properties& job, const RunRecord& run) override;
    void runEnded(const Properties& job, const RunRecord& run) override;
    // Forgets a job that is gone.
    void forget(JobId job);

    // The families in the Prometheus text format; empty when off.
    std::string render() const;

private:
    struct Job {
        std::string name, folder;
        std::int64_t lastSuccessMs = 0, lastFailureMs = 0;
        std::int64_t lastDurationMs = -1; // -1: no run ended
        int running = 0;
    };
    void label(Job& j, const Properties& job);

    const bool enabled_;
    mutable Mutex mutex_;
    std::map<JobId, Job> jobs_ GUARDED_BY(mutex_);
};

} // namespace zarnexd
