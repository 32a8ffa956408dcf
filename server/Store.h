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
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/Result.h"
#include "server/Users.h"

namespace zarnexd {

using JobId = std::int64_t;
using Properties = std::map<std::string, std::string>; // property name -> value

enum class RunStatus { Running, Succeeded, Failed, TimedOut, Interrupted, Cancelled };
std::string toString(RunStatus s);
// What started a run: an operator (or a script), the schedule at its time, or the schedule making up for a
// time it missed while the server was down.
enum class RunTrigger { Manual, Schedule, CatchUp };
std::string toString(RunTrigger t);

struct RunRecord {
    std::int64_t id = 0;
    JobId jobId = 0; // 0 for a shell command's run
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0; // 0 while running
    std::optional<int> exitCode;
    RunStatus status = RunStatus::Running;
    std::string output;            // the last bytes of the output (the whole of it when nothing was dropped)
    std::int64_t droppedBytes = 0; // bytes before `output` that were not kept
    std::int64_t outputSize = 0;   // bytes of `output`, also where `output` itself is not read
    std::string command = {};      // a shell command's run: the command
    RunTrigger trigger = RunTrigger::Manual;
};

// Which runs a page of the run history holds: one job's, every job's or the shell commands' runs, newest
// first, starting below the run id `before` (0: from the newest).
struct RunQuery {
    std::optional<JobId> job; // nullopt: every job's (or, with `commands`, the commands')
    bool commands = false;
    int limit = 50;
    std::int64_t before = 0;
};

// The output of a run from an absolute byte position on (positions count the dropped bytes too).
struct RunOutput {
    RunStatus status = RunStatus::Running;
    std::int64_t droppedBytes = 0; // bytes before the first one still kept
    std::string bytes;             // from max(from, droppedBytes) to the end
};

// An API token as the store keeps it: the secret itself is never stored, only its hash.
struct TokenRecord {
    std::string name;
    std::string hash; // hex of the secret's BLAKE2b hash
    Role role = Role::Viewer;
    std::string createdBy;
    std::int64_t createdMs = 0;
    std::int64_t lastUsedMs = 0; // 0: never used
    std::int64_t expiresMs = 0;  // 0: never expires
};

struct ListedJob {
    JobId id = 0;
    std::string name;
    std::vector<std::string> values;
};

// One job of the list as listEach hands it to its visitor; the views hold only for that call.
struct ListedRow {
    JobId id = 0;
    std::string_view name;
    std::span<const std::string_view> values; // one per asked column, in order
};
using ListVisitor = std::function<void(const ListedRow&)>;

// A job as the scheduler sees it: only the properties it reads, and its mark.
struct ScheduledJob {
    JobId id = 0;
    Properties properties;
    std::optional<std::int64_t> lastScheduledMs;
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
    // The same jobs in the same order, each handed to `visit` as it is read, with no list kept.
    virtual void listEach(const std::vector<std::string>& columns, const ListVisitor& visit)
    {
        std::vector<std::string_view> values;
        for (const auto& job : list(columns)) {
            values.assign(job.values.begin(), job.values.end());
            visit(ListedRow{job.id, job.name, values});
        }
    }
    // Every job with all its settable properties.
    virtual std::vector<std::pair<JobId, Properties>> allJobs() = 0;
    // The jobs the scheduler acts on (a schedule, retries or disabling on error), in id order, each with
    // only the properties in `names` and its mark; the others are not read at all.
    virtual std::vector<ScheduledJob> scheduledJobs(const std::vector<std::string>& names) = 0;

    // The scheduler's last handled due time per job (ms since the epoch).
    virtual std::map<JobId, std::int64_t> lastScheduled() = 0;
    virtual void setLastScheduled(JobId job, std::int64_t ms) = 0;
    // Many marks in one transaction (a job removed meanwhile is left out).
    virtual void setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks) = 0;

    virtual std::int64_t startRun(JobId job, std::int64_t startedMs, RunTrigger trigger) = 0;
    // A run of a shell command, recorded like a job's run but under no job.
    virtual std::int64_t startCommandRun(const std::string& command, std::int64_t startedMs) = 0;
    // Adds output to a running run's row, keeping only its last `maxBytes` bytes (the rest counts as dropped).
    virtual void appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes) = 0;
    // Records the end; `output` is the last of it, `droppedBytes` how much came before and was not kept.
    virtual void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                           const std::string& output, std::int64_t droppedBytes) = 0;
    // The newest `limit` runs of a job, newest first, with their output.
    virtual std::vector<RunRecord> runs(JobId job, int limit) = 0;
    // A page of the run history, without the output itself (outputSize tells its size).
    virtual std::vector<RunRecord> runs(const RunQuery& query) = 0;
    // One run without its output; nullopt when there is no such run.
    virtual std::optional<RunRecord> run(std::int64_t runId) = 0;
    virtual std::optional<RunOutput> runOutput(std::int64_t runId, std::int64_t from) = 0;
    // Marks runs left "running" by a server that stopped without finishing them; answers how many.
    virtual int markRunningInterrupted(std::int64_t nowMs) = 0;

    // API tokens. addToken fails with kInvalidValue when the name is taken.
    virtual Status addToken(const TokenRecord& token) = 0;
    virtual std::vector<TokenRecord> tokens() = 0;
    virtual std::optional<TokenRecord> tokenByHash(const std::string& hash) = 0;
    virtual void touchToken(const std::string& name, std::int64_t usedMs) = 0;
    virtual bool removeToken(const std::string& name) = 0;

    // Random id of this store; tags the server's child processes so a restart finds leftovers.
    virtual std::string instanceTag() = 0;
    // "ok" when the store is sound, else what is wrong.
    virtual std::string integrityCheck() = 0;
    // A consistent copy of the whole store, as it stood at one moment, at `path` (replaced once the copy is
    // complete and checked); writers go on meanwhile.
    virtual Status backup(const std::string& path) = 0;
};

// Opens the store at `location`: a postgresql:// (or postgres://) URL opens a PgStore, anything else is
// the path of an SQLite file.
std::unique_ptr<Store> openStore(const std::string& location);

} // namespace zarnexd
