#include "server/store/sqlite/SqliteStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
// The number of a settable property among jobPropertyNames() then extraPropertyNames(), or -1.
int columnNumber(std::string_view name)
{
    static const auto numbers = [] {
        std::unordered_map<std::string_view, int> m;
        int i = 0;
        for (auto n : jobPropertyNames())
            m.emplace(n, i++);
        for (auto n : extraPropertyNames())
            m.emplace(n, i++);
        if (i > 128)
            throw std::logic_error("more settable properties than a column set holds");
        return m;
    }();
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

// Column names come only from the fixed property list, never from a request, so quoting them is enough.
std::string column(std::string_view name)
{
    std::string c = "\"";
    c += name;
    c += '"';
    return c;
}

// The run table as schema 2 has it: shell commands' runs have no job.
constexpr const char* kRunsTable = "(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "job_id INTEGER REFERENCES jobs(id) ON DELETE CASCADE, command TEXT, "
                                   "trigger TEXT NOT NULL DEFAULT 'manual', started_ms INTEGER NOT NULL, "
                                   "ended_ms INTEGER NOT NULL DEFAULT 0, exit_code INTEGER, status TEXT NOT NULL, "
                                   "output TEXT NOT NULL DEFAULT '', output_dropped INTEGER NOT NULL DEFAULT 0)";
constexpr int kSchema = 5;

// The columns of a run record; "length" stands for the output where it is not read.
std::string runColumns(bool withOutput)
{
    return std::string("id, job_id, command, trigger, started_ms, ended_ms, exit_code, status, output_dropped, "
                       "length(CAST(output AS BLOB))") +
           (withOutput ? ", output" : "");
}

RunRecord readRun(SQLite::Statement& q, bool withOutput)
{
    RunRecord r;
    r.id = q.getColumn(0).getInt64();
    r.jobId = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    r.command = q.getColumn(2).isNull() ? std::string() : q.getColumn(2).getString();
    r.trigger = triggerFrom(q.getColumn(3).getString());
    r.startedMs = q.getColumn(4).getInt64();
    r.endedMs = q.getColumn(5).getInt64();
    if (!q.getColumn(6).isNull())
        r.exitCode = q.getColumn(6).getInt();
    r.status = statusFrom(q.getColumn(7).getString());
    r.droppedBytes = q.getColumn(8).getInt64();
    r.outputSize = q.getColumn(9).getInt64();
    if (withOutput)
        r.output = q.getColumn(10).getString();
    return r;
}

TokenRecord readToken(SQLite::Statement& q)
{
    TokenRecord t;
    t.name = q.getColumn(0).getString();
    t.hash = q.getColumn(1).getString();
    t.role = roleFrom(q.getColumn(2).getString()).value_or(Role::Viewer);
    t.createdBy = q.getColumn(3).getString();
    t.createdMs = q.getColumn(4).getInt64();
    t.lastUsedMs = q.getColumn(5).getInt64();
    t.expiresMs = q.getColumn(6).getInt64();
    return t;
}

constexpr const char* kTokenColumns = "name, hash, role, created_by, created_ms, last_used_ms, expires_ms";

std::string noJob(JobId id)
{
    return "no job with id \"" + std::to_string(id) + "\"";
}

// The settable properties of a "SELECT * FROM jobs" row (column 0 is the id). The map is filled in name
// order, each entry placed at the end without a search.
Properties readProperties(SQLite::Statement& q)
{
    static const std::vector<std::pair<std::string, int>> byName = [] {
        std::vector<std::pair<std::string, int>> v;
        int col = 1;
        for (auto name : jobPropertyNames())
            v.emplace_back(std::string(name), col++);
        for (auto name : extraPropertyNames())
            v.emplace_back(std::string(name), col++);
        std::sort(v.begin(), v.end());
        return v;
    }();
    Properties props;
    for (const auto& [name, col] : byName) {
        auto c = q.getColumn(col);
        const char* text = c.getText();
        props.emplace_hint(props.end(), name, std::string(text, static_cast<std::size_t>(c.getBytes())));
    }
    return props;
}

// The jobs the scheduler acts on; also the condition of the index that finds them without a scan.
constexpr const char* kScheduledWhere = "trim(\"SCHEDULE_TYPE\", ' ') != '' OR instr(\"RETRY_ON_ERROR\", 'Y') > 0 "
                                        "OR instr(\"DISABLE_ON_ERROR\", 'Y') > 0";

constexpr const char* kLastRunJoin = " LEFT JOIN runs r ON r.id = (SELECT MAX(id) FROM runs WHERE job_id = j.id)";
} // namespace

struct SqliteStore::Reader {
    SQLite::Database db;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    // The statements of the current lease, reset when it ends.
    std::vector<SQLite::Statement*> used;
    // A read transaction may stay open from one lease to the next, sparing SQLite's lock on the log's index
    // (two fcntl under a lock shared by every connection in the process) on each read. It stays only while
    // nothing has been committed since it began, by this process or any other: `begun` is the log index's
    // header as it was before the transaction took its snapshot, and every commit changes that header (its
    // change counter, frame count and checksum), so while the header still reads the same the snapshot is the
    // latest. `index`: the first page of the log's index, as SQLite maps it for this connection.
    const volatile std::uint32_t* index = nullptr;
    std::array<std::uint32_t, kIndexHeaderWords> begun{};
    bool open = false; // a transaction of ours is open

    // A lease gives a reader to one thread at a time, so SQLite need not lock it on every call.
    Reader(const std::string& path, std::chrono::milliseconds busyWait)
        : db(path, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, static_cast<int>(busyWait.count()))
    {
        used.reserve(4);
    }

    // The two copies of the index's header (a committer writes the second, then the first) as `words`.
    bool headerIs(const std::array<std::uint32_t, kIndexHeaderWords>& words) const
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::size_t copy = 0; copy < 2; ++copy)
            for (std::size_t i = 0; i < kIndexHeaderWords; ++i)
                if (index[copy * kIndexHeaderWords + i] != words[i])
                    return false;
        return true;
    }

    // Ready for a lease's reads: the open transaction if nothing was committed since it began, else a new
    // one (or none, autocommit, where the index is not known yet or the store keeps no snapshot now).
    void ready(bool keep)
    {
        if (open) {
            if (keep && headerIs(begun))
                return;
            end();
        }
        if (!keep || !index)
            return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::size_t i = 0; i < kIndexHeaderWords; ++i)
            begun[i] = index[i];
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Deferred: the snapshot is taken by the first read, after the header above was read, so a commit
        // between the two makes the header differ from `begun` and the next lease begins again.
        db.exec("BEGIN");
        open = true;
    }

    // The end of a lease; the transaction stays open only if `keep`.
    void done(bool keep)
    {
        for (auto* st : used)
            st->tryReset();
        used.clear();
        if (!index && keep)
            findIndex();
        // An error may have rolled the transaction back already.
        if (open && (!keep || sqlite3_get_autocommit(db.getHandle())))
            end();
    }

    void end()
    {
        open = false;
        if (!sqlite3_get_autocommit(db.getHandle()) &&
            sqlite3_exec(db.getHandle(), "COMMIT", nullptr, nullptr, nullptr))
            sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // The log's index as this connection maps it, once it has read through the log (the index is mapped at
    // a connection's first read).
    void findIndex()
    {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
            return;
        void volatile* page = nullptr;
        if (file->pMethods->xShmMap(file, 0, kIndexPage, 0, &page) == SQLITE_OK && page)
            index = static_cast<const volatile std::uint32_t*>(page);
    }
};

namespace {
// The reader slot of the calling thread: threads are spread over the slots in the order they first read.
std::size_t readerSlotOfThisThread(std::size_t slots)
{
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % slots;
}
} // namespace

class SqliteStore::ReadLease {
public:
    explicit ReadLease(SqliteStore& s)
        : store_(s), slot_(s.readerSlots_[readerSlotOfThisThread(kReaderSlots)]), uncaught_(std::uncaught_exceptions())
    {
        reader_.reset(slot_.exchange(nullptr, std::memory_order_acquire));
        if (!reader_) {
            {
                std::lock_guard g(s.poolMutex_);
                if (!s.pool_.empty()) {
                    reader_ = std::move(s.pool_.back());
                    s.pool_.pop_back();
                }
            }
            if (!reader_)
                reader_ = std::make_unique<Reader>(s.path_, s.limits_.busyWait);
        }
        reader_->ready(s.keepsSnapshots());
    }
    ~ReadLease()
    {
        // A statement left mid-result would pin an old snapshot of the database: always reset. A lease that
        // ends in an exception keeps no transaction.
        const bool keep = store_.keepsSnapshots() && std::uncaught_exceptions() == uncaught_;
        reader_->done(keep);
        const bool open = reader_->open;
        Reader* empty = nullptr;
        if (slot_.compare_exchange_strong(empty, reader_.get(), std::memory_order_seq_cst, std::memory_order_relaxed))
            (void)reader_.release();
        else {
            std::lock_guard g(store_.poolMutex_);
            store_.pool_.push_back(std::move(reader_));
        }
        // A checkpoint that began meanwhile may not have found this reader: its snapshot goes now.
        if (open && !store_.keepsSnapshots())
            store_.dropSnapshots();
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    SQLite::Statement& query(const std::string& sql)
    {
        // Lists with many column combinations make many texts; keep the cache from growing without end.
        if (reader_->statements.size() >= 256 && !reader_->statements.count(sql)) {
            for (auto* st : reader_->used)
                st->tryReset();
            reader_->used.clear();
            reader_->statements.clear();
        }
        auto& st = reader_->statements[sql];
        if (!st)
            st = std::make_unique<SQLite::Statement>(reader_->db, sql);
        st->reset();
        st->clearBindings();
        if (std::find(reader_->used.begin(), reader_->used.end(), st.get()) == reader_->used.end())
            reader_->used.push_back(st.get());
        return *st;
    }

    sqlite3* handle() { return reader_->db.getHandle(); }

private:
    SqliteStore& store_;
    std::atomic<Reader*>& slot_;
    std::unique_ptr<Reader> reader_;
    int uncaught_;
};

bool SqliteStore::keepsSnapshots() const
{
    return walMode_ && keepSnapshots_.load(std::memory_order_seq_cst);
}

// Ends the read transactions kept by idle readers, in the slots and in the pool; a reader under lease ends
// its own when the lease ends (keepsSnapshots() is false by then).
void SqliteStore::dropSnapshots()
{
    for (auto& slot : readerSlots_) {
        Reader* r = slot.exchange(nullptr, std::memory_order_seq_cst);
        if (!r)
            continue;
        r->end();
        Reader* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            std::lock_guard g(poolMutex_);
            pool_.emplace_back(r);
        }
    }
    std::lock_guard g(poolMutex_);
    for (auto& r : pool_)
        r->end();
}

// After a commit that leaves kCheckpointBytes or more in the log, SQLite's own checkpoint (what it does by
// itself when no hook is set), with the idle readers' kept snapshots let go first: a snapshot kept would stop
// the checkpoint short of the log's end, so the log could not begin again from its start and would grow
// until afterWrite cuts it back, stalling every writer meanwhile. A snapshot a reader takes once the log is
// wholly checkpointed reads the database alone and holds nothing back.
int SqliteStore::walCommitted(void* self, sqlite3* db, const char* name, int pages)
{
    auto* store = static_cast<SqliteStore*>(self);
    store->logFrames_ = pages;
    if (!store->jobsUntouchedCommit_)
        store->jobsVersion_.fetch_add(1, std::memory_order_seq_cst);
    if (pages < store->checkpointPages_)
        return SQLITE_OK;
    store->keepSnapshots_.store(false, std::memory_order_seq_cst);
    store->dropSnapshots();
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store->keepSnapshots_.store(true, std::memory_order_seq_cst);
    return SQLITE_OK;
}

std::string toString(RunStatus s)
{
    switch (s) {
    case RunStatus::Running:
        return "running";
    case RunStatus::Succeeded:
        return "succeeded";
    case RunStatus::Failed:
        return "failed";
    case RunStatus::TimedOut:
        return "timed out";
    case RunStatus::Interrupted:
        return "interrupted";
    case RunStatus::Cancelled:
        return "cancelled";
    }
    return "interrupted";
}

RunStatus statusFrom(const std::string& s)
{
    if (s == "running")
        return RunStatus::Running;
    if (s == "succeeded")
        return RunStatus::Succeeded;
    if (s == "failed")
        return RunStatus::Failed;
    if (s == "timed out")
        return RunStatus::TimedOut;
    if (s == "cancelled")
        return RunStatus::Cancelled;
    return RunStatus::Interrupted;
}

RunTrigger triggerFrom(const std::string& s)
{
    if (s == "schedule")
        return RunTrigger::Schedule;
    if (s == "catch-up")
        return RunTrigger::CatchUp;
    return RunTrigger::Manual;
}

std::string toString(RunTrigger t)
{
    switch (t) {
    case RunTrigger::Manual:
        return "manual";
    case RunTrigger::Schedule:
        return "schedule";
    case RunTrigger::CatchUp:
        return "catch-up";
    }
    return "manual";
}

SqliteStore::~SqliteStore()
{
    for (auto& slot : readerSlots_)
        delete slot.exchange(nullptr);
}

namespace {
// SQLite counts every allocation under one process-wide lock unless told not to; with many readers and
// writers at once that lock is where they queue. Must come before SQLite's first use.
const std::string& withSqliteConfigured(const std::string& path)
{
    static const bool once = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)once;
    return path;
}
} // namespace

SqliteStore::SqliteStore(const std::string& path, Limits limits)
    : path_(withSqliteConfigured(path)), limits_(limits),
      db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, static_cast<int>(limits.busyWait.count()))
{
    // Stores opened at once on a new file can meet SQLite's lock where it answers "busy" without waiting (the
    // change to WAL, a read upgraded to a write): the opening is all or nothing, so it is tried again, for as
    // long as the busy wait of one statement.
    const auto giveUp = std::chrono::steady_clock::now() + kOpenPatience;
    for (int attempt = 1;; ++attempt) {
        try {
            setUp();
            return;
        } catch (const SQLite::Exception& e) {
            const int code = e.getErrorCode() & 0xff;
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= giveUp)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 * attempt, 100)));
    }
}

// The connection's settings and the schema, in one transaction.
void SqliteStore::setUp()
{
    // A new file gets pages of 1 KiB: a durable write is on the disk once its log's pages are, and the small
    // rows of a run's start and end or a job's create fill a small part of a page, so a sync has a quarter
    // of the bytes to flush. (A file made before keeps the size it has.)
    db_.exec("PRAGMA page_size=" + std::to_string(kNewPageSize));
    // A file system without shared memory keeps the rollback journal; grouped commits then sync as they commit.
    walMode_ = db_.execAndGet("PRAGMA journal_mode=WAL").getString() == "wal";
    if (walMode_)
        sqlite3_wal_hook(db_.getHandle(), &SqliteStore::walCommitted, this);
    // A checkpoint that finds the log longer than this cuts it back, so one large write cannot leave it
    // large for good.
    db_.exec("PRAGMA journal_size_limit=" + std::to_string(limits_.walCheckpointBytes));
    db_.exec("PRAGMA synchronous=FULL");
    db_.exec("PRAGMA foreign_keys=ON");
    pageSize_ = std::max<std::int64_t>(512, db_.execAndGet("PRAGMA page_size").getInt64());
    checkpointPages_ = static_cast<int>(kCheckpointBytes / pageSize_);
    std::string jobs = "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (auto name : jobPropertyNames())
        jobs += ", " + column(name) + " TEXT NOT NULL DEFAULT ''";
    for (auto name : extraPropertyNames())
        jobs += ", " + column(name) + " TEXT NOT NULL DEFAULT ''";
    jobs += ")";
    // Immediate: stores opened at once on a new file would otherwise each read, then fail to upgrade to a write.
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    db_.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db_.exec(jobs);
    // The job list's order, holding the columns the client's tree asks for, so that list is read from the
    // index alone.
    db_.exec("CREATE INDEX IF NOT EXISTS jobs_listed ON jobs (\"FOLDER_NAME\", id, \"NAME\", \"DISABLED\")");
    db_.exec(std::string("CREATE INDEX IF NOT EXISTS jobs_scheduled ON jobs (id) WHERE ") + kScheduledWhere);
    migrate();
    db_.exec("CREATE TABLE IF NOT EXISTS schedule_state (job_id INTEGER PRIMARY KEY REFERENCES jobs(id) "
             "ON DELETE CASCADE, last_scheduled_ms INTEGER NOT NULL)");
    SQLite::Statement tag(db_, "SELECT value FROM meta WHERE key = 'tag'");
    if (!tag.executeStep()) {
        unsigned char raw[16];
        randombytes_buf(raw, sizeof raw);
        char hex[33];
        sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
        SQLite::Statement ins(db_, "INSERT INTO meta (key, value) VALUES ('tag', ?)");
        ins.bind(1, hex);
        ins.exec();
    }
    t.commit();
}

// Schema 1 had no schema mark, runs only of jobs, and no tokens. Each step runs once, in the opening
// transaction, so a store is either wholly moved on or left as it was.
void SqliteStore::migrate()
{
    int version = 0;
    {
        SQLite::Statement q(db_, "SELECT value FROM meta WHERE key = 'schema'");
        if (q.executeStep())
            version = std::stoi(q.getColumn(0).getString());
    }
    if (version > kSchema)
        throw std::runtime_error("the job store " + path_ + " has schema " + std::to_string(version) +
                                 ", newer than this server knows (" + std::to_string(kSchema) + ")");
    bool oldRuns = false;
    {
        SQLite::Statement q(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'");
        oldRuns = q.executeStep() && version < 2;
    }
    if (oldRuns) {
        // The job id becomes optional, which SQLite can only do by copying the table.
        db_.exec(std::string("CREATE TABLE runs_v2 ") + kRunsTable);
        db_.exec("INSERT INTO runs_v2 (id, job_id, started_ms, ended_ms, exit_code, status, output) "
                 "SELECT id, job_id, started_ms, ended_ms, exit_code, status, output FROM runs");
        // Ids of dropped runs are never given out again.
        db_.exec("UPDATE sqlite_sequence SET seq = max(seq, (SELECT seq FROM sqlite_sequence WHERE name = 'runs')) "
                 "WHERE name = 'runs_v2'");
        db_.exec("DROP TABLE runs");
        db_.exec("ALTER TABLE runs_v2 RENAME TO runs");
    } else {
        db_.exec(std::string("CREATE TABLE IF NOT EXISTS runs ") + kRunsTable);
    }
    db_.exec("CREATE INDEX IF NOT EXISTS runs_by_job ON runs (job_id, id)");
    // Schema 5: only the runs still going are indexed by status (what is looked up is always 'running'); an
    // index of every run's status was written three times over by each run's start, end and pruning.
    db_.exec("CREATE INDEX IF NOT EXISTS runs_running ON runs (job_id) WHERE status = 'running'");
    if (version < 5)
        db_.exec("DROP INDEX IF EXISTS runs_by_status");
    db_.exec("CREATE TABLE IF NOT EXISTS tokens (name TEXT PRIMARY KEY, hash TEXT NOT NULL UNIQUE, "
             "role TEXT NOT NULL, created_by TEXT NOT NULL, created_ms INTEGER NOT NULL, "
             "last_used_ms INTEGER NOT NULL DEFAULT 0, expires_ms INTEGER NOT NULL DEFAULT 0)");
    if (version < 3) {
        // Schema 3: a run kept outside the server (a Slurm job) carries its engine and the engine's id of it.
        db_.exec("ALTER TABLE runs ADD COLUMN engine TEXT NOT NULL DEFAULT ''");
        db_.exec("ALTER TABLE runs ADD COLUMN external_id TEXT NOT NULL DEFAULT ''");
    }
    // Schema 4: jobs_listed, made above, takes the place of the folder index it begins with.
    if (version < 4)
        db_.exec("DROP INDEX IF EXISTS jobs_by_folder");
    SQLite::Statement mark(db_, "INSERT INTO meta (key, value) VALUES ('schema', ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    mark.bind(1, std::to_string(kSchema));
    mark.exec();
}

void SqliteStore::checkRoom()
{
    // The writes of a group commit together: the disk is asked once for all of them.
    if (groupRoom_) {
        if (!groupRoom_->empty())
            throw StoreFull(*groupRoom_);
        return;
    }
    // The disk is asked at most every kRoomRecheck: what is written meanwhile is small beside the room kept.
    const auto now = std::chrono::steady_clock::now();
    if (roomCheckedAt_ == std::chrono::steady_clock::time_point{} || now - roomCheckedAt_ >= kRoomRecheck) {
        struct statvfs vfs {};
        std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
        lastRoom_.clear();
        if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) == 0) { // not knowing is no reason to refuse
            std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            if (free < limits_.minFreeBytes)
                lastRoom_ = "the disk of the job store " + path_ + " has only " + std::to_string(free >> 20) +
                            " MiB free (at least " + std::to_string(limits_.minFreeBytes >> 20) +
                            " MiB are kept free); new jobs and runs are refused until space is freed";
        }
        roomCheckedAt_ = now;
    }
    const std::string& refusal = lastRoom_;
    if (inGroup_)
        groupRoom_ = refusal;
    if (!refusal.empty())
        throw StoreFull(refusal);
}

void SqliteStore::afterWrite()
{
    // The log's file is at least as long as its frames; until they could fill the limit it is not asked.
    // (A file left longer than its frames is cut back by SQLite at the next checkpoint, journal_size_limit.)
    if (walMode_ && logFrames_ * (pageSize_ + kFrameHeader) < static_cast<std::int64_t>(limits_.walCheckpointBytes))
        return;
    struct stat st {};
    if (::stat((path_ + "-wal").c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > limits_.walCheckpointBytes) {
        // Cutting the log back waits for every reader to leave it: no read transaction is kept meanwhile.
        keepSnapshots_.store(false, std::memory_order_seq_cst);
        dropSnapshots();
        try {
            db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (...) {
            keepSnapshots_.store(true, std::memory_order_seq_cst);
            throw;
        }
        keepSnapshots_.store(true, std::memory_order_seq_cst);
    }
}

std::unique_lock<std::mutex> SqliteStore::writeLock()
{
    std::unique_lock lock(mutex_);
    if (syncNormal_) {
        db_.exec("PRAGMA synchronous=FULL");
        syncNormal_ = false;
    }
    return lock;
}

SQLite::Statement& SqliteStore::statement(const std::string& sql)
{
    if (writeStatements_.size() >= 256 && !writeStatements_.count(sql))
        writeStatements_.clear();
    auto& st = writeStatements_[sql];
    if (!st)
        st = std::make_unique<SQLite::Statement>(db_, sql);
    st->tryReset(); // the error of a failed last use was that write's own
    st->clearBindings();
    return *st;
}

void SqliteStore::hand(Pending& p, Pending::Turn turn, std::exception_ptr error)
{
    std::lock_guard g(p.m);
    if (!p.error)
        p.error = std::move(error);
    p.turn = turn;
    p.cv.notify_one();
}

std::uint64_t SqliteStore::grouped(const std::function<void()>& work, Grouping how)
{
    Pending me;
    me.work = &work;
    me.oneStatement = how.oneStatement;
    me.durable = how.durable;
    me.jobsUntouched = how.jobsUntouched;
    bool queued = false;
    {
        std::lock_guard lk(groupMutex_);
        queued = leading_;
        if (queued)
            queue_.push_back(&me);
        leading_ = true;
    }
    if (queued) {
        // Asleep until a leader has synced this write (or only committed it, if it need not wait for the
        // disk), or hands this writer the lead of the next group.
        std::unique_lock wl(me.m);
        me.cv.wait(wl, [&] { return me.turn != Pending::Turn::Wait; });
        if (me.turn == Pending::Turn::Done) {
            if (me.error)
                std::rethrow_exception(me.error);
            return me.seq;
        }
        if (me.turn == Pending::Turn::Sync) {
            wl.unlock();
            runSyncs(me);
            return me.seq;
        }
    }
    // This writer leads: its group is its own write and every one queued behind it. It commits at once, also
    // while a sync is under way: that sync covers only what was committed before it began, so the writers
    // of this group wait for one begun after their commit (a commit beside a sync slows that sync a little,
    // less than waiting for its end before committing costs the writers).
    std::vector<Pending*> batch{&me};
    {
        std::lock_guard lk(groupMutex_);
        batch.insert(batch.end(), queue_.begin(), queue_.end());
        queue_.clear();
    }
    const bool wal = walMode_;
    auto [seq, committed] = commitGroup(batch);
    // What waits for no sync is answered now: a failed write, one asked only to be written (it learns its
    // commit's number for syncLog), and every write when commits are synced as they are made. An answered
    // writer may be gone at once. The others wait for a sync that covers their commit.
    const bool synced = committed && wal;
    me.seq = synced ? seq : 0;
    // The writers of each group committed wait for a sync; one of them begins it at once, while this leader
    // goes on committing, unless a sync that covers them is under way already or kMaxSyncs are (one that
    // ends hands the duty on). This leader's own sync waits until it has handed the lead on.
    const bool meWaits = me.durable && !me.error && synced;
    auto settle = [&](const std::vector<Pending*>& group, std::uint64_t groupSeq, bool groupSynced) {
        std::vector<Pending*> toSync;
        for (Pending* p : group) {
            if (p == &me)
                continue;
            if (p->durable && !p->error && groupSynced) {
                p->seq = groupSeq;
                toSync.push_back(p);
            } else {
                p->seq = groupSynced ? groupSeq : 0;
                hand(*p, Pending::Turn::Done);
            }
        }
        if (toSync.empty())
            return;
        Pending* duty = nullptr;
        std::exception_ptr broken;
        {
            std::lock_guard lk(syncMutex_);
            if (syncBroken_) {
                broken = std::make_exception_ptr(syncFailure());
            } else {
                syncWaiters_.insert(syncWaiters_.end(), toSync.begin() + 1, toSync.end());
                if (groupSeq > syncCovers_ && syncsUnderWay_ < kMaxSyncs) {
                    ++syncsUnderWay_;
                    duty = toSync.front();
                } else {
                    syncWaiters_.push_back(toSync.front());
                }
            }
        }
        if (broken)
            for (Pending* p : toSync)
                hand(*p, Pending::Turn::Done, broken);
        else if (duty)
            hand(*duty, Pending::Turn::Sync);
    };
    settle(batch, seq, synced);
    // Writers that queued meanwhile are committed by this thread too, a few groups more, rather than woken one
    // by one to lead: a woken leader's wake-up is time in which nothing is committed.
    for (int round = 1; round < kLeaderRounds; ++round) {
        std::vector<Pending*> more;
        {
            std::lock_guard lk(groupMutex_);
            more.swap(queue_);
        }
        if (more.empty())
            break;
        auto [moreSeq, moreCommitted] = commitGroup(more);
        settle(more, moreSeq, moreCommitted && wal);
    }
    // The next group is led by the writer that has waited longest; the others that came meanwhile join it.
    Pending* next = nullptr;
    {
        std::lock_guard lk(groupMutex_);
        if (queue_.empty()) {
            leading_ = false;
        } else {
            next = queue_.front();
            queue_.erase(queue_.begin());
        }
    }
    if (next)
        hand(*next, Pending::Turn::Lead);
    if (meWaits) {
        bool mine = false;
        {
            std::lock_guard lk(syncMutex_);
            if (syncBroken_)
                throw syncFailure();
            if (me.seq <= syncedTo_)
                return me.seq;
            {
                std::lock_guard g(me.m); // from here on a syncer may answer it
                me.turn = Pending::Turn::Wait;
            }
            if (me.seq > syncCovers_ && syncsUnderWay_ < kMaxSyncs) {
                ++syncsUnderWay_;
                mine = true;
            } else {
                syncWaiters_.push_back(&me);
            }
        }
        if (mine)
            runSyncs(me);
        else
            awaitSync(me);
    }
    if (me.error)
        std::rethrow_exception(me.error);
    return me.seq;
}

// Commits `batch` in one transaction, each write in a savepoint of its own unless it is one statement;
// a write that fails has its error set. Answers the commit's number and whether it was committed.
std::pair<std::uint64_t, bool> SqliteStore::commitGroup(const std::vector<Pending*>& batch)
{
    std::uint64_t seq = 0;
    bool committed = false;
    {
        std::lock_guard dbLock(mutex_);
        try {
            // The commit only writes the log; a sync after it (runSyncs) puts it on the disk, outside the write
            // lock, so the next group commits while this one's sync is under way.
            if (walMode_ && !syncNormal_) {
                db_.exec("PRAGMA synchronous=NORMAL");
                syncNormal_ = true;
            }
            // IMMEDIATE: the write lock is taken at once, through the busy wait. A deferred transaction whose
            // first statement reads would meet another process's write with "busy" at once, unwaited.
            statement("BEGIN IMMEDIATE").exec(); // prepared once, as are the group's savepoints and its commit
            inGroup_ = true;
            for (Pending* p : batch) {
                if (p->oneStatement) {
                    // A statement that fails takes back what it did itself; no savepoint is needed.
                    try {
                        (*p->work)();
                    } catch (...) {
                        p->error = std::current_exception();
                        resetStatements();
                        if (db_.getHandle() && sqlite3_get_autocommit(db_.getHandle()))
                            throw; // the failure ended the transaction: none of the group is written
                    }
                    continue;
                }
                statement("SAVEPOINT one_write").exec();
                try {
                    (*p->work)();
                    statement("RELEASE one_write").exec();
                } catch (...) {
                    p->error = std::current_exception();
                    resetStatements(); // a statement left mid-step would keep the savepoint from being undone
                    statement("ROLLBACK TO one_write").exec();
                    statement("RELEASE one_write").exec();
                }
            }
            jobsUntouchedCommit_ =
                std::all_of(batch.begin(), batch.end(), [](const Pending* p) { return p->jobsUntouched; });
            resetStatements(); // a read left mid-result would hold the commit back
            statement("COMMIT").exec();
            jobsUntouchedCommit_ = false;
            if (std::exchange(listTouched_, false))
                ++listVersion_;
            committed = true;
            seq = ++commits_;
        } catch (...) {
            jobsUntouchedCommit_ = false;
            // The commit failed: nothing of the group was written.
            for (Pending* p : batch)
                if (!p->error)
                    p->error = std::current_exception();
            // Every statement is reset before the rollback, and the rollback is checked: a transaction left
            // open, or a statement left in progress, would refuse every later write of the connection.
            resetStatements();
            if (!sqlite3_get_autocommit(db_.getHandle()))
                (void)sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (!sqlite3_get_autocommit(db_.getHandle()))
                log::error("the job store could not roll back a failed write",
                           {{"store", path_}, {"error", sqlite3_errmsg(db_.getHandle())}});
        }
        inGroup_ = false;
        groupRoom_.reset();
        try {
            afterWrite();
        } catch (const std::exception&) {
            // A checkpoint that fails now is tried again after the next write.
        }
    }
    return {seq, committed};
}

// Resets every statement of the write connection that is mid-step: after a failure, before a commit.
void SqliteStore::resetStatements()
{
    sqlite3* db = db_.getHandle();
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st))
            sqlite3_reset(st);
}

std::runtime_error SqliteStore::syncFailure() const
{
    return std::runtime_error("the disk of the job store " + path_ +
                              " failed to store a write; the server must be restarted");
}

void SqliteStore::awaitSync(Pending& me)
{
    {
        std::unique_lock wl(me.m);
        me.cv.wait(wl, [&] { return me.turn != Pending::Turn::Wait; });
    }
    if (me.turn == Pending::Turn::Sync)
        runSyncs(me);
    else if (me.error)
        std::rethrow_exception(me.error);
}

// Holds a duty to sync (syncsUnderWay_ counts it): one sync, which covers every commit made before it began,
// and so `me`. Answers every waiter on the disk now, then hands the duty to a waiter that no sync begun so far
// covers. Up to kMaxSyncs run side by side: a commit made while one is under way need not wait for its end
// before its own begins (the disk takes two flushes side by side in about the time of one).
void SqliteStore::runSyncs(Pending& me)
{
    std::unique_lock lk(syncMutex_);
    for (;;) {
        const std::uint64_t covers = commits_.load();
        syncCovers_ = std::max(syncCovers_, covers);
        lk.unlock();
        const bool ok = syncLogFile();
        lk.lock();
        if (ok)
            syncedTo_ = std::max(syncedTo_, covers);
        else
            syncBroken_ = true; // after a failed sync the kernel may have dropped the pages: trust none
        std::vector<Pending*> answered;
        std::erase_if(syncWaiters_, [&](Pending* p) {
            if (!syncBroken_ && p->seq > syncedTo_)
                return false;
            answered.push_back(p);
            return true;
        });
        const bool mine = syncBroken_ || me.seq <= syncedTo_;
        Pending* next = nullptr;
        if (mine) {
            // The duty goes on (syncsUnderWay_ stays counted) to a waiter that needs a sync of its own.
            auto uncovered = std::find_if(syncWaiters_.begin(), syncWaiters_.end(),
                                          [&](Pending* p) { return p->seq > syncCovers_; });
            if (!syncBroken_ && uncovered != syncWaiters_.end()) {
                next = *uncovered;
                syncWaiters_.erase(uncovered);
            } else {
                --syncsUnderWay_;
            }
        }
        std::exception_ptr error = syncBroken_ ? std::make_exception_ptr(syncFailure()) : nullptr;
        syncCv_.notify_all(); // for syncLog's waiters
        lk.unlock();
        if (next) // first: the next sync starts while the answers go out
            hand(*next, Pending::Turn::Sync);
        for (Pending* p : answered)
            hand(*p, Pending::Turn::Done, error);
        if (mine) {
            if (error)
                std::rethrow_exception(error);
            return;
        }
        lk.lock();
    }
}

bool SqliteStore::syncLogFile()
{
    // The log's current file, whatever became of the one before: fdatasync acts on the file, not on the
    // descriptor, so a descriptor of our own reaches what SQLite wrote.
    int fd = ::open((path_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Returns once the write-ahead log holds commit `seq` on the disk: after a sync under way that began after
// that commit, else after one of its own (once fewer than kMaxSyncs are under way).
void SqliteStore::syncLog(std::uint64_t seq)
{
    std::unique_lock lk(syncMutex_);
    while (syncedTo_ < seq) {
        if (syncBroken_)
            throw syncFailure();
        if (seq <= syncCovers_ || syncsUnderWay_ >= kMaxSyncs) {
            syncCv_.wait(lk);
            continue;
        }
        ++syncsUnderWay_;
        lk.unlock();
        Pending me;
        me.seq = seq;
        runSyncs(me);
        return;
    }
}

JobId SqliteStore::createJob(const Properties& properties)
{
    JobId id = 0;
    grouped(
        [&] {
            checkRoom();
            id = insertJob(properties);
            listTouched_ = true;
        },
        {.oneStatement = true});
    return id;
}

std::vector<JobId> SqliteStore::createJobs(const std::vector<Properties>& jobs)
{
    auto lock = writeLock();
    checkRoom();
    SQLite::Transaction t(db_);
    std::vector<JobId> ids;
    ids.reserve(jobs.size());
    for (const auto& j : jobs)
        ids.push_back(insertJob(j));
    t.commit();
    ++listVersion_;
    afterWrite();
    return ids;
}

JobId SqliteStore::insertJob(const Properties& properties)
{
    // A map gives its names in one order, so the set of columns names the statement.
    ColumnSet columns{};
    for (const auto& [name, value] : properties)
        if (const int n = columnNumber(name); n >= 0)
            columns[n / 64] |= std::uint64_t{1} << (n % 64);
    if (insertStatements_.size() >= 256 && !insertStatements_.count(columns))
        insertStatements_.clear();
    auto& ins = insertStatements_[columns];
    if (!ins) {
        std::string names, marks;
        for (const auto& [name, value] : properties) {
            if (columnNumber(name) < 0)
                continue;
            names += (names.empty() ? "" : ", ") + column(name);
            marks += marks.empty() ? "?" : ", ?";
        }
        ins = std::make_unique<SQLite::Statement>(db_, names.empty()
                                                           ? "INSERT INTO jobs DEFAULT VALUES"
                                                           : "INSERT INTO jobs (" + names + ") VALUES (" + marks + ")");
    } else {
        ins->tryReset(); // the error of a failed last use was that write's own
        ins->clearBindings();
    }
    int i = 1;
    for (const auto& [name, value] : properties)
        if (columnNumber(name) >= 0)
            ins->bindNoCopy(i++, value); // read only by the step below
    ins->exec();
    return db_.getLastInsertRowid();
}

bool SqliteStore::exists(JobId id)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT 1 FROM jobs WHERE id = ?");
    q.bind(1, id);
    return q.executeStep();
}

bool SqliteStore::deleteJob(JobId id)
{
    auto lock = writeLock();
    SQLite::Statement del(db_, "DELETE FROM jobs WHERE id = ?");
    del.bind(1, id);
    const bool gone = del.exec() > 0;
    ++listVersion_;
    return gone;
}

std::optional<std::string> SqliteStore::property(JobId id, const std::string& name)
{
    ReadLease r(*this);
    std::string sql;
    if (name == "LAST_RUN_STATUS" || name == "LAST_RUN_TIME")
        sql = "SELECT r.status, r.started_ms FROM jobs j" + std::string(kLastRunJoin) + " WHERE j.id = ?";
    else if (isJobProperty(name))
        sql = "SELECT " + column(name) + " FROM jobs WHERE id = ?";
    else
        sql = "SELECT '' FROM jobs WHERE id = ?";
    auto& q = r.query(sql);
    q.bind(1, id);
    if (!q.executeStep())
        return std::nullopt;
    if (name == "LAST_RUN_STATUS")
        return q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
    if (name == "LAST_RUN_TIME")
        return q.getColumn(1).isNull() ? "" : formatTime(q.getColumn(1).getInt64());
    return q.getColumn(0).getString();
}

std::shared_ptr<const Properties> SqliteStore::jobProperties(JobId id)
{
    // Without the log's hook no commit is seen: every call reads.
    if (!walMode_)
        return Store::jobProperties(id);
    // Read before the row: a commit after this point either is in the snapshot read below or moves the count
    // on after it, so the copy is never taken for newer than it is.
    const std::uint64_t version = jobsVersion_.load(std::memory_order_seq_cst);
    {
        std::lock_guard g(jobCopiesMutex_);
        if (auto it = jobCopies_.find(id); it != jobCopies_.end() && it->second.first == version)
            return it->second.second;
    }
    std::shared_ptr<const Properties> copy;
    {
        ReadLease r(*this);
        auto& q = r.query("SELECT * FROM jobs WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return nullptr;
        copy = std::make_shared<const Properties>(readProperties(q));
    }
    std::lock_guard g(jobCopiesMutex_);
    if (jobCopies_.size() >= kJobCopies)
        jobCopies_.clear();
    jobCopies_[id] = {version, copy};
    return copy;
}

std::optional<Properties> SqliteStore::properties(JobId id)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT j.*, r.status, r.started_ms FROM jobs j" + std::string(kLastRunJoin) + " WHERE j.id = ?");
    q.bind(1, id);
    if (!q.executeStep())
        return std::nullopt;
    Properties out = readProperties(q);
    const int base = 1 + static_cast<int>(jobPropertyNames().size() + extraPropertyNames().size());
    out["LAST_RUN_STATUS"] = q.getColumn(base).isNull() ? "" : q.getColumn(base).getString();
    out["LAST_RUN_TIME"] = q.getColumn(base + 1).isNull() ? "" : formatTime(q.getColumn(base + 1).getInt64());
    out["NEXT_RUN_TIME"] = "";
    return out;
}

Status SqliteStore::updateJob(JobId id, const Properties& change, const JobCheck& check)
{
    auto lock = writeLock();
    checkRoom();
    // IMMEDIATE takes the write lock before the read, so the job checked is the job written.
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    if (check) {
        SQLite::Statement q(db_, "SELECT * FROM jobs WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return fail(protocol::kNoSuchJob, noJob(id));
        Properties after = readProperties(q);
        for (const auto& [name, value] : change)
            after[name] = value;
        if (Status s = check(after); !s)
            return s;
    }
    for (const auto& [name, value] : change) {
        SQLite::Statement up(db_, "UPDATE jobs SET " + column(name) + " = ? WHERE id = ?");
        up.bind(1, value);
        up.bind(2, id);
        if (up.exec() == 0)
            return fail(protocol::kNoSuchJob, noJob(id));
    }
    t.commit();
    ++listVersion_;
    afterWrite();
    return {};
}

std::vector<ListedJob> SqliteStore::list(const std::vector<std::string>& columns)
{
    std::vector<ListedJob> out;
    listEach(columns, [&](const ListedRow& row) {
        out.push_back(ListedJob{row.id, std::string(row.name), {row.values.begin(), row.values.end()}});
    });
    return out;
}

// Straight from the statement: each row's texts are handed over as SQLite holds them, no copy in between.
void SqliteStore::listEach(const std::vector<std::string>& columns, const ListVisitor& visit)
{
    ReadLease r(*this);
    std::string sql = "SELECT j.id, j.\"NAME\"";
    bool lastRun = false;
    std::vector<bool> isTime(columns.size(), false);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        if (c == "LAST_RUN_STATUS") {
            sql += ", r.status";
            lastRun = true;
        } else if (c == "LAST_RUN_TIME") {
            sql += ", r.started_ms";
            lastRun = true;
            isTime[i] = true;
        } else if (isJobProperty(c)) {
            sql += ", j." + column(c);
        } else {
            sql += ", ''";
        }
    }
    sql += " FROM jobs j";
    if (lastRun)
        sql += kLastRunJoin;
    sql += " ORDER BY j.\"FOLDER_NAME\", j.id";
    // SQLite's own calls on a statement of this list alone: the rows are many and each column is read once,
    // so the wrapper's per-column objects would cost more than the reading. Finalized on the way out, so no
    // read is left open on the reader.
    sqlite3_stmt* raw = nullptr;
    if (int rc = sqlite3_prepare_v2(r.handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
        rc != SQLITE_OK)
        throw SQLite::Exception(r.handle(), rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    std::vector<std::string_view> values(columns.size());
    std::vector<std::string> times(columns.size());
    // The text first, then its size: the size after the text is the size of that very text. NULL (a job
    // with no run yet) reads as empty.
    auto text = [raw](int col) {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col))) : std::string_view();
    };
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int col = static_cast<int>(i + 2);
            if (!isTime[i]) {
                values[i] = text(col);
            } else if (sqlite3_column_type(raw, col) == SQLITE_NULL) {
                values[i] = {};
            } else {
                times[i] = formatTime(sqlite3_column_int64(raw, col));
                values[i] = times[i];
            }
        }
        visit(ListedRow{sqlite3_column_int64(raw, 0), text(1), values});
    }
    if (rc != SQLITE_DONE)
        throw SQLite::Exception(r.handle(), rc);
}

std::vector<std::pair<JobId, Properties>> SqliteStore::allJobs()
{
    auto lock = writeLock();
    SQLite::Statement q(db_, "SELECT * FROM jobs ORDER BY id");
    std::vector<std::pair<JobId, Properties>> out;
    while (q.executeStep())
        out.emplace_back(q.getColumn(0).getInt64(), readProperties(q));
    return out;
}

std::vector<ScheduledJob> SqliteStore::scheduledJobs(const std::vector<std::string>& names)
{
    std::vector<std::string> asked;
    std::string sql = "SELECT jobs.id, schedule_state.last_scheduled_ms";
    for (const auto& n : names) {
        if (!isJobProperty(n))
            continue;
        asked.push_back(n);
        sql += ", jobs." + column(n);
    }
    sql += " FROM jobs LEFT JOIN schedule_state ON schedule_state.job_id = jobs.id WHERE ";
    sql += kScheduledWhere;
    sql += " ORDER BY jobs.id";
    ReadLease r(*this);
    auto& q = r.query(sql);
    std::vector<ScheduledJob> out;
    while (q.executeStep()) {
        ScheduledJob job;
        job.id = q.getColumn(0).getInt64();
        if (!q.getColumn(1).isNull())
            job.lastScheduledMs = q.getColumn(1).getInt64();
        for (std::size_t i = 0; i < asked.size(); ++i)
            job.properties.emplace_hint(job.properties.end(), asked[i],
                                        q.getColumn(static_cast<int>(i + 2)).getString());
        out.push_back(std::move(job));
    }
    return out;
}

std::map<JobId, std::int64_t> SqliteStore::lastScheduled()
{
    auto lock = writeLock();
    SQLite::Statement q(db_, "SELECT job_id, last_scheduled_ms FROM schedule_state");
    std::map<JobId, std::int64_t> out;
    while (q.executeStep())
        out[q.getColumn(0).getInt64()] = q.getColumn(1).getInt64();
    return out;
}

void SqliteStore::markScheduled(JobId job, std::int64_t ms)
{
    auto& up =
        statement("INSERT INTO schedule_state (job_id, last_scheduled_ms) SELECT id, ? FROM jobs "
                  "WHERE id = ? ON CONFLICT(job_id) DO UPDATE SET last_scheduled_ms = excluded.last_scheduled_ms");
    up.bind(1, ms);
    up.bind(2, job);
    up.exec();
}

void SqliteStore::setLastScheduled(JobId job, std::int64_t ms)
{
    grouped([&] { markScheduled(job, ms); }, {.jobsUntouched = true});
}

void SqliteStore::setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks)
{
    grouped(
        [&] {
            for (const auto& [job, ms] : marks)
                markScheduled(job, ms);
        },
        {.jobsUntouched = true});
}

std::int64_t SqliteStore::startRun(JobId job, std::int64_t startedMs, RunTrigger trigger)
{
    WrittenRun w = startRunWritten(job, startedMs, trigger);
    awaitDurable(w.mark);
    return w.runId;
}

Store::WrittenRun SqliteStore::startRunWritten(JobId job, std::int64_t startedMs, RunTrigger trigger)
{
    WrittenRun w;
    w.mark = grouped(
        [&] {
            checkRoom();
            auto& ins = statement("INSERT INTO runs (job_id, trigger, started_ms, status) VALUES (?, ?, ?, 'running')");
            ins.bind(1, job);
            ins.bind(2, toString(trigger));
            ins.bind(3, startedMs);
            ins.exec();
            w.runId = db_.getLastInsertRowid();
            listTouched_ = true;
        },
        {.oneStatement = true, .durable = false, .jobsUntouched = true});
    return w;
}

void SqliteStore::awaitDurable(std::uint64_t mark)
{
    if (mark)
        syncLog(mark);
}

std::int64_t SqliteStore::startCommandRun(const std::string& command, std::int64_t startedMs)
{
    std::int64_t id = 0;
    grouped(
        [&] {
            checkRoom();
            auto& ins = statement("INSERT INTO runs (command, started_ms, status) VALUES (?, ?, 'running')");
            ins.bind(1, command);
            ins.bind(2, startedMs);
            ins.exec();
            id = db_.getLastInsertRowid();
        },
        {.jobsUntouched = true});
    return id;
}

void SqliteStore::appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes)
{
    if (chunk.empty())
        return;
    auto lock = writeLock();
    // Byte positions throughout: the output is any bytes, not necessarily UTF-8 text.
    SQLite::Statement up(db_, "UPDATE runs SET output = CAST(substr(CAST(output || ?1 AS BLOB), -?2) AS TEXT), "
                              "output_dropped = output_dropped + max(0, length(CAST(output AS BLOB)) + ?3 - ?2) "
                              "WHERE id = ?4 AND status = 'running'");
    up.bind(1, chunk.data(), static_cast<int>(chunk.size()));
    up.bind(2, static_cast<std::int64_t>(maxBytes));
    up.bind(3, static_cast<std::int64_t>(chunk.size()));
    up.bind(4, runId);
    up.exec();
}

void SqliteStore::finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                            const std::string& output, std::int64_t droppedBytes)
{
    grouped([&] { recordEnd(runId, endedMs, exitCode, status, output, droppedBytes); }, {.jobsUntouched = true});
}

void SqliteStore::recordEnd(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                            const std::string& output, std::int64_t droppedBytes)
{
    auto& up = statement("UPDATE runs SET ended_ms = ?, exit_code = ?, status = ?, output = ?, output_dropped = ? "
                         "WHERE id = ?");
    up.bind(1, endedMs);
    if (exitCode)
        up.bind(2, *exitCode);
    else
        up.bind(2);
    up.bind(3, toString(status));
    up.bind(4, output);
    up.bind(5, droppedBytes);
    up.bind(6, runId);
    up.exec();
    listTouched_ = true;
    // The runs of the same job (or, for a command, of commands) beyond the newest kRunsKept go.
    auto& prune = statement("DELETE FROM runs WHERE job_id IS (SELECT job_id FROM runs WHERE id = ?1) AND id <= "
                            "(SELECT id FROM runs WHERE job_id IS (SELECT job_id FROM runs WHERE id = ?1) "
                            "ORDER BY id DESC LIMIT 1 OFFSET ?2) AND status != 'running'");
    prune.bind(1, runId);
    prune.bind(2, kRunsKept);
    prune.exec();
}

std::vector<RunRecord> SqliteStore::runs(JobId job, int limit)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT " + runColumns(true) + " FROM runs WHERE job_id = ? ORDER BY id DESC LIMIT ?");
    q.bind(1, job);
    q.bind(2, limit);
    std::vector<RunRecord> out;
    while (q.executeStep())
        out.push_back(readRun(q, true));
    return out;
}

std::vector<RunRecord> SqliteStore::runs(const RunQuery& query)
{
    ReadLease r(*this);
    const char* which = query.commands ? "job_id IS NULL" : query.job ? "job_id = ?1" : "job_id IS NOT NULL";
    auto& q = r.query("SELECT " + runColumns(false) + " FROM runs WHERE " + which +
                      " AND (?2 = 0 OR id < ?2) ORDER BY id DESC LIMIT ?3");
    if (query.job && !query.commands)
        q.bind(1, *query.job);
    q.bind(2, query.before);
    q.bind(3, query.limit);
    std::vector<RunRecord> out;
    while (q.executeStep())
        out.push_back(readRun(q, false));
    return out;
}

std::optional<RunRecord> SqliteStore::run(std::int64_t runId)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT " + runColumns(false) + " FROM runs WHERE id = ?");
    q.bind(1, runId);
    if (!q.executeStep())
        return std::nullopt;
    return readRun(q, false);
}

std::optional<RunOutput> SqliteStore::runOutput(std::int64_t runId, std::int64_t from)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT status, output_dropped, substr(CAST(output AS BLOB), max(?1 - output_dropped, 0) + 1) "
                      "FROM runs WHERE id = ?2");
    q.bind(1, from);
    q.bind(2, runId);
    if (!q.executeStep())
        return std::nullopt;
    RunOutput o;
    o.status = statusFrom(q.getColumn(0).getString());
    o.droppedBytes = q.getColumn(1).getInt64();
    auto bytes = q.getColumn(2);
    if (!bytes.isNull())
        o.bytes.assign(static_cast<const char*>(bytes.getBlob()), static_cast<std::size_t>(bytes.getBytes()));
    return o;
}

Status SqliteStore::addToken(const TokenRecord& token)
{
    auto lock = writeLock();
    checkRoom();
    SQLite::Statement ins(db_, std::string("INSERT INTO tokens (") + kTokenColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
    ins.bind(1, token.name);
    ins.bind(2, token.hash);
    ins.bind(3, toString(token.role));
    ins.bind(4, token.createdBy);
    ins.bind(5, token.createdMs);
    ins.bind(6, token.lastUsedMs);
    ins.bind(7, token.expiresMs);
    if (ins.exec() == 0)
        return fail(protocol::kInvalidValue, "a token named \"" + token.name + "\" exists already");
    return {};
}

std::vector<TokenRecord> SqliteStore::tokens()
{
    ReadLease r(*this);
    auto& q = r.query(std::string("SELECT ") + kTokenColumns + " FROM tokens ORDER BY name");
    std::vector<TokenRecord> out;
    while (q.executeStep())
        out.push_back(readToken(q));
    return out;
}

std::optional<TokenRecord> SqliteStore::tokenByHash(const std::string& hash)
{
    ReadLease r(*this);
    auto& q = r.query(std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE hash = ?");
    q.bind(1, hash);
    if (!q.executeStep())
        return std::nullopt;
    return readToken(q);
}

void SqliteStore::touchToken(const std::string& name, std::int64_t usedMs)
{
    auto lock = writeLock();
    SQLite::Statement up(db_, "UPDATE tokens SET last_used_ms = max(last_used_ms, ?) WHERE name = ?");
    up.bind(1, usedMs);
    up.bind(2, name);
    up.exec();
}

bool SqliteStore::removeToken(const std::string& name)
{
    auto lock = writeLock();
    SQLite::Statement del(db_, "DELETE FROM tokens WHERE name = ?");
    del.bind(1, name);
    return del.exec() > 0;
}

int SqliteStore::markRunningInterrupted(std::int64_t now)
{
    auto lock = writeLock();
    SQLite::Statement up(
        db_, "UPDATE runs SET status = 'interrupted', ended_ms = ? WHERE status = 'running' AND external_id = ''");
    up.bind(1, now);
    const int marked = up.exec();
    ++listVersion_;
    return marked;
}

void SqliteStore::setRunEngine(std::int64_t runId, const std::string& engine, const std::string& externalId)
{
    grouped(
        [&] {
            auto& up = statement("UPDATE runs SET engine = ?, external_id = ? WHERE id = ? AND status = 'running'");
            up.bind(1, engine);
            up.bind(2, externalId);
            up.bind(3, runId);
            up.exec();
        },
        {.jobsUntouched = true});
}

std::vector<ExternalRun> SqliteStore::resumableRuns()
{
    auto lock = writeLock();
    SQLite::Statement q(db_, "SELECT id, job_id, started_ms, engine, external_id, "
                             "output_dropped + length(CAST(output AS BLOB)) FROM runs "
                             "WHERE status = 'running' AND external_id != '' AND job_id IS NOT NULL ORDER BY id");
    std::vector<ExternalRun> out;
    while (q.executeStep())
        out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                       q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getInt64()});
    return out;
}

std::string SqliteStore::instanceTag()
{
    auto lock = writeLock();
    SQLite::Statement q(db_, "SELECT value FROM meta WHERE key = 'tag'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

std::string SqliteStore::integrityCheck()
{
    auto lock = writeLock();
    SQLite::Statement q(db_, "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : std::string("no answer");
}

namespace {
std::string checkedCopy(SQLite::Database& db)
{
    SQLite::Statement q(db, "PRAGMA integrity_check");
    std::string first = q.executeStep() ? q.getColumn(0).getString() : std::string("no answer");
    return first;
}

std::string folderOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// So that a rename survives a crash, the folder that holds it is synced too.
void syncFolder(const std::string& path)
{
    int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies `source` onto a fresh temporary file beside `to` and checks it; answers the temporary's path.
Result<std::string> copyBeside(SQLite::Database& source, const std::string& to)
{
    std::string temp = to + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(protocol::kInternalError, "cannot create a file beside " + to + ": " + std::strerror(errno));
    ::close(fd);
    try {
        SQLite::Database dest(temp, SQLite::OPEN_READWRITE);
        {
            SQLite::Backup copy(dest, source);
            // One step: the copy is of one read transaction, a single snapshot of the source.
            copy.executeStep(-1);
        }
        // A copy in one file, with no log beside it to lose; a store opened on it goes back to WAL.
        dest.exec("PRAGMA journal_mode=DELETE");
        if (std::string verdict = checkedCopy(dest); verdict != "ok") {
            ::unlink(temp.c_str());
            return fail(protocol::kInternalError, "the copy failed its integrity check: " + verdict);
        }
    } catch (const std::exception& e) {
        ::unlink(temp.c_str());
        return fail(protocol::kInternalError, std::string("cannot copy the job store: ") + e.what());
    }
    return temp;
}

Status moveInto(const std::string& temp, const std::string& to)
{
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(protocol::kInternalError, "cannot rename the copy to " + to + ": " + std::strerror(e));
    }
    syncFolder(to);
    return {};
}
} // namespace

namespace {
// A copy written over a file of the store's own folder (the database, its log, the users file, the lock)
// would destroy what it copies; so would one written where SQLite looks for the database's log or journal.
// Files are compared as the file system knows them (device and inode), so no link or other spelling of a
// path gets past.
Status refuseTargetInStoreFolder(const std::string& database, const std::string& to)
{
    struct stat folder {};
    if (::stat(folderOf(database).c_str(), &folder) != 0)
        return {};
    struct stat target {};
    const std::string name = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    const std::string own = database.substr(database.rfind('/') == std::string::npos ? 0 : database.rfind('/') + 1);
    bool inside = name.starts_with(own) && ::stat(folderOf(to).c_str(), &target) == 0 &&
                  target.st_dev == folder.st_dev && target.st_ino == folder.st_ino;
    if (!inside && ::stat(to.c_str(), &target) == 0) {
        if (DIR* d = ::opendir(folderOf(database).c_str())) {
            while (dirent* e = ::readdir(d)) {
                struct stat kept {};
                std::string path = folderOf(database) + "/" + e->d_name;
                if (::stat(path.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_dev == target.st_dev &&
                    kept.st_ino == target.st_ino)
                    inside = true;
            }
            ::closedir(d);
        }
    }
    if (inside)
        return fail(protocol::kInternalError, "refusing to write the backup over " + to +
                                                  ", a file of the job store's own folder " + folderOf(database) +
                                                  "; choose another file");
    return {};
}
} // namespace

Status backupSqliteFile(const std::string& database, const std::string& to)
{
    struct stat st {};
    if (::stat(database.c_str(), &st) != 0)
        return fail(protocol::kInternalError, "there is no job store at " + database);
    if (Status s = refuseTargetInStoreFolder(database, to); !s)
        return s;
    try {
        SQLite::Database source(database, SQLite::OPEN_READONLY, 10000);
        auto temp = copyBeside(source, to);
        if (!temp)
            return temp.error();
        return moveInto(*temp, to);
    } catch (const std::exception& e) {
        return fail(protocol::kInternalError, "cannot read the job store " + database + ": " + e.what());
    }
}

Status SqliteStore::backup(const std::string& path)
{
    return backupSqliteFile(path_, path);
}

Status restoreDatabase(const std::string& from, const std::string& database)
{
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(protocol::kInternalError, "there is no backup file " + from);
    try {
        SQLite::Database backup(from, SQLite::OPEN_READONLY, 10000);
        if (std::string verdict = checkedCopy(backup); verdict != "ok")
            return fail(protocol::kInternalError, from + " failed its integrity check: " + verdict);
        if (!backup.tableExists("jobs") || !backup.tableExists("runs"))
            return fail(protocol::kInternalError, from + " is an SQLite file but not a job store (no jobs or runs)");
        auto temp = copyBeside(backup, database);
        if (!temp)
            return temp.error();
        if (::stat(database.c_str(), &st) == 0) {
            // Through SQLite, so what the old database's log still held is in the kept copy too.
            SQLite::Database old(database, SQLite::OPEN_READONLY, 10000);
            auto kept = copyBeside(old, database + ".before-restore");
            if (!kept) {
                ::unlink(temp->c_str());
                return kept.error();
            }
            if (Status s = moveInto(*kept, database + ".before-restore"); !s) {
                ::unlink(temp->c_str());
                return s;
            }
        }
        // The old log must go before the new file comes: SQLite would replay it onto the restored pages.
        ::unlink((database + "-wal").c_str());
        ::unlink((database + "-shm").c_str());
        return moveInto(*temp, database);
    } catch (const std::exception& e) {
        return fail(protocol::kInternalError, "cannot restore from " + from + ": " + e.what());
    }
}

std::optional<std::int64_t> SqliteStore::claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs,
                                                     RunTrigger trigger, bool overlap)
{
    std::optional<std::int64_t> id;
    grouped(
        [&] {
            auto& has = statement("SELECT 1 FROM jobs WHERE id = ?");
            has.bind(1, job);
            if (!has.executeStep())
                return;
            has.reset();
            checkRoom();
            auto& mark = statement("INSERT INTO schedule_state (job_id, last_scheduled_ms) VALUES (?1, ?2) "
                                   "ON CONFLICT(job_id) DO UPDATE SET last_scheduled_ms = "
                                   "max(last_scheduled_ms, excluded.last_scheduled_ms)");
            mark.bind(1, job);
            mark.bind(2, dueMs);
            mark.exec();
            if (!overlap) {
                auto& running = statement("SELECT 1 FROM runs WHERE job_id = ? AND status = 'running' LIMIT 1");
                running.bind(1, job);
                bool busy = running.executeStep();
                running.reset();
                if (busy)
                    return;
            }
            auto& ins = statement("INSERT INTO runs (job_id, trigger, started_ms, status) VALUES (?, ?, ?, 'running')");
            ins.bind(1, job);
            ins.bind(2, toString(trigger));
            ins.bind(3, startedMs);
            ins.exec();
            id = db_.getLastInsertRowid();
            listTouched_ = true;
        },
        {.jobsUntouched = true});
    return id;
}

} // namespace zarnexd
