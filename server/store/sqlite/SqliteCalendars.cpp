// Holiday calendars and the store's settings in the SQLite file: a row per calendar, a row per holiday, and
// the settings beside the store's own keys in `meta`; and the ledger of due times, a row per job and due time.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <set>

#include "server/store/sqlite/SqliteStore.h"
#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {
namespace {
const std::string kSettingPrefix = "setting:";

void bumpStamp(SQLite::Database& db)
{
    db.exec("INSERT INTO meta (key, value) VALUES ('calendars_stamp', '1') "
            "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
}
} // namespace

void SqliteStore::calendarTables()
{
    db_.exec("CREATE TABLE IF NOT EXISTS calendars (name TEXT PRIMARY KEY)");
    db_.exec("CREATE TABLE IF NOT EXISTS calendar_days (calendar TEXT NOT NULL REFERENCES calendars(name) "
             "ON DELETE CASCADE, day TEXT NOT NULL, PRIMARY KEY (calendar, day)) WITHOUT ROWID");
    db_.exec("CREATE TABLE IF NOT EXISTS due_times (job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, "
             "due_ms INTEGER NOT NULL, recorded_ms INTEGER NOT NULL, fate TEXT NOT NULL, detail TEXT NOT NULL, "
             "run_id INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (job_id, due_ms)) WITHOUT ROWID");
}

// --- The due-time ledger -------------------------------------------------------------------------------

void SqliteStore::recordDue(const std::vector<DueRecord>& records)
{
    if (records.empty())
        return;
    WriteLock lock(*this);
    SQLite::Transaction t(db_);
    SQLite::Statement ins(db_, "INSERT INTO due_times (job_id, due_ms, recorded_ms, fate, detail, run_id) "
                               "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM jobs WHERE id = ?) "
                               "ON CONFLICT DO NOTHING");
    SQLite::Statement trim(db_, "DELETE FROM due_times WHERE job_id = ? AND due_ms < (SELECT due_ms FROM due_times "
                                "WHERE job_id = ? ORDER BY due_ms DESC LIMIT 1 OFFSET ?)");
    std::set<JobId> jobs;
    for (const auto& r : records) {
        ins.bind(1, r.jobId);
        ins.bind(2, r.dueMs);
        ins.bind(3, r.recordedMs);
        ins.bind(4, r.fate);
        ins.bind(5, r.detail);
        ins.bind(6, r.runId);
        ins.bind(7, r.jobId);
        ins.exec();
        ins.reset();
        jobs.insert(r.jobId);
    }
    for (JobId job : jobs) {
        trim.bind(1, job);
        trim.bind(2, job);
        trim.bind(3, kDueKept - 1);
        trim.exec();
        trim.reset();
    }
    t.commit();
}

std::vector<DueRecord> SqliteStore::dueRecords(JobId job, int limit)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT due_ms, recorded_ms, fate, detail, run_id FROM due_times WHERE job_id = ? "
                      "ORDER BY due_ms DESC LIMIT ?");
    q.bind(1, job);
    q.bind(2, limit);
    std::vector<DueRecord> out;
    while (q.executeStep())
        out.push_back({job, q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                       q.getColumn(3).getString(), q.getColumn(4).getInt64()});
    return out;
}

std::vector<StoredCalendar> SqliteStore::calendars()
{
    ReadLease r(*this);
    std::vector<StoredCalendar> out;
    auto& q = r.query("SELECT c.name, d.day FROM calendars c LEFT JOIN calendar_days d ON d.calendar = c.name "
                      "ORDER BY c.name, d.day");
    while (q.executeStep()) {
        std::string name = q.getColumn(0).getString();
        if (out.empty() || out.back().name != name)
            out.push_back({std::move(name), {}});
        if (!q.getColumn(1).isNull())
            out.back().days.push_back(q.getColumn(1).getString());
    }
    return out;
}

bool SqliteStore::createCalendar(const std::string& name)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_);
    SQLite::Statement ins(db_, "INSERT INTO calendars (name) VALUES (?) ON CONFLICT DO NOTHING");
    ins.bind(1, name);
    if (ins.exec() == 0)
        return false;
    bumpStamp(db_);
    t.commit();
    return true;
}

bool SqliteStore::deleteCalendar(const std::string& name)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_);
    SQLite::Statement del(db_, "DELETE FROM calendars WHERE name = ?");
    del.bind(1, name);
    if (del.exec() == 0)
        return false;
    bumpStamp(db_);
    t.commit();
    return true;
}

bool SqliteStore::changeCalendar(const std::string& name, const CalendarChange& change)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_);
    SQLite::Statement has(db_, "SELECT 1 FROM calendars WHERE name = ?");
    has.bind(1, name);
    if (!has.executeStep())
        return false;
    if (change.replace) {
        SQLite::Statement all(db_, "DELETE FROM calendar_days WHERE calendar = ?");
        all.bind(1, name);
        all.exec();
    }
    SQLite::Statement del(db_, "DELETE FROM calendar_days WHERE calendar = ? AND day = ?");
    for (const auto& day : change.remove) {
        del.bind(1, name);
        del.bind(2, day);
        del.exec();
        del.reset();
    }
    SQLite::Statement ins(db_, "INSERT INTO calendar_days (calendar, day) VALUES (?, ?) ON CONFLICT DO NOTHING");
    for (const auto& day : change.add) {
        ins.bind(1, name);
        ins.bind(2, day);
        ins.exec();
        ins.reset();
    }
    bumpStamp(db_);
    t.commit();
    return true;
}

std::string SqliteStore::setting(const std::string& key)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT value FROM meta WHERE key = ?");
    q.bind(1, kSettingPrefix + key);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

void SqliteStore::setSetting(const std::string& key, const std::string& value)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_);
    SQLite::Statement up(db_, "INSERT INTO meta (key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    up.bind(1, kSettingPrefix + key);
    up.bind(2, value);
    up.exec();
    bumpStamp(db_);
    t.commit();
}

std::int64_t SqliteStore::calendarsStamp()
{
    ReadLease r(*this);
    auto& q = r.query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'calendars_stamp'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

} // namespace zarnexd
