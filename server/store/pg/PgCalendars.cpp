// Holiday calendars and the store's settings in PostgreSQL: a row per calendar, a row per holiday, and the
// settings beside the store's own keys in `meta`, read alike by every server on the database; and the ledger
// of due times, a row per job and due time.
#include <set>

#include "server/store/pg/PgConnection.h"

namespace zarnexd {
namespace {
using pg::str;
using pg::text;

// Keeps holiday calendars, settings and a bounded history of due times in the database.
// prepareCalendars must run first, on a database that already has `jobs`; `meta` is expected to
// exist as well. Writes run in one transaction each, and leaving before the commit rolls
// everything back. Changes to calendars and settings raise one shared counter in that same
// transaction, so comparing calendarsStamp with an earlier value shows whether they need reading
// again. The due-time ledger leaves that counter alone. The prefix keeps setting keys apart from
// the counter's own key in `meta`.
const std::string kSettingPrefix = "setting:";

// The first change stores 1, and later ones add 1 to the number held as text. The row stays locked
// until the caller commits, so concurrent changes take turns and none of their increments is lost.
void bumpStamp(pqxx::work& w)
{
    w.exec("INSERT INTO meta (key, value) VALUES ('calendars_stamp', '1') "
           "ON CONFLICT (key) DO UPDATE SET value = (meta.value::bigint + 1)::text");
}
} // namespace

void PgStore::prepareCalendars(Connection& conn)
{
    pqxx::work w(conn.c);
    // Held until the commit: two servers creating the same table at once could otherwise collide
    // despite IF NOT EXISTS.
    w.exec_params("SELECT pg_advisory_xact_lock($1)", pg::kMigrationLock);
    // Collation "C" compares bytes, so names sort alike whatever the database's locale. This table
    // comes first because calendar_days refers to it.
    w.exec("CREATE TABLE IF NOT EXISTS calendars (name TEXT COLLATE \"C\" PRIMARY KEY)");
    w.exec("CREATE TABLE IF NOT EXISTS calendar_days (calendar TEXT COLLATE \"C\" NOT NULL REFERENCES "
           "calendars(name) ON DELETE CASCADE, day TEXT COLLATE \"C\" NOT NULL, PRIMARY KEY (calendar, day))");
    w.exec("CREATE TABLE IF NOT EXISTS due_times (job_id BIGINT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, "
           "due_ms BIGINT NOT NULL, recorded_ms BIGINT NOT NULL, fate TEXT NOT NULL, detail TEXT NOT NULL, "
           "run_id BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (job_id, due_ms))");
    w.commit();
}

// --- The due-time ledger -------------------------------------------------------------------------------

void PgStore::recordDue(const std::vector<DueRecord>& records)
{
    if (records.empty())
        return;
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        std::set<JobId> jobs;
        for (const auto& r : records) {
            // A job already deleted yields no row here, where a plain insert would break the
            // foreign key and lose the whole batch. For a job and due time already recorded, the
            // first record stays.
            w.exec_params("INSERT INTO due_times (job_id, due_ms, recorded_ms, fate, detail, run_id) "
                          "SELECT $1, $2, $3, $4, $5, $6 WHERE EXISTS (SELECT 1 FROM jobs WHERE id = $1) "
                          "ON CONFLICT DO NOTHING",
                          r.jobId, r.dueMs, r.recordedMs, text(r.fate), text(r.detail), r.runId);
            jobs.insert(r.jobId);
        }
        // Trims each job touched to its newest kDueKept rows. If 3 were kept, due times 10, 20, 30
        // and 40 would give 20 at offset 2, and only 10 would go. With fewer rows the subquery is
        // NULL and nothing is deleted.
        for (JobId job : jobs)
            w.exec_params("DELETE FROM due_times WHERE job_id = $1 AND due_ms < (SELECT due_ms FROM due_times "
                          "WHERE job_id = $1 ORDER BY due_ms DESC LIMIT 1 OFFSET $2)",
                          job, kDueKept - 1);
        w.commit();
    });
}

std::vector<DueRecord> PgStore::dueRecords(JobId job, int limit)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        // Made inside the operation, so a second try on a new connection starts from an empty
        // list.
        std::vector<DueRecord> out;
        for (const auto& row : w.exec_params("SELECT due_ms, recorded_ms, fate, detail, run_id FROM due_times "
                                             "WHERE job_id = $1 ORDER BY due_ms DESC LIMIT $2",
                                             job, limit))
            out.push_back({job, row[0].as<std::int64_t>(), row[1].as<std::int64_t>(), str(row[2]), str(row[3]),
                           row[4].as<std::int64_t>()});
        return out;
    });
}

std::vector<StoredCalendar> PgStore::calendars()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<StoredCalendar> out;
        // The left join gives a calendar without days one row with a null day, so it is still
        // listed. The order by name keeps a calendar's rows together, which lets the loop compare
        // with the last entry only.
        for (const auto& row : w.exec("SELECT c.name, d.day FROM calendars c LEFT JOIN calendar_days d "
                                      "ON d.calendar = c.name ORDER BY c.name, d.day")) {
            std::string name = str(row[0]);
            if (out.empty() || out.back().name != name)
                out.push_back({std::move(name), {}});
            if (!row[1].is_null())
                out.back().days.push_back(str(row[1]));
        }
        return out;
    });
}

bool PgStore::createCalendar(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("INSERT INTO calendars (name) VALUES ($1) ON CONFLICT DO NOTHING", text(name));
        // The name is taken: nothing is committed and the stamp stays as it was.
        if (r.affected_rows() == 0)
            return false;
        bumpStamp(w);
        w.commit();
        return true;
    });
}

bool PgStore::deleteCalendar(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // The calendar's days go with it through ON DELETE CASCADE.
        auto r = w.exec_params("DELETE FROM calendars WHERE name = $1", text(name));
        if (r.affected_rows() == 0)
            return false;
        bumpStamp(w);
        w.commit();
        return true;
    });
}

bool PgStore::changeCalendar(const std::string& name, const CalendarChange& change)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // The row locked, so a delete of the calendar cannot come between.
        if (w.exec_params("SELECT 1 FROM calendars WHERE name = $1 FOR UPDATE", text(name)).empty())
            return false;
        if (change.replace)
            w.exec_params("DELETE FROM calendar_days WHERE calendar = $1", text(name));
        // Removals run before additions, so a day in both lists ends up present: A and B, removing
        // B and adding B and C, leaves A, B and C. After a replace only the added days remain.
        for (const auto& day : change.remove)
            w.exec_params("DELETE FROM calendar_days WHERE calendar = $1 AND day = $2", text(name), text(day));
        for (const auto& day : change.add)
            w.exec_params("INSERT INTO calendar_days (calendar, day) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                          text(name), text(day));
        bumpStamp(w);
        w.commit();
        return true;
    });
}

std::string PgStore::setting(const std::string& key)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT value FROM meta WHERE key = $1", kSettingPrefix + key);
        // A setting never stored and one stored empty both read as an empty string.
        return r.empty() ? std::string() : str(r[0][0]);
    });
}

void PgStore::setSetting(const std::string& key, const std::string& value)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("INSERT INTO meta (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = $2",
                      kSettingPrefix + key, text(value));
        // Raised even when the value is the same as before.
        bumpStamp(w);
        w.commit();
    });
}

std::int64_t PgStore::calendarsStamp()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        auto r = w.exec("SELECT value::bigint FROM meta WHERE key = 'calendars_stamp'");
        // 0 means no change has been counted yet, as the first one stores 1.
        return r.empty() ? std::int64_t{0} : r[0][0].as<std::int64_t>();
    });
}

} // namespace zarnexd
