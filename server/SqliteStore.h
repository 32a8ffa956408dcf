#pragma once
// The embedded store: jobs (one column per property) and their runs in one SQLite file, in WAL mode with
// synchronous=FULL, so an acknowledged write survives a crash and a power loss. Writes go through one
// connection behind a mutex (SQLite serialises writers anyway); reads run in parallel on pooled read-only
// connections, which WAL lets pass a writer.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "server/Store.h"

namespace zarnexd {

class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& path);
    ~SqliteStore() override;

    JobId createJob(const Properties& properties) override;
    std::vector<JobId> createJobs(const std::vector<Properties>& jobs) override;
    bool exists(JobId id) override;
    bool deleteJob(JobId id) override;
    Status updateJob(JobId id, const Properties& change, const JobCheck& check) override;

    std::optional<std::string> property(JobId id, const std::string& name) override;
    std::optional<Properties> properties(JobId id) override;
    std::vector<ListedJob> list(const std::vector<std::string>& columns) override;
    std::vector<std::pair<JobId, Properties>> allJobs() override;

    std::map<JobId, std::int64_t> lastScheduled() override;
    void setLastScheduled(JobId job, std::int64_t ms) override;

    std::int64_t startRun(JobId job, std::int64_t startedMs) override;
    void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output) override;
    std::vector<RunRecord> runs(JobId job, int limit) override;
    int markRunningInterrupted(std::int64_t nowMs) override;

    std::string instanceTag() override;
    std::string integrityCheck() override;

private:
    struct Reader;
    class ReadLease;
    friend class ReadLease;
    JobId insertJob(const Properties& properties); // mutex_ held

    std::mutex mutex_; // writes go through db_ one at a time
    std::string path_;
    SQLite::Database db_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Reader>> pool_; // idle read connections, each with its prepared statements
};

} // namespace zarnexd
