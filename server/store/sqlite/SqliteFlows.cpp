// Flows on the embedded store: the predecessors' marks, the releases and the runs that made them.
#include <SQLiteCpp/Statement.h>

#include "server/core/Properties.h"
#include "server/store/FlowClaim.h"
#include "server/store/sqlite/SqliteReaders.h"
#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {
namespace fc = flowclaim;

// Works out whether a job that follows others may start, and records what came of it. follower()
// reads the job's own settings, predecessors() collects each listed job's mark and the ended runs
// after it, and fc::plan turns these into marks and a verdict. releaseState only asks, markFlow
// writes marks alone, and claimRelease does the whole step in one grouped write, down to the
// release and its links to the runs behind it. These share the write connection's cached
// statements and need mutex_ held; the listings at the end read through a ReadLease.
void SqliteStore::flowTables()
{
    // One mark for each pair of follower and predecessor. after_id is no foreign key, so a mark
    // may outlive its predecessor until claimRelease drops what is no longer listed.
    db_.exec("CREATE TABLE IF NOT EXISTS flow_marks (job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, "
             "after_id INTEGER NOT NULL, run_id INTEGER NOT NULL, PRIMARY KEY (job_id, after_id))");
    // run_id 0 is a release that started no run; reason then tells why.
    db_.exec("CREATE TABLE IF NOT EXISTS flow_releases (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT "
             "NULL REFERENCES jobs(id) ON DELETE CASCADE, released_ms INTEGER NOT NULL, run_id INTEGER NOT NULL "
             "DEFAULT 0, reason TEXT NOT NULL DEFAULT '', from_runs TEXT NOT NULL)");
    db_.exec("CREATE INDEX IF NOT EXISTS flow_releases_by_run ON flow_releases (run_id) WHERE run_id <> 0");
    // Serves both releasesOf, which reads a job's newest first, and the trimming in recordRelease.
    db_.exec("CREATE INDEX IF NOT EXISTS flow_releases_by_job ON flow_releases (job_id, id)");
    // The cascade takes the links along when recordRelease trims an old release, provided the
    // connection enforces foreign keys.
    db_.exec("CREATE TABLE IF NOT EXISTS flow_links (run_id INTEGER NOT NULL, release_id INTEGER NOT NULL "
             "REFERENCES flow_releases(id) ON DELETE CASCADE, PRIMARY KEY (run_id, release_id))");
}

namespace {
FlowRelease releaseOf(SQLite::Statement& q)
{
    FlowRelease r;
    r.id = q.getColumn(0).getInt64();
    r.job = q.getColumn(1).getInt64();
    r.releasedMs = q.getColumn(2).getInt64();
    r.runId = q.getColumn(3).getInt64();
    r.reason = q.getColumn(4).getString();
    r.from = fc::idsOf(q.getColumn(5).getString());
    return r;
}
// releaseOf reads these by position, so the order here and the indexes there change together.
constexpr const char* kReleaseColumns = "id, job_id, released_ms, run_id, reason, from_runs";
} // namespace

// The follower's predecessors as they stand: each one's mark and the ends after it.
std::vector<fc::Predecessor> SqliteStore::predecessors(JobId job, const std::vector<AfterItem>& items)
{
    mutex_.assertHeld();
    std::vector<fc::Predecessor> out;
    for (const auto& item : items) {
        fc::Predecessor p;
        p.item = item;
        auto& mark = statement("SELECT run_id FROM flow_marks WHERE job_id = ? AND after_id = ?");
        mark.bind(1, job);
        mark.bind(2, item.job);
        if (mark.executeStep())
            p.mark = mark.getColumn(0).getInt64();
        mark.reset();
        // A predecessor that no longer exists gives no row, and ignoreErrors is then false.
        auto& ign = statement("SELECT " + sqliteColumn("IGNORE_ERRORS") + " FROM jobs WHERE id = ?");
        ign.bind(1, item.job);
        p.ignoreErrors = ign.executeStep() && ign.getColumn(0).getString() == "Y";
        ign.reset();
        // Only ended runs that were not started by hand count. With mark 40 and runs 39 ended, 41
        // ended, 42 running and 43 manual, just 41 is taken. The newest come first, so beyond 200
        // the oldest are left out.
        auto& ends = statement("SELECT id, status FROM runs WHERE job_id = ? AND id > ? AND status <> 'running' "
                               "AND trigger <> 'manual' ORDER BY id DESC LIMIT 200");
        ends.bind(1, item.job);
        // Without a mark the search starts from 0, while p.mark itself stays empty for the plan to
        // see.
        ends.bind(2, p.mark.value_or(0));
        while (ends.executeStep())
            p.ends.emplace_back(ends.getColumn(0).getInt64(), ends.getColumn(1).getString());
        ends.reset();
        out.push_back(std::move(p));
    }
    return out;
}

// The follower's RUN_AFTER and flags; nullopt when the job is gone or its RUN_AFTER does not read.
std::optional<std::pair<std::vector<AfterItem>, fc::Follower>> SqliteStore::follower(JobId job)
{
    mutex_.assertHeld();
    auto& row = statement("SELECT " + sqliteColumn("RUN_AFTER") + ", " + sqliteColumn("DISABLED") + ", " +
                          sqliteColumn("SKIP") + ", " + sqliteColumn("ASYNC") + " FROM jobs WHERE id = ?");
    row.bind(1, job);
    if (!row.executeStep())
        return std::nullopt;
    const std::string after = row.getColumn(0).getString();
    // Only a stored 'Y' sets a flag. The last value is no column of the job: claimRelease looks
    // for running runs itself and sets f.running.
    fc::Follower f{row.getColumn(1).getString() == "Y", row.getColumn(2).getString() == "Y",
                   row.getColumn(3).getString() == "Y", false};
    row.reset();
    auto items = parseRunAfter(after);
    if (!items)
        return std::nullopt;
    return std::pair{std::move(*items), f};
}

// Writes nothing, yet takes the write lock, because the helpers use the write connection's
// statements. Due holds only for the moment of asking, so claimRelease plans again. Unmarked means
// that there are marks to write but no release yet.
Store::ReleaseState SqliteStore::releaseState(JobId job)
{
    WriteLock lock(*this);
    auto f = follower(job);
    if (!f || f->first.empty())
        return ReleaseState::None;
    const auto plan = fc::plan(predecessors(job, f->first));
    if (plan.released)
        return ReleaseState::Due;
    return plan.marks.empty() ? ReleaseState::None : ReleaseState::Unmarked;
}

void SqliteStore::markFlow(JobId job)
{
    grouped([&] {
        mutex_.assertHeld();
        auto f = follower(job);
        if (!f)
            return;
        const auto plan = fc::plan(predecessors(job, f->first));
        // The marks of a due release are left to claimRelease, which writes them together with the
        // release itself.
        if (!plan.released)
            writeMarks(job, plan.marks);
    });
}

void SqliteStore::writeMarks(JobId job, const std::vector<std::pair<JobId, std::int64_t>>& marks)
{
    mutex_.assertHeld();
    for (const auto& [pred, run] : marks) {
        // Replaces the old mark with the given run without comparing the two, so the caller
        // decides which one stands.
        auto& m = statement("INSERT INTO flow_marks (job_id, after_id, run_id) VALUES (?, ?, ?) ON CONFLICT "
                            "(job_id, after_id) DO UPDATE SET run_id = excluded.run_id");
        m.bind(1, job);
        m.bind(2, pred);
        m.bind(3, run);
        m.exec();
        m.reset();
    }
}

// Gives nothing if the job cannot be read or is not due, else the release with either a run or a
// reason. Planning and writing happen under one lock, so a second claim plans from the marks that
// the first one left.
std::optional<FlowRelease> SqliteStore::claimRelease(JobId job, std::int64_t startedMs, const std::string& refused)
{
    std::optional<FlowRelease> out;
    grouped([&] {
        mutex_.assertHeld();
        auto found = follower(job);
        if (!found)
            return;
        auto& [items, f] = *found;
        // Drops marks of predecessors taken out of RUN_AFTER before the plan is made. json_each
        // unpacks one bound text, so the same cached statement serves a list of any length: jobs 3
        // and 7 give [3,7], and an empty list gives [], which drops all marks of the job.
        auto& drop = statement("DELETE FROM flow_marks WHERE job_id = ? AND after_id NOT IN (SELECT value FROM "
                               "json_each(?))");
        std::string listed = "[";
        for (const auto& i : items)
            listed += (listed.size() > 1 ? "," : "") + std::to_string(i.job);
        drop.bind(1, job);
        drop.bind(2, listed + "]");
        drop.exec();
        drop.reset();
        const auto plan = fc::plan(predecessors(job, items));
        // Marks are written even when nothing is released.
        writeMarks(job, plan.marks);
        if (!plan.released)
            return;
        checkRoom();
        auto& running = statement("SELECT 1 FROM runs WHERE job_id = ? AND status = 'running' LIMIT 1");
        running.bind(1, job);
        f.running = running.executeStep();
        running.reset();
        FlowRelease r;
        r.job = job;
        r.releasedMs = startedMs;
        r.from = plan.from;
        r.reason = fc::reasonNotStarted(f, refused);
        // An empty reason means that the run starts; any other text is kept in the release in
        // place of a run.
        if (r.reason.empty()) {
            auto& ins = statement("INSERT INTO runs (job_id, trigger, started_ms, status) VALUES (?, 'after', ?, "
                                  "'running')");
            ins.bind(1, job);
            ins.bind(2, startedMs);
            ins.exec();
            ins.reset();
            // Must be read before recordRelease inserts its rows, since SQLite keeps only the last
            // row id of the connection.
            r.runId = db_.getLastInsertRowid();
            // Makes commitGroup raise listVersion_ once the group is committed.
            listTouched_ = true;
        } else if (r.reason == "skipped") {
            // A skip is used up by one release: the flag goes back to 'N', so it does not hold up
            // the next one.
            auto& skip = statement("UPDATE jobs SET " + sqliteColumn("SKIP") + " = 'N' WHERE id = ?");
            skip.bind(1, job);
            skip.exec();
            skip.reset();
            listTouched_ = true;
        }
        recordRelease(r);
        out = std::move(r);
    });
    return out;
}

void SqliteStore::recordRelease(FlowRelease& r)
{
    mutex_.assertHeld();
    auto& ins = statement("INSERT INTO flow_releases (job_id, released_ms, run_id, reason, from_runs) VALUES "
                          "(?, ?, ?, ?, ?)");
    ins.bind(1, r.job);
    ins.bind(2, r.releasedMs);
    ins.bind(3, r.runId);
    ins.bind(4, r.reason);
    ins.bind(5, fc::textOf(r.from));
    ins.exec();
    ins.reset();
    // Taken before the links are inserted, as those inserts change the last row id too.
    r.id = db_.getLastInsertRowid();
    for (auto from : r.from) {
        // A run listed twice in r.from gives one link and no error.
        auto& link = statement("INSERT OR IGNORE INTO flow_links (run_id, release_id) VALUES (?, ?)");
        link.bind(1, from);
        link.bind(2, r.id);
        link.exec();
        link.reset();
    }
    // Keeps the newest kReleasesKept releases of the job. Were that 3, with ids 10, 12, 15, 20 and
    // 21, the offset would land on 12, and 12 and 10 would go. With no more than the kept number
    // the subquery is NULL and nothing is deleted. ?1 stands twice but is bound once.
    auto& old = statement("DELETE FROM flow_releases WHERE job_id = ?1 AND id <= (SELECT id FROM flow_releases "
                          "WHERE job_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    old.bind(1, r.job);
    old.bind(2, fc::kReleasesKept);
    old.exec();
    old.reset();
}

// Hands out RUN_AFTER as stored, unparsed.
std::vector<std::pair<JobId, std::string>> SqliteStore::followerJobs()
{
    ReadLease r(*this);
    auto& q = r.query("SELECT id, " + sqliteColumn("RUN_AFTER") + " FROM jobs WHERE " + sqliteColumn("RUN_AFTER") +
                      " <> '' ORDER BY id");
    std::vector<std::pair<JobId, std::string>> out;
    while (q.executeStep())
        out.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
    return out;
}

// The release that started this run; nullopt if no release did, or if it has been trimmed since.
std::optional<FlowRelease> SqliteStore::releaseInto(std::int64_t runId)
{
    ReadLease r(*this);
    auto& q = r.query(std::string("SELECT ") + kReleaseColumns + " FROM flow_releases WHERE run_id = ?");
    q.bind(1, runId);
    if (!q.executeStep())
        return std::nullopt;
    return releaseOf(q);
}

// The other direction: the releases this run helped to bring about, found through flow_links,
// oldest first.
std::vector<FlowRelease> SqliteStore::releasesFrom(std::int64_t runId)
{
    ReadLease r(*this);
    auto& q = r.query(std::string("SELECT ") + kReleaseColumns +
                      " FROM flow_releases WHERE id IN (SELECT release_id FROM flow_links WHERE run_id = ?) ORDER "
                      "BY id");
    q.bind(1, runId);
    std::vector<FlowRelease> out;
    while (q.executeStep())
        out.push_back(releaseOf(q));
    return out;
}

std::vector<FlowRelease> SqliteStore::releasesOf(JobId job, int limit)
{
    ReadLease r(*this);
    auto& q = r.query(std::string("SELECT ") + kReleaseColumns +
                      " FROM flow_releases WHERE job_id = ? ORDER BY id DESC LIMIT ?");
    q.bind(1, job);
    q.bind(2, limit);
    std::vector<FlowRelease> out;
    while (q.executeStep())
        out.push_back(releaseOf(q));
    return out;
}

} // namespace zarnexd
