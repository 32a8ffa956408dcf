#include "server/store/pg/PgStore.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include <pqxx/pqxx>

#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
// Taken (per database) while the schema is created or migrated, so instances opening together wait.
constexpr std::int64_t kMigrationLock = 0x7a61726e65786400; // "zarnexd\0"
// The first key of the two-key advisory lock a live instance holds on its number (the second key).
constexpr int kInstanceLockClass = 0x7a617200; // "zar\0"

std::string noJob(JobId id)
{
    return "no job with id \"" + std::to_string(id) + "\"";
}

} // namespace

std::string pgServerName(const std::string& url)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        std::string why = error ? error : "not a PostgreSQL connection URL";
        PQfreemem(error);
        throw std::runtime_error("the job store location is not a PostgreSQL URL: " + why);
    }
    std::map<std::string, std::string> v;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val)
            v[o->keyword] = o->val;
    PQconninfoFree(options);
    std::string name = "postgresql://";
    if (!v["user"].empty())
        name += v["user"] + "@";
    name += v["host"].empty() ? v["hostaddr"] : v["host"];
    if (!v["port"].empty())
        name += ":" + v["port"];
    return name + "/" + v["dbname"];
}

namespace {
// Text columns cannot hold a NUL byte, and libpq would cut the value there without a word.
const std::string& text(const std::string& value)
{
    if (value.find('\0') != std::string::npos)
        throw std::invalid_argument("a job property value holds a NUL byte, which the job store cannot keep");
    return value;
}

std::string str(const pqxx::field& f)
{
    return f.is_null() ? std::string() : std::string(f.c_str(), f.size());
}

// The columns of a run record; outputSize is read where the output itself is not.
std::string runColumns(bool withOutput)
{
    return std::string("id, job_id, command, trigger, started_ms, ended_ms, exit_code, status, output_dropped, "
                       "octet_length(output)") +
           (withOutput ? ", output" : "");
}

RunRecord readRun(const pqxx::row& row, bool withOutput)
{
    RunRecord r;
    r.id = row[0].as<std::int64_t>();
    r.jobId = row[1].is_null() ? 0 : row[1].as<JobId>();
    r.command = str(row[2]);
    r.trigger = triggerFrom(str(row[3]));
    r.startedMs = row[4].as<std::int64_t>();
    r.endedMs = row[5].as<std::int64_t>();
    if (!row[6].is_null())
        r.exitCode = row[6].as<int>();
    r.status = statusFrom(str(row[7]));
    r.droppedBytes = row[8].as<std::int64_t>();
    r.outputSize = row[9].as<std::int64_t>();
    if (withOutput)
        r.output = pqxx::binarystring(row[10]).str();
    return r;
}

constexpr const char* kTokenColumns = "name, hash, role, created_by, created_ms, last_used_ms, expires_ms";

TokenRecord readToken(const pqxx::row& row)
{
    TokenRecord t;
    t.name = str(row[0]);
    t.hash = str(row[1]);
    t.role = roleFrom(str(row[2])).value_or(Role::Viewer);
    t.createdBy = str(row[3]);
    t.createdMs = row[4].as<std::int64_t>();
    t.lastUsedMs = row[5].as<std::int64_t>();
    t.expiresMs = row[6].as<std::int64_t>();
    return t;
}

constexpr const char* kLastRunJoin = " LEFT JOIN LATERAL (SELECT status, started_ms FROM runs WHERE job_id = j.id "
                                     "ORDER BY id DESC LIMIT 1) r ON true";
} // namespace

struct PgStore::Connection {
    pqxx::connection c;
    explicit Connection(const std::string& url) : c(url) {}
};

namespace {
// An idle connection has nothing to read: anything there is the server's goodbye (it was ended, or the
// server went down), or the connection closed. Such a connection is dropped before it is used.
bool idleAndSound(pqxx::connection& c)
{
    pollfd p{c.sock(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}
} // namespace

// A connection taken from the pool; it goes back when the lease ends, unless it was found broken.
class PgStore::Lease {
public:
    explicit Lease(PgStore& s, bool fresh) : store_(s)
    {
        while (!fresh && !conn_) {
            {
                std::lock_guard g(s.poolMutex_);
                if (s.idle_.empty())
                    break;
                conn_ = std::move(s.idle_.back());
                s.idle_.pop_back();
            }
            if (!idleAndSound(conn_->c))
                conn_.reset();
        }
        if (!conn_)
            conn_ = s.connect();
    }
    ~Lease()
    {
        if (!conn_ || !conn_->c.is_open())
            return;
        std::lock_guard g(store_.poolMutex_);
        if (store_.idle_.size() < kIdleKept)
            store_.idle_.push_back(std::move(conn_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pqxx::connection& operator*() { return conn_->c; }
    void drop() { conn_.reset(); }

private:
    static constexpr std::size_t kIdleKept = 16;
    PgStore& store_;
    std::unique_ptr<Connection> conn_;
};

// Reads are one statement each, atomic on their own, so they run without BEGIN and COMMIT (one round trip);
// writes run in a transaction, so a connection lost during the commit is told apart from one lost before.
template <class Op> auto PgStore::withConnection(Op&& op)
{
    for (int attempt = 0;; ++attempt) {
        // A pooled connection may have died while idle (server restart, idle timeout): the second try
        // takes a new one.
        Lease lease(*this, attempt > 0);
        try {
            return op(*lease);
        } catch (const pqxx::in_doubt_error& e) {
            // The commit may or may not have happened: trying again could write twice.
            lease.drop();
            throw std::runtime_error("the job store " + server_ +
                                     " lost the connection while committing; "
                                     "the change may or may not have been made: " +
                                     e.what());
        } catch (const pqxx::broken_connection& e) {
            lease.drop();
            if (attempt > 0)
                throw std::runtime_error("the job store " + server_ + " cannot be reached: " + e.what());
        } catch (const pqxx::disk_full& e) {
            throw StoreFull("the job store " + server_ +
                            " is out of disk space; new jobs and runs are refused "
                            "until space is freed: " +
                            e.what());
        } catch (const pqxx::sql_error& e) {
            throw std::runtime_error("the job store " + server_ + " refused a statement: " + e.what());
        }
    }
}

std::unique_ptr<PgStore::Connection> PgStore::connect()
{
    try {
        return std::make_unique<Connection>(url_);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot connect to the job store " + server_ + ": " + e.what());
    }
}

PgStore::PgStore(const std::string& url) : url_(url), server_(pgServerName(url))
{
    for (auto name : jobPropertyNames())
        names_.emplace_back(name);
    for (auto name : extraPropertyNames())
        names_.emplace_back(name);
    auto first = connect();
    for (const auto& name : names_) {
        column_[name] = first->c.quote_name(name);
        allColumns_ += (allColumns_.empty() ? "j." : ", j.") + column_[name];
    }
    try {
        migrate(*first);
        prepareShared(*first);
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("cannot prepare the job store " + server_ + ": " + e.what());
    }
    idle_.push_back(std::move(first));
    instanceLock_ = connect();
    try {
        pqxx::nontransaction w(instanceLock_->c);
        instance_ = w.exec("SELECT nextval('instance_ids')")[0][0].as<std::int64_t>();
        w.exec_params("SELECT pg_advisory_lock($1, $2)", kInstanceLockClass, static_cast<int>(instance_));
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("cannot register with the job store " + server_ + ": " + e.what());
    }
}

const std::string& PgStore::column(const std::string& name) const
{
    auto it = column_.find(name);
    if (it == column_.end())
        throw std::invalid_argument("no job property named \"" + name + "\"");
    return it->second;
}

void PgStore::migrate(Connection& conn)
{
    pqxx::work w(conn.c);
    w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
    w.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    int version = 0;
    if (auto r = w.exec("SELECT value FROM meta WHERE key = 'schema_version'"); !r.empty())
        version = r[0][0].as<int>();
    if (version > kSchemaVersion)
        throw std::runtime_error("the database holds schema version " + std::to_string(version) +
                                 ", newer than this zarnexd knows (" + std::to_string(kSchemaVersion) + ")");
    if (version < 1) {
        // Values are text compared byte by byte ("C"), as the embedded store orders them, whatever the
        // database's collation. Run output is any bytes a program wrote, so it is bytea.
        w.exec("CREATE TABLE IF NOT EXISTS jobs (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY)");
        w.exec("CREATE TABLE IF NOT EXISTS runs (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
               "job_id BIGINT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, started_ms BIGINT NOT NULL, "
               "ended_ms BIGINT NOT NULL DEFAULT 0, exit_code INTEGER, status TEXT NOT NULL, "
               "output BYTEA NOT NULL DEFAULT '', instance_id BIGINT)");
        // Wraps within the lock's 32-bit key; the lock, not the number, tells a live instance.
        w.exec("CREATE SEQUENCE IF NOT EXISTS instance_ids AS INTEGER CYCLE");
        w.exec("CREATE INDEX IF NOT EXISTS runs_by_job ON runs (job_id, id)");
        w.exec("CREATE INDEX IF NOT EXISTS runs_running ON runs (id) WHERE status = 'running'");
        w.exec("CREATE TABLE IF NOT EXISTS schedule_state (job_id BIGINT PRIMARY KEY REFERENCES jobs(id) "
               "ON DELETE CASCADE, last_scheduled_ms BIGINT NOT NULL)");
    }
    if (version < 2) {
        // Runs of shell commands (under no job), what started a run, the output dropped before the kept
        // part; API tokens; login sessions shared by every server on the database.
        w.exec("ALTER TABLE runs ALTER COLUMN job_id DROP NOT NULL");
        w.exec("ALTER TABLE runs ADD COLUMN IF NOT EXISTS command TEXT");
        w.exec("ALTER TABLE runs ADD COLUMN IF NOT EXISTS trigger TEXT NOT NULL DEFAULT 'manual'");
        w.exec("ALTER TABLE runs ADD COLUMN IF NOT EXISTS output_dropped BIGINT NOT NULL DEFAULT 0");
        w.exec("CREATE INDEX IF NOT EXISTS runs_of_commands ON runs (id) WHERE job_id IS NULL");
        w.exec("CREATE TABLE IF NOT EXISTS tokens (name TEXT COLLATE \"C\" PRIMARY KEY, hash TEXT NOT NULL UNIQUE, "
               "role TEXT NOT NULL, created_by TEXT NOT NULL, created_ms BIGINT NOT NULL, "
               "last_used_ms BIGINT NOT NULL DEFAULT 0, expires_ms BIGINT NOT NULL DEFAULT 0)");
        w.exec("CREATE TABLE IF NOT EXISTS sessions (hash TEXT PRIMARY KEY, user_name TEXT NOT NULL, "
               "role TEXT NOT NULL, last_used_ms BIGINT NOT NULL)");
        w.exec("CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions (user_name, last_used_ms)");
        w.exec("CREATE INDEX IF NOT EXISTS sessions_by_use ON sessions (last_used_ms)");
    }
    if (version < 3) {
        // Version 3: a run kept outside the server (a Slurm job) carries its engine and the engine's id of it.
        w.exec("ALTER TABLE runs ADD COLUMN IF NOT EXISTS engine TEXT NOT NULL DEFAULT '', "
               "ADD COLUMN IF NOT EXISTS external_id TEXT NOT NULL DEFAULT ''");
    }
    // A property this build knows and the table lacks gets its column; existing ones are left as they are.
    std::set<std::string> have;
    for (const auto& row : w.exec("SELECT column_name FROM information_schema.columns WHERE table_name = 'jobs' "
                                  "AND table_schema = current_schema()"))
        have.insert(row[0].as<std::string>());
    for (const auto& name : names_)
        if (!have.count(name))
            w.exec("ALTER TABLE jobs ADD COLUMN " + column_[name] + " TEXT COLLATE \"C\" NOT NULL DEFAULT ''");
    w.exec("CREATE INDEX IF NOT EXISTS jobs_by_folder ON jobs (" + column_["FOLDER_NAME"] + ", id)");
    // The scheduled jobs are found without reading the others.
    w.exec("CREATE INDEX IF NOT EXISTS jobs_scheduled ON jobs (id) WHERE " + scheduledWhere(""));
    w.exec_params("INSERT INTO meta (key, value) VALUES ('schema_version', $1) "
                  "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  std::to_string(kSchemaVersion));
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    w.exec_params("INSERT INTO meta (key, value) VALUES ('tag', $1) ON CONFLICT (key) DO NOTHING", std::string(hex));
    w.commit();
}

namespace {
JobId insertJob(pqxx::work& w, const Properties& properties,
                const std::map<std::string, std::string, std::less<>>& cols)
{
    std::string names, marks;
    std::vector<std::string> values;
    for (const auto& [name, value] : properties) {
        auto it = cols.find(name);
        if (it == cols.end())
            continue;
        names += (names.empty() ? "" : ", ") + it->second;
        values.push_back(text(value));
        marks += (marks.empty() ? "$" : ", $") + std::to_string(values.size());
    }
    const std::string sql = names.empty() ? "INSERT INTO jobs DEFAULT VALUES RETURNING id"
                                          : "INSERT INTO jobs (" + names + ") VALUES (" + marks + ") RETURNING id";
    return w.exec_params1(sql, pqxx::prepare::make_dynamic_params(values))[0].as<JobId>();
}
} // namespace

JobId PgStore::createJob(const Properties& properties)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        JobId id = insertJob(w, properties, column_);
        w.commit();
        return id;
    });
}

std::vector<JobId> PgStore::createJobs(const std::vector<Properties>& jobs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        std::vector<JobId> ids;
        ids.reserve(jobs.size());
        for (const auto& j : jobs)
            ids.push_back(insertJob(w, j, column_));
        w.commit();
        return ids;
    });
}

bool PgStore::exists(JobId id)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        return !w.exec_params("SELECT 1 FROM jobs WHERE id = $1", id).empty();
    });
}

bool PgStore::deleteJob(JobId id)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM jobs WHERE id = $1", id);
        w.commit();
        return r.affected_rows() > 0;
    });
}

Status PgStore::updateJob(JobId id, const Properties& change, const JobCheck& check)
{
    std::string sets;
    std::vector<std::string> values;
    for (const auto& [name, value] : change) {
        values.push_back(text(value));
        sets += (sets.empty() ? "" : ", ") + column(name) + " = $" + std::to_string(values.size());
    }
    return withConnection([&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        if (check) {
            // The row stays locked until the commit: a concurrent change waits, then checks this one's result.
            auto r = w.exec_params("SELECT " + allColumns_ + " FROM jobs j WHERE j.id = $1 FOR UPDATE", id);
            if (r.empty())
                return fail(protocol::kNoSuchJob, noJob(id));
            Properties after;
            for (std::size_t i = 0; i < names_.size(); ++i)
                after[names_[i]] = str(r[0][static_cast<int>(i)]);
            for (const auto& [name, value] : change)
                after[name] = value;
            if (Status s = check(after); !s)
                return s;
        }
        if (!values.empty()) {
            auto r = w.exec_params("UPDATE jobs SET " + sets + " WHERE id = $" + std::to_string(values.size() + 1),
                                   pqxx::prepare::make_dynamic_params(values), id);
            if (r.affected_rows() == 0)
                return fail(protocol::kNoSuchJob, noJob(id));
        }
        w.commit();
        return {};
    });
}

std::optional<std::string> PgStore::property(JobId id, const std::string& name)
{
    const bool lastRun = name == "LAST_RUN_STATUS" || name == "LAST_RUN_TIME";
    std::string sql;
    if (lastRun)
        sql = "SELECT r.status, r.started_ms FROM jobs j" + std::string(kLastRunJoin) + " WHERE j.id = $1";
    else if (isJobProperty(name))
        sql = "SELECT " + column(name) + " FROM jobs WHERE id = $1";
    else
        sql = "SELECT '' FROM jobs WHERE id = $1";
    return withConnection([&](pqxx::connection& c) -> std::optional<std::string> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params(sql, id);
        if (r.empty())
            return std::nullopt;
        if (name == "LAST_RUN_TIME")
            return r[0][1].is_null() ? "" : formatTime(r[0][1].as<std::int64_t>());
        return str(r[0][0]);
    });
}

std::optional<Properties> PgStore::properties(JobId id)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<Properties> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params(
            "SELECT " + allColumns_ + ", r.status, r.started_ms FROM jobs j" + kLastRunJoin + " WHERE j.id = $1", id);
        if (r.empty())
            return std::nullopt;
        Properties out;
        const auto row = r[0];
        const int n = static_cast<int>(names_.size());
        for (int i = 0; i < n; ++i)
            out[names_[static_cast<std::size_t>(i)]] = str(row[i]);
        out["LAST_RUN_STATUS"] = str(row[n]);
        out["LAST_RUN_TIME"] = row[n + 1].is_null() ? "" : formatTime(row[n + 1].as<std::int64_t>());
        out["NEXT_RUN_TIME"] = "";
        return out;
    });
}

std::vector<ListedJob> PgStore::list(const std::vector<std::string>& columns)
{
    std::string sql = "SELECT j.id, j." + column("NAME");
    bool lastRun = false;
    for (const auto& name : columns) {
        if (name == "LAST_RUN_STATUS") {
            sql += ", r.status";
            lastRun = true;
        } else if (name == "LAST_RUN_TIME") {
            sql += ", r.started_ms";
            lastRun = true;
        } else if (isJobProperty(name)) {
            sql += ", j." + column(name);
        } else {
            sql += ", ''";
        }
    }
    sql += " FROM jobs j";
    if (lastRun)
        sql += kLastRunJoin;
    sql += " ORDER BY j." + column("FOLDER_NAME") + ", j.id";
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec(sql);
        std::vector<ListedJob> out;
        out.reserve(r.size());
        for (const auto& row : r) {
            ListedJob job;
            job.id = row[0].as<JobId>();
            job.name = str(row[1]);
            job.values.reserve(columns.size());
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const auto f = row[static_cast<int>(i + 2)];
                if (f.is_null())
                    job.values.emplace_back();
                else if (columns[i] == "LAST_RUN_TIME")
                    job.values.push_back(formatTime(f.as<std::int64_t>()));
                else
                    job.values.push_back(str(f));
            }
            out.push_back(std::move(job));
        }
        return out;
    });
}

std::vector<std::pair<JobId, Properties>> PgStore::allJobs()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec("SELECT j.id, " + allColumns_ + " FROM jobs j ORDER BY j.id");
        std::vector<std::pair<JobId, Properties>> out;
        out.reserve(r.size());
        for (const auto& row : r) {
            Properties props;
            for (std::size_t i = 0; i < names_.size(); ++i)
                props[names_[i]] = str(row[static_cast<int>(i + 1)]);
            out.emplace_back(row[0].as<JobId>(), std::move(props));
        }
        return out;
    });
}

std::map<JobId, std::int64_t> PgStore::lastScheduled()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::map<JobId, std::int64_t> out;
        for (const auto& row : w.exec("SELECT job_id, last_scheduled_ms FROM schedule_state"))
            out[row[0].as<JobId>()] = row[1].as<std::int64_t>();
        return out;
    });
}

void PgStore::setLastScheduled(JobId job, std::int64_t ms)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        try {
            w.exec_params("INSERT INTO schedule_state (job_id, last_scheduled_ms) SELECT id, $1 FROM jobs "
                          "WHERE id = $2 ON CONFLICT (job_id) DO UPDATE SET last_scheduled_ms = "
                          "excluded.last_scheduled_ms",
                          ms, job);
        } catch (const pqxx::foreign_key_violation&) {
            return; // the job was deleted meanwhile: there is nothing to mark
        }
        w.commit();
    });
}

std::int64_t PgStore::startRun(JobId job, std::int64_t startedMs, RunTrigger trigger)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto id = w.exec_params1("INSERT INTO runs (job_id, started_ms, status, instance_id, trigger) "
                                 "VALUES ($1, $2, 'running', $3, $4) RETURNING id",
                                 job, startedMs, instance_, toString(trigger))[0]
                      .as<std::int64_t>();
        w.commit();
        return id;
    });
}

void PgStore::finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                        const std::string& output, std::int64_t droppedBytes)
{
    const pqxx::binarystring bytes(output);
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        const std::string sql = "UPDATE runs SET ended_ms = $1, exit_code = $2, status = $3, output = $4, "
                                "output_dropped = $5 WHERE id = $6 RETURNING job_id";
        auto r = exitCode ? w.exec_params(sql, endedMs, *exitCode, toString(status), bytes, droppedBytes, runId)
                          : w.exec_params(sql, endedMs, nullptr, toString(status), bytes, droppedBytes, runId);
        // The runs of the same job (or, for a command, of commands) beyond the newest kRunsKept go.
        if (!r.empty() && !r[0][0].is_null())
            w.exec_params("DELETE FROM runs WHERE job_id = $1 AND status <> 'running' AND id <= "
                          "(SELECT id FROM runs WHERE job_id = $1 ORDER BY id DESC LIMIT 1 OFFSET $2)",
                          r[0][0].as<JobId>(), kRunsKept);
        else if (!r.empty())
            w.exec_params("DELETE FROM runs WHERE job_id IS NULL AND status <> 'running' AND id <= "
                          "(SELECT id FROM runs WHERE job_id IS NULL ORDER BY id DESC LIMIT 1 OFFSET $1)",
                          kRunsKept);
        w.commit();
    });
}

std::vector<RunRecord> PgStore::runs(JobId job, int limit)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT " + runColumns(true) + " FROM runs WHERE job_id = $1 ORDER BY id DESC LIMIT $2",
                               job, limit);
        std::vector<RunRecord> out;
        out.reserve(r.size());
        for (const auto& row : r)
            out.push_back(readRun(row, true));
        return out;
    });
}

int PgStore::markRunningInterrupted(std::int64_t nowMs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("UPDATE runs r SET status = 'interrupted', ended_ms = $1 WHERE status = 'running' AND "
                               "r.external_id = '' AND (r.instance_id IS NULL OR r.instance_id = $2 OR NOT EXISTS "
                               "(SELECT 1 FROM pg_locks l WHERE "
                               "l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND l.classid = $3 AND "
                               "l.objid::text::bigint = r.instance_id AND l.database = "
                               "(SELECT oid FROM pg_database WHERE datname = current_database())))",
                               nowMs, instance_, kInstanceLockClass);
        w.commit();
        return static_cast<int>(r.affected_rows());
    });
}

std::string PgStore::instanceTag()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec("SELECT value FROM meta WHERE key = 'tag'");
        return r.empty() ? std::string() : r[0][0].as<std::string>();
    });
}

std::string PgStore::integrityCheck()
{
    return withConnection([&](pqxx::connection& c) -> std::string {
        pqxx::nontransaction w(c);
        auto v = w.exec("SELECT value FROM meta WHERE key = 'schema_version'");
        if (v.empty() || v[0][0].as<std::string>() != std::to_string(kSchemaVersion))
            return "the schema version is " + (v.empty() ? std::string("missing") : v[0][0].as<std::string>()) +
                   ", not " + std::to_string(kSchemaVersion);
        std::set<std::string> have;
        for (const auto& row : w.exec("SELECT column_name FROM information_schema.columns WHERE table_name = "
                                      "'jobs' AND table_schema = current_schema()"))
            have.insert(row[0].as<std::string>());
        for (const auto& name : names_)
            if (!have.count(name))
                return "the jobs table lacks the column " + name;
        auto orphans = w.exec("SELECT count(*) FROM runs r WHERE r.job_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                              "jobs j WHERE j.id = r.job_id)")[0][0]
                           .as<std::int64_t>();
        if (orphans != 0)
            return std::to_string(orphans) + " runs belong to no job";
        return "ok";
    });
}

std::vector<ScheduledJob> PgStore::scheduledJobs(const std::vector<std::string>& names)
{
    // Only the scheduled jobs' rows, and of them only the asked columns: a store of many unscheduled jobs
    // costs a starting server nothing (the partial index jobs_scheduled finds them).
    std::vector<std::string> asked;
    std::string sql = "SELECT j.id, s.last_scheduled_ms";
    for (const auto& n : names) {
        if (!isJobProperty(n))
            continue;
        asked.push_back(n);
        sql += ", j." + column(n);
    }
    sql +=
        " FROM jobs j LEFT JOIN schedule_state s ON s.job_id = j.id WHERE " + scheduledWhere("j.") + " ORDER BY j.id";
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<ScheduledJob> out;
        for (const auto& row : w.exec(sql)) {
            ScheduledJob job;
            job.id = row[0].as<JobId>();
            if (!row[1].is_null())
                job.lastScheduledMs = row[1].as<std::int64_t>();
            for (std::size_t i = 0; i < asked.size(); ++i)
                job.properties.emplace_hint(job.properties.end(), asked[i], str(row[static_cast<int>(i + 2)]));
            out.push_back(std::move(job));
        }
        return out;
    });
}

std::string PgStore::scheduledWhere(const std::string& prefix) const
{
    return "(btrim(" + prefix + column("SCHEDULE_TYPE") + ") <> '' OR position('Y' in " + prefix +
           column("RETRY_ON_ERROR") + ") > 0 OR position('Y' in " + prefix + column("DISABLE_ON_ERROR") + ") > 0)";
}

void PgStore::setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks)
{
    for (const auto& [job, ms] : marks)
        setLastScheduled(job, ms);
}

std::int64_t PgStore::startCommandRun(const std::string& command, std::int64_t startedMs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto id = w.exec_params1("INSERT INTO runs (command, started_ms, status, instance_id) "
                                 "VALUES ($1, $2, 'running', $3) RETURNING id",
                                 text(command), startedMs, instance_)[0]
                      .as<std::int64_t>();
        w.commit();
        return id;
    });
}

void PgStore::appendRunOutput(std::int64_t runId, std::string_view chunk, std::size_t maxBytes)
{
    if (chunk.empty())
        return;
    const pqxx::binarystring bytes(chunk.data(), chunk.size());
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // Byte positions throughout; what goes beyond the last maxBytes counts as dropped.
        w.exec_params("UPDATE runs SET output = substring(output || $1 FROM (greatest(octet_length(output) + "
                      "$2::bigint - $3::bigint, 0) + 1)::integer), output_dropped = output_dropped + "
                      "greatest(octet_length(output) + $2::bigint - $3::bigint, 0) WHERE id = $4 AND status = "
                      "'running'",
                      bytes, static_cast<std::int64_t>(chunk.size()), static_cast<std::int64_t>(maxBytes), runId);
        w.commit();
    });
}

std::vector<RunRecord> PgStore::runs(const RunQuery& query)
{
    // Each kind has a text of its own, so the runs_by_job and runs_of_commands indexes serve it.
    std::string sql = "SELECT " + runColumns(false) + " FROM runs WHERE id < $1 AND ";
    if (query.commands)
        sql += "job_id IS NULL";
    else if (query.job)
        sql += "job_id = $3";
    else
        sql += "job_id IS NOT NULL";
    sql += " ORDER BY id DESC LIMIT $2";
    const std::int64_t before = query.before > 0 ? query.before : std::numeric_limits<std::int64_t>::max();
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = query.job && !query.commands ? w.exec_params(sql, before, query.limit, *query.job)
                                              : w.exec_params(sql, before, query.limit);
        std::vector<RunRecord> out;
        out.reserve(r.size());
        for (const auto& row : r)
            out.push_back(readRun(row, false));
        return out;
    });
}

std::optional<RunRecord> PgStore::run(std::int64_t runId)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<RunRecord> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT " + runColumns(false) + " FROM runs WHERE id = $1", runId);
        if (r.empty())
            return std::nullopt;
        return readRun(r[0], false);
    });
}

std::optional<RunOutput> PgStore::runOutput(std::int64_t runId, std::int64_t from)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<RunOutput> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT status, output_dropped, substring(output FROM (least(greatest($1::bigint - "
                               "output_dropped, 0), 2147483646) + 1)::integer) FROM runs WHERE id = $2",
                               from, runId);
        if (r.empty())
            return std::nullopt;
        RunOutput o;
        o.status = statusFrom(str(r[0][0]));
        o.droppedBytes = r[0][1].as<std::int64_t>();
        o.bytes = pqxx::binarystring(r[0][2]).str();
        return o;
    });
}

Status PgStore::addToken(const TokenRecord& token)
{
    return withConnection([&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        auto r = w.exec_params(std::string("INSERT INTO tokens (") + kTokenColumns +
                                   ") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
                               text(token.name), text(token.hash), toString(token.role), text(token.createdBy),
                               token.createdMs, token.lastUsedMs, token.expiresMs);
        w.commit();
        if (r.affected_rows() == 0)
            return fail(protocol::kInvalidValue, "a token named \"" + token.name + "\" exists already");
        return {};
    });
}

std::vector<TokenRecord> PgStore::tokens()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<TokenRecord> out;
        for (const auto& row : w.exec(std::string("SELECT ") + kTokenColumns + " FROM tokens ORDER BY name"))
            out.push_back(readToken(row));
        return out;
    });
}

std::optional<TokenRecord> PgStore::tokenByHash(const std::string& hash)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<TokenRecord> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params(std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE hash = $1", text(hash));
        if (r.empty())
            return std::nullopt;
        return readToken(r[0]);
    });
}

void PgStore::touchToken(const std::string& name, std::int64_t usedMs)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("UPDATE tokens SET last_used_ms = greatest(last_used_ms, $1) WHERE name = $2", usedMs,
                      text(name));
        w.commit();
    });
}

bool PgStore::removeToken(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM tokens WHERE name = $1", text(name));
        w.commit();
        return r.affected_rows() > 0;
    });
}

Status PgStore::backup(const std::string&)
{
    return backupRefused(url_);
}

Status backupRefused(const std::string& location)
{
    const std::string server = pgServerName(location);
    return fail(protocol::kNotAvailable, "zarnexd copies only an SQLite job store; back up the PostgreSQL store " +
                                             server +
                                             " with pg_dump (for example pg_dump --format=custom --file=FILE '" +
                                             server + "') and bring it back with pg_restore");
}

// Openings take their turn on this lock (per database), so the caps hold whichever servers open at once.
namespace {
constexpr std::int64_t kSessionOpenLock = 0x7a61726e65787300; // "zarnexs\0"

SessionRecord readSession(const std::string& hash, const pqxx::row& row)
{
    return SessionRecord{hash, str(row[0]), roleFrom(str(row[1])).value_or(Role::Viewer), row[2].as<std::int64_t>()};
}
} // namespace

bool PgStore::openSession(const SessionRecord& session, std::int64_t idleBeforeMs, std::size_t maxPerUser,
                          std::size_t maxTotal)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kSessionOpenLock);
        auto total = [&] {
            return static_cast<std::size_t>(w.exec("SELECT count(*) FROM sessions")[0][0].as<std::int64_t>());
        };
        const auto mine = w.exec_params1("SELECT count(*) FROM sessions WHERE user_name = $1", text(session.user));
        if (static_cast<std::size_t>(mine[0].as<std::int64_t>()) >= maxPerUser) {
            w.exec_params("DELETE FROM sessions WHERE hash = (SELECT hash FROM sessions WHERE user_name = $1 "
                          "ORDER BY last_used_ms LIMIT 1)",
                          session.user);
        } else if (total() >= maxTotal) {
            w.exec_params("DELETE FROM sessions WHERE last_used_ms < $1", idleBeforeMs);
            if (total() >= maxTotal) {
                w.commit(); // the idle ones stay gone
                return false;
            }
        }
        w.exec_params("INSERT INTO sessions (hash, user_name, role, last_used_ms) VALUES ($1, $2, $3, $4)",
                      text(session.hash), session.user, toString(session.role), session.lastUsedMs);
        w.commit();
        return true;
    });
}

std::optional<SessionRecord> PgStore::session(const std::string& hash)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<SessionRecord> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT user_name, role, last_used_ms FROM sessions WHERE hash = $1", text(hash));
        if (r.empty())
            return std::nullopt;
        return readSession(hash, r[0]);
    });
}

void PgStore::touchSession(const std::string& hash, std::int64_t usedMs)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("UPDATE sessions SET last_used_ms = greatest(last_used_ms, $1) WHERE hash = $2", usedMs,
                      text(hash));
        w.commit();
    });
}

bool PgStore::closeSession(const std::string& hash)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM sessions WHERE hash = $1", text(hash));
        w.commit();
        return r.affected_rows() > 0;
    });
}

int PgStore::dropIdleSessions(std::int64_t idleBeforeMs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM sessions WHERE last_used_ms < $1", idleBeforeMs);
        w.commit();
        return static_cast<int>(r.affected_rows());
    });
}

std::size_t PgStore::sessionCount()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        return static_cast<std::size_t>(w.exec("SELECT count(*) FROM sessions")[0][0].as<std::int64_t>());
    });
}

// Runs kept outside the server: their engine and id, and taking them up after a restart.
void PgStore::setRunEngine(std::int64_t runId, const std::string& engine, const std::string& externalId)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("UPDATE runs SET engine = $1, external_id = $2 WHERE id = $3 AND status = 'running'", engine,
                      externalId, runId);
        w.commit();
    });
}

std::vector<ExternalRun> PgStore::resumableRuns()
{
    // Taken over in the same statement that finds them, so two servers starting together never both
    // follow one run: the second finds it held by a live instance.
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r =
            w.exec_params("UPDATE runs r SET instance_id = $1 WHERE status = 'running' AND external_id <> '' AND "
                          "(r.instance_id IS NULL OR r.instance_id = $1 OR NOT EXISTS (SELECT 1 FROM pg_locks l WHERE "
                          "l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND l.classid = $2 AND "
                          "l.objid::text::bigint = r.instance_id AND l.database = "
                          "(SELECT oid FROM pg_database WHERE datname = current_database()))) "
                          "RETURNING id, job_id, started_ms, engine, external_id, length(output)",
                          instance_, kInstanceLockClass);
        w.commit();
        std::vector<ExternalRun> out;
        for (const auto& row : r)
            out.push_back({row[0].as<std::int64_t>(), row[1].as<JobId>(), row[2].as<std::int64_t>(),
                           row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<std::int64_t>()});
        std::sort(out.begin(), out.end(), [](const ExternalRun& a, const ExternalRun& b) { return a.runId < b.runId; });
        return out;
    });
}

// Several servers on one database: locations, firings claimed once, changes told to every instance, and
// heartbeats.

namespace {
// The SQL test of a live instance: it holds its advisory lock (`id` is the instance's number).
std::string holdsInstanceLock(const std::string& id)
{
    return "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND "
           "l.classid = " +
           std::to_string(kInstanceLockClass) + " AND l.objid::text::bigint = " + id +
           " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))";
}
} // namespace

PgStore::~PgStore()
{
    watchStopping_ = true;
    if (watcher_.joinable())
        watcher_.join();
}

// Idempotent, under the migration lock: the firings taken, the instances' heartbeats, and what tells the
// servers of each other's job changes. Every job row written carries the id of the transaction that wrote
// it (`changed_xid`, set by a trigger) and every removal leaves a row in `job_removals`: a server asks for
// what changed from the oldest transaction still open when it last asked, so it never misses a commit,
// and writers are not held up by one another (as a NOTIFY at every commit would do).
void PgStore::prepareShared(Connection& conn)
{
    pqxx::work w(conn.c);
    w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
    w.exec("CREATE TABLE IF NOT EXISTS firings (job_id BIGINT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE, "
           "due_ms BIGINT NOT NULL)");
    w.exec("CREATE TABLE IF NOT EXISTS instances (id BIGINT PRIMARY KEY, host TEXT NOT NULL, pid INTEGER NOT NULL, "
           "started_ms BIGINT NOT NULL, beat_ms BIGINT NOT NULL)");
    w.exec("CREATE TABLE IF NOT EXISTS job_removals (job_id BIGINT NOT NULL, changed_xid xid8 NOT NULL, "
           "removed_ms BIGINT NOT NULL)");
    w.exec("CREATE INDEX IF NOT EXISTS job_removals_by_change ON job_removals (changed_xid)");
    // Made once: altering the jobs table, or replacing its triggers, would lock out its writers at every
    // server's start.
    if (w.exec("SELECT 1 FROM information_schema.columns WHERE table_name = 'jobs' AND column_name = 'changed_xid' "
               "AND table_schema = current_schema()")
            .empty()) {
        w.exec("ALTER TABLE jobs ADD COLUMN changed_xid xid8");
        w.exec("CREATE INDEX jobs_by_change ON jobs (changed_xid)");
    }
    w.exec("CREATE OR REPLACE FUNCTION zarnexd_job_stamp() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "NEW.changed_xid := pg_current_xact_id(); RETURN NEW; END $$");
    w.exec("CREATE OR REPLACE FUNCTION zarnexd_job_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "INSERT INTO job_removals (job_id, changed_xid, removed_ms) VALUES (OLD.id, pg_current_xact_id(), "
           "(extract(epoch FROM clock_timestamp()) * 1000)::bigint); RETURN NULL; END $$");
    auto triggers = w.exec("SELECT tgname FROM pg_trigger WHERE tgrelid = 'jobs'::regclass");
    std::set<std::string> have;
    for (const auto& row : triggers)
        have.insert(row[0].as<std::string>());
    if (!have.count("jobs_stamp"))
        w.exec("CREATE TRIGGER jobs_stamp BEFORE INSERT OR UPDATE ON jobs FOR EACH ROW "
               "EXECUTE FUNCTION zarnexd_job_stamp()");
    if (!have.count("jobs_removed"))
        w.exec("CREATE TRIGGER jobs_removed AFTER DELETE ON jobs FOR EACH ROW EXECUTE FUNCTION zarnexd_job_removed()");
    w.commit();
}

std::optional<std::int64_t> PgStore::claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs,
                                                 RunTrigger trigger, bool overlap)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<std::int64_t> {
        pqxx::work w(c);
        // The job first, as a delete takes it first: a claim and a delete never wait on each other in turn.
        if (w.exec_params("SELECT 1 FROM jobs WHERE id = $1 FOR KEY SHARE", job).empty())
            return std::nullopt;
        // The firing's row stays locked until the commit: a second claim waits, then finds it taken.
        auto taken = w.exec_params("INSERT INTO firings (job_id, due_ms) VALUES ($1, $2) ON CONFLICT (job_id) DO "
                                   "UPDATE SET due_ms = excluded.due_ms WHERE firings.due_ms < excluded.due_ms "
                                   "RETURNING job_id",
                                   job, dueMs);
        if (taken.empty())
            return std::nullopt;
        w.exec_params("INSERT INTO schedule_state (job_id, last_scheduled_ms) VALUES ($1, $2) ON CONFLICT (job_id) "
                      "DO UPDATE SET last_scheduled_ms = GREATEST(schedule_state.last_scheduled_ms, "
                      "excluded.last_scheduled_ms)",
                      job, dueMs);
        std::optional<std::int64_t> id;
        // A run still going on any server passes the firing over: it is taken, and nothing starts.
        if (overlap ||
            w.exec_params("SELECT 1 FROM runs WHERE job_id = $1 AND status = 'running' LIMIT 1", job).empty())
            id = w.exec_params1("INSERT INTO runs (job_id, started_ms, status, instance_id, trigger) "
                                "VALUES ($1, $2, 'running', $3, $4) RETURNING id",
                                job, startedMs, instance_, toString(trigger))[0]
                     .as<std::int64_t>();
        w.commit();
        return id;
    });
}

int PgStore::beat(std::int64_t nowMs)
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("INSERT INTO instances (id, host, pid, started_ms, beat_ms) VALUES ($1, $2, $3, $4, $4) "
                      "ON CONFLICT (id) DO UPDATE SET beat_ms = excluded.beat_ms",
                      instance_, std::string(host), static_cast<int>(::getpid()), nowMs);
        // Gone: no longer beating, or no longer holding the lock (the process ended, however it ended).
        auto gone = w.exec_params("DELETE FROM instances i WHERE i.id <> $1 AND (i.beat_ms < $2 OR NOT " +
                                      holdsInstanceLock("i.id") + ") RETURNING id",
                                  instance_, nowMs - kBeatLimit.count());
        std::string ids;
        for (const auto& row : gone)
            ids += (ids.empty() ? "" : ",") + row[0].as<std::string>();
        // Runs of the instances just found gone, and of any other instance no longer holding its lock.
        auto r = w.exec_params("UPDATE runs r SET status = 'interrupted', ended_ms = $1 WHERE status = 'running' "
                               "AND r.instance_id IS NOT NULL AND r.instance_id <> $2 AND (" +
                                   (ids.empty() ? std::string("false") : "r.instance_id IN (" + ids + ")") +
                                   " OR NOT " + holdsInstanceLock("r.instance_id") + ")",
                               nowMs, instance_);
        // Removals are kept long enough for any server still asking; one away longer reads everything again.
        w.exec_params("DELETE FROM job_removals WHERE removed_ms < $1", nowMs - 3'600'000);
        w.commit();
        return static_cast<int>(r.affected_rows());
    });
}

void PgStore::watchChanges(ChangeCallback changed)
{
    {
        std::lock_guard g(changedMutex_);
        changed_ = std::move(changed);
    }
    if (!watcher_.joinable())
        watcher_ = std::thread([this] { watchLoop(); });
}

// Asks every kPoll what changed since the oldest transaction open at the last ask (the first ask only
// takes that mark, and then everything is read again), and beats every kBeat.
void PgStore::watchLoop()
{
    auto tell = [this](std::optional<JobId> job, bool scheduled) {
        std::lock_guard g(changedMutex_);
        if (changed_)
            changed_(job, scheduled);
    };
    const std::string scheduled = scheduledWhere("");
    // One statement, so one snapshot: its oldest open transaction and what had committed by then.
    const std::string changes = "SELECT pg_snapshot_xmin(pg_current_snapshot())::text, NULL::bigint, false "
                                "UNION ALL SELECT NULL, id, " +
                                scheduled +
                                " FROM jobs WHERE changed_xid >= $1::xid8 "
                                "UNION ALL SELECT NULL, job_id, false FROM job_removals WHERE changed_xid >= $1::xid8";
    auto nextBeat = std::chrono::steady_clock::now();
    PGconn* conn = nullptr;
    std::string since; // empty: no mark yet (first ask, or the connection was lost)
    while (!watchStopping_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextBeat) {
            nextBeat = now + kBeat;
            try {
                if (int n = beat(nowMs()); n > 0)
                    log::warning("runs of a server that stopped marked interrupted", {{"runs", n}});
            } catch (const std::exception& e) {
                log::warning("the heartbeat could not be recorded", {{"error", e.what()}});
            }
        }
        if (conn && PQstatus(conn) != CONNECTION_OK) {
            PQfinish(conn);
            conn = nullptr;
        }
        if (!conn) {
            since.clear();
            conn = PQconnectdb(url_.c_str());
            if (PQstatus(conn) != CONNECTION_OK) {
                PQfinish(conn);
                conn = nullptr;
                std::this_thread::sleep_for(kPoll);
                continue;
            }
        }
        const bool first = since.empty();
        const char* params[] = {first ? "0" : since.c_str()};
        PGresult* r = PQexecParams(conn, changes.c_str(), 1, nullptr, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                if (!PQgetisnull(r, i, 0)) {
                    since = PQgetvalue(r, i, 0);
                    continue;
                }
                if (first)
                    continue;
                JobId id = 0;
                const char* v = PQgetvalue(r, i, 1);
                std::from_chars(v, v + PQgetlength(r, i, 1), id);
                tell(id, PQgetvalue(r, i, 2)[0] == 't');
            }
            if (first)
                tell(std::nullopt, true); // whatever came before the mark is read whole
        }
        PQclear(r);
        std::this_thread::sleep_for(kPoll);
    }
    if (conn)
        PQfinish(conn);
}

} // namespace zarnexd
