#pragma once
// The shared store: jobs (one column per property), their runs and the scheduler's marks in one PostgreSQL
// database, so several zarnexd can serve the same data. Each operation is one transaction on a connection
// of a small pool (one per concurrent caller); a connection found broken is dropped and the operation tried
// once more on a new one, unless it may already have committed. The schema is created and migrated at
// open under an advisory lock, so instances may start together.
//
// Several servers may share the database. Each open store is an instance with a number of its own, and
// holds an advisory lock on that number for as long as it lives, on a connection of its own: the database
// lets go of it when the process ends however it ends. Runs record the instance that started them, and
// markRunningInterrupted() marks only the runs of this instance and of instances no longer holding their
// lock, never the runs another live server has running.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ThreadSafety.h"
#include "server/store/Store.h"

namespace zarnexd {

class PgStore : public Store, public SessionTable, public UserTable, public GrantTable, public DeliveryQueue,
                public HookTriggers {
public:
    // `url`: postgresql://USER[:PASSWORD]@HOST:PORT/DB (or any libpq connection string). Throws
    // std::runtime_error naming the server (never the password) when it cannot be reached or migrated.
    explicit PgStore(const std::string& url);
    ~PgStore() override;

    // The schema this build writes; a database marked newer is refused.
    static constexpr int kSchemaVersion = 4;

    JobId createJob(const Properties& properties) override;
    std::vector<JobId> createJobs(const std::vector<Properties>& jobs) override;
    bool exists(JobId id) override;
    bool deleteJob(JobId id) override;
    Status updateJob(JobId id, const Properties& change, const JobCheck& check) override;

    std::optional<std::string> property(JobId id, const std::string& name) override;
    std::optional<Properties> properties(JobId id) override;
    std::vector<ListedJob> list(const std::vector<std::string>& columns) override;
    std::vector<std::pair<JobId, Properties>> allJobs() override;

    std::vector<ScheduledJob> scheduledJobs(const std::vector<std::string>& names) override;
    std::map<JobId, std::int64_t> lastScheduled() override;
    void setLastScheduled(JobId job, std::int64_t ms) override;
    void setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks) override;

    std::int64_t startRun(JobId job, std::int64_t startedMs, RunTrigger trigger) override;
    std::int64_t startCommandRun(const std::string& command, std::int64_t startedMs) override;
    void appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes) override;
    void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output, std::int64_t droppedBytes) override;
    std::vector<RunRecord> runs(JobId job, int limit) override;
    std::vector<RunRecord> runs(const RunQuery& query) override;
    std::optional<RunRecord> run(std::int64_t runId) override;
    std::optional<RunOutput> runOutput(std::int64_t runId, std::int64_t from) override;

    Status addToken(const TokenRecord& token) override;
    std::vector<TokenRecord> tokens() override;
    std::optional<TokenRecord> tokenByHash(const std::string& hash) override;
    void touchToken(const std::string& name, std::int64_t usedMs) override;
    bool removeToken(const std::string& name) override;
    Status backup(const std::string& path) override;
    int markRunningInterrupted(std::int64_t nowMs) override;
    void setRunEngine(std::int64_t runId, const std::string& engine, const std::string& externalId) override;
    void setRunHost(std::int64_t runId, const std::string& host) override;
    std::vector<ExternalRun> resumableRuns() override;

    std::string instanceTag() override;
    std::string integrityCheck() override;

    // Login sessions live in the database, so every server on it shares them.
    SessionTable* sessionTable() override { return this; }
    bool openSession(const SessionRecord& session, std::int64_t idleBeforeMs, std::size_t maxPerUser,
                     std::size_t maxTotal) override;
    std::optional<SessionRecord> session(const std::string& hash) override;
    void touchSession(const std::string& hash, std::int64_t usedMs) override;
    bool closeSession(const std::string& hash) override;
    int dropIdleSessions(std::int64_t idleBeforeMs) override;
    std::size_t sessionCount() override;
    int closeUserSessions(const std::string& name) override;

    // Users (PgUsers.cpp): a change of one ends their sessions in the same transaction.
    UserTable& userTable() override { return *this; }
    std::vector<UserRecord> users() override;
    std::optional<UserRecord> user(const std::string& name) override;
    bool addUser(const UserRecord& record) override;
    bool updateUser(const UserRecord& record) override;
    bool removeUser(const std::string& name) override;
    // Grants on folders (PgGrants.cpp).
    GrantTable& grantTable() override { return *this; }
    std::vector<GrantRecord> grants() override;
    bool putGrant(const GrantRecord& record) override;
    bool removeGrant(const std::string& who, const std::string& pattern) override;

    std::optional<std::int64_t> claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs, RunTrigger trigger,
                                            bool overlap) override;
    // Flows (PgFlows.cpp).
    std::optional<FlowRelease> claimRelease(JobId job, std::int64_t startedMs, const std::string& refused) override;
    std::vector<std::pair<JobId, std::string>> followerJobs() override;
    ReleaseState releaseState(JobId job) override;
    void markFlow(JobId job) override;
    std::optional<FlowRelease> releaseInto(std::int64_t runId) override;
    std::vector<FlowRelease> releasesFrom(std::int64_t runId) override;
    std::vector<FlowRelease> releasesOf(JobId job, int limit) override;
    // Asks for the jobs changed by any server every kPoll, on one connection of its own, which also beats
    // every kBeat; a lost connection is made again (and `changed` told nullopt).
    void watchChanges(ChangeCallback changed) override;
    static constexpr std::chrono::milliseconds kPoll{250};
    // A server whose last beat is older than this, or that no longer holds its instance lock, is gone:
    // its runs still "running" are marked interrupted by the first survivor to notice.
    static constexpr std::chrono::milliseconds kBeat{2000};
    static constexpr std::chrono::milliseconds kBeatLimit{15000};
    // One beat of this instance now, and the sweep of the instances that stopped beating: answers how
    // many runs were marked interrupted (watchChanges calls it every kBeat; tests call it directly).
    int beat(std::int64_t nowMs);
    int useSecretBox(std::shared_ptr<const SecretBox> box) override;

    // Web hook deliveries (PgDeliveries.cpp): one table every server takes from, each delivery by one.
    DeliveryQueue* deliveryQueue() override { return this; }
    void addDeliveries(const std::vector<Delivery>& deliveries) override;
    std::vector<Delivery> takeDeliveries(std::int64_t nowMs, std::int64_t leaseUntilMs, int limit) override;
    void recordOutcomes(const std::vector<DeliveryOutcome>& outcomes) override;
    std::vector<Delivery> deliveries(const std::string& state, int limit, std::int64_t before) override;
    std::int64_t pendingDeliveries() override;
    int pruneDeliveries(std::int64_t beforeMs) override;
    HookTriggers* hookTriggers() override { return this; }
    bool addTrigger(const std::string& hash, std::int64_t jobId, const std::string& createdBy,
                    std::int64_t createdMs) override;
    std::int64_t triggerJob(const std::string& hash, std::int64_t usedMs) override;
    int removeTriggers(std::int64_t jobId) override;

    // The server as operators name it, without the password: postgresql://USER@HOST:PORT/DB.
    const std::string& server() const { return server_; }
    // This open store's instance number (the runs it starts carry it).
    std::int64_t instance() const { return instance_; }

    std::vector<StoredCalendar> calendars() override;
    bool createCalendar(const std::string& name) override;
    bool deleteCalendar(const std::string& name) override;
    bool changeCalendar(const std::string& name, const CalendarChange& change) override;
    std::string setting(const std::string& key) override;
    void setSetting(const std::string& key, const std::string& value) override;
    std::int64_t calendarsStamp() override;
    void recordDue(const std::vector<DueRecord>& records) override;
    std::vector<DueRecord> dueRecords(JobId job, int limit) override;

private:
    // The job passwords' key (useSecretBox): set once, before the store is used; nullptr keeps them as given.
    std::shared_ptr<const SecretBox> boxOwner_;
    std::atomic<const SecretBox*> box_{nullptr};
    const SecretBox* box() const { return box_.load(std::memory_order_acquire); }
    struct Connection; // one libpq connection
    class Lease;
    friend class Lease;
    // Runs `op` on a pooled connection, once more on a new one when the first was found broken.
    template <class Op> auto withConnection(Op&& op);
    std::unique_ptr<Connection> connect();
    void migrate(Connection& c);
    std::string followerSql(bool lock) const; // a follower's RUN_AFTER and flags (PgFlows.cpp)
    const std::string& column(const std::string& name) const; // the quoted column of a settable property

    std::vector<std::string> names_;                         // the settable properties, in their order
    std::map<std::string, std::string, std::less<>> column_; // property -> its column, quoted
    std::string allColumns_;                                 // "j.col, j.col, ..." in the order of names_

    std::string url_;
    std::string server_;
    std::int64_t instance_ = 0;
    Mutex instanceMutex_;
    std::unique_ptr<Connection> instanceLock_ GUARDED_BY(instanceMutex_); // holds this instance's advisory lock
    // Takes this instance's lock on `c` (waiting for it, or failing at once) and records when.
    void takeInstanceLock(Connection& c, bool wait);
    // Makes sure the lock is held: taken again on a new connection when the one holding it was lost (the
    // database restarted, the connection ended). Throws when the database cannot be reached.
    void holdInstanceLock() EXCLUDES(instanceMutex_);
    Mutex poolMutex_;
    std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(poolMutex_);

    // Several servers: the tables and the change trigger they need, the watching thread and its callback.
    void prepareShared(Connection& c);
    void prepareUsers(Connection& c);
    void prepareCalendars(Connection& c); // the holiday calendars' tables (PgCalendars.cpp)
    // The runs' host column, added once to a database made without it (PgRunHost.cpp).
    void addRunHostColumn(Connection& c);
    void prepareGrants(Connection& c);
    void watchLoop();
    Mutex changedMutex_; // held while `changed_` is called or replaced
    ChangeCallback changed_ GUARDED_BY(changedMutex_);
    std::atomic<bool> watchStopping_{false};
    std::thread watcher_;
};

// The answer to a copy of the PostgreSQL store at `location`: zarnexd copies only SQLite stores, and says
// how to back up this one with PostgreSQL's own tools.
Status backupRefused(const std::string& location);
// postgresql://USER@HOST:PORT/DB from a URL or connection string, leaving out the password.
std::string pgServerName(const std::string& url);

} // namespace zarnexd
