#pragma once
// The job store: jobs (one column per property) and their runs, in one SQLite file (WAL, synchronous=FULL).
// One connection behind a mutex: SQLite serialises writers anyway, and readers are short.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace zarnexd {

using JobId = std::int64_t;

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

class Store {
public:
    explicit Store(const std::string& path);
    ~Store();

    JobId createJob(const std::map<std::string, std::string>& properties);
    // Many jobs in one transaction (one sync to disk); answers their ids in order.
    std::vector<JobId> createJobs(const std::vector<std::map<std::string, std::string>>& jobs);
    bool exists(JobId id);
    bool deleteJob(JobId id);
    // Reads a settable or read-only property; nullopt when the job does not exist. `name` must be known.
    std::optional<std::string> property(JobId id, const std::string& name);
    std::optional<std::map<std::string, std::string>> properties(JobId id);
    // `name` must be a settable property; false when the job does not exist.
    bool setProperty(JobId id, const std::string& name, const std::string& value);
    // Every job with its name and the asked columns, the jobs of one folder together (folder, then id).
    std::vector<ListedJob> list(const std::vector<std::string>& columns);

    // Every job with all its settable properties, in one query (the scheduler's cache is loaded from it).
    std::vector<std::pair<JobId, std::map<std::string, std::string>>> allJobs();
    // The scheduler's last handled due time per job (ms since the epoch).
    std::map<JobId, std::int64_t> lastScheduled();
    void setLastScheduled(JobId job, std::int64_t ms);

    // Runs kept per job; older ones are dropped when a run ends.
    static constexpr int kRunsKept = 100;
    std::int64_t startRun(JobId job, std::int64_t startedMs);
    void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output);
    std::vector<RunRecord> runs(JobId job, int limit);
    // Runs left "running" by a server that stopped without finishing them.
    int markRunningInterrupted(std::int64_t nowMs);

    // Random id of this data folder; tags the server's child processes so a restart finds leftovers.
    std::string instanceTag();
    std::string integrityCheck();

private:
    struct Reader;
    class ReadLease;
    friend class ReadLease;
    JobId insertJob(const std::map<std::string, std::string>& properties); // mutex_ held

    std::mutex mutex_; // writes go through db_ one at a time
    std::string path_;
    SQLite::Database db_;
    // Reads run in parallel on connections of their own (WAL lets readers pass a writer), each keeping its
    // prepared statements; a lease takes one from the pool and gives it back.
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Reader>> pool_;
};

} // namespace zarnexd
