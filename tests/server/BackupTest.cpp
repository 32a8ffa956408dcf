// Backup and restore of the job store: a copy made while a writer goes on is sound and holds a consistent
// moment of the store; a restore checks what it puts in place and keeps what it replaced.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "server/store/Open.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
namespace fs = std::filesystem;

namespace {
Properties job(int i)
{
    // Large enough that copying takes a while, so the writer really goes on during it.
    return {{"NAME", "job " + std::to_string(i)}, {"DESCRIPTION", std::string(2000, 'a' + i % 26)}};
}

// The ids and names of a store file, read on their own, in id order.
std::vector<std::pair<JobId, std::string>> jobsIn(const std::string& file)
{
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id, \"NAME\", \"DESCRIPTION\" FROM jobs ORDER BY id");
    std::vector<std::pair<JobId, std::string>> out;
    while (q.executeStep()) {
        EXPECT_EQ(q.getColumn(2).getString().size(), 2000u) << "job " << q.getColumn(0).getInt64() << " is torn";
        out.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
    }
    return out;
}

std::string integrityOf(const std::string& file)
{
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : "no answer";
}
} // namespace

TEST(Backup, ACopyMadeWhileJobsAreWrittenIsSoundAndAConsistentPrefix)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db"));
    std::vector<Properties> first;
    for (int i = 1; i <= 3000; ++i)
        first.push_back(job(i));
    store.createJobs(first);

    std::atomic<bool> stop{false};
    std::atomic<int> written{3000};
    std::thread writer([&] {
        while (!stop) {
            store.createJob(job(written + 1));
            ++written;
        }
    });
    for (int n = 0; n < 3; ++n) {
        int before = written;
        std::string copy = dir.file("copy" + std::to_string(n) + ".db");
        ASSERT_TRUE(store.backup(copy));
        int after = written;
        EXPECT_EQ(integrityOf(copy), "ok");
        auto jobs = jobsIn(copy);
        // Every job up to some moment, and none after it: ids 1..k without a gap, each with its own name.
        ASSERT_GE(static_cast<int>(jobs.size()), before);
        EXPECT_LE(static_cast<int>(jobs.size()), after + 1);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            ASSERT_EQ(jobs[i].first, static_cast<JobId>(i + 1));
            ASSERT_EQ(jobs[i].second, "job " + std::to_string(i + 1));
        }
        EXPECT_FALSE(fs::exists(copy + "-wal")) << "the copy stands alone";
    }
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 3000) << "the writer never got in";
    // No temporary is left beside the copies.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files += e.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(files, 0);
}

TEST(Backup, FailuresLeaveTheTargetAlone)
{
    test::TempDir dir;
    EXPECT_FALSE(backupDatabase(dir.file("missing.db"), dir.file("copy.db")));
    EXPECT_FALSE(fs::exists(dir.file("copy.db")));
    SqliteStore store(dir.file("jobs.db"));
    store.createJob(job(1));
    auto s = backupDatabase(dir.file("jobs.db"), dir.file("no/such/folder/copy.db"));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("no/such/folder"), std::string::npos) << s.error().message;
}

// A backup written over any file of the store's folder, or where SQLite looks for the store's log or journal,
// would destroy the store it copies: every way of naming one is refused, and the folder is left as it was.
TEST(Backup, ATargetInTheStoresOwnFolderIsRefusedHoweverItIsNamed)
{
    test::TempDir data, out;
    SqliteStore store(data.file("jobs.db"));
    for (int i = 1; i <= 5; ++i)
        store.createJob(job(i));
    {
        std::ofstream(data.file("users")) << "admin:hash\n";
    }
    fs::create_symlink(data.file("jobs.db"), out.file("link-to-store.db"));
    fs::create_hard_link(data.file("users"), out.file("hard-link-to-users"));
    const std::string targets[] = {
        data.file("jobs.db"),         data.file("jobs.db-wal"),       data.file("jobs.db-shm"),
        data.file("users"),           data.file("jobs.db-journal"),   data.path() + "/./jobs.db-wal",
        out.file("link-to-store.db"), out.file("hard-link-to-users"),
    };
    auto before = [&] {
        std::map<std::string, std::uintmax_t> sizes;
        for (const auto& e : fs::directory_iterator(data.path()))
            sizes[e.path().filename()] = e.is_regular_file() ? fs::file_size(e) : 0;
        return sizes;
    };
    auto kept = before();
    for (const auto& to : targets) {
        SCOPED_TRACE(to);
        auto s = backupDatabase(data.file("jobs.db"), to);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message.find("own folder"), std::string::npos) << s.error().message;
    }
    EXPECT_EQ(before(), kept) << "a refused backup changed the store's folder";
    EXPECT_EQ(jobsIn(data.file("jobs.db")).size(), 5u);
    for (const auto& to : {out.file("copy.db"), data.file("copy.db")}) {
        ASSERT_TRUE(backupDatabase(data.file("jobs.db"), to));
        EXPECT_EQ(jobsIn(to).size(), 5u);
    }
}

TEST(Restore, PutsTheBackupInPlaceAndKeepsWhatTheOldLogHeld)
{
    test::TempDir dir;
    std::string backup = dir.file("backup.db");
    {
        SqliteStore old(dir.file("source.db"));
        old.createJob(job(1));
        ASSERT_TRUE(old.backup(backup));
    }
    // A server that was killed leaves its last writes in the log beside the database: copy both while the
    // store is open, as such a server would leave them.
    std::string data = dir.file("data");
    fs::create_directory(data);
    std::string database = data + "/jobs.db";
    {
        SqliteStore crashed(dir.file("crashed.db"));
        std::vector<Properties> jobs;
        for (int i = 1; i <= 5; ++i)
            jobs.push_back(job(100 + i));
        crashed.createJobs(jobs);
        ASSERT_TRUE(fs::exists(dir.file("crashed.db-wal")));
        fs::copy_file(dir.file("crashed.db"), database);
        fs::copy_file(dir.file("crashed.db-wal"), database + "-wal");
    }

    ASSERT_TRUE(restoreDatabase(backup, database));
    EXPECT_FALSE(fs::exists(database + "-wal"));
    auto now = jobsIn(database);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].second, "job 1");
    EXPECT_EQ(integrityOf(database + ".before-restore"), "ok");
    EXPECT_EQ(jobsIn(database + ".before-restore").size(), 5u) << "the writes in the old log were kept";
    // The restored file is a working store.
    SqliteStore reopened(database);
    EXPECT_EQ(reopened.property(1, "NAME"), "job 1");
}

TEST(Restore, RefusesWhatIsNotASoundJobStore)
{
    test::TempDir dir;
    std::string database = dir.file("jobs.db");
    {
        SqliteStore store(database);
        store.createJob(job(7));
    }
    std::ofstream(dir.file("junk.db")) << "not a database at all, but long enough to look at.....";
    {
        SQLite::Database other(dir.file("other.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE t (x)");
    }
    // A real store with a damaged page: integrity_check must catch it before anything is replaced.
    {
        SqliteStore big(dir.file("damaged.db"));
        std::vector<Properties> jobs;
        for (int i = 0; i < 200; ++i)
            jobs.push_back(job(i));
        big.createJobs(jobs);
    }
    {
        std::fstream f(dir.file("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 20 + 100);
        std::string noise(3000, '\x5a');
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    for (const char* bad : {"missing.db", "junk.db", "other.db", "damaged.db"}) {
        EXPECT_FALSE(restoreDatabase(dir.file(bad), database)) << bad;
        EXPECT_FALSE(fs::exists(database + ".before-restore")) << bad;
        EXPECT_EQ(jobsIn(database).size(), 1u) << bad;
    }
}
