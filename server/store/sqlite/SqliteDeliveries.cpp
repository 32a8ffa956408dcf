// The web hook delivery queue in the SQLite file. One server has the file, so a lease only keeps a delivery
// from being taken twice by this server's own senders, and from being sent again at once after a crash.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {
namespace {
// Keeps outgoing hook calls as rows that go from pending to sent or failed, and the hashes through
// which a hook starts a job. addDeliveries puts rows in, takeDeliveries leases the due ones by
// moving next_ms forward, and recordOutcomes either sets a new next_ms or closes the row;
// pruneDeliveries deletes closed rows later. Those first three write through grouped(), while the
// trigger calls, the listing, the count and the pruning take a WriteLock. createDeliveryTable has
// to come before any of them.
constexpr const char* kColumns = "id, url, form, event, job_id, run_id, body, state, attempts, created_ms, next_ms, "
                                 "done_ms, http_status, last_error";

// Reads by position: the indexes 0 to 13 follow the order of kColumns, so a column put in the
// middle there shifts all the later ones here.
Delivery readDelivery(SQLite::Statement& q)
{
    Delivery d;
    d.id = q.getColumn(0).getInt64();
    d.url = q.getColumn(1).getString();
    d.form = q.getColumn(2).getString();
    d.event = q.getColumn(3).getString();
    d.jobId = q.getColumn(4).getInt64();
    d.runId = q.getColumn(5).getInt64();
    d.body = q.getColumn(6).getString();
    d.state = q.getColumn(7).getString();
    d.attempts = q.getColumn(8).getInt();
    d.createdMs = q.getColumn(9).getInt64();
    d.nextMs = q.getColumn(10).getInt64();
    d.doneMs = q.getColumn(11).getInt64();
    d.httpStatus = q.getColumn(12).getInt();
    d.lastError = q.getColumn(13).getString();
    return d;
}
} // namespace

void SqliteStore::createDeliveryTable()
{
    db_.exec("CREATE TABLE IF NOT EXISTS deliveries (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
             "form TEXT NOT NULL, event TEXT NOT NULL, job_id INTEGER NOT NULL, run_id INTEGER NOT NULL, "
             "body TEXT NOT NULL, state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
             "created_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL, done_ms INTEGER NOT NULL DEFAULT 0, "
             "http_status INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '')");
    // Holds pending rows only, so closed deliveries do not slow the search for due ones. SQLite
    // uses a partial index only if the query's own WHERE implies its condition, which is why
    // takeDeliveries spells out state = 'pending' and does not bind it.
    db_.exec("CREATE INDEX IF NOT EXISTS deliveries_due ON deliveries (next_ms) WHERE state = 'pending'");
    db_.exec("CREATE TABLE IF NOT EXISTS hook_triggers (hash TEXT PRIMARY KEY, "
             "job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, created_by TEXT NOT NULL, "
             "created_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL DEFAULT 0)");
    db_.exec("CREATE INDEX IF NOT EXISTS hook_triggers_by_job ON hook_triggers (job_id)");
}

bool SqliteStore::addTrigger(const std::string& hash, std::int64_t jobId, const std::string& createdBy,
                             std::int64_t createdMs)
{
    WriteLock lock(*this);
    // The row is selected from jobs, so an unknown job id inserts nothing and gives false. A hash
    // that exists already breaks the primary key and throws.
    SQLite::Statement ins(db_, "INSERT INTO hook_triggers (hash, job_id, created_by, created_ms) "
                               "SELECT ?, id, ?, ? FROM jobs WHERE id = ?");
    ins.bind(1, hash);
    ins.bind(2, createdBy);
    ins.bind(3, createdMs);
    ins.bind(4, jobId);
    return ins.exec() > 0;
}

std::int64_t SqliteStore::triggerJob(const std::string& hash, std::int64_t usedMs)
{
    WriteLock lock(*this);
    // Finds the job and stamps the use in one statement. max keeps the stamp from going back: with
    // 500 stored, a use at 400 leaves 500.
    SQLite::Statement up(db_, "UPDATE hook_triggers SET last_used_ms = max(last_used_ms, ?) WHERE hash = ? "
                              "RETURNING job_id");
    up.bind(1, usedMs);
    up.bind(2, hash);
    // 0 means that no trigger has this hash.
    return up.executeStep() ? up.getColumn(0).getInt64() : 0;
}

int SqliteStore::removeTriggers(std::int64_t jobId)
{
    WriteLock lock(*this);
    SQLite::Statement del(db_, "DELETE FROM hook_triggers WHERE job_id = ?");
    del.bind(1, jobId);
    return del.exec();
}

// The queue's writes go in the grouped commits the runs' starts and ends share, so a hook on every run adds
// no sync of its own.
void SqliteStore::addDeliveries(const std::vector<Delivery>& deliveries)
{
    if (deliveries.empty())
        return;
    // commitGroup sets jobsUntouchedCommit_ only if all writes of the group carry jobsUntouched,
    // so a write to jobs added here must drop the flag.
    grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            // The state is fixed here and attempts takes its default of 0, whatever the Delivery
            // passed in holds for them.
            auto& ins = statement("INSERT INTO deliveries (url, form, event, job_id, run_id, body, state, "
                                  "created_ms, next_ms) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?)");
            for (const auto& d : deliveries) {
                ins.bind(1, d.url);
                ins.bind(2, d.form);
                ins.bind(3, d.event);
                ins.bind(4, d.jobId);
                ins.bind(5, d.runId);
                ins.bind(6, d.body);
                ins.bind(7, d.createdMs);
                ins.bind(8, d.nextMs);
                ins.exec();
                // The statement is used again for the next row, and SQLite refuses to bind a
                // statement that has not been reset.
                ins.reset();
            }
        },
        {.jobsUntouched = true});
}

// A lease is only a later next_ms; the state stays pending. With nowMs 1000 and leaseUntilMs
// 61000, a row due at 900 is handed out with next_ms 61000 and one attempt more. A call at 2000
// passes it over, and without an outcome it is due again at 61000.
std::vector<Delivery> SqliteStore::takeDeliveries(std::int64_t nowMs, std::int64_t leaseUntilMs, int limit)
{
    std::vector<Delivery> out;
    // A lease lost with a crash is no loss: the delivery is due again at once.
    grouped(
        [&] {
            mutex_.assertHeld();
            out.clear();
            auto& q =
                statement(std::string("SELECT ") + kColumns +
                          " FROM deliveries WHERE state = 'pending' AND next_ms <= ? ORDER BY next_ms, id LIMIT ?");
            q.bind(1, nowMs);
            q.bind(2, limit);
            while (q.executeStep())
                out.push_back(readDelivery(q));
            // Ends the read before the same table is updated. q must not be used below: the next
            // statement() call may empty the cache that owns it.
            q.reset();
            auto& up = statement("UPDATE deliveries SET next_ms = ?, attempts = attempts + 1 WHERE id = ?");
            for (auto& d : out) {
                up.bind(1, leaseUntilMs);
                up.bind(2, d.id);
                up.exec();
                up.reset();
                d.nextMs = leaseUntilMs;
                // An attempt is counted when the delivery is taken, not when its outcome comes.
                // The copy is kept equal to the row.
                ++d.attempts;
            }
        },
        {.durable = false, .jobsUntouched = true});
    return out;
}

void SqliteStore::recordOutcomes(const std::vector<DeliveryOutcome>& outcomes)
{
    if (outcomes.empty())
        return;
    grouped(
        [&] {
            mutex_.assertHeld();
            for (const auto& o : outcomes) {
                const bool retry = o.kind == DeliveryOutcome::Kind::Retry;
                // A retry changes only a row that is still pending, so one that comes late cannot
                // overwrite the result of a closed delivery. The closing update goes by id alone.
                auto& up = statement(retry ? "UPDATE deliveries SET next_ms = ?, http_status = ?, last_error = ? "
                                             "WHERE id = ? AND state = 'pending'"
                                           : "UPDATE deliveries SET state = ?, done_ms = ?, http_status = ?, "
                                             "last_error = ? WHERE id = ?");
                // Both statements take time, status, error and id in this order, but the closing
                // one has the state in front. So atMs is bound at 1 as next_ms for a retry, and at
                // 2 as done_ms otherwise.
                int i = 1;
                if (!retry)
                    up.bind(i++, o.kind == DeliveryOutcome::Kind::Sent ? "sent" : "failed");
                up.bind(i++, o.atMs);
                up.bind(i++, o.httpStatus);
                up.bind(i++, o.error);
                up.bind(i++, o.id);
                up.exec();
                up.reset();
            }
        },
        {.jobsUntouched = true});
}

// Lists the newest first. Each filter is bound twice, once to see whether it is off and once to
// compare. before pages through the list: 0 starts at the newest, 41 goes on with id 40 and below.
std::vector<Delivery> SqliteStore::deliveries(const std::string& state, int limit, std::int64_t before)
{
    WriteLock lock(*this);
    SQLite::Statement q(db_, std::string("SELECT ") + kColumns +
                                 " FROM deliveries WHERE (? = '' OR state = ?) AND (? = 0 OR id < ?) "
                                 "ORDER BY id DESC LIMIT ?");
    q.bind(1, state);
    q.bind(2, state);
    q.bind(3, before);
    q.bind(4, before);
    q.bind(5, limit);
    std::vector<Delivery> out;
    while (q.executeStep())
        out.push_back(readDelivery(q));
    return out;
}

std::int64_t SqliteStore::pendingDeliveries()
{
    WriteLock lock(*this);
    SQLite::Statement q(db_, "SELECT count(*) FROM deliveries WHERE state = 'pending'");
    // A count gives one row even on an empty table, so the step needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

int SqliteStore::pruneDeliveries(std::int64_t beforeMs)
{
    WriteLock lock(*this);
    // The state test is needed beside the time: a pending row has done_ms 0 and would otherwise
    // count as older than any positive beforeMs.
    SQLite::Statement del(db_, "DELETE FROM deliveries WHERE state <> 'pending' AND done_ms < ?");
    del.bind(1, beforeMs);
    return del.exec();
}

} // namespace zarnexd
