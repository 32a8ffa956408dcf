#pragma once
// The job store: jobs and their properties, their runs, and the scheduler's marks. The API, the runner and
// the scheduler know only this interface; SqliteStore (the embedded default) implements it, and another
// backend can be added beside it without touching them.
//
// Every operation is atomic on its own. updateJob() reads, checks and writes in one transaction, so no other
// writer can come between the check and the write.
#include <algorithm>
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

#include "server/core/Result.h"
#include "server/core/Role.h"
#include "server/store/Deliveries.h"

namespace zarnexd {

using JobId = std::int64_t;
using Properties = std::map<std::string, std::string>; // property name -> value

enum class RunStatus { Running, Succeeded, Failed, TimedOut, Interrupted, Cancelled };
std::string toString(RunStatus s);
// The inverse of toString; a text it does not know reads as Interrupted.
RunStatus statusFrom(const std::string& s);
// What started a run: an operator (or a script), the schedule at its time, the schedule making up for a
// time it missed while the server was down, a file that came (FILE), the ends of the jobs it follows
// (RUN_AFTER), or an operator whose run goes on with the flow: its end releases the jobs that follow, as a
// manual run's does not.
enum class RunTrigger { Manual, Schedule, CatchUp, File, After, Continue };
std::string toString(RunTrigger t);
// The inverse of toString; a text it does not know reads as Manual.
RunTrigger triggerFrom(const std::string& s);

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
    std::string host = {}; // where the run ran when not on this server's machine: `user@name:port` over SSH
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

// A run kept outside the server by its engine (a Slurm job), found again by the engine's id of it.
struct ExternalRun {
    std::int64_t runId = 0;
    JobId jobId = 0;
    std::int64_t startedMs = 0;
    std::string engine;           // "slurm"
    std::string externalId;       // the engine's id of the run ("1234")
    std::int64_t storedBytes = 0; // output bytes the row has had so far, the dropped ones counted
};

// One release of a follower (a job with RUN_AFTER): the runs whose ends released it, and what came of it.
struct FlowRelease {
    std::int64_t id = 0;
    JobId job = 0;
    std::int64_t releasedMs = 0;
    std::int64_t runId = 0;         // the run it started; 0: none
    std::string reason;             // why none started ("disabled", "skipped", "running", ...); empty when one did
    std::vector<std::int64_t> from; // the runs that released it, in id order
};

// Thrown by a write that would leave the store's disk (or its size cap) too full; nothing was written.
struct StoreFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A login session as a shared session table keeps it: under the hash of its token, never the token.
struct SessionRecord {
    std::string hash; // hex of the token's BLAKE2b hash
    std::string user;
    Role role = Role::Viewer;
    std::int64_t lastUsedMs = 0; // wall clock, ms since the epoch
};

// Login sessions kept where every server on the same store sees them, so a session opened through one is
// used and closed through any other. Only a store several servers may share has one (Store::sessionTable).
class SessionTable {
public:
    virtual ~SessionTable() = default;
    // Adds `session` in one step no other opening comes between: a user holding `maxPerUser` sessions loses
    // the one used longest ago; with `maxTotal` open, those idle since before `idleBeforeMs` go, and when
    // that is not enough nothing is added and the answer is false.
    virtual bool openSession(const SessionRecord& session, std::int64_t idleBeforeMs, std::size_t maxPerUser,
                             std::size_t maxTotal) = 0;
    virtual std::optional<SessionRecord> session(const std::string& hash) = 0;
    // Moves the last use on to `usedMs` (never back).
    virtual void touchSession(const std::string& hash, std::int64_t usedMs) = 0;
    virtual bool closeSession(const std::string& hash) = 0;
    // Drops the sessions idle since before `idleBeforeMs`; answers how many.
    virtual int dropIdleSessions(std::int64_t idleBeforeMs) = 0;
    virtual std::size_t sessionCount() = 0;
    // Ends every session of the user `name`; answers how many.
    virtual int closeUserSessions(const std::string& name) = 0;
};

// A user of the server as the store keeps it: the password only as its argon2id hash.
struct UserRecord {
    std::string name;
    Role role = Role::Viewer;
    std::string hash;
};

// The users, kept in the store so that every server sharing it knows the same ones at once. A change of a
// user (removed, another role or password) ends, in the same transaction, what their old entry granted:
// the API tokens they made, and their sessions in the store's session table when it has one.
class UserTable {
public:
    virtual ~UserTable() = default;
    virtual std::vector<UserRecord> users() = 0; // by name
    virtual std::optional<UserRecord> user(const std::string& name) = 0;
    // False when the name is taken: nothing is written.
    virtual bool addUser(const UserRecord& record) = 0;
    // Sets the role and hash of `record.name`; false when there is no such user.
    virtual bool updateUser(const UserRecord& record) = 0;
    virtual bool removeUser(const std::string& name) = 0;
};

// A holiday calendar as the store keeps it: its name and its days.
struct StoredCalendar {
    std::string name;
    std::vector<std::string> days; // "YYYY-MM-DD", earliest first
};
// A change of a calendar's days, in one write: with `replace` every day it had goes first, then the days of
// `remove` are taken out and those of `add` put in.
struct CalendarChange {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool replace = false;
};

// One line of the due-time ledger: a due time of a job and what became of it.
struct DueRecord {
    JobId jobId = 0;
    std::int64_t dueMs = 0;      // the due time
    std::int64_t recordedMs = 0; // when its fate was recorded
    std::string fate;            // "started", "late", "caught-up", "missed", "skipped", ...
    std::string detail;          // for operators: why ("SKIP = Y", "a run was still going (ASYNC = N)", ...)
    std::int64_t runId = 0;      // the run it started; 0: none
};

// A role on the jobs of some folders: `who` is a user's name or "@" and a group's name, `pattern` a folder
// ("Finance") or the folders below one ("Finance/*").
struct GrantRecord {
    std::string who;
    std::string pattern;
    Role role = Role::Viewer;
};

// The grants, kept in the store beside the users, so every server sharing it applies the same ones.
class GrantTable {
public:
    virtual ~GrantTable() = default;
    virtual std::vector<GrantRecord> grants() = 0; // by who, then pattern
    // Adds the grant, or gives the one of the same who and pattern the new role; true when it was new.
    virtual bool putGrant(const GrantRecord& record) = 0;
    virtual bool removeGrant(const std::string& who, const std::string& pattern) = 0;
};

// Checks a job's properties as they would be after a change; a failed Status refuses the change.
using JobCheck = std::function<Status(const Properties& after)>;

class SecretBox;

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
    // Every settable property, as a run of the job is started from them: the same as properties() but for
    // LAST_RUN_STATUS, LAST_RUN_TIME and NEXT_RUN_TIME, which may be missing or out of date. nullptr when
    // the job does not exist. A store may hand the same copy to every caller until the job is changed.
    virtual std::shared_ptr<const Properties> jobProperties(JobId id)
    {
        auto p = properties(id);
        return p ? std::make_shared<const Properties>(std::move(*p)) : nullptr;
    }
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
    // A count that moves on after every write that can change what list() answers (a job created, changed or
    // removed, a run of a job started or ended), once that write is visible to readers. A list read after the
    // count was taken holds for as long as the count stays the same, so what was made of it may be kept
    // until then. nullopt: the store cannot tell (other servers sharing it write without this one knowing),
    // and nothing made of a list may be kept.
    virtual std::optional<std::uint64_t> listVersion() { return std::nullopt; }
    // Every job with all its settable properties.
    virtual std::vector<std::pair<JobId, Properties>> allJobs() = 0;
    // The jobs the scheduler acts on (a schedule, retries or disabling on error), in id order, each with
    // only the properties in `names` and its mark; the others are not read at all.
    virtual std::vector<ScheduledJob> scheduledJobs(const std::vector<std::string>& names) = 0;
    // The same jobs handed one at a time to `each` as they are read, without their empty values and without
    // a list of them all: a start-up's load. `each` may take the properties out of the job it is given.
    virtual void eachScheduledJob(const std::vector<std::string>& names,
                                  const std::function<void(ScheduledJob&)>& each);

    // The scheduler's last handled due time per job (ms since the epoch).
    virtual std::map<JobId, std::int64_t> lastScheduled() = 0;
    virtual void setLastScheduled(JobId job, std::int64_t ms) = 0;
    // Many marks in one transaction (a job removed meanwhile is left out).
    virtual void setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks) = 0;

    virtual std::int64_t startRun(JobId job, std::int64_t startedMs, RunTrigger trigger) = 0;
    // startRun, answering once the row is written and before it need be durable: the run's id, and a mark
    // that awaitDurable makes durable (as does any later durable write of this store). A store whose every
    // write is durable at once answers mark 0.
    struct WrittenRun {
        std::int64_t runId = 0;
        std::uint64_t mark = 0;
    };
    virtual WrittenRun startRunWritten(JobId job, std::int64_t startedMs, RunTrigger trigger)
    {
        return {startRun(job, startedMs, trigger), 0};
    }
    // Returns once the write that answered `mark` is durable; throws when it cannot be made so.
    virtual void awaitDurable(std::uint64_t mark) { (void)mark; }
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
    // Marks runs left "running" by a server that stopped without finishing them; answers how many. Runs
    // with an external id are left as they are: they go on without the server (resumableRuns).
    virtual int markRunningInterrupted(std::int64_t nowMs) = 0;

    // Keeps the engine of a running run and its id of the run, so that a server started again finds it.
    virtual void setRunEngine(std::int64_t runId, const std::string& engine, const std::string& externalId) = 0;
    // The runs still "running" that have an external id: the ones a server starting takes up. On a store
    // several servers share, only those of this server and of servers that are gone, which become this
    // server's own.
    virtual std::vector<ExternalRun> resumableRuns() = 0;

    // Keeps the host a running run went to (`user@name:port`), which RunRecord::host then answers.
    virtual void setRunHost(std::int64_t runId, const std::string& host) = 0;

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

    // The table login sessions live in when several servers may share this store; nullptr when one server
    // owns it, which then keeps its sessions in memory.
    virtual SessionTable* sessionTable() { return nullptr; }

    // The users of the server.
    virtual UserTable& userTable() = 0;
    // Their roles on folders.
    virtual GrantTable& grantTable() = 0;

    // Takes the firing of `job` due at `dueMs` for this server and records its run as started, in one
    // write: the job's mark moves up to `dueMs` and its run row is made. Answers the run's id, or nullopt
    // when the firing is not this server's to start: another server sharing the store took it (or a later
    // one), the job is gone, or (`overlap` false) a run of the job is still going. A firing is taken at
    // most once however many servers ask, and its run row exists from the moment it is taken.
    virtual std::optional<std::int64_t> claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs,
                                                    RunTrigger trigger, bool overlap) = 0;
    // Flows. Takes the release of `job` when every job its RUN_AFTER names has had a run end as asked since
    // the job's last release, in one write with what comes of it: the ends are taken (a later claim does not
    // find them again), and the release is recorded with the run it starts, made as by startRun with trigger
    // After, or with the reason none starts (`refused` when not empty: the job cannot run; DISABLED = Y;
    // SKIP = Y, which the release sets back to N; a run of the job still going without ASYNC = Y). nullopt
    // when the job is not released (or is gone). A release is taken at most once however many servers ask.
    virtual std::optional<FlowRelease> claimRelease(JobId job, std::int64_t startedMs, const std::string& refused)
    {
        (void)job, (void)startedMs, (void)refused;
        return std::nullopt;
    }
    // The jobs with a RUN_AFTER, each with its value, in id order.
    virtual std::vector<std::pair<JobId, std::string>> followerJobs()
    {
        std::vector<std::pair<JobId, std::string>> out;
        for (auto& job : list({"RUN_AFTER"}))
            if (!job.values.at(0).empty())
                out.emplace_back(job.id, std::move(job.values[0]));
        std::sort(out.begin(), out.end());
        return out;
    }
    // What claimRelease would find, read without a write: nothing to release, a release due, or a
    // predecessor without a mark (RUN_AFTER just written), which markFlow marks at its newest end.
    enum class ReleaseState { None, Due, Unmarked };
    virtual ReleaseState releaseState(JobId job)
    {
        (void)job;
        return ReleaseState::None;
    }
    virtual void markFlow(JobId job) { (void)job; }
    // The release that started `runId` (nullopt: none did), and the releases the run's end took part in.
    virtual std::optional<FlowRelease> releaseInto(std::int64_t runId)
    {
        (void)runId;
        return std::nullopt;
    }
    virtual std::vector<FlowRelease> releasesFrom(std::int64_t runId)
    {
        (void)runId;
        return {};
    }
    // The newest releases of `job`, newest first.
    virtual std::vector<FlowRelease> releasesOf(JobId job, int limit)
    {
        (void)job, (void)limit;
        return {};
    }

    // What `watchChanges` tells: a job created, changed or removed through any server sharing the store,
    // or nullopt when such news may have been missed (a lost connection), so everything is to be read again.
    // `scheduled` is false when the job is gone or as written has nothing for the scheduler (no schedule,
    // retries or disabling on error), so it need not be read.
    using ChangeCallback = std::function<void(std::optional<JobId> job, bool scheduled)>;
    // Tells `changed` of the changes made by every server sharing the store, on a thread of the store's own,
    // until the store is destroyed or `changed` is empty (once that call returns, none is under way); a
    // shared store also keeps this server's heartbeat meanwhile, and marks
    // interrupted the runs of servers that stopped beating. A store only one server can open tells nothing.
    virtual void watchChanges(ChangeCallback changed) { (void)changed; }

    // Holiday calendars and the store's settings, shared by every server on the store. Days are
    // "YYYY-MM-DD" texts the caller has checked.
    virtual std::vector<StoredCalendar> calendars() = 0; // every calendar with its days, by name
    virtual bool createCalendar(const std::string& name) = 0; // false: the name is taken
    virtual bool deleteCalendar(const std::string& name) = 0; // false: there is no such calendar
    virtual bool changeCalendar(const std::string& name, const CalendarChange& change) = 0; // false: no such calendar
    // A setting of the store (kZoneSetting: the jobs' default time zone); empty when it was never set.
    virtual std::string setting(const std::string& key) = 0;
    virtual void setSetting(const std::string& key, const std::string& value) = 0;
    // A count that moves on at every write of calendars and settings, through whichever server made it.
    virtual std::int64_t calendarsStamp() = 0;
    static constexpr const char* kZoneSetting = "time_zone";

    // The due-time ledger: what became of every due time a scheduler reached, the newest kDueKept per job
    // kept, shared by every server on the store. A due time is recorded once: a second record of the same
    // job and due time (another server's, another part's) is left out. A job's records go with the job.
    static constexpr int kDueKept = 1000;
    virtual void recordDue(const std::vector<DueRecord>& records) = 0;
    // A job's newest `limit` records, newest due time first.
    virtual std::vector<DueRecord> dueRecords(JobId job, int limit) = 0;
    // Seals the job passwords (PASSWORD, JOB_PASSWORD, MSG_PASSWORD) with `box` from now on, and at once
    // those it finds kept in clear; reads give them back opened. Called once, before the store is used.
    // Answers how many clear values were sealed. Without a box they are kept as given.
    virtual int useSecretBox(std::shared_ptr<const SecretBox> box)
    {
        (void)box;
        return 0;
    }
    // The queue of outbound web hook deliveries (Deliveries.h); nullptr: the store keeps none.
    virtual DeliveryQueue* deliveryQueue() { return nullptr; }
    // The inbound web hook triggers (Deliveries.h); nullptr: the store keeps none.
    virtual HookTriggers* hookTriggers() { return nullptr; }
};

} // namespace zarnexd
