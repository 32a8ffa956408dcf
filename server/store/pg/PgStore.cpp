/*
 * Keeps jobs, runs, schedule marks, tokens and sessions in PostgreSQL. The constructor prepares
 * the tables, draws an instance id and keeps a connection for the instance lock; the methods then
 * do their work through withConnection, reads in a nontransaction and most writes in a work that
 * rolls back unless it reaches commit. Job columns come from names_, column_ and allColumns_,
 * built once in one order, so rows are read back by position. Secret properties are sealed on
 * their way into the jobs table and opened on their way out. A run is inserted as 'running', and
 * finishRun later stores its result and prunes old runs.
 */
#include "server/core/Job.h"
#include "server/store/pg/PgStore.h"

#include "server/store/ActsOn.h"
#include "server/store/SecretBox.h"
#include "server/store/pg/PgConnection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <limits>
#include <set>

#include <pqxx/pqxx>

#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"

namespace zarnexd {
using pg::str;
using pg::text;
namespace {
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
        // libpq leaves error null when it runs out of memory, hence the fallback text. The message
        // is copied before PQfreemem releases it.
        std::string why = error ? error : "not a PostgreSQL connection URL";
        PQfreemem(error);
        throw std::runtime_error("the job store location is not a PostgreSQL URL: " + why);
    }
    std::map<std::string, std::string> v;
    // The array ends at an entry with a null keyword. Options the URL doesn't give have a null
    // val, because PQconninfoParse fills in no defaults, and so they are missing from the map.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val)
            v[o->keyword] = o->val;
    PQconninfoFree(options);
    std::string name = "postgresql://";
    if (!v["user"].empty())
        name += v["user"] + "@";
    // A URL may give the server as hostaddr alone; a host name is preferred when both are there.
    // With neither, this part stays empty.
    name += v["host"].empty() ? v["hostaddr"] : v["host"];
    if (!v["port"].empty())
        name += ":" + v["port"];
    return name + "/" + v["dbname"];
}

namespace {
// The columns of a run record; outputSize is read where the output itself is not.
std::string runColumns(bool withOutput)
{
    // The order is a contract with readRun, which reads by index: id is 0, host is 10 and the
    // output, when asked for, is 11. A new column has to be added in both places. The output is
    // the row's own bytes followed by the pieces, which covers running and ended runs alike.
    return "id, job_id, command, trigger, started_ms, ended_ms, exit_code, status, output_dropped, " +
           pg::keptOutputSize("runs") + ", host" + (withOutput ? ", output || " + pg::outputPieces("runs", "0") : "");
}

// The row must come from runColumns with the same withOutput, or index 11 doesn't exist. A null
// job_id marks a command's run and is read as job 0; a null exit_code leaves exitCode unset.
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
    r.host = str(row[10]);
    if (withOutput)
        r.output = pqxx::binarystring(row[11]).str();
    return r;
}

// Shared by the token queries and the insert in addToken, whose $1 to $7 follow this order, as do
// the indexes in readToken.
constexpr const char* kTokenColumns = "name, hash, role, created_by, created_ms, last_used_ms, expires_ms";

TokenRecord readToken(const pqxx::row& row)
{
    TokenRecord t;
    t.name = str(row[0]);
    t.hash = str(row[1]);
    // A role text that roleFrom doesn't know is read as Viewer instead of failing the whole read.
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

std::unique_ptr<PgStore::Connection> PgStore::connect()
{
    try {
        return std::make_unique<Connection>(url_);
    } catch (const std::exception& e) {
        // Uses server_ and not url_, so the message adds no password of its own.
        throw std::runtime_error("cannot connect to the job store " + server_ + ": " + e.what());
    }
}

// The steps depend on each other: quoting names needs an open connection, and the tables must be
// prepared before the instance id is drawn. Any failure leaves by an exception, so a constructed
// store is registered with its database.
PgStore::PgStore(const std::string& url) : url_(url), server_(pgServerName(url))
{
    for (auto name : jobPropertyNames())
        names_.emplace_back(name);
    for (auto name : extraPropertyNames())
        names_.emplace_back(name);
    auto first = connect();
    for (const auto& name : names_) {
        column_[name] = first->c.quote_name(name);
        // Columns are added in the order of names_, so column i of allColumns_ belongs to
        // names_[i]. updateJob, properties and allJobs rely on this. Each has the prefix "j.", so
        // a query using the list must name the jobs table j.
        allColumns_ += (allColumns_.empty() ? "j." : ", j.") + column_[name];
    }
    try {
        migrate(*first);
        prepareShared(*first);
        prepareUsers(*first);
        prepareCalendars(*first);
        // Alters the runs table, so it has to come after the step that creates it.
        addRunHostColumn(*first);
        prepareGrants(*first);
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("cannot prepare the job store " + server_ + ": " + e.what());
    }
    {
        MutexLock g(poolMutex_);
        idle_.push_back(std::move(first));
    }
    // A second connection, because the first is in the pool by now and may be lent out. This one
    // holds the instance lock and goes to instanceLock_ instead of idle_.
    auto lock = connect();
    try {
        {
            // The block ends this transaction object before takeInstanceLock gets the connection,
            // as libpqxx allows one at a time on a connection. nextval gives each caller a
            // different number, even when servers start together; startRun and startCommandRun
            // stamp it on their runs.
            pqxx::nontransaction w(lock->c);
            instance_ = w.exec("SELECT nextval('instance_ids')")[0][0].as<std::int64_t>();
        }
        takeInstanceLock(*lock, true);
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("cannot register with the job store " + server_ + ": " + e.what());
    }
    MutexLock g(instanceMutex_);
    instanceLock_ = std::move(lock);
}

// Turns a property name into its quoted column. Names are looked up and not quoted on the spot, so
// text outside the known set can't get into a statement; it throws std::invalid_argument instead.
// The reference stays valid as long as the entry is in column_.
const std::string& PgStore::column(const std::string& name) const
{
    auto it = column_.find(name);
    if (it == column_.end())
        throw std::invalid_argument("no job property named \"" + name + "\"");
    return it->second;
}

namespace {
// The row is stamped with its transaction in the statement, as the insert's trigger would do it.
JobId insertJob(pqxx::transaction_base& w, const Properties& properties,
                const std::map<std::string, std::string, std::less<>>& cols, const SecretBox* box)
{
    // The two lists grow in step, and values.size() after each push is that value's parameter
    // number. Properties A and B give (changed_xid, "A", "B") and (pg_current_xact_id(), $1, $2).
    std::string names = "changed_xid", marks = "pg_current_xact_id()";
    std::vector<std::string> values;
    for (const auto& [name, value] : properties) {
        // A property without a column is skipped here, whereas updateJob throws for one.
        auto it = cols.find(name);
        if (it == cols.end())
            continue;
        names += ", " + it->second;
        values.push_back(sealedValue(box, name, text(value)));
        marks += ", $" + std::to_string(values.size());
    }
    const std::string sql = "INSERT INTO jobs (" + names + ") VALUES (" + marks + ") RETURNING id";
    return w.exec_params1(sql, pqxx::prepare::make_dynamic_params(values))[0].as<JobId>();
}
} // namespace

JobId PgStore::createJob(const Properties& properties)
{
    // One statement, committed on its own: one round trip to the database, and durable once answered.
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        return insertJob(w, properties, column_, box());
    });
}

// All jobs go in within one transaction: if one insert fails, none is kept. The ids come back in
// the order of the jobs given.
std::vector<JobId> PgStore::createJobs(const std::vector<Properties>& jobs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        std::vector<JobId> ids;
        ids.reserve(jobs.size());
        for (const auto& j : jobs)
            ids.push_back(insertJob(w, j, column_, box()));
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

// Applies the change to one job, after check, if given, has accepted the job as it would be
// afterwards. The early returns leave the transaction uncommitted, which rolls it back and frees
// the row lock. An unknown property name throws before a connection is taken.
Status PgStore::updateJob(JobId id, const Properties& change, const JobCheck& check)
{
    std::string sets;
    std::vector<std::string> values;
    for (const auto& [name, value] : change) {
        // The number in the SET list is the size after the push, so the first property is $1. What
        // is stored is sealed; the check below works on the clear values from change.
        values.push_back(sealedValue(box(), name, text(value)));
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
            // Must come before the change is laid over: the stored values are sealed, while those
            // in change are still in clear.
            openSecrets(box(), after);
            for (const auto& [name, value] : change)
                after[name] = value;
            if (Status s = check(after); !s)
                return s;
        }
        if (!values.empty()) {
            // The id takes the number after the last value: with two changed properties they are
            // $1 and $2 and the id is $3.
            auto r = w.exec_params("UPDATE jobs SET " + sets + " WHERE id = $" + std::to_string(values.size() + 1),
                                   pqxx::prepare::make_dynamic_params(values), id);
            // Without a check no row was selected before, so this is where a missing job shows.
            if (r.affected_rows() == 0)
                return fail(protocol::kNoSuchJob, noJob(id));
        }
        w.commit();
        return {};
    });
}

// Returns nullopt when the job doesn't exist and an empty string when the job is there but has no
// such value. The last-run values are worked out from the runs table, and an unknown name still
// queries the job's row to tell the two cases apart.
std::optional<std::string> PgStore::property(JobId id, const std::string& name)
{
    const bool lastRun = name == prop::kLastRunStatus || name == prop::kLastRunTime;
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
        // The start time is null when the job has no runs.
        if (name == prop::kLastRunTime)
            return r[0][1].is_null() ? "" : formatTime(r[0][1].as<std::int64_t>());
        return openedValue(box(), name, str(r[0][0]));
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
        // The n property columns fill indexes 0 to n - 1, so the last run's status is at n and its
        // start time at n + 1.
        const int n = static_cast<int>(names_.size());
        for (int i = 0; i < n; ++i)
            out[names_[static_cast<std::size_t>(i)]] = str(row[i]);
        openSecrets(box(), out);
        out[std::string(prop::kLastRunStatus)] = str(row[n]);
        out[std::string(prop::kLastRunTime)] = row[n + 1].is_null() ? "" : formatTime(row[n + 1].as<std::int64_t>());
        // The row holds no next run time; the key is set all the same, with an empty value.
        out[std::string(prop::kNextRunTime)] = "";
        return out;
    });
}

// Reads the asked columns of all jobs in one query, ordered by folder and then by id. The id and
// the name come first whether asked for or not.
std::vector<ListedJob> PgStore::list(const std::vector<std::string>& columns)
{
    std::string sql = "SELECT j.id, j." + column(std::string(prop::kName));
    // The lookup of the newest run is done per job, so the join is added just when a last-run
    // column is asked for.
    bool lastRun = false;
    for (const auto& name : columns) {
        if (name == prop::kLastRunStatus) {
            sql += ", r.status";
            lastRun = true;
        } else if (name == prop::kLastRunTime) {
            sql += ", r.started_ms";
            lastRun = true;
        } else if (isJobProperty(name)) {
            sql += ", j." + column(name);
        } else {
            // An unknown name still takes up a column. Each asked name thus adds exactly one,
            // which keeps value i at index i + 2.
            sql += ", ''";
        }
    }
    sql += " FROM jobs j";
    if (lastRun)
        sql += kLastRunJoin;
    sql += " ORDER BY j." + column(std::string(prop::kFolderName)) + ", j.id";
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
                // Offset by two for the id and the name: the first asked column is row[2]. A null
                // field becomes an empty value, so values has the same length as columns.
                const auto f = row[static_cast<int>(i + 2)];
                if (f.is_null())
                    job.values.emplace_back();
                else if (columns[i] == prop::kLastRunTime)
                    job.values.push_back(formatTime(f.as<std::int64_t>()));
                else
                    job.values.push_back(openedValue(box(), columns[i], str(f)));
            }
            out.push_back(std::move(job));
        }
        return out;
    });
}

// Like properties() for the whole table, but without the run-time values. The id is column 0,
// which moves names_[i] to index i + 1.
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
            openSecrets(box(), props);
            out.emplace_back(row[0].as<JobId>(), std::move(props));
        }
        return out;
    });
}

// Jobs without a row in schedule_state are absent from the map, which tells "no mark" from a mark
// of 0.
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

// Inserts the mark or overwrites the one there, even with an earlier time.
void PgStore::setLastScheduled(JobId job, std::int64_t ms)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        try {
            // Selecting the id from jobs makes a missing job insert nothing instead of failing. A
            // job deleted between that select and the foreign key check still raises the violation
            // caught below; the transaction is then aborted, so it returns without a commit.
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

// The id returned is what appendRunOutput and finishRun take. The status 'running' matters: output
// is appended to such rows only, and the pruning in finishRun spares them.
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

// Stores the result, removes the output pieces and prunes old runs in one transaction. Readers
// join the row's output with its pieces, so committing these apart could show the output twice or
// not at all.
void PgStore::finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                        const std::string& output, std::int64_t droppedBytes)
{
    const pqxx::binarystring bytes(output);
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // The update comes first because it locks the run's row: an append under way finishes
        // before the pieces are deleted. The job_id returned picks the group to prune. If
        // kRunsKept were 3 and the ids 21, 18, 15, 12 and 9, OFFSET 3 would find 12, and 12 and 9
        // would go. With three runs or fewer the subquery is null and nothing is deleted.
        const std::string sql = "UPDATE runs SET ended_ms = $1, exit_code = $2, status = $3, output = $4, "
                                "output_dropped = $5 WHERE id = $6 RETURNING job_id";
        // nullptr is sent as SQL NULL, which readRun turns back into an unset exitCode.
        auto r = exitCode ? w.exec_params(sql, endedMs, *exitCode, toString(status), bytes, droppedBytes, runId)
                          : w.exec_params(sql, endedMs, nullptr, toString(status), bytes, droppedBytes, runId);
        // The pieces of its output while it ran are in `output` now.
        w.exec_params("DELETE FROM run_output WHERE run_id = $1", runId);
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

// The newest runs of one job with their full output, which makes it heavier than the overload
// taking a RunQuery, where just the size is read.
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

// An empty string means that meta holds no tag.
std::string PgStore::instanceTag()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec("SELECT value FROM meta WHERE key = 'tag'");
        return r.empty() ? std::string() : r[0][0].as<std::string>();
    });
}

// Returns "ok" or the first problem found. The version is compared first, since a store of another
// version may well lack columns for that reason alone.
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
        // Runs of commands have a null job_id by design and are not counted.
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
    // The id and the last mark come first, so properties start at index 2. They are counted by
    // asked and not by names, because skipped names add no column: for A, x and B, with x no job
    // property, B is asked[1] and is read from row[3].
    std::string sql = "SELECT j.id, s.last_scheduled_ms";
    for (const auto& n : names) {
        if (!isJobProperty(n))
            continue;
        asked.push_back(n);
        sql += ", j." + column(n);
    }
    sql += " FROM jobs j LEFT JOIN schedule_state s ON s.job_id = j.id WHERE " +
           schedulerActsOnSql(SqlDialect::Postgresql, "j.") + " ORDER BY j.id";
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<ScheduledJob> out;
        for (const auto& row : w.exec(sql)) {
            ScheduledJob job;
            job.id = row[0].as<JobId>();
            // A job with no row in schedule_state comes through the left join with null here and
            // keeps the default lastScheduledMs.
            if (!row[1].is_null())
                job.lastScheduledMs = row[1].as<std::int64_t>();
            for (std::size_t i = 0; i < asked.size(); ++i)
                job.properties.emplace_hint(job.properties.end(), asked[i],
                                            openedValue(box(), asked[i], str(row[static_cast<int>(i + 2)])));
            out.push_back(std::move(job));
        }
        return out;
    });
}

void PgStore::setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks)
{
    // Each mark is a transaction of its own, so a failure midway leaves the earlier marks stored.
    for (const auto& [job, ms] : marks)
        setLastScheduled(job, ms);
}

// Leaves job_id null, and that is what makes the run a command's: runs(query) and the pruning in
// finishRun tell the two kinds apart by it.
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

// Pages through runs from newest to oldest, without their output. For the next page, pass the
// lowest id received as before: after ids 90 to 71, before = 71 goes on with 70 or lower. If both
// commands and job are set, commands wins.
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
    // Zero or a negative value means from the newest; the largest integer lets the same "id < $1"
    // serve for that.
    const std::int64_t before = query.before > 0 ? query.before : std::numeric_limits<std::int64_t>::max();
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        // The third parameter is sent just when the text has $3, under the same condition as
        // above. PostgreSQL refuses a statement whose parameter count doesn't match.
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

Status PgStore::addToken(const TokenRecord& token)
{
    return withConnection([&](pqxx::connection& c) -> Status {
        pqxx::work w(c);
        // The database finds the duplicate itself: a clashing row is left out without an error,
        // and zero affected rows is the sign of it. Looking for the name beforehand would let two
        // servers adding it at once both pass.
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

// The token is returned whatever its expiresMs says, so comparing it with the time is up to the
// caller.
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
        // greatest keeps the time from going back when updates arrive out of order: with 500
        // stored, a late 400 changes nothing. A name no longer there updates no row and is no
        // error.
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
    // The location may hold a password and the message is shown to a user, so the command is built
    // from the shortened name.
    const std::string server = pgServerName(location);
    return fail(protocol::kNotAvailable, "zarnexd copies only an SQLite job store; back up the PostgreSQL store " +
                                             server +
                                             " with pg_dump (for example pg_dump --format=custom --file=FILE '" +
                                             server + "') and bring it back with pg_restore");
}

// Openings take their turn on this lock (per database), so the caps hold whichever servers open at once.
namespace {
// Servers take turns only if they use the same number, so changing it would let servers with the
// old and the new value open sessions side by side.
constexpr std::int64_t kSessionOpenLock = 0x7a61726e65787300; // "zarnexs\0"

// Expects user_name, role and last_used_ms in this order. The hash is the one searched for, so the
// query doesn't select it.
SessionRecord readSession(const std::string& hash, const pqxx::row& row)
{
    return SessionRecord{hash, str(row[0]), roleFrom(str(row[1])).value_or(Role::Viewer), row[2].as<std::int64_t>()};
}
} // namespace

// Adds a session within two limits. A user at maxPerUser loses the session unused the longest, and
// the new one takes its place. Otherwise, if the table is full, idle sessions are dropped to make
// room; false means it was still full and nothing was added.
bool PgStore::openSession(const SessionRecord& session, std::int64_t idleBeforeMs, std::size_t maxPerUser,
                          std::size_t maxTotal)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // Taken before anything is counted and held until the transaction ends. Without it, two
        // servers could both count 99 of 100 and both insert.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kSessionOpenLock);
        // Counts afresh at each call, so the second call sees the effect of the delete between
        // them.
        auto total = [&] {
            return static_cast<std::size_t>(w.exec("SELECT count(*) FROM sessions")[0][0].as<std::int64_t>());
        };
        const auto mine = w.exec_params1("SELECT count(*) FROM sessions WHERE user_name = $1", text(session.user));
        // Here one session goes and one comes, so the total doesn't grow and maxTotal needs no
        // look.
        if (static_cast<std::size_t>(mine[0].as<std::int64_t>()) >= maxPerUser) {
            w.exec_params("DELETE FROM sessions WHERE hash = (SELECT hash FROM sessions WHERE user_name = $1 "
                          "ORDER BY last_used_ms LIMIT 1)",
                          session.user);
        } else if (total() >= maxTotal) {
            // With maxTotal 100, 100 sessions and 4 of them idle, 96 remain and the new one makes
            // 97.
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

// Doesn't look at how long the session has been idle; the caller gets lastUsedMs to judge by.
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
        // As in touchToken, a late update can't set the time back, which would make the session
        // look idle too early.
        w.exec_params("UPDATE sessions SET last_used_ms = greatest(last_used_ms, $1) WHERE hash = $2", usedMs,
                      text(hash));
        w.commit();
    });
}

// False means there was no such session, for instance because it had been dropped as idle or
// pushed out by openSession.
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
        // The comparison is strict: a session last used exactly at idleBeforeMs stays. openSession
        // draws the line in the same way.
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

} // namespace zarnexd
