// The PostgreSQL store's own behaviour (connections, errors, schema), and several servers on one database.
#include "server/store/pg/PgStore.h"
#include "server/core/Time.h"
#include "server/schedule/Schedule.h"
#include "server/schedule/Scheduling.h"
#include "server/store/Open.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "PgCluster.h"
#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/store/sqlite/SqliteStore.h"

extern char** environ;

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

// libpqxx 6.4 (Debian 12) leaves libpq's result of a statement behind when the statement fails because its
// connection was lost, a race the tests that stop the database cannot rule out while a store's own thread is
// beating: the library's leak, not the store's, so LeakSanitizer is told to pass over it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:pqxx::connection_base::exec_params\n";
}

namespace {
// Run as a child of a test below: opens the store at $ZARNEX_PG_RUN_HELPER, starts a run of job 1, says
// so on standard output and is killed mid-run.
const bool kRunHelper = [] {
    // Evaluated during static initialization, before main(): in an ordinary run the variable is
    // unset and this is simply false, while in the child the process ends here without running a
    // test.
    const char* url = std::getenv("ZARNEX_PG_RUN_HELPER");
    if (!url)
        return false;
    PgStore store(url);
    std::printf("%lld\n", static_cast<long long>(store.startRun(1, 5, RunTrigger::Manual)));
    // Standard output is a file here and so fully buffered; without the flush SIGKILL would
    // discard the run's id. The store is still open at that point, so its destructor does not run
    // and the run stays marked as running.
    std::fflush(stdout);
    ::raise(SIGKILL);
    return true;
}();

// Starts this program as the helper above on `url` and answers the run it started once it is dead.
std::int64_t runInAKilledProcess(const std::string& url, const test::TempDir& dir)
{
    // The child gets the whole environment of this process plus the variable that turns it into
    // the helper.
    std::vector<std::string> envStrings = {"ZARNEX_PG_RUN_HELPER=" + url};
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    // The pointers are taken only once envStrings is complete: a later emplace_back could
    // reallocate the vector and leave them dangling.
    std::vector<char*> env;
    for (auto& e : envStrings)
        env.push_back(e.data());
    env.push_back(nullptr);
    const std::string out = dir.file("helper.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child goes to a file, from which the run's id is read after its death.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char arg0[] = "pg-run-helper";
    char* argv[] = {arg0, nullptr};
    pid_t child = -1;
    int err = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A helper that could not be started, or that exited by itself instead of being killed, gives
    // 0, which the caller rejects because it asserts an id above 0.
    if (err != 0 || ::waitpid(child, &status, 0) != child || !WIFSIGNALED(status))
        return 0;
    // Stays 0 when the helper died before it printed an id.
    std::int64_t run = 0;
    std::ifstream(out) >> run;
    return run;
}

std::string databaseOf(const std::string& url)
{
    // Takes what follows the last slash, so the URL must end in the database name, with no
    // parameters after it.
    return url.substr(url.rfind('/') + 1);
}

std::string passwordOf(const std::string& url)
{
    auto colon = url.find(':', url.find("//") + 2);
    return url.substr(colon + 1, url.find('@') - colon - 1);
}

std::string openError(const std::string& url)
{
    // Answers the exception's text, or an empty string when the store opens. The tests search the
    // text for an expected phrase, so an unexpected success fails them too.
    try {
        openStore(url);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct PgStoreTest : ::testing::Test {
    // The members are initialized in this order and each needs those before it: the URL comes from
    // the cluster, the name from the URL. Each test gets a database of its own on the shared
    // cluster.
    test::PgCluster& cluster = test::PgCluster::shared();
    std::string url = cluster.createDatabase();
    std::string db = databaseOf(url);
    // The URL as error messages should show it, without a password. It relies on the role having
    // the same name as its database.
    std::string server = "postgresql://" + db + "@127.0.0.1:" + std::to_string(cluster.port()) + "/" + db;
};
} // namespace

TEST_F(PgStoreTest, ConnectionsTheServerDroppedAreReplacedUnnoticed)
{
    PgStore store(url);
    JobId id = store.createJob({{"NAME", "kept"}});
    // Fill the pool with several connections, then have the server end them all.
    std::vector<std::thread> readers;
    // Concurrent reads push the store to open more than one connection; how many it really opens
    // depends on timing, so the test does not count them.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] { EXPECT_TRUE(store.exists(id)); });
    for (auto& t : readers)
        t.join();
    const std::string backends = "FROM pg_stat_activity WHERE datname = '" + db + "'";
    // The function is called once per matching row, and a count other than 0 shows there were
    // connections to end. The admin connection is to the database "postgres", so the filter on
    // datname leaves it out.
    EXPECT_NE(cluster.admin("SELECT count(pg_terminate_backend(pid)) " + backends), "0");
    // Terminating a backend only signals it. Wait up to 100 x 20 ms = 2 s until they are gone, so
    // the reads below meet connections that are really dead.
    for (int i = 0; i < 100 && cluster.admin("SELECT count(*) " + backends) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // More reads than there were reader threads, one after another, so that one lucky connection
    // is not enough to pass. The create after them checks the same for a write.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(store.property(id, "NAME"), "kept") << i;
    EXPECT_GT(store.createJob({{"NAME", "after"}}), id);
}

TEST_F(PgStoreTest, ErrorsNameTheServerAndNeverThePassword)
{
    const std::string password = passwordOf(url);
    ASSERT_FALSE(password.empty());
    std::string wrong = url;
    // The wrong password contains the right one, so searching the message for the right one also
    // catches a message that repeats the password as it was sent.
    wrong.replace(wrong.find(password), password.size(), "not-" + password);
    std::string refused = openError(wrong);
    EXPECT_NE(refused.find(server), std::string::npos) << refused;
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(password), std::string::npos) << refused;

    std::string closed = url;
    const std::string port = ":" + std::to_string(cluster.port()) + "/";
    // The colon and the slash are part of the search text so that the same digits elsewhere in the
    // URL are not hit. On port 1 the connection is expected to fail before any password is asked
    // for.
    closed.replace(closed.find(port), port.size(), ":1/");
    std::string unreachable = openError(closed);
    EXPECT_NE(unreachable.find("postgresql://" + db + "@127.0.0.1:1/" + db), std::string::npos) << unreachable;
    EXPECT_EQ(unreachable.find(password), std::string::npos) << unreachable;
}

TEST_F(PgStoreTest, AMissingColumnIsAddedBackAndANewerSchemaIsRefused)
{
    {
        PgStore store(url);
        store.createJob({{"NAME", "j"}, {"DESCRIPTION", "d"}});
        // The column is dropped behind the back of an open store, so integrityCheck() has to look
        // at the table as it is now, not as it was at opening.
        cluster.admin("ALTER TABLE jobs DROP COLUMN \"DESCRIPTION\"", db);
        EXPECT_EQ(store.integrityCheck(), "the jobs table lacks the column DESCRIPTION");
    }
    {
        // Opening again repairs the table. The column returns but its contents do not: the job's
        // "d" went with the dropped column, leaving the empty default.
        PgStore store(url);
        EXPECT_EQ(store.integrityCheck(), "ok");
        EXPECT_EQ(store.list({"DESCRIPTION"}).at(0).values, std::vector<std::string>{""});
    }
    cluster.admin("UPDATE meta SET value = '99' WHERE key = 'schema_version'", db);
    std::string newer = openError(url);
    EXPECT_NE(newer.find("schema version 99, newer"), std::string::npos) << newer;
}

TEST_F(PgStoreTest, AValueWithANulByteIsRefusedNotCut)
{
    PgStore store(url);
    // The length of 3 is given because a string built from the bare literal would end at the NUL
    // and hold only "a". PostgreSQL text cannot store that byte.
    EXPECT_THROW(store.createJob({{"NAME", std::string("a\0b", 3)}}), std::invalid_argument);
    JobId id = store.createJob({{"NAME", "x"}});
    EXPECT_THROW((void)store.updateJob(id, {{"DESCRIPTION", std::string("a\0b", 3)}}, {}), std::invalid_argument);
    // Neither refused call may leave a trace: there is no second job, and the description is still
    // empty rather than cut to "a".
    EXPECT_EQ(store.list({}).size(), 1u);
    EXPECT_EQ(store.property(id, "DESCRIPTION"), "");
}

TEST_F(PgStoreTest, OnlyTheRunsOfInstancesThatAreGoneAreMarkedInterrupted)
{
    test::TempDir dir;
    // Held by pointer so that it can be closed halfway through the test while b stays open.
    auto a = std::make_unique<PgStore>(url);
    PgStore b(url);
    JobId id = a->createJob({{"NAME", "j"}});
    // The helper process starts its run on job 1, a number written into its code, so this job must
    // have that id.
    ASSERT_EQ(id, 1);
    auto runOfA = a->startRun(id, 1, RunTrigger::Manual);
    auto runOfB = b.startRun(id, 2, RunTrigger::Manual);
    auto runOfKilled = runInAKilledProcess(url, dir);
    ASSERT_GT(runOfKilled, 0);
    // A run that is not found answers Succeeded, a status no check below expects, so a lost run
    // fails the test as well.
    auto statusOf = [&](std::int64_t run) {
        for (const auto& r : b.runs(id, 10))
            if (r.id == run)
                return r.status;
        return RunStatus::Succeeded;
    };

    // A server starting beside live ones leaves their runs alone, and takes on the killed one's.
    std::int64_t marked = 0;
    for (int i = 0; i < 100 && marked == 0; ++i) { // the database notices the dead connection at once, or soon
        // Each pass opens a new store, as a starting server would, and closes it again. The exact
        // total of 1 shows that the live runs of a and b were not swept up with the killed one's.
        marked += PgStore(url).markRunningInterrupted(10);
        if (marked == 0)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(statusOf(runOfKilled), RunStatus::Interrupted);
    EXPECT_EQ(statusOf(runOfA), RunStatus::Running);
    EXPECT_EQ(statusOf(runOfB), RunStatus::Running);

    // A server stopping marks its own runs.
    EXPECT_EQ(b.markRunningInterrupted(20), 1);
    EXPECT_EQ(statusOf(runOfB), RunStatus::Interrupted);
    EXPECT_EQ(statusOf(runOfA), RunStatus::Running);
    // Closing a store does not by itself count as marking its runs; b does that below, once the
    // database no longer sees a's connection.
    a.reset();
    for (int i = 0; i < 100 && statusOf(runOfA) == RunStatus::Running; ++i) {
        b.markRunningInterrupted(30);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(statusOf(runOfA), RunStatus::Interrupted);
}

TEST_F(PgStoreTest, ADatabaseOfTheFirstSchemaKeepsItsRunsAndGainsTheNewOnes)
{
    {
        // Builds the old tables by hand, since the store creates only current ones. The block
        // closes this connection before the store opens the database and upgrades it.
        pqxx::connection c(url);
        pqxx::work w(c);
        w.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        w.exec("INSERT INTO meta VALUES ('schema_version', '1'), ('tag', 'old-tag')");
        w.exec("CREATE TABLE jobs (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, \"NAME\" TEXT COLLATE "
               "\"C\" NOT NULL DEFAULT '')");
        w.exec("CREATE TABLE runs (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, job_id BIGINT NOT NULL "
               "REFERENCES jobs(id) ON DELETE CASCADE, started_ms BIGINT NOT NULL, ended_ms BIGINT NOT NULL DEFAULT "
               "0, exit_code INTEGER, status TEXT NOT NULL, output BYTEA NOT NULL DEFAULT '', instance_id BIGINT)");
        w.exec("CREATE SEQUENCE instance_ids AS INTEGER CYCLE");
        w.exec("CREATE TABLE schedule_state (job_id BIGINT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE, "
               "last_scheduled_ms BIGINT NOT NULL)");
        w.exec("INSERT INTO jobs (\"NAME\") VALUES ('old')");
        // Job 1 is the row inserted just above, the first of a fresh identity column.
        w.exec("INSERT INTO runs (job_id, started_ms, ended_ms, exit_code, status, output) "
               "VALUES (1, 10, 20, 0, 'succeeded', 'kept')");
        w.commit();
    }
    PgStore store(url);
    EXPECT_EQ(store.instanceTag(), "old-tag");
    auto runs = store.runs(1, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].output, "kept");
    // The old table has no column for either value, so these are the defaults an upgraded run must
    // read back with.
    EXPECT_EQ(runs[0].trigger, RunTrigger::Manual);
    EXPECT_EQ(runs[0].droppedBytes, 0);
    // A command run is started without a job id, while the old table demands one in job_id; the
    // upgrade has to lift that as well as add columns.
    auto cmd = store.startCommandRun("date", 50);
    EXPECT_EQ(store.run(cmd)->command, "date");
    // The old schema above has no table for tokens, so this succeeds only if the upgrade made one.
    EXPECT_TRUE(store.addToken({"t", "h", Role::Viewer, "me", 1, 0, 0}).ok());
    EXPECT_EQ(store.integrityCheck(), "ok");
    EXPECT_EQ(cluster.admin("SELECT value FROM meta WHERE key = 'schema_version'", db),
              std::to_string(PgStore::kSchemaVersion));
}

TEST_F(PgStoreTest, ABackupIsRefusedWithHowToMakeOneAndNoPassword)
{
    test::TempDir dir;
    PgStore store(url);
    // Both ways to ask for a backup, through an open store and by URL alone, must give the same
    // kind of refusal.
    for (Status s : {store.backup(dir.file("copy")), backupDatabase(url, dir.file("copy"))}) {
        ASSERT_FALSE(s.ok());
        const std::string& why = s.error().message;
        EXPECT_NE(why.find("pg_dump"), std::string::npos) << why;
        EXPECT_NE(why.find(server), std::string::npos) << why;
        EXPECT_EQ(why.find(passwordOf(url)), std::string::npos) << why;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
}

// The other servers find a job's change by the transaction stamped on its row: a create stamps it in its
// own statement, an update and a writer that does not stamp (a server of the version before) by trigger.
// A database of that version, with its one trigger for both, gets the two in its place once.
TEST_F(PgStoreTest, EveryJobRowWrittenIsStampedAlsoInADatabaseOfTheOneTriggerBefore)
{
    {
        PgStore first(url);
    }
    cluster.admin("DROP TRIGGER jobs_stamp_insert ON jobs; DROP TRIGGER jobs_stamp_update ON jobs; "
                  "CREATE TRIGGER jobs_stamp BEFORE INSERT OR UPDATE ON jobs FOR EACH ROW "
                  "EXECUTE FUNCTION zarnexd_job_stamp()",
                  db);
    PgStore store(url);
    PgStore again(url); // a second server's start changes nothing more
    EXPECT_EQ(cluster.admin("SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger "
                            "WHERE tgrelid = 'jobs'::regclass AND NOT tgisinternal",
                            db),
              "jobs_removed,jobs_stamp_insert,jobs_stamp_update");
    const JobId made = store.createJob({{"NAME", "made"}});
    cluster.admin("INSERT INTO jobs (\"NAME\") VALUES ('by a server that does not stamp')", db);
    EXPECT_EQ(cluster.admin("SELECT count(*) FROM jobs WHERE changed_xid IS NULL", db), "0");
    auto stamp = [&] {
        return cluster.admin("SELECT changed_xid::text FROM jobs WHERE id = " + std::to_string(made), db);
    };
    const std::string created = stamp();
    ASSERT_TRUE(store.updateJob(made, {{"DESCRIPTION", "changed"}}, {}));
    EXPECT_GT(std::stoll(stamp()), std::stoll(created));
}

TEST_F(PgStoreTest, ADatabaseOfThePreviousVersionGainsTheRunsEngineColumns)
{
    {
        PgStore store(url);
        // The store closes with this run still running, which gives the upgraded database
        // something to recover.
        store.startRun(store.createJob({{"NAME", "j"}}), 1, RunTrigger::Manual);
    }
    // Turns the database back into version 2 by removing the two engine columns and resetting the
    // number, so that the next opening has to upgrade it.
    cluster.admin("ALTER TABLE runs DROP COLUMN engine, DROP COLUMN external_id", db);
    cluster.admin("UPDATE meta SET value = '2' WHERE key = 'schema_version'", db);
    PgStore store(url);
    EXPECT_EQ(store.integrityCheck(), "ok");
    // The run has no engine in the restored columns, so it cannot be resumed and is marked
    // interrupted instead.
    EXPECT_TRUE(store.resumableRuns().empty());
    EXPECT_EQ(store.markRunningInterrupted(2), 1);
}

TEST_F(PgStoreTest, ARunLeftToAnEngineIsTakenUpByOneServerOnlyOnceItsOwnIsGone)
{
    auto a = std::make_unique<PgStore>(url);
    JobId id = a->createJob({{"NAME", "j"}});
    auto run = a->startRun(id, 1, RunTrigger::Manual);
    // Naming an engine and its external id is what makes the run one to take up again rather than
    // to interrupt.
    a->setRunEngine(run, "slurm", "77");
    PgStore b(url);
    EXPECT_TRUE(b.resumableRuns().empty()) << "taken from a live server";
    a.reset();
    std::vector<ExternalRun> taken;
    for (int i = 0; i < 100 && taken.empty(); ++i) { // the database notices the closed connection at once, or soon
        taken = b.resumableRuns();
        if (taken.empty())
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].externalId, "77");
    // Now b's own: a server starting beside b leaves it alone.
    EXPECT_TRUE(PgStore(url).resumableRuns().empty());
    // Asking again still answers the run, because b now owns it: a server gets its own runs as
    // well as those it takes over, while the new store above got none.
    EXPECT_EQ(b.resumableRuns().size(), 1u);
}

// Whatever failed before (a refused statement, the database's end of every connection, the database down
// and back), the next writes and reads work.
TEST_F(PgStoreTest, TheStoreRecoversAfterEachKindOfFailure)
{
    PgStore store(url);
    JobId id = store.createJob({{"NAME", "j"}});
    const std::string backends = "FROM pg_stat_activity WHERE datname = '" + db + "'";
    const std::vector<std::pair<std::string, std::function<void()>>> failures = {
        {"a refused statement",
         [&] {
             EXPECT_ANY_THROW(store.createJob({{"NAME", std::string("a\0b", 3)}}));
         }},
        {"connections ended",
         [&] {
             const std::string pids = cluster.admin("SELECT string_agg(pid::text, ',') " + backends);
             cluster.admin("SELECT count(pg_terminate_backend(pid)) " + backends);
             // Each connection learns of its end once its server process is gone.
             for (int i = 0;
                  i < 100 && cluster.admin("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids + ")") != "0";
                  ++i)
                 std::this_thread::sleep_for(20ms);
         }},
        {"the database down and back",
         [&] {
             cluster.stop();
             EXPECT_ANY_THROW(store.createJob({{"NAME", "during"}}));
             EXPECT_ANY_THROW(store.properties(id));
             cluster.start();
         }},
    };
    for (const auto& [what, fail] : failures) {
        SCOPED_TRACE(what);
        fail();
        const JobId made = store.createJob({{"NAME", what}}); // at once, on a new connection where needed
        EXPECT_EQ(store.property(made, "NAME"), what);
        EXPECT_TRUE(store.updateJob(id, {{"DESCRIPTION", what}}, {}).ok());
        auto run = store.startRun(id, 1, RunTrigger::Manual);
        store.appendRunOutput(run, "x", 10);
        store.finishRun(run, 2, 0, RunStatus::Succeeded, "x", 0);
        EXPECT_EQ(store.run(run)->status, RunStatus::Succeeded);
    }
}

// The survivors' heartbeats mark the runs of a server that is gone, but leave its runs kept outside it (a
// Slurm job) to the next server that takes them up, with the output they had so far.
TEST_F(PgStoreTest, AGoneServersRunsLeftToAnEngineOutliveTheSurvivorsHeartbeats)
{
    auto gone = std::make_unique<PgStore>(url);
    PgStore survivor(url);
    JobId id = gone->createJob({{"NAME", "j"}});
    auto local = gone->startRun(id, 1, RunTrigger::Manual);
    auto slurm = gone->startRun(id, 2, RunTrigger::Manual);
    gone->setRunEngine(slurm, "slurm", "88");
    gone->appendRunOutput(slurm, "so far", 1 << 20);
    gone.reset();
    int marked = 0;
    for (int i = 0; i < 100 && marked == 0; ++i) { // the database notices the closed connection at once, or soon
        marked = survivor.beat(nowMs());
        if (marked == 0)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(survivor.run(local)->status, RunStatus::Interrupted);
    EXPECT_EQ(survivor.run(slurm)->status, RunStatus::Running);
    EXPECT_EQ(survivor.beat(nowMs()), 0);
    auto taken = PgStore(url).resumableRuns();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].runId, slurm);
    EXPECT_EQ(taken[0].storedBytes, 6);
}

// The database restarts under two live servers: each takes its instance lock again at its next beat, and
// neither judges the other gone, whichever beats first, then or later.
TEST_F(PgStoreTest, AfterADatabaseRestartEachServerHoldsItsInstanceLockAgain)
{
    PgStore a(url), b(url);
    JobId id = a.createJob({{"NAME", "j"}});
    auto runOfA = a.startRun(id, 1, RunTrigger::Manual);
    auto runOfB = b.startRun(id, 2, RunTrigger::Manual);
    a.beat(nowMs());
    b.beat(nowMs());
    cluster.stop();
    cluster.start();
    EXPECT_EQ(b.beat(nowMs()), 0); // before a has beaten since
    EXPECT_EQ(a.beat(nowMs()), 0);
    EXPECT_EQ(PgStore(url).markRunningInterrupted(nowMs()), 0) << "a server starting now";
    EXPECT_EQ(a.run(runOfA)->status, RunStatus::Running);
    EXPECT_EQ(a.run(runOfB)->status, RunStatus::Running);
    // Both hold their locks again, so neither is gone once the database has been up a while either.
    EXPECT_EQ(cluster.admin("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
                            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                            "objid::text::bigint IN (" +
                                std::to_string(a.instance()) + ", " + std::to_string(b.instance()) + ")",
                            db),
              "2");
}

// A firing due while the database is down is started once the database answers again, late, and once.
TEST_F(PgStoreTest, AFiringDueDuringADatabaseOutageStartsOnceTheStoreAnswers)
{
    test::TempDir dir;
    const auto start = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 24h;
    schedule::TestTime clock{start};
    auto config = test::serverConfig(dir, &clock);
    config.store = url;
    Server server(config);
    Store& store = server.store();
    const std::time_t at = std::chrono::system_clock::to_time_t(start + 1min);
    std::tm local{};
    ::localtime_r(&at, &local);
    char startTime[6];
    std::strftime(startTime, sizeof startTime, "%H:%M", &local);
    JobId id =
        store.createJob({{"NAME", "due"}, {"COMMAND", "true"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", startTime}});
    server.scheduling().jobChanged(id);
    server.scheduling().tick();

    cluster.stop();
    clock.advance(90s);
    EXPECT_NO_THROW(server.scheduling().tick()); // due now, with the store away
    std::this_thread::sleep_for(3s);
    cluster.start();
    std::vector<RunRecord> runs;
    for (int i = 0; i < 200 && (runs.empty() || runs[0].status == RunStatus::Running); ++i) {
        std::this_thread::sleep_for(50ms);
        try {
            runs = store.runs(id, 10);
        } catch (const std::exception&) {
        }
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, RunStatus::Succeeded);
    EXPECT_EQ(runs[0].trigger, RunTrigger::Schedule);
    server.runner().stop();
}

namespace {
// Three whole servers on one database, as three zarnexd processes would be.
struct ThreeServers : ::testing::Test {
    std::string url = test::PgCluster::shared().createDatabase();
    // Declared before the servers, so the folders are destroyed after them and stay in place while
    // the servers shut down.
    test::TempDir dirs[3];
    std::unique_ptr<Server> servers[3];
    std::string auth[3];
    ThreeServers()
    {
        for (int i = 0; i < 3; ++i) {
            ServerConfig c = test::serverConfig(dirs[i]);
            // The database is all the three have in common; each keeps its own folder and
            // configuration.
            c.store = url;
            servers[i] = std::make_unique<Server>(c);
            auth[i] = "Bearer " + *servers[i]->sessions().open("ann", Role::Operator);
        }
    }
    // The answer's body with its HTTP status as "http"; `as`: the Authorization header (else the fixture's).
    json call(int i, const std::string& method, const std::string& target, const json& body = nullptr,
              const std::string& as = {})
    {
        // Calls the API handler directly, with no network in between. A null body is sent as an
        // empty one, and the last value is the client's address.
        HttpResponse r = servers[i]->api().handle(
            {method, target, body.is_null() ? "" : body.dump(), as.empty() ? auth[i] : as, "127.0.0.1"});
        // Throws when the answer is not JSON, which fails the calling test.
        json j = json::parse(r.body);
        j["http"] = r.status;
        return j;
    }
};
} // namespace

TEST_F(ThreeServers, AWriteThroughOneIsReadThroughTheOthersAtOnce)
{
    auto created =
        call(0, "POST", "/api/v1/jobs", {{"definition", "NAME = shared\nCOMMAND = true\nDESCRIPTION = one"}});
    ASSERT_EQ(created["code"], protocol::kSuccess) << created;
    const std::string id = created["id"];
    for (int i : {1, 2}) {
        auto list = call(i, "GET", "/api/v1/jobs?columns=DESCRIPTION");
        ASSERT_EQ(list["jobs"].size(), 1u) << i;
        EXPECT_EQ(list["jobs"][0]["id"], id);
        EXPECT_EQ(list["jobs"][0]["name"], "shared");
        EXPECT_EQ(list["jobs"][0]["values"][0], "one");
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs/" + id)["properties"]["COMMAND"], "true") << i;
    }

    // The write goes through a server that did not create the job, and the others must answer it
    // on their next read, with no waiting or retry.
    auto set = call(2, "PUT", "/api/v1/jobs/" + id + "/properties/DESCRIPTION", {{"value", "two"}});
    ASSERT_EQ(set["code"], protocol::kSuccess) << set;
    for (int i : {0, 1})
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs/" + id + "/properties/DESCRIPTION")["value"], "two") << i;
    // Server 1 listed the job before: what it lists now is what server 2 wrote.
    EXPECT_EQ(call(1, "GET", "/api/v1/jobs?columns=DESCRIPTION")["jobs"][0]["values"][0], "two");

    EXPECT_EQ(call(1, "DELETE", "/api/v1/jobs/" + id)["code"], protocol::kSuccess);
    for (int i : {0, 2}) {
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs/" + id)["code"], protocol::kNoSuchJob) << i;
        EXPECT_TRUE(call(i, "GET", "/api/v1/jobs")["jobs"].empty()) << i;
    }
}

TEST_F(ThreeServers, AServerStartingBesideTheOthersLeavesTheirRunsRunning)
{
    // The long sleep keeps the run going during the whole test, and "wait" false makes the request
    // return without waiting for it.
    auto id =
        call(0, "POST", "/api/v1/jobs", {{"definition", "NAME = long\nCOMMAND = sleep 30"}})["id"].get<std::string>();
    ASSERT_EQ(call(0, "POST", "/api/v1/jobs/" + id + "/run", {{"wait", false}})["code"], protocol::kSuccess);
    ASSERT_EQ(call(1, "GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"], "running");
    test::TempDir dir;
    ServerConfig c = test::serverConfig(dir);
    c.store = url;
    {
        // Recovery at startup must find nothing to interrupt. The block also stops this server
        // again, and the status read after it shows that stopping leaves the others' runs alone
        // too.
        Server fourth(c);
        EXPECT_EQ(fourth.recovered().runsInterrupted, 0);
    }
    EXPECT_EQ(call(1, "GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"], "running");
    // Server 0 started the run, so its stop must end it and record that before returning: the next
    // line reads the status once, through another server.
    servers[0]->stop();
    EXPECT_EQ(call(1, "GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"], "interrupted");
}

TEST_F(ThreeServers, ConcurrentChangesThroughTwoServersNeverCommitAJobNoCheckApproved)
{
    // Either change alone leaves the weekly job one weekday; both together would leave none, which the
    // schedule rules refuse. Whichever server each request reaches, exactly one of them may win.
    for (int round = 0; round < 50; ++round) {
        // Every round needs a new job, because the round before took one of the two weekdays away.
        auto id = call(2, "POST", "/api/v1/jobs",
                       {{"definition", "NAME = w\nCOMMAND = true\nSCHEDULE_TYPE = W\nSTART_TIME = 10:00\n"
                                       "MONDAY = Y\nTUESDAY = Y"}})["id"]
                      .get<std::string>();
        std::atomic<int> accepted{0};
        auto clear = [&](int server, const char* day) {
            auto a = call(server, "PUT", "/api/v1/jobs/" + id + "/properties/" + day, {{"value", "N"}});
            if (a["code"] == protocol::kSuccess)
                ++accepted;
        };
        std::thread monday(clear, 0, "MONDAY"), tuesday(clear, 1, "TUESDAY");
        monday.join();
        tuesday.join();
        // Two would mean that both requests were checked against the job as it was before the
        // other's change; none would mean that a change allowed on its own was refused.
        ASSERT_EQ(accepted, 1) << "round " << round;
        auto props = call(2, "GET", "/api/v1/jobs/" + id)["properties"];
        EXPECT_TRUE(props["MONDAY"] == "Y" || props["TUESDAY"] == "Y") << props;
    }
}

TEST_F(ThreeServers, ASessionOrATokenMadeOnOneServesOnEveryOtherAndEndsOnAllAtOnce)
{
    const std::string session = "Bearer " + *servers[0]->sessions().open("vic", Role::Viewer);
    for (int i : {1, 2}) {
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs", nullptr, session)["code"], protocol::kSuccess) << i;
        EXPECT_EQ(call(i, "POST", "/api/v1/jobs", {{"definition", "NAME = x"}}, session)["code"],
                  protocol::kAccessDenied)
            << i; // with the role it was opened with
    }
    // The session ends itself through server 2, though server 0 opened it; no server may go on
    // accepting it from memory.
    EXPECT_EQ(call(2, "DELETE", "/api/v1/sessions/current", nullptr, session)["code"], protocol::kSuccess);
    for (int i : {0, 1, 2})
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs", nullptr, session)["http"], 401) << i;
    EXPECT_EQ(call(0, "GET", "/api/v1/jobs")["code"], protocol::kSuccess); // other sessions stay

    auto made = call(0, "POST", "/api/v1/tokens", {{"name", "ci"}, {"role", "operator"}});
    ASSERT_EQ(made["code"], protocol::kSuccess) << made;
    const std::string token = "Bearer " + made["token"].get<std::string>();
    EXPECT_EQ(call(1, "GET", "/api/v1/jobs", nullptr, token)["code"], protocol::kSuccess);
    EXPECT_EQ(call(2, "GET", "/api/v1/tokens")["tokens"].size(), 1u);
    // Names are unique across the servers: "ci" was made through server 0, and server 2 refuses a
    // second one.
    EXPECT_EQ(call(2, "POST", "/api/v1/tokens", {{"name", "ci"}})["code"], protocol::kInvalidValue);
    EXPECT_EQ(call(1, "DELETE", "/api/v1/tokens/ci")["code"], protocol::kSuccess);
    for (int i : {0, 1, 2})
        EXPECT_EQ(call(i, "GET", "/api/v1/jobs", nullptr, token)["http"], 401) << i;
}

TEST_F(ThreeServers, ARunStartedOnOneIsReadWithItsOutputThroughAnother)
{
    // The doubled backslash puts a backslash and an n into the definition, for the shell's printf
    // to turn into a line break. A real line break here would end the COMMAND line instead.
    auto id =
        call(0, "POST", "/api/v1/jobs", {{"definition", "NAME = talk\nCOMMAND = printf 'early\\n'; sleep 30"}})["id"]
            .get<std::string>();
    auto started = call(0, "POST", "/api/v1/jobs/" + id + "/run", {{"wait", false}});
    ASSERT_EQ(started["code"], protocol::kSuccess) << started;
    const std::string run = started["run_id"];
    // The output flushed so far is read through another server while the run goes on.
    json output;
    // Output reaches the database some time after it is printed, so poll for up to 250 x 20 ms = 5
    // s. The default in value() covers an answer without an "output" field.
    for (int i = 0; i < 250; ++i) {
        output = call(1, "GET", "/api/v1/runs/" + run + "/output");
        if (output.value("output", "") == "early\n")
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(output["output"], "early\n") << output;
    EXPECT_EQ(call(2, "GET", "/api/v1/runs/" + run)["run"]["status"], "running");

    // Sent to the server that runs the job. The end is then read once through another one, so it
    // must be stored by the time the cancel answers.
    ASSERT_EQ(call(0, "POST", "/api/v1/runs/" + run + "/cancel")["code"], protocol::kSuccess);
    auto ended = call(1, "GET", "/api/v1/runs/" + run);
    ASSERT_EQ(ended["code"], protocol::kSuccess) << ended;
    EXPECT_EQ(ended["run"]["status"], "cancelled");
    EXPECT_EQ(ended["run"]["job"], id);
    // Five letters of "early" and the line break.
    EXPECT_EQ(ended["run"]["output_size"], 6);
    EXPECT_EQ(call(1, "GET", "/api/v1/runs/" + run + "/output")["output"], "early\n");
    auto page = call(2, "GET", "/api/v1/jobs/" + id + "/runs");
    ASSERT_EQ(page["runs"].size(), 1u) << page;
    EXPECT_EQ(page["runs"][0]["id"], run);
    EXPECT_EQ(page["runs"][0]["trigger"], "manual");
}
