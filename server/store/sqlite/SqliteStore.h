#pragma once
// The embedded store: jobs (one column per property) and their runs in one SQLite file, in WAL mode with
// synchronous=FULL, so an acknowledged write survives a crash and a power loss. Writes go through one
// connection behind a mutex (SQLite serialises writers anyway); reads run in parallel on pooled read-only
// connections, which WAL lets pass a writer.
//
// The frequent writes (create job, start and finish run, the scheduler's marks) are grouped: writers that
// come while a group is being committed queue up, and the next of them commits them all in one
// transaction, each in a savepoint of its own, so a failing one takes no other with it. A group's commit
// writes the log without waiting for the disk; its sync runs outside the write lock, so the next group
// commits meanwhile (and is synced by the sync after it). Every writer returns only once the commit holding its write
// is on the disk; readers may see a grouped write a sync's time before its writer is answered.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "server/core/ThreadSafety.h"
#include "server/store/FlowClaim.h"
#include "server/store/Store.h"

namespace zarnexd {

class SqliteStore : public Store, public UserTable, public GrantTable, public DeliveryQueue, public HookTriggers {
public:
    struct Limits {
        // New jobs and runs are refused (StoreFull) while the disk has less free than this.
        std::uint64_t minFreeBytes = 256ull << 20;
        // The write-ahead log is folded into the database and cut back once it grows past this.
        std::uint64_t walCheckpointBytes = 64ull << 20;
        // How long a statement waits for another process's lock on the file before it fails.
        std::chrono::milliseconds busyWait{10000};
    };
    explicit SqliteStore(const std::string& path) : SqliteStore(path, Limits{}) {}
    SqliteStore(const std::string& path, Limits limits);
    ~SqliteStore() override;

    JobId createJob(const Properties& properties) override;
    std::vector<JobId> createJobs(const std::vector<Properties>& jobs) override;
    bool exists(JobId id) override;
    bool deleteJob(JobId id) override;
    Status updateJob(JobId id, const Properties& change, const JobCheck& check) override;

    std::optional<std::string> property(JobId id, const std::string& name) override;
    std::optional<Properties> properties(JobId id) override;
    std::shared_ptr<const Properties> jobProperties(JobId id) override;
    std::vector<ListedJob> list(const std::vector<std::string>& columns) override;
    void listEach(const std::vector<std::string>& columns, const ListVisitor& visit) override;
    // One server has the file (its data folder's lock), so every write that changes the list is this store's own.
    std::optional<std::uint64_t> listVersion() override { return listVersion_.load(); }
    std::vector<std::pair<JobId, Properties>> allJobs() override;
    std::vector<ScheduledJob> scheduledJobs(const std::vector<std::string>& names) override;
    void eachScheduledJob(const std::vector<std::string>& names,
                          const std::function<void(ScheduledJob&)>& each) override;

    std::map<JobId, std::int64_t> lastScheduled() override;
    void setLastScheduled(JobId job, std::int64_t ms) override;
    void setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks) override;

    std::int64_t startRun(JobId job, std::int64_t startedMs, RunTrigger trigger) override;
    WrittenRun startRunWritten(JobId job, std::int64_t startedMs, RunTrigger trigger) override;
    void awaitDurable(std::uint64_t mark) override;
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
    int markRunningInterrupted(std::int64_t nowMs) override;
    void setRunEngine(std::int64_t runId, const std::string& engine, const std::string& externalId) override;
    void setRunHost(std::int64_t runId, const std::string& host) override;
    std::vector<ExternalRun> resumableRuns() override;

    std::string instanceTag() override;
    std::string integrityCheck() override;
    Status backup(const std::string& path) override;

    // Users (SqliteUsers.cpp).
    UserTable& userTable() override { return *this; }
    std::vector<UserRecord> users() override;
    std::optional<UserRecord> user(const std::string& name) override;
    bool addUser(const UserRecord& record) override;
    bool updateUser(const UserRecord& record) override;
    bool removeUser(const std::string& name) override;
    // Grants on folders (SqliteGrants.cpp).
    GrantTable& grantTable() override { return *this; }
    std::vector<GrantRecord> grants() override;
    bool putGrant(const GrantRecord& record) override;
    bool removeGrant(const std::string& who, const std::string& pattern) override;
    // One server has the file: its scheduler hands each firing over once, so the claim always holds (the
    // job's mark and its run row still go in one commit).
    std::optional<std::int64_t> claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs, RunTrigger trigger,
                                            bool overlap) override;
    int useSecretBox(std::shared_ptr<const SecretBox> box) override;

    std::vector<StoredCalendar> calendars() override;
    bool createCalendar(const std::string& name) override;
    bool deleteCalendar(const std::string& name) override;
    bool changeCalendar(const std::string& name, const CalendarChange& change) override;
    std::string setting(const std::string& key) override;
    void setSetting(const std::string& key, const std::string& value) override;
    std::int64_t calendarsStamp() override;
    void recordDue(const std::vector<DueRecord>& records) override;
    std::vector<DueRecord> dueRecords(JobId job, int limit) override;

    // Web hook deliveries (SqliteDeliveries.cpp).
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

    // Flows (SqliteFlows.cpp).
    std::optional<FlowRelease> claimRelease(JobId job, std::int64_t startedMs, const std::string& refused) override;
    std::vector<std::pair<JobId, std::string>> followerJobs() override;
    ReleaseState releaseState(JobId job) override;
    void markFlow(JobId job) override;
    std::optional<FlowRelease> releaseInto(std::int64_t runId) override;
    std::vector<FlowRelease> releasesFrom(std::int64_t runId) override;
    std::vector<FlowRelease> releasesOf(JobId job, int limit) override;

private:
    // The scheduled jobs' rows, one at a time, with their empty values or without.
    void readScheduledJobs(const std::vector<std::string>& names, bool withEmpty,
                           const std::function<void(ScheduledJob&)>& each);
    // The job passwords' key (useSecretBox): set once, before the store is used; nullptr keeps them as given.
    std::shared_ptr<const SecretBox> boxOwner_;
    std::atomic<const SecretBox*> box_{nullptr};
    const SecretBox* box() const { return box_.load(std::memory_order_acquire); }
    void createDeliveryTable() REQUIRES(mutex_);
    std::optional<std::pair<std::vector<AfterItem>, flowclaim::Follower>> follower(JobId job) REQUIRES(mutex_);
    void writeMarks(JobId job, const std::vector<std::pair<JobId, std::int64_t>>& marks) REQUIRES(mutex_);
    void flowTables() REQUIRES(mutex_);
    std::vector<flowclaim::Predecessor> predecessors(JobId job, const std::vector<AfterItem>& items) REQUIRES(mutex_);
    void recordRelease(FlowRelease& r) REQUIRES(mutex_);
    struct Reader;
    class ReadLease;
    friend class ReadLease;
    // The log index's header, twice (its two copies), in 32-bit words; the index's first page.
    static constexpr std::size_t kIndexHeaderWords = 12;
    static constexpr int kIndexPage = 32768;
    // Readers keep their read transaction from one lease to the next (see Reader) unless a checkpoint that
    // waits for every reader is under way.
    std::atomic<bool> keepSnapshots_{true};
    bool keepsSnapshots() const;
    void dropSnapshots();
    // SQLite's own default of 1,000 pages of 4 KiB: the log is checkpointed when it holds this much.
    static constexpr std::int64_t kCheckpointBytes = 1000 * 4096;
    static constexpr int kNewPageSize = 1024;
    int checkpointPages_ = 1000; // kCheckpointBytes in the file's pages
    // jobProperties' copies, each good while jobsVersion_ is what it was before the copy was read. The count
    // moves on after every commit (the log's hook sees each one) but one of jobsUntouched writes alone.
    std::atomic<std::uint64_t> jobsVersion_{0};
    // The commit under way is of jobsUntouched writes alone.
    bool jobsUntouchedCommit_ GUARDED_BY(mutex_) = false;
    static constexpr std::size_t kJobCopies = 512; // about 8 KiB each
    Mutex jobCopiesMutex_;
    std::unordered_map<JobId, std::pair<std::uint64_t, std::shared_ptr<const Properties>>>
        jobCopies_ GUARDED_BY(jobCopiesMutex_);
    // The log's hook, called by SQLite within a commit made on db_ (so with mutex_ held).
    static int walCommitted(void* self, sqlite3* db, const char* name, int pages);
    JobId insertJob(const Properties& properties) REQUIRES(mutex_);
    void checkRoom() REQUIRES(mutex_);                        // throws StoreFull
    bool inGroup_ GUARDED_BY(mutex_) = false;                 // a group's writes are being made
    std::optional<std::string> groupRoom_ GUARDED_BY(mutex_); // what checkRoom found in this group ("" for room)
    // What checkRoom last found ("" for room) and when: asked again of the disk after kRoomRecheck.
    std::string lastRoom_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point roomCheckedAt_ GUARDED_BY(mutex_){};
    static constexpr std::chrono::milliseconds kRoomRecheck{100};
    std::int64_t logFrames_ GUARDED_BY(mutex_) = 0; // the frames in the log after the last commit (WAL mode)
    std::int64_t pageSize_ = 4096;
    static constexpr std::int64_t kFrameHeader = 24; // before each page in the log
    void afterWrite() REQUIRES(mutex_);              // keeps the log short
    void markScheduled(JobId job, std::int64_t ms) REQUIRES(mutex_);
    void appendOutput(std::int64_t runId, std::string_view piece, std::int64_t maxBytes) REQUIRES(mutex_);
    void addOutputPieces(ReadLease& r, std::vector<RunRecord>& runs); // their running runs' output
    void recordEnd(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output, std::int64_t droppedBytes) REQUIRES(mutex_);
    SQLite::Statement& statement(const std::string& sql) REQUIRES(mutex_); // prepared once on db_, reset
    // Grouped commits leave db_ at synchronous=NORMAL (their sync is syncLog's), so the run of groups between
    // other writes parses no PRAGMA; every other use of db_ holds mutex_ through a WriteLock, which puts it
    // back to FULL first, so such a write is synced by its own commit.
    class SCOPED_CAPABILITY WriteLock {
    public:
        explicit WriteLock(SqliteStore& s) ACQUIRE(s.mutex_);
        ~WriteLock() RELEASE();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        MutexLock lock_;
    };
    bool syncNormal_ GUARDED_BY(mutex_) = false;
    // Runs `work` on db_ (mutex_ held) in a transaction shared with other writers; returns once that
    // transaction is committed, or throws what `work` or the commit threw.
    // oneStatement: `work` changes the store in at most one statement, so it needs no savepoint of its own.
    // durable false: return once committed, before the sync, with the commit's number for syncLog (0 when
    // commits are synced as they are made).
    struct Grouping {
        bool oneStatement = false;
        bool durable = true;
        bool jobsUntouched = false; // leaves the jobs table as it was: jobProperties' copies stay good
    };
    std::uint64_t grouped(const std::function<void()>& work, Grouping how);
    std::uint64_t grouped(const std::function<void()>& work) { return grouped(work, Grouping{}); }

    void syncLog(std::uint64_t seq); // waits until commit `seq` is on the disk

    // A writer waiting in grouped(). The writer that wakes it sets `turn` under `m` and notifies while
    // holding it, so the waiter (whose frame this is) cannot return before the waker is done with it.
    struct Pending {
        // Lead: it takes the queue as the next group. Sync: it holds the duty to sync the log (runSyncs).
        enum class Turn { Wait, Lead, Sync, Done };
        const std::function<void()>* work = nullptr;
        bool oneStatement = false;
        std::exception_ptr error;
        Turn turn GUARDED_BY(m) = Turn::Wait; // error and seq are written before turn moves on
        bool durable = true;                  // answered once synced; else once committed, with `seq`
        bool jobsUntouched = false;
        std::uint64_t seq = 0; // the commit that holds it, for syncLog
        Mutex m;
        std::condition_variable cv;
    };
    static void hand(Pending& p, Pending::Turn turn, std::exception_ptr error = nullptr);
    bool leadGroups(Pending& me); // commits `me`'s group and a few after it; answers whether `me` awaits a sync
    void settleGroup(const std::vector<Pending*>& group, std::uint64_t groupSeq, bool groupSynced,
                     const Pending& leader);
    void awaitOwnSync(Pending& me); // the leader, once it has handed the lead on
    std::pair<std::uint64_t, bool> commitGroup(const std::vector<Pending*>& batch) EXCLUDES(mutex_);
    static constexpr int kLeaderRounds = 4; // groups one leader commits before it hands the lead on
    void awaitSync(Pending& me);            // a committed durable writer waits to be answered, or to be given the duty
    void runSyncs(Pending& me);             // with a duty: syncs until `me` is covered, then passes the duty on
    bool syncLogFile();                     // one fdatasync of the log
    std::runtime_error syncFailure() const;

    Mutex groupMutex_;
    std::vector<Pending*> queue_ GUARDED_BY(groupMutex_); // writers waiting for the next group, in the order they came
    bool leading_ GUARDED_BY(groupMutex_) = false;        // a writer is taking or committing a group
    bool walMode_ = false;                  // the file is in WAL mode: grouped commits sync the log themselves
    std::atomic<std::uint64_t> commits_{0}; // grouped commits so far (counted under mutex_)
    Mutex syncMutex_;
    std::condition_variable syncCv_; // a sync ended: syncedTo_ moved, or the duty was given back
    std::vector<Pending*>
        syncWaiters_ GUARDED_BY(syncMutex_);            // committed writers waiting for a sync that covers their `seq`
    std::uint64_t syncedTo_ GUARDED_BY(syncMutex_) = 0; // every grouped commit up to this one is on the disk
    std::uint64_t syncCovers_ GUARDED_BY(syncMutex_) = 0; // the newest commit a sync begun so far covers
    int syncsUnderWay_ GUARDED_BY(syncMutex_) = 0;        // writers holding a duty to sync, at most kMaxSyncs
    static constexpr int kMaxSyncs = 2;
    bool syncBroken_ GUARDED_BY(syncMutex_) = false;
    // Set with syncBroken_: from then on writes are refused before they are committed (what the disk holds is
    // not known, so nothing more is added to it, and a write tried again is never committed twice).
    std::atomic<bool> writesRefused_{false};
    void resetStatements() REQUIRES(mutex_);
    void calendarTables() REQUIRES(mutex_); // the holiday calendars' tables (SqliteCalendars.cpp)
    void setUp() REQUIRES(mutex_);   // settings and schema; throws SQLite's busy when another opener holds the file
    void addMissingColumns() REQUIRES(mutex_); // in the opening transaction
    void migrate() REQUIRES(mutex_);           // in the opening transaction
    void prepareUsers() REQUIRES(mutex_);      // in the opening transaction
    void prepareGrants() REQUIRES(mutex_);     // in the opening transaction
    void endTokens(const std::string& user) REQUIRES(mutex_);
    void addRunHostColumn() REQUIRES(mutex_);  // in the opening transaction (SqliteRunHost.cpp)
    void scheduledIndex() REQUIRES(mutex_);
    static constexpr std::chrono::milliseconds kOpenPatience{10000}; // a statement's busy wait, and the opening's
    // listVersion(): moved on after the commit of a write that changed the list. A grouped write marks
    // listTouched_, and its group's commit moves the count on.
    std::atomic<std::uint64_t> listVersion_{0};
    bool listTouched_ GUARDED_BY(mutex_) = false;

    Mutex mutex_; // writes go through db_ one at a time
    std::string path_;
    Limits limits_;
    SQLite::Database db_ GUARDED_BY(mutex_);
    std::map<std::string, std::unique_ptr<SQLite::Statement>> writeStatements_ GUARDED_BY(mutex_); // on db_
    // insertJob's statements by the columns they set (bit n: settable property n); on db_.
    using ColumnSet = std::array<std::uint64_t, 2>;
    std::map<ColumnSet, std::unique_ptr<SQLite::Statement>> insertStatements_ GUARDED_BY(mutex_);
    Mutex poolMutex_;
    // Idle read connections, each with its prepared statements.
    std::vector<std::unique_ptr<Reader>> pool_ GUARDED_BY(poolMutex_);
    // An idle read connection for each of a few groups of threads, taken and given back without a lock: a
    // thread that reads often finds its own there. Owned; the pool holds the rest.
    static constexpr std::size_t kReaderSlots = 16;
    std::array<std::atomic<Reader*>, kReaderSlots> readerSlots_{};
};

// A consistent copy of the SQLite file `database` at `to`, read through a read-only connection, so it works
// while a server writes to it (and needs none of its locks): SQLite's online backup onto a temporary file
// beside `to`, an integrity check of the copy, then a rename into place.
Status backupSqliteFile(const std::string& database, const std::string& to);
// Puts the backup `from` in place of `database` (no server may have it open): checks `from`, copies it
// beside `database`, keeps the old database (with what its log held) as `database`.before-restore, and
// renames the copy into place.
Status restoreDatabase(const std::string& from, const std::string& database);

} // namespace zarnexd
