#pragma once
// The job store: jobs and their properties, their runs, and the scheduler's marks. The API, the runner and
// the scheduler know only this interface; SqliteStore (the embedded default) implements it, and another
// backend can be added beside it without touching them.
//
// Every operation is atomic on its own. updateJob() reads, checks and writes in one transaction, so no other
// writer can come between the check and the write.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/Result.h"

namespace zarnexd {

using JobId = std::int64_t;
using Properties = std::map<std::string, std::string>; // property name -> value

enum class RunStatus { Running, Succeeded, Failed, TimedOut, Interrupted };
std::string toString(RunStatus s);

struct RunRecord {
    std::int64_t id = 0;
    JobId jobId = 0;
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0; // 0 while running
    std::optional<int> exitCode;
    RunStatus status = RunStatus::Running;
    std::string output;
};

struct ListedJob {
    JobId id = 0;
    std::string name;
    std::vector<std::string> values;
};

// Thrown by a write that would leave the store's disk (or its size cap) too full; nothing was written.
struct StoreFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks a job's properties as they would be after a change; a failed Status refuses the change.
using JobCheck = std::function<Status(const Properties& after)>;

class Store {
public:
    virtual ~Store() = default;

    // Runs kept per job; older ones are dropped when a run ends.
    static constexpr int kRunsKept = 100;

    virtual JobId createJob(const Properties& properties) = 0;
    // Many jobs in one transaction; answers their ids in order.
    virtual std::vector<JobId> createJobs(const std::vector<Properties>& jobs) = 0;
    virtual bool exists(JobId id) = 0;
    virtual bool deleteJob(JobId id) = 0;
    // Sets the properties in `change` (each a settable one) when `check` (may be empty) accepts the job as
    // it would be after; fails with kNoSuchJob when there is no such job, else with what `check` said.
    virtual Status updateJob(JobId id, const Properties& change, const JobCheck& check) = 0;

    // A settable or read-only property (`name` must be known); nullopt when the job does not exist.
    virtual std::optional<std::string> property(JobId id, const std::string& name) = 0;
    // Every settable property with LAST_RUN_STATUS and LAST_RUN_TIME; NEXT_RUN_TIME is empty here.
    virtual std::optional<Properties> properties(JobId id) = 0;
    // Every job with its name and the asked columns, the jobs of one folder together (folder, then id).
    virtual std::vector<ListedJob> list(const std::vector<std::string>& columns) = 0;
    // Every job with all its settable properties (the scheduler's cache is loaded from it).
    virtual std::vector<std::pair<JobId, Properties>> allJobs() = 0;

    // The scheduler's last handled due time per job (ms since the epoch).
    virtual std::map<JobId, std::int64_t> lastScheduled() = 0;
    virtual void setLastScheduled(JobId job, std::int64_t ms) = 0;

    virtual std::int64_t startRun(JobId job, std::int64_t startedMs) = 0;
    virtual void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                           const std::string& output) = 0;
    // The newest `limit` runs of a job, newest first.
    virtual std::vector<RunRecord> runs(JobId job, int limit) = 0;
    // Marks runs left "running" by a server that stopped without finishing them; answers how many.
    virtual int markRunningInterrupted(std::int64_t nowMs) = 0;

    // Random id of this store; tags the server's child processes so a restart finds leftovers.
    virtual std::string instanceTag() = 0;
    // "ok" when the store is sound, else what is wrong.
    virtual std::string integrityCheck() = 0;
};

// Opens the store at `location`: a postgresql:// (or postgres://) URL opens a PgStore, anything else is
// the path of an SQLite file.
std::unique_ptr<Store> openStore(const std::string& location);

} // namespace zarnexd
