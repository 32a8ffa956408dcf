// Several servers on one database: instances and their locks, runs marked or taken over when their server is
// gone, firings claimed once, changes told to every instance, and heartbeats.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "server/core/Log.h"
#include "server/core/Time.h"
#include "server/store/ActsOn.h"
#include "server/store/pg/PgConnection.h"

namespace zarnexd {

using pg::kInstanceLockClass;

namespace {
// The SQL test of a live instance: it holds its advisory lock (`id` is the instance's number).
std::string holdsInstanceLock(const std::string& id)
{
    return "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND "
           "l.classid = " +
           std::to_string(kInstanceLockClass) + " AND l.objid::text::bigint = " + id +
           " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))";
}

// Times by the database's clock, in ms since 1970: its last start, and now.
constexpr const char* kDbStartMs = "(extract(epoch FROM pg_postmaster_start_time()) * 1000)::bigint";
constexpr const char* kDbNowMs = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

// A database that restarts drops every lock at once, the live instances' too. An instance that took its lock
// before the database's last start lost it to the restart, not to its own end: for a beat limit after the
// start it is given time to take it again (at its next beat) before its missing lock, or its beat from
// before the outage, counts against it.
std::string lostToRestart(const std::string& id)
{
    return std::string("EXISTS (SELECT 1 FROM instance_locks k WHERE k.id = ") + id + " AND k.locked_ms < " +
           kDbStartMs + " AND " + kDbNowMs + " < " + kDbStartMs + " + " + std::to_string(PgStore::kBeatLimit.count()) +
           ")";
}

// The SQL test of an instance that is gone: its lock is not held, and not for want of a restart just now.
std::string instanceGone(const std::string& id)
{
    return "(NOT " + holdsInstanceLock(id) + " AND NOT " + lostToRestart(id) + ")";
}
} // namespace

void PgStore::takeInstanceLock(Connection& c, bool wait)
{
    pqxx::nontransaction w(c.c);
    if (wait)
        w.exec_params("SELECT pg_advisory_lock($1, $2)", kInstanceLockClass, static_cast<int>(instance_));
    else if (!w.exec_params1("SELECT pg_try_advisory_lock($1, $2)", kInstanceLockClass, static_cast<int>(instance_))[0]
                  .as<bool>())
        throw std::runtime_error("the lock of instance " + std::to_string(instance_) + " of the job store " + server_ +
                                 " is held by another connection");
    w.exec_params(std::string("INSERT INTO instance_locks (id, locked_ms) VALUES ($1, ") + kDbNowMs +
                      ") ON CONFLICT (id) DO UPDATE SET locked_ms = excluded.locked_ms",
                  instance_);
}

void PgStore::holdInstanceLock()
{
    MutexLock g(instanceMutex_);
    // A connection with something to read has been ended by the database (its goodbye, or the socket closed):
    // it is not used again.
    if (instanceLock_ && pg::idleAndSound(instanceLock_->c)) {
        try {
            bool held = false;
            {
                pqxx::nontransaction w(instanceLock_->c);
                held = !w.exec_params("SELECT 1 FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' "
                                      "AND granted AND objsubid = 2 AND classid = $1 AND objid::text::bigint = $2",
                                      kInstanceLockClass, instance_)
                            .empty();
            }
            if (!held)
                takeInstanceLock(*instanceLock_, false); // the connection lives but holds no lock: it takes it
            return;
        } catch (const pqxx::broken_connection&) {
            // Lost with its connection: taken again on a new one below.
        } catch (const pqxx::failure& e) {
            throw std::runtime_error("cannot take the instance lock again on the job store " + server_ + ": " +
                                     e.what());
        }
    }
    instanceLock_.reset();
    auto fresh = connect();
    try {
        // The session that held the lock may still be ending: its end is waited for, a few seconds at most.
        {
            pqxx::nontransaction w(fresh->c);
            w.exec("SET lock_timeout = '5s'");
        }
        takeInstanceLock(*fresh, true);
    } catch (const pqxx::failure& e) {
        throw std::runtime_error("cannot take the instance lock again on the job store " + server_ + ": " + e.what());
    }
    instanceLock_ = std::move(fresh);
    log::warning("the instance lock on the job store was lost (the database restarted, or the connection ended) "
                 "and is held again",
                 {{"store", server_}, {"instance", std::to_string(instance_)}});
}

PgStore::~PgStore()
{
    watchStopping_ = true;
    if (watcher_.joinable())
        watcher_.join();
}

int PgStore::markRunningInterrupted(std::int64_t nowMs)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("UPDATE runs r SET status = 'interrupted', ended_ms = $1 WHERE status = 'running' AND "
                               "r.external_id = '' AND (r.instance_id IS NULL OR r.instance_id = $2 OR " +
                                   instanceGone("r.instance_id") + ")",
                               nowMs, instance_);
        w.commit();
        return static_cast<int>(r.affected_rows());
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
        auto r = w.exec_params("UPDATE runs r SET instance_id = $1 WHERE status = 'running' AND external_id <> '' AND "
                               "(r.instance_id IS NULL OR r.instance_id = $1 OR " +
                                   instanceGone("r.instance_id") +
                                   ") RETURNING id, job_id, started_ms, engine, external_id, output_dropped + " +
                                   pg::keptOutputSize("r"),
                               instance_);
        w.commit();
        std::vector<ExternalRun> out;
        for (const auto& row : r)
            out.push_back({row[0].as<std::int64_t>(), row[1].as<JobId>(), row[2].as<std::int64_t>(),
                           row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<std::int64_t>()});
        std::sort(out.begin(), out.end(), [](const ExternalRun& a, const ExternalRun& b) { return a.runId < b.runId; });
        return out;
    });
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
    holdInstanceLock();
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("INSERT INTO instances (id, host, pid, started_ms, beat_ms) VALUES ($1, $2, $3, $4, $4) "
                      "ON CONFLICT (id) DO UPDATE SET beat_ms = excluded.beat_ms",
                      instance_, std::string(host), static_cast<int>(::getpid()), nowMs);
        // Gone: no longer beating, or no longer holding the lock (the process ended, however it ended); a
        // database just restarted first gives every instance a beat limit's time to beat and lock again.
        auto gone = w.exec_params("DELETE FROM instances i WHERE i.id <> $1 AND ((i.beat_ms < $2 AND NOT " +
                                      lostToRestart("i.id") + ") OR " + instanceGone("i.id") + ") RETURNING id",
                                  instance_, nowMs - kBeatLimit.count());
        std::string ids;
        for (const auto& row : gone)
            ids += (ids.empty() ? "" : ",") + row[0].as<std::string>();
        // Runs of the instances just found gone, and of any other instance gone. Runs kept outside the server
        // (a Slurm job) go on without it: they are left to the next server that takes them up (resumableRuns).
        auto r = w.exec_params("UPDATE runs r SET status = 'interrupted', ended_ms = $1 WHERE status = 'running' "
                               "AND r.external_id = '' AND r.instance_id IS NOT NULL AND r.instance_id <> $2 AND (" +
                                   (ids.empty() ? std::string("false") : "r.instance_id IN (" + ids + ")") + " OR " +
                                   instanceGone("r.instance_id") + ")",
                               nowMs, instance_);
        w.exec_params("DELETE FROM instance_locks k WHERE k.id <> $1 AND NOT EXISTS (SELECT 1 FROM instances i WHERE "
                      "i.id = k.id) AND " +
                          instanceGone("k.id"),
                      instance_);
        // Removals are kept long enough for any server still asking; one away longer reads everything again.
        w.exec_params("DELETE FROM job_removals WHERE removed_ms < $1", nowMs - 3'600'000);
        w.commit();
        return static_cast<int>(r.affected_rows());
    });
}

void PgStore::watchChanges(ChangeCallback changed)
{
    {
        MutexLock g(changedMutex_);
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
        MutexLock g(changedMutex_);
        if (changed_)
            changed_(job, scheduled);
    };
    const std::string scheduled = schedulerActsOnSql(SqlDialect::Postgresql);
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