// Opening the store: the connection's settings, the schema and its migrations.
#include <sodium.h>
#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <set>
#include <thread>

#include "server/core/Properties.h"
#include "server/store/ActsOn.h"
#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {
namespace {
// The run table as schema 2 has it: shell commands' runs have no job.
constexpr const char* kRunsTable = "(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "job_id INTEGER REFERENCES jobs(id) ON DELETE CASCADE, command TEXT, "
                                   "trigger TEXT NOT NULL DEFAULT 'manual', started_ms INTEGER NOT NULL, "
                                   "ended_ms INTEGER NOT NULL DEFAULT 0, exit_code INTEGER, status TEXT NOT NULL, "
                                   "output TEXT NOT NULL DEFAULT '', output_dropped INTEGER NOT NULL DEFAULT 0)";
constexpr int kSchema = 6;

} // namespace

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
            MutexLock lock(mutex_);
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
        jobs += ", " + sqliteColumn(name) + " TEXT NOT NULL DEFAULT ''";
    for (auto name : extraPropertyNames())
        jobs += ", " + sqliteColumn(name) + " TEXT NOT NULL DEFAULT ''";
    jobs += ")";
    // Immediate: stores opened at once on a new file would otherwise each read, then fail to upgrade to a write.
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    db_.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db_.exec(jobs);
    addMissingColumns();
    // The job list's order, holding the columns the client's tree asks for, so that list is read from the
    // index alone.
    db_.exec("CREATE INDEX IF NOT EXISTS jobs_listed ON jobs (\"FOLDER_NAME\", id, \"NAME\", \"DISABLED\")");
    scheduledIndex();
    migrate();
    prepareUsers();
    createDeliveryTable();
    addRunHostColumn();
    prepareGrants();
    db_.exec("CREATE TABLE IF NOT EXISTS schedule_state (job_id INTEGER PRIMARY KEY REFERENCES jobs(id) "
             "ON DELETE CASCADE, last_scheduled_ms INTEGER NOT NULL)");
    calendarTables();
    flowTables();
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

// A property this server knows that the jobs table was made without (by a server before it) gains its
// column, empty for every job, as a new store would have it.
void SqliteStore::addMissingColumns()
{
    std::set<std::string> have;
    SQLite::Statement cols(db_, "PRAGMA table_info(jobs)");
    while (cols.executeStep())
        have.insert(cols.getColumn(1).getString());
    std::vector<std::string_view> names(jobPropertyNames().begin(), jobPropertyNames().end());
    names.insert(names.end(), extraPropertyNames().begin(), extraPropertyNames().end());
    for (std::string_view name : names)
        if (!have.count(std::string(name)))
            db_.exec("ALTER TABLE jobs ADD COLUMN " + sqliteColumn(name) + " TEXT NOT NULL DEFAULT ''");
}

// The index of the jobs the scheduler acts on, made again whenever what it acts on is not what the index holds.
void SqliteStore::scheduledIndex()
{
    const std::string index =
        "CREATE INDEX jobs_scheduled ON jobs (id) WHERE " + schedulerActsOnSql(SqlDialect::Sqlite);
    bool current = false;
    {
        SQLite::Statement have(db_, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'jobs_scheduled'");
        current = have.executeStep() && have.getColumn(0).getString() == index;
    }
    if (current)
        return;
    db_.exec("DROP INDEX IF EXISTS jobs_scheduled");
    db_.exec(index);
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
    // Schema 6: a running run's output comes in pieces, each written once, from the byte `from_byte` on
    // (dropped bytes counted); the run's end puts the kept part in its row and the pieces go.
    db_.exec("CREATE TABLE IF NOT EXISTS run_output (run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE, "
             "from_byte INTEGER NOT NULL, bytes BLOB NOT NULL, PRIMARY KEY (run_id, from_byte))");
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

} // namespace zarnexd
