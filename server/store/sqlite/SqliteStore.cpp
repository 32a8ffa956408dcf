/*
 * Keeps jobs, their runs, the schedule marks and the tokens in one SQLite database. A write runs
 * on db_ under the store's lock, either in a WriteLock of its own or as a lambda given to
 * grouped(), which also calls helpers such as insertJob and recordEnd that count on that lock.
 * Reads take a ReadLease and its reader, except a few that run on db_ under the write lock. A
 * write that changes what the job list shows raises listVersion_ or, inside a group, sets
 * listTouched_. Job passwords are sealed with box() on the way in and opened on the way out.
 */
#include "server/core/Job.h"
#include "server/store/sqlite/SqliteStore.h"

#include "server/store/sqlite/SqliteReaders.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"
#include "server/store/ActsOn.h"
#include "server/store/SecretBox.h"

namespace zarnexd {
namespace {
// The number of a settable property among jobPropertyNames() then extraPropertyNames(), or -1.
int columnNumber(std::string_view name)
{
    // Built once, at the first call. The keys are views, so the text of the property names has to
    // live as long as this map does.
    static const auto numbers = [] {
        std::unordered_map<std::string_view, int> m;
        int i = 0;
        for (auto n : jobPropertyNames())
            m.emplace(n, i++);
        for (auto n : extraPropertyNames())
            m.emplace(n, i++);
        // insertJob keeps number n as bit n % 64 of word n / 64, so the numbers 0 to 127 fill two
        // words and a 129th name would have no bit.
        if (i > 128)
            throw std::logic_error("more settable properties than a column set holds");
        return m;
    }();
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

// The columns of a run record; the kept output's size stands for the output where it is not read (a running
// run's output is in its pieces, runOutputPieces; see SqliteOutput.cpp).
std::string runColumns(bool withOutput)
{
    // readRun takes these columns by position: the kept output's size is column 9, the host 10 and
    // the output, when asked for, 11. A new column has to be added in both places.
    return std::string("id, job_id, command, trigger, started_ms, ended_ms, exit_code, status, output_dropped, ") +
           kKeptOutputSize + ", host" + (withOutput ? ", output" : "");
}

// The row must come from runColumns() with the same `withOutput`, as column 11 is there only when
// the output was asked for.
RunRecord readRun(SQLite::Statement& q, bool withOutput)
{
    RunRecord r;
    r.id = q.getColumn(0).getInt64();
    // A command's run has no job: its NULL job_id becomes 0, and the command text tells what ran.
    r.jobId = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    r.command = q.getColumn(2).isNull() ? std::string() : q.getColumn(2).getString();
    r.trigger = triggerFrom(q.getColumn(3).getString());
    r.startedMs = q.getColumn(4).getInt64();
    r.endedMs = q.getColumn(5).getInt64();
    // A NULL exit code leaves exitCode unset, so a run without one differs from a run that ended
    // with 0.
    if (!q.getColumn(6).isNull())
        r.exitCode = q.getColumn(6).getInt();
    r.status = statusFrom(q.getColumn(7).getString());
    r.droppedBytes = q.getColumn(8).getInt64();
    r.outputSize = q.getColumn(9).getInt64();
    r.host = q.getColumn(10).getString();
    if (withOutput)
        r.output = q.getColumn(11).getString();
    return r;
}

// Reads by position a row selected with kTokenColumns.
TokenRecord readToken(SQLite::Statement& q)
{
    TokenRecord t;
    t.name = q.getColumn(0).getString();
    t.hash = q.getColumn(1).getString();
    // A role text that roleFrom gives no value for is read as Viewer, so such a row still loads.
    t.role = roleFrom(q.getColumn(2).getString()).value_or(Role::Viewer);
    t.createdBy = q.getColumn(3).getString();
    t.createdMs = q.getColumn(4).getInt64();
    t.lastUsedMs = q.getColumn(5).getInt64();
    t.expiresMs = q.getColumn(6).getInt64();
    return t;
}

// One list serves the SELECTs and the INSERT: readToken's column numbers 0 to 6 and addToken's
// parameters 1 to 7 both follow this order.
constexpr const char* kTokenColumns = "name, hash, role, created_by, created_ms, last_used_ms, expires_ms";

std::string noJob(JobId id)
{
    return "no job with id \"" + std::to_string(id) + "\"";
}

// The settable properties of a "SELECT * FROM jobs" row (column 0 is the id), the passwords opened with
// `box`. The map is filled in name order, each entry placed at the end without a search.
Properties readProperties(SQLite::Statement& q, const SecretBox* box)
{
    // Each name is paired with its column number by counting, so the columns of the jobs table
    // must stand in the order of the two name lists, after the id. Sorting by name afterwards
    // leaves the pairs whole and gives the order in which the map is filled.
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
        // The text is taken before its size because SQLite may convert the value when asked for
        // text, which can change the byte count. A NULL column becomes an empty string.
        const char* text = c.getText();
        props.emplace_hint(props.end(), name, std::string(text, static_cast<std::size_t>(c.getBytes())));
    }
    openSecrets(box, props);
    return props;
}

// Expects the jobs table under the alias j. The last run is the one with the highest id, not the
// latest start time, and a job with no run stays in the result with NULL in the columns of r.
constexpr const char* kLastRunJoin = " LEFT JOIN runs r ON r.id = (SELECT MAX(id) FROM runs WHERE job_id = j.id)";

// Refused as the PostgreSQL store refuses it, so a value one store keeps is one every store keeps.
const std::string& withoutNul(const std::string& value)
{
    // The argument itself is returned, not a copy, which lets insertJob bind the caller's string
    // without copying it. The result is good only as long as the string passed in.
    if (value.find('\0') != std::string::npos)
        throw std::invalid_argument("a job property value holds a NUL byte, which the job store cannot keep");
    return value;
}
} // namespace

// Throws StoreFull when the disk is too full, and is called before the rows are written so that a
// refused write leaves nothing behind. It reads and changes the remembered answers without a lock
// of its own, so the caller must hold the store's.
void SqliteStore::checkRoom()
{
    // The writes of a group commit together: the disk is asked once for all of them.
    if (groupRoom_) {
        // An unset groupRoom_ means the disk was not asked yet in this group, an empty text means
        // there is room, and any other text is the refusal that each further write of the group
        // gets too.
        if (!groupRoom_->empty())
            throw StoreFull(*groupRoom_);
        return;
    }
    // The disk is asked at most every kRoomRecheck: what is written meanwhile is small beside the room kept.
    const auto now = std::chrono::steady_clock::now();
    // A roomCheckedAt_ still at its default value means no check was made yet, so the first call
    // asks the disk whatever the clock says.
    if (roomCheckedAt_ == std::chrono::steady_clock::time_point{} || now - roomCheckedAt_ >= kRoomRecheck) {
        struct statvfs vfs {};
        // "/data/jobs.db" gives "/data/". A bare "jobs.db" has no slash, so npos + 1 wraps to 0,
        // the directory comes out empty and "." is asked instead.
        std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
        lastRoom_.clear();
        if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) == 0) { // not knowing is no reason to refuse
            // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 50000
            // blocks of 4096 bytes are 204800000 bytes, shown as 195 MiB after the shift by 20.
            // The cast makes the product 64 bits wide.
            std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            if (free < limits_.minFreeBytes)
                lastRoom_ = "the disk of the job store " + path_ + " has only " + std::to_string(free >> 20) +
                            " MiB free (at least " + std::to_string(limits_.minFreeBytes >> 20) +
                            " MiB are kept free); new jobs and runs are refused until space is freed";
        }
        roomCheckedAt_ = now;
    }
    // Between two checks the last answer stands, a refusal as well: after space is freed, writes
    // may still be refused until kRoomRecheck has passed.
    const std::string& refusal = lastRoom_;
    if (inGroup_)
        groupRoom_ = refusal;
    if (!refusal.empty())
        throw StoreFull(refusal);
}

// Cuts the write-ahead log back once its file is over walCheckpointBytes. The frame count spares a
// stat call after small writes: with 4096-byte pages and 24-byte frame headers, 1000 frames are
// 4120000 bytes, under a limit of 4194304, so the file is not looked at, while 1019 frames make
// 4198280 and it is.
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
        // The flag is turned off before this call; the other way round a reader could keep a new
        // snapshot between the drop and the checkpoint, which would then wait for it.
        dropSnapshots();
        try {
            db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (...) {
            // A failed checkpoint must not leave the keeping of snapshots turned off, so the flag
            // is set again before the error goes on.
            keepSnapshots_.store(true, std::memory_order_seq_cst);
            throw;
        }
        keepSnapshots_.store(true, std::memory_order_seq_cst);
    }
}

JobId SqliteStore::createJob(const Properties& properties)
{
    JobId id = 0;
    grouped(
        [&] {
            // `id` is filled in through the reference capture, so it holds the new job's id once
            // grouped() has run the lambda.
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            checkRoom();
            id = insertJob(properties);
            // Inside a group the change to the job list is only noted here; writes with their own
            // WriteLock raise listVersion_ themselves.
            listTouched_ = true;
        },
        {.oneStatement = true});
    return id;
}

// All jobs are stored or none: if one insert throws, the transaction is rolled back as it goes out
// of scope and no ids are returned. The ids come back in the order of `jobs`, and the disk is
// asked once for the whole batch.
std::vector<JobId> SqliteStore::createJobs(const std::vector<Properties>& jobs)
{
    WriteLock lock(*this);
    checkRoom();
    SQLite::Transaction t(db_);
    std::vector<JobId> ids;
    ids.reserve(jobs.size());
    for (const auto& j : jobs)
        ids.push_back(insertJob(j));
    t.commit();
    // Raised only after the commit, so a batch that was rolled back does not count as a change of
    // the list.
    ++listVersion_;
    afterWrite();
    return ids;
}

// Adds one row on db_ and returns its id. The caller holds the lock and has already called
// checkRoom. Prepared statements are kept per set of columns, so jobs with the same properties set
// share one. Names that are not settable properties are skipped.
JobId SqliteStore::insertJob(const Properties& properties)
{
    // A map gives its names in one order, so the set of columns names the statement.
    ColumnSet columns{};
    // Column number 70, for example, sets bit 6 of word 1.
    for (const auto& [name, value] : properties)
        if (const int n = columnNumber(name); n >= 0)
            columns[n / 64] |= std::uint64_t{1} << (n % 64);
    // The kept statements are bounded at 256 sets. A set already present does not trigger the
    // clearing, and the clearing comes before the reference below is taken, which it would
    // otherwise leave dangling.
    if (insertStatements_.size() >= 256 && !insertStatements_.count(columns))
        insertStatements_.clear();
    auto& ins = insertStatements_[columns];
    if (!ins) {
        std::string names, marks;
        // This loop and the binding loop further down walk the same map and skip the same names,
        // which is what keeps the nth mark and the nth value together.
        for (const auto& [name, value] : properties) {
            if (columnNumber(name) < 0)
                continue;
            names += (names.empty() ? "" : ", ") + sqliteColumn(name);
            marks += marks.empty() ? "?" : ", ?";
        }
        // With no settable property there is no column to name, and SQLite does not accept empty
        // column and value lists, so the row is made from the table's defaults.
        ins = std::make_unique<SQLite::Statement>(db_, names.empty()
                                                           ? "INSERT INTO jobs DEFAULT VALUES"
                                                           : "INSERT INTO jobs (" + names + ") VALUES (" + marks + ")");
    } else {
        ins->tryReset(); // the error of a failed last use was that write's own
        // The last use may have bound pointers into its caller's strings, which can be gone by
        // now; the statement lets go of them here.
        ins->clearBindings();
    }
    int i = 1;
    for (const auto& [name, value] : properties) {
        if (columnNumber(name) < 0)
            continue;
        // The sealed text is a temporary that ends with this line, so it is bound with a copy. The
        // other values belong to `properties`, which outlives the exec, and are bound by pointer.
        if (box() && isSecretProperty(name))
            ins->bind(i++, sealedValue(box(), name, withoutNul(value)));
        else
            ins->bindNoCopy(i++, withoutNul(value)); // read only by the step below
    }
    ins->exec();
    // The last row id belongs to the connection, so it is this job's only because the lock keeps
    // other inserts off db_ in between.
    return db_.getLastInsertRowid();
}

bool SqliteStore::exists(JobId id)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT 1 FROM jobs WHERE id = ?");
    q.bind(1, id);
    return q.executeStep();
}

// Does not ask checkRoom, so jobs can still be deleted while new ones are refused for lack of
// space.
bool SqliteStore::deleteJob(JobId id)
{
    WriteLock lock(*this);
    SQLite::Statement del(db_, "DELETE FROM jobs WHERE id = ?");
    del.bind(1, id);
    const bool gone = del.exec() > 0;
    // Raised even when no job had this id.
    ++listVersion_;
    return gone;
}

// nullopt means there is no such job. An empty string means the job exists but has no run yet, an
// empty value, or no property of that name: for an unknown name the query selects '' so that the
// job's existence is still tested.
std::optional<std::string> SqliteStore::property(JobId id, const std::string& name)
{
    ReadLease r(*this);
    std::string sql;
    if (name == prop::kLastRunStatus || name == prop::kLastRunTime)
        sql = "SELECT r.status, r.started_ms FROM jobs j" + std::string(kLastRunJoin) + " WHERE j.id = ?";
    else if (isJobProperty(name))
        sql = "SELECT " + sqliteColumn(name) + " FROM jobs WHERE id = ?";
    else
        sql = "SELECT '' FROM jobs WHERE id = ?";
    auto& q = r.query(sql);
    q.bind(1, id);
    if (!q.executeStep())
        return std::nullopt;
    if (name == prop::kLastRunStatus)
        return q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
    if (name == prop::kLastRunTime)
        return q.getColumn(1).isNull() ? "" : formatTime(q.getColumn(1).getInt64());
    return openedValue(box(), name, q.getColumn(0).getString());
}

// Hands out a shared, unchanging copy of the settable properties, kept for as long as jobsVersion_
// stands still. A missing job gives nullptr, and that answer is not kept.
std::shared_ptr<const Properties> SqliteStore::jobProperties(JobId id)
{
    // Without the log's hook no commit is seen: every call reads.
    if (!walMode_)
        return Store::jobProperties(id);
    // Read before the row: a commit after this point either is in the snapshot read below or moves the count
    // on after it, so the copy is never taken for newer than it is.
    const std::uint64_t version = jobsVersion_.load(std::memory_order_seq_cst);
    {
        MutexLock g(jobCopiesMutex_);
        // Suppose version 7 was loaded and a commit made it 8 during the read: the copy is filed
        // under 7, the next call loads 8, finds no match and reads again.
        if (auto it = jobCopies_.find(id); it != jobCopies_.end() && it->second.first == version)
            return it->second.second;
    }
    std::shared_ptr<const Properties> copy;
    {
        // The lease lives in this block only, so the reader is given back before the mutex is
        // taken. The mutex is not held during the read either, so two callers may read the same
        // job at once; the later one's copy stays.
        ReadLease r(*this);
        auto& q = r.query("SELECT * FROM jobs WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return nullptr;
        copy = std::make_shared<const Properties>(readProperties(q, box()));
    }
    MutexLock g(jobCopiesMutex_);
    // A full cache is emptied as a whole. Copies already handed out live on through their shared
    // pointers.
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
    Properties out = readProperties(q, box());
    // The last-run columns follow the whole jobs row. With 30 job names and 5 extra names the
    // properties are columns 1 to 35, so the status is column 36 and the start time 37.
    const int base = 1 + static_cast<int>(jobPropertyNames().size() + extraPropertyNames().size());
    out[std::string(prop::kLastRunStatus)] = q.getColumn(base).isNull() ? "" : q.getColumn(base).getString();
    out[std::string(prop::kLastRunTime)] = q.getColumn(base + 1).isNull() ? "" : formatTime(q.getColumn(base + 1).getInt64());
    // The row holds no next run time, so the name is put in with an empty value.
    out[std::string(prop::kNextRunTime)] = "";
    return out;
}

// Changes all the named properties or none: each return before the commit lets the transaction
// roll back, including the columns already updated in the loop.
Status SqliteStore::updateJob(JobId id, const Properties& change, const JobCheck& check)
{
    WriteLock lock(*this);
    checkRoom();
    // IMMEDIATE takes the write lock before the read, so the job checked is the job written.
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    if (check) {
        SQLite::Statement q(db_, "SELECT * FROM jobs WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep())
            return fail(protocol::kNoSuchJob, noJob(id));
        // The check sees the job as it would be after the change, with the passwords opened: the
        // stored row first, then the changed values laid over it.
        Properties after = readProperties(q, box());
        for (const auto& [name, value] : change)
            after[name] = value;
        if (Status s = check(after); !s)
            return s;
    }
    for (const auto& [name, value] : change) {
        SQLite::Statement up(db_, "UPDATE jobs SET " + sqliteColumn(name) + " = ? WHERE id = ?");
        up.bind(1, sealedValue(box(), name, withoutNul(value)));
        up.bind(2, id);
        // No row updated means no such job. Without a check this is where a missing id is found
        // out.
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
        // Everything is copied here because the views in a ListedRow do not outlast the visit.
        out.push_back(ListedJob{row.id, std::string(row.name), {row.values.begin(), row.values.end()}});
    });
    return out;
}

// Straight from the statement: each row's texts are handed over as SQLite holds them, no copy in between.
void SqliteStore::listEach(const std::vector<std::string>& columns, const ListVisitor& visit)
{
    // The lease is held during all the visits, so a slow visitor keeps the reader busy.
    ReadLease r(*this);
    std::string sql = "SELECT j.id, j.\"NAME\"";
    bool lastRun = false;
    std::vector<bool> isTime(columns.size(), false), isSecret(columns.size(), false);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        // Without a box no column counts as secret here, and its text goes out as it is stored.
        isSecret[i] = box() && isSecretProperty(c);
        if (c == prop::kLastRunStatus) {
            sql += ", r.status";
            lastRun = true;
        } else if (c == prop::kLastRunTime) {
            sql += ", r.started_ms";
            lastRun = true;
            isTime[i] = true;
        } else if (isJobProperty(c)) {
            sql += ", j." + sqliteColumn(c);
        } else {
            // An unknown name still takes up a column, so asked column i stays at result column i
            // + 2.
            sql += ", ''";
        }
    }
    sql += " FROM jobs j";
    // The join looks up the newest run for each job, so it is added only when a last-run column
    // was asked for.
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
    // Declared after the lease and so destroyed before it: the statement is finalized while the
    // reader is still held, also when the visitor throws.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    std::vector<std::string_view> values(columns.size());
    // Holds the texts made here, formatted times and opened passwords, for the views in `values`
    // to point at. It has its full size from the start, so the strings do not move, and each row
    // overwrites the last one's.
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
            if (isSecret[i]) {
                times[i] = box()->open(columns[i], std::string(text(col)));
                values[i] = times[i];
            } else if (!isTime[i]) {
                values[i] = text(col);
            } else if (sqlite3_column_type(raw, col) == SQLITE_NULL) {
                // Tested before the number is read, since SQLite gives 0 for a NULL integer and
                // that would be shown as a time.
                values[i] = {};
            } else {
                times[i] = formatTime(sqlite3_column_int64(raw, col));
                values[i] = times[i];
            }
        }
        // The views point into SQLite's row or into `times`, and the next step makes them stale: a
        // visitor copies what it keeps.
        visit(ListedRow{sqlite3_column_int64(raw, 0), text(1), values});
    }
    // The loop also ends on an error, which is told apart only here. The rows before it have been
    // visited by then.
    if (rc != SQLITE_DONE)
        throw SQLite::Exception(r.handle(), rc);
}

std::vector<std::pair<JobId, Properties>> SqliteStore::allJobs()
{
    // The query runs on db_ itself, so the write lock is taken although nothing is written, and
    // writers wait until all jobs are read.
    WriteLock lock(*this);
    SQLite::Statement q(db_, "SELECT * FROM jobs ORDER BY id");
    std::vector<std::pair<JobId, Properties>> out;
    while (q.executeStep())
        out.emplace_back(q.getColumn(0).getInt64(), readProperties(q, box()));
    return out;
}

std::vector<ScheduledJob> SqliteStore::scheduledJobs(const std::vector<std::string>& names)
{
    std::vector<ScheduledJob> out;
    // The job can be moved from because readScheduledJobs sets every field of it again for the
    // next row.
    readScheduledJobs(names, true, [&](ScheduledJob& job) { out.push_back(std::move(job)); });
    return out;
}

void SqliteStore::eachScheduledJob(const std::vector<std::string>& names,
                                   const std::function<void(ScheduledJob&)>& each)
{
    readScheduledJobs(names, false, each);
}

void SqliteStore::readScheduledJobs(const std::vector<std::string>& names, bool withEmpty,
                                    const std::function<void(ScheduledJob&)>& each)
{
    // Unknown names are dropped, so result columns follow `asked` and not `names`: if the second
    // of three names is unknown, the first and third are columns 2 and 3.
    std::vector<std::string> asked;
    std::string sql = "SELECT jobs.id, schedule_state.last_scheduled_ms";
    for (const auto& n : names) {
        if (!isJobProperty(n))
            continue;
        asked.push_back(n);
        sql += ", jobs." + sqliteColumn(n);
    }
    sql += " FROM jobs LEFT JOIN schedule_state ON schedule_state.job_id = jobs.id WHERE ";
    sql += schedulerActsOnSql(SqlDialect::Sqlite);
    sql += " ORDER BY jobs.id";
    ReadLease r(*this);
    // SQLite's own calls, as for the job list: many rows, each column read once. Finalized on the way out.
    sqlite3_stmt* raw = nullptr;
    if (int rc = sqlite3_prepare_v2(r.handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
        rc != SQLITE_OK)
        throw SQLite::Exception(r.handle(), rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    ScheduledJob job;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        job.id = sqlite3_column_int64(raw, 0);
        // One ScheduledJob serves all rows. Without this reset a job with no mark, whose joined
        // column is NULL, would show the mark of the job before it.
        job.lastScheduledMs.reset();
        if (sqlite3_column_type(raw, 1) != SQLITE_NULL)
            job.lastScheduledMs = sqlite3_column_int64(raw, 1);
        job.properties.clear();
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const int col = static_cast<int>(i + 2);
            // The text first, then its size: the size after the text is the size of that very text.
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
            const auto n = p ? static_cast<std::size_t>(sqlite3_column_bytes(raw, col)) : 0;
            // With `withEmpty` false an empty property is left out, so the receiver must take a
            // missing name as empty. The hint at the end saves a search when the names come in
            // ascending order; another order gives the same map.
            if (withEmpty || n > 0)
                job.properties.emplace_hint(job.properties.end(), asked[i],
                                            openedValue(box(), asked[i], std::string(p ? p : "", n)));
        }
        each(job);
    }
    if (rc != SQLITE_DONE)
        throw SQLite::Exception(r.handle(), rc);
}

std::map<JobId, std::int64_t> SqliteStore::lastScheduled()
{
    WriteLock lock(*this);
    SQLite::Statement q(db_, "SELECT job_id, last_scheduled_ms FROM schedule_state");
    std::map<JobId, std::int64_t> out;
    while (q.executeStep())
        out[q.getColumn(0).getInt64()] = q.getColumn(1).getInt64();
    return out;
}

// Selecting from jobs makes this write nothing, without an error, when the job is gone. The new
// time replaces the old one even if it is earlier, unlike the mark made in claimFiring.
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
    grouped(
        [&] {
            mutex_.assertHeld();
            markScheduled(job, ms);
        },
        {.jobsUntouched = true});
}

// All marks go into one grouped write, in the order given, so a job named twice ends with its
// later time.
void SqliteStore::setLastScheduled(const std::vector<std::pair<JobId, std::int64_t>>& marks)
{
    grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            for (const auto& [job, ms] : marks)
                markScheduled(job, ms);
        },
        {.jobsUntouched = true});
}

std::int64_t SqliteStore::startRun(JobId job, std::int64_t startedMs, RunTrigger trigger)
{
    // The run is written first and waited for second: the id is returned only once awaitDurable is
    // through with the write's mark.
    WrittenRun w = startRunWritten(job, startedMs, trigger);
    awaitDurable(w.mark);
    return w.runId;
}

// Returns with durable = false, so the run may not have reached the disk yet. A caller that needs
// it to survive a crash passes the mark to awaitDurable first.
Store::WrittenRun SqliteStore::startRunWritten(JobId job, std::int64_t startedMs, RunTrigger trigger)
{
    WrittenRun w;
    w.mark = grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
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
    // A mark of 0 means there is nothing to wait for.
    if (mark)
        syncLog(mark);
}

std::int64_t SqliteStore::startCommandRun(const std::string& command, std::int64_t startedMs)
{
    std::int64_t id = 0;
    grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            checkRoom();
            // No job_id is given: its NULL is what marks the run as a command's, both in runs()
            // and in the pruning of recordEnd. The job list shows no such runs, so listTouched_
            // stays as it is.
            auto& ins = statement("INSERT INTO runs (command, started_ms, status) VALUES (?, ?, 'running')");
            ins.bind(1, command);
            ins.bind(2, startedMs);
            ins.exec();
            id = db_.getLastInsertRowid();
        },
        {.jobsUntouched = true});
    return id;
}

void SqliteStore::finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                            const std::string& output, std::int64_t droppedBytes)
{
    grouped(
        [&] {
            // The disk is not asked for room here, so a run can be recorded as ended even while
            // new runs are refused.
            mutex_.assertHeld();
            recordEnd(runId, endedMs, exitCode, status, output, droppedBytes);
        },
        {.jobsUntouched = true});
}

// Closes the run, drops its output pieces and prunes old runs. The caller holds the lock and runs
// all three in one grouped write, as output saved without its pieces deleted would be there twice.
void SqliteStore::recordEnd(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                            const std::string& output, std::int64_t droppedBytes)
{
    auto& up = statement("UPDATE runs SET ended_ms = ?, exit_code = ?, status = ?, output = ?, output_dropped = ? "
                         "WHERE id = ?");
    up.bind(1, endedMs);
    // A bind with the index alone binds NULL, which readRun gives back as no exit code.
    if (exitCode)
        up.bind(2, *exitCode);
    else
        up.bind(2);
    up.bind(3, toString(status));
    up.bind(4, output);
    up.bind(5, droppedBytes);
    up.bind(6, runId);
    up.exec();
    // The pieces of its output while it ran are in `output` now.
    auto& pieces = statement("DELETE FROM run_output WHERE run_id = ?");
    pieces.bind(1, runId);
    pieces.exec();
    listTouched_ = true;
    // The runs of the same job (or, for a command, of commands) beyond the newest kRunsKept go.
    auto& prune = statement("DELETE FROM runs WHERE job_id IS (SELECT job_id FROM runs WHERE id = ?1) AND id <= "
                            "(SELECT id FROM runs WHERE job_id IS (SELECT job_id FROM runs WHERE id = ?1) "
                            "ORDER BY id DESC LIMIT 1 OFFSET ?2) AND status != 'running'");
    // Were kRunsKept 3 and the job's ids 10 to 14, the offset would land on 11, so 10 and 11 go
    // and 12 to 14 stay. With no more runs than are kept, the inner SELECT is NULL and nothing is
    // deleted. IS is used because NULL = NULL is not true, so with = the runs of commands would
    // not be pruned.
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
    // A run still going has its output in pieces and not in its row, so they are added through the
    // same lease.
    addOutputPieces(r, out);
    return out;
}

std::vector<RunRecord> SqliteStore::runs(const RunQuery& query)
{
    ReadLease r(*this);
    // `commands` wins over `job`; with neither, the runs of all jobs are read. Only the middle
    // text contains ?1, and the bind below follows the same condition.
    const char* which = query.commands ? "job_id IS NULL" : query.job ? "job_id = ?1" : "job_id IS NOT NULL";
    auto& q = r.query("SELECT " + runColumns(false) + " FROM runs WHERE " + which +
                      " AND (?2 = 0 OR id < ?2) ORDER BY id DESC LIMIT ?3");
    if (query.job && !query.commands)
        q.bind(1, *query.job);
    // 0 starts at the newest run. To page on, the caller passes the lowest id it has: 40 with a
    // limit of 20 gives the next 20 runs below 40.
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

Status SqliteStore::addToken(const TokenRecord& token)
{
    WriteLock lock(*this);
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
    // A conflict inserts no row instead of throwing, and the count of 0 is turned into a status
    // for the caller.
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

// The expiry is not looked at: an expired token is returned too, with its expiresMs for the caller
// to judge.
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
    WriteLock lock(*this);
    // max() keeps the time from going back when uses arrive out of order: with 500 stored, a late
    // 400 changes nothing.
    SQLite::Statement up(db_, "UPDATE tokens SET last_used_ms = max(last_used_ms, ?) WHERE name = ?");
    up.bind(1, usedMs);
    up.bind(2, name);
    up.exec();
}

bool SqliteStore::removeToken(const std::string& name)
{
    WriteLock lock(*this);
    SQLite::Statement del(db_, "DELETE FROM tokens WHERE name = ?");
    del.bind(1, name);
    return del.exec() > 0;
}

// Takes in every running run without an external id, also one that is truly going on, so it
// belongs before new runs are started. Runs with an external id stay 'running', and resumableRuns
// finds those that belong to a job.
int SqliteStore::markRunningInterrupted(std::int64_t now)
{
    WriteLock lock(*this);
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
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            // A run that has ended meanwhile is left alone. Once the external id is stored,
            // markRunningInterrupted passes the run over.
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
    WriteLock lock(*this);
    // The last column is all the output seen so far, dropped and kept: 100 bytes dropped and 400
    // kept give 500. Runs of commands are left out, so job_id is not NULL in these rows.
    SQLite::Statement q(db_, std::string("SELECT id, job_id, started_ms, engine, external_id, output_dropped + ") +
                                 kKeptOutputSize +
                                 " FROM runs "
                                 "WHERE status = 'running' AND external_id != '' AND job_id IS NOT NULL ORDER BY id");
    std::vector<ExternalRun> out;
    while (q.executeStep())
        out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                       q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getInt64()});
    return out;
}

std::string SqliteStore::instanceTag()
{
    WriteLock lock(*this);
    SQLite::Statement q(db_, "SELECT value FROM meta WHERE key = 'tag'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

std::string SqliteStore::integrityCheck()
{
    WriteLock lock(*this);
    // Only the first row is returned: "ok" for a sound database, otherwise the first problem
    // found. The lock is held for the whole check, so writes wait for it.
    SQLite::Statement q(db_, "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : std::string("no answer");
}

// Claims one due firing: moves the job's mark and starts the run in the same grouped write, so no
// other write on db_ comes between the busy test and the insert. nullopt means no run was started,
// because the job is gone or, without `overlap`, because it is still running.
std::optional<std::int64_t> SqliteStore::claimFiring(JobId job, std::int64_t dueMs, std::int64_t startedMs,
                                                     RunTrigger trigger, bool overlap)
{
    std::optional<std::int64_t> id;
    grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            auto& has = statement("SELECT 1 FROM jobs WHERE id = ?");
            has.bind(1, job);
            if (!has.executeStep())
                return;
            // The row was found but the SELECT is not at its end; the reset closes it, as the
            // statement is kept for later calls.
            has.reset();
            // Asked before the mark is moved, so when the disk is full the throw leaves this
            // firing unmarked.
            checkRoom();
            // The mark only moves forward: with 1000 stored, a dueMs of 900 leaves 1000.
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
                // The mark has been moved by now, so a firing that meets a running job is used up
                // and not left due.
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
