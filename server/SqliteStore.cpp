#include "server/SqliteStore.h"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "server/PgStore.h"
#include "server/Properties.h"
#include "server/Time.h"

namespace zarnexd {
namespace {
// Column names come only from the fixed property list, never from a request, so quoting them is enough.
std::string column(std::string_view name)
{
    std::string c = "\"";
    c += name;
    c += '"';
    return c;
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
    return RunStatus::Interrupted;
}

std::string noJob(JobId id)
{
    return "no job with id \"" + std::to_string(id) + "\"";
}

// The settable properties of a "SELECT * FROM jobs" row (column 0 is the id).
Properties readProperties(SQLite::Statement& q)
{
    Properties props;
    int col = 1;
    for (auto name : jobPropertyNames())
        props[std::string(name)] = q.getColumn(col++).getString();
    for (auto name : extraPropertyNames())
        props[std::string(name)] = q.getColumn(col++).getString();
    return props;
}

constexpr const char* kLastRunJoin = " LEFT JOIN runs r ON r.id = (SELECT MAX(id) FROM runs WHERE job_id = j.id)";
} // namespace

struct SqliteStore::Reader {
    SQLite::Database db;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    explicit Reader(const std::string& path) : db(path, SQLite::OPEN_READONLY, 10000) {}
};

class SqliteStore::ReadLease {
public:
    explicit ReadLease(SqliteStore& s) : store_(s)
    {
        {
            std::lock_guard g(s.poolMutex_);
            if (!s.pool_.empty()) {
                reader_ = std::move(s.pool_.back());
                s.pool_.pop_back();
            }
        }
        if (!reader_)
            reader_ = std::make_unique<Reader>(s.path_);
    }
    ~ReadLease()
    {
        // A statement left mid-result would pin an old snapshot of the database: always reset.
        if (used_)
            used_->reset();
        std::lock_guard g(store_.poolMutex_);
        store_.pool_.push_back(std::move(reader_));
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    SQLite::Statement& query(const std::string& sql)
    {
        // Lists with many column combinations make many texts; keep the cache from growing without end.
        if (reader_->statements.size() >= 256 && !reader_->statements.count(sql))
            reader_->statements.clear();
        auto& st = reader_->statements[sql];
        if (!st)
            st = std::make_unique<SQLite::Statement>(reader_->db, sql);
        st->reset();
        st->clearBindings();
        used_ = st.get();
        return *st;
    }

private:
    SqliteStore& store_;
    std::unique_ptr<Reader> reader_;
    SQLite::Statement* used_ = nullptr;
};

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
    }
    return "interrupted";
}

SqliteStore::~SqliteStore() = default;

SqliteStore::SqliteStore(const std::string& path, Limits limits)
    : path_(path), limits_(limits), db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 10000)
{
    db_.exec("PRAGMA journal_mode=WAL");
    // A checkpoint that finds the log longer than this cuts it back, so one large write cannot leave it
    // large for good.
    db_.exec("PRAGMA journal_size_limit=" + std::to_string(limits_.walCheckpointBytes));
    db_.exec("PRAGMA synchronous=FULL");
    db_.exec("PRAGMA foreign_keys=ON");
    std::string jobs = "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (auto name : jobPropertyNames())
        jobs += ", " + column(name) + " TEXT NOT NULL DEFAULT ''";
    for (auto name : extraPropertyNames())
        jobs += ", " + column(name) + " TEXT NOT NULL DEFAULT ''";
    jobs += ")";
    SQLite::Transaction t(db_);
    db_.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db_.exec(jobs);
    db_.exec("CREATE INDEX IF NOT EXISTS jobs_by_folder ON jobs (\"FOLDER_NAME\", id)");
    db_.exec("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, started_ms INTEGER NOT NULL, "
             "ended_ms INTEGER NOT NULL DEFAULT 0, exit_code INTEGER, status TEXT NOT NULL, "
             "output TEXT NOT NULL DEFAULT '')");
    db_.exec("CREATE INDEX IF NOT EXISTS runs_by_job ON runs (job_id, id)");
    db_.exec("CREATE INDEX IF NOT EXISTS runs_by_status ON runs (status)");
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

void SqliteStore::checkRoom()
{
    struct statvfs vfs {};
    std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0)
        return; // not knowing is no reason to refuse
    std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free < limits_.minFreeBytes)
        throw StoreFull("the disk of the job store " + path_ + " has only " + std::to_string(free >> 20) +
                        " MiB free (at least " + std::to_string(limits_.minFreeBytes >> 20) +
                        " MiB are kept free); new jobs and runs are refused until space is freed");
}

void SqliteStore::afterWrite()
{
    struct stat st {};
    if (::stat((path_ + "-wal").c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > limits_.walCheckpointBytes)
        db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

JobId SqliteStore::createJob(const Properties& properties)
{
    std::lock_guard lock(mutex_);
    checkRoom();
    JobId id = insertJob(properties);
    afterWrite();
    return id;
}

std::vector<JobId> SqliteStore::createJobs(const std::vector<Properties>& jobs)
{
    std::lock_guard lock(mutex_);
    checkRoom();
    SQLite::Transaction t(db_);
    std::vector<JobId> ids;
    ids.reserve(jobs.size());
    for (const auto& j : jobs)
        ids.push_back(insertJob(j));
    t.commit();
    afterWrite();
    return ids;
}

JobId SqliteStore::insertJob(const Properties& properties)
{
    std::string names, marks;
    for (const auto& [name, value] : properties) {
        if (!isJobProperty(name))
            continue;
        names += (names.empty() ? "" : ", ") + column(name);
        marks += marks.empty() ? "?" : ", ?";
    }
    std::string sql =
        names.empty() ? "INSERT INTO jobs DEFAULT VALUES" : "INSERT INTO jobs (" + names + ") VALUES (" + marks + ")";
    SQLite::Statement ins(db_, sql);
    int i = 1;
    for (const auto& [name, value] : properties)
        if (isJobProperty(name))
            ins.bind(i++, value);
    ins.exec();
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
    std::lock_guard lock(mutex_);
    SQLite::Statement del(db_, "DELETE FROM jobs WHERE id = ?");
    del.bind(1, id);
    return del.exec() > 0;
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
    std::lock_guard lock(mutex_);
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
    afterWrite();
    return {};
}

std::vector<ListedJob> SqliteStore::list(const std::vector<std::string>& columns)
{
    ReadLease r(*this);
    std::string sql = "SELECT j.id, j.\"NAME\"";
    bool lastRun = false;
    for (const auto& c : columns) {
        if (c == "LAST_RUN_STATUS") {
            sql += ", r.status";
            lastRun = true;
        } else if (c == "LAST_RUN_TIME") {
            sql += ", r.started_ms";
            lastRun = true;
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
    auto& q = r.query(sql);
    std::vector<ListedJob> out;
    while (q.executeStep()) {
        ListedJob job;
        job.id = q.getColumn(0).getInt64();
        job.name = q.getColumn(1).getString();
        job.values.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            auto col = q.getColumn(static_cast<int>(i + 2));
            if (col.isNull())
                job.values.emplace_back();
            else if (columns[i] == "LAST_RUN_TIME")
                job.values.push_back(formatTime(col.getInt64()));
            else
                job.values.push_back(col.getString());
        }
        out.push_back(std::move(job));
    }
    return out;
}

std::vector<std::pair<JobId, Properties>> SqliteStore::allJobs()
{
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_, "SELECT * FROM jobs ORDER BY id");
    std::vector<std::pair<JobId, Properties>> out;
    while (q.executeStep())
        out.emplace_back(q.getColumn(0).getInt64(), readProperties(q));
    return out;
}

std::map<JobId, std::int64_t> SqliteStore::lastScheduled()
{
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_, "SELECT job_id, last_scheduled_ms FROM schedule_state");
    std::map<JobId, std::int64_t> out;
    while (q.executeStep())
        out[q.getColumn(0).getInt64()] = q.getColumn(1).getInt64();
    return out;
}

void SqliteStore::setLastScheduled(JobId job, std::int64_t ms)
{
    std::lock_guard lock(mutex_);
    SQLite::Statement up(
        db_, "INSERT INTO schedule_state (job_id, last_scheduled_ms) SELECT id, ? FROM jobs "
             "WHERE id = ? ON CONFLICT(job_id) DO UPDATE SET last_scheduled_ms = excluded.last_scheduled_ms");
    up.bind(1, ms);
    up.bind(2, job);
    up.exec();
}

std::int64_t SqliteStore::startRun(JobId job, std::int64_t startedMs)
{
    std::lock_guard lock(mutex_);
    checkRoom();
    SQLite::Statement ins(db_, "INSERT INTO runs (job_id, started_ms, status) VALUES (?, ?, 'running')");
    ins.bind(1, job);
    ins.bind(2, startedMs);
    ins.exec();
    return db_.getLastInsertRowid();
}

void SqliteStore::finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                            const std::string& output)
{
    std::lock_guard lock(mutex_);
    SQLite::Statement up(db_, "UPDATE runs SET ended_ms = ?, exit_code = ?, status = ?, output = ? WHERE id = ?");
    up.bind(1, endedMs);
    if (exitCode)
        up.bind(2, *exitCode);
    else
        up.bind(2);
    up.bind(3, toString(status));
    up.bind(4, output);
    up.bind(5, runId);
    up.exec();
    SQLite::Statement prune(db_, "DELETE FROM runs WHERE job_id = (SELECT job_id FROM runs WHERE id = ?1) AND id <= "
                                 "(SELECT id FROM runs WHERE job_id = (SELECT job_id FROM runs WHERE id = ?1) "
                                 "ORDER BY id DESC LIMIT 1 OFFSET ?2) AND status != 'running'");
    prune.bind(1, runId);
    prune.bind(2, kRunsKept);
    prune.exec();
    afterWrite();
}

std::vector<RunRecord> SqliteStore::runs(JobId job, int limit)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT id, job_id, started_ms, ended_ms, exit_code, status, output FROM runs "
                      "WHERE job_id = ? ORDER BY id DESC LIMIT ?");
    q.bind(1, job);
    q.bind(2, limit);
    std::vector<RunRecord> out;
    while (q.executeStep()) {
        RunRecord r;
        r.id = q.getColumn(0).getInt64();
        r.jobId = q.getColumn(1).getInt64();
        r.startedMs = q.getColumn(2).getInt64();
        r.endedMs = q.getColumn(3).getInt64();
        if (!q.getColumn(4).isNull())
            r.exitCode = q.getColumn(4).getInt();
        r.status = statusFrom(q.getColumn(5).getString());
        r.output = q.getColumn(6).getString();
        out.push_back(std::move(r));
    }
    return out;
}

int SqliteStore::markRunningInterrupted(std::int64_t now)
{
    std::lock_guard lock(mutex_);
    SQLite::Statement up(db_, "UPDATE runs SET status = 'interrupted', ended_ms = ? WHERE status = 'running'");
    up.bind(1, now);
    return up.exec();
}

std::string SqliteStore::instanceTag()
{
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_, "SELECT value FROM meta WHERE key = 'tag'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

std::string SqliteStore::integrityCheck()
{
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_, "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : std::string("no answer");
}

std::unique_ptr<Store> openStore(const std::string& location)
{
    if (location.starts_with("postgresql://") || location.starts_with("postgres://"))
        return std::make_unique<PgStore>(location);
    return std::make_unique<SqliteStore>(location);
}

} // namespace zarnexd
