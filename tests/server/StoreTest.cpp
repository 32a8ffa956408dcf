#include "server/store/Open.h"
#include "server/store/sqlite/SqliteStore.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "PgCluster.h"
#include "StoreBackends.h"
#include "TestSupport.h"
#include "protocol/Protocol.h"
#include "server/auth/TokenCommands.h"
#include "server/auth/Tokens.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"
#include "server/schedule/Schedule.h"
#include "server/store/ActsOn.h"
#include "server/store/pg/PgStore.h"

using namespace zarnexd;

namespace {
// Every case below runs on each backend (StoreBackends.h), through openStore as the server does.
using test::Backend;
using test::kBackends;

// The members are built in the order they stand, each from the one before, and destroyed in
// reverse, so the store is closed before its folder goes.
struct StoreTest : ::testing::TestWithParam<Backend> {
    test::TempDir dir;
    std::string location = GetParam().location(dir);
    std::unique_ptr<Store> store = openStore(location);
    // The old store is dropped first. A plain assignment would open the new one while the old one
    // is still open, and the test would not show what a restart finds.
    void reopen()
    {
        store.reset();
        store = openStore(location);
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

// What the SQLite backend alone does so far: grouped commits, the scheduler's own query.
struct SqliteStoreTest : ::testing::Test {
    test::TempDir dir;
    std::unique_ptr<Store> store = openStore(dir.file("jobs.db"));
    void reopen()
    {
        store.reset();
        store = openStore(dir.file("jobs.db"));
    }
};
} // namespace

TEST_P(StoreTest, EveryPropertyIsStoredAndUnsetOnesReadEmpty)
{
    std::map<std::string, std::string> props;
    int i = 0;
    // Each property gets a value of its own, so that two columns mixed up would show. The quotes,
    // the semicolon, the shell substitution and the line end would break a value pasted into a
    // statement instead of bound.
    for (auto name : jobPropertyNames())
        props[std::string(name)] = "v" + std::to_string(i++) + " ;'\"$(id)\n";
    JobId id = store->createJob(props);
    JobId empty = store->createJob({});
    EXPECT_GT(id, 0);
    EXPECT_GT(empty, id);
    reopen();
    for (auto name : jobPropertyNames()) {
        EXPECT_EQ(store->property(id, std::string(name)), props[std::string(name)]) << name;
        // An unset property of an existing job reads as an empty string, while a job that does not
        // exist gives no value, as the last check shows.
        EXPECT_EQ(store->property(empty, std::string(name)), "") << name;
    }
    auto all = store->properties(id);
    ASSERT_TRUE(all);
    // The full set holds the extra and the read-only names too, beside those a definition can set,
    // whether they have a value or not.
    EXPECT_EQ(all->size(), jobPropertyNames().size() + extraPropertyNames().size() + readOnlyPropertyNames().size());
    EXPECT_FALSE(store->property(999, "NAME"));
}

TEST_P(StoreTest, SetDeleteAndIdsAreNotReused)
{
    JobId a = store->createJob({{"NAME", "a"}});
    // The empty last argument means that the change is made without a check.
    EXPECT_TRUE(store->updateJob(a, {{"DISABLED", "Y"}}, {}).ok());
    EXPECT_EQ(store->property(a, "DISABLED"), "Y");
    EXPECT_EQ(store->updateJob(a + 100, {{"DISABLED", "Y"}}, {}).error().code, protocol::kNoSuchJob);
    EXPECT_TRUE(store->deleteJob(a));
    // Deleting again answers false, so a caller can tell that there was nothing left to delete.
    EXPECT_FALSE(store->deleteJob(a));
    EXPECT_FALSE(store->exists(a));
    // The deleted job had the highest id, which is the case where numbering by the highest
    // existing id plus one would hand the same id out again.
    EXPECT_GT(store->createJob({{"NAME", "b"}}), a);
}

TEST_P(StoreTest, ListKeepsTheJobsOfOneFolderTogether)
{
    // Each folder's jobs are created apart from each other, so the order of creation can't pass
    // for the right result.
    const char* folders[] = {"B", "A", "", "B", "A", ""};
    for (int i = 0; i < 6; ++i)
        store->createJob(
            {{"NAME", "job" + std::to_string(i)}, {"FOLDER_NAME", folders[i]}, {"DISABLED", i % 2 ? "Y" : "N"}});
    auto jobs = store->list({"FOLDER_NAME", "DISABLED"});
    ASSERT_EQ(jobs.size(), 6u);
    std::vector<std::string> order;
    for (const auto& j : jobs)
        order.push_back(j.values[0] + ":" + j.name + ":" + j.values[1]);
    // The unfoldered jobs 2 and 5 come first, then 1 and 4 in A, then 0 and 3 in B; within a
    // folder the ids ascend. Odd numbers were created disabled, and the values stand in the order
    // in which they were asked for.
    EXPECT_EQ(order, (std::vector<std::string>{":job2:N", ":job5:Y", "A:job1:Y", "A:job4:N", "B:job0:N", "B:job3:Y"}));
    // Asking for no properties still lists the jobs, each with no values.
    EXPECT_TRUE(store->list({})[0].values.empty());
}

TEST_P(StoreTest, RunsAreRecordedNewestFirstAndFeedLastRun)
{
    JobId id = store->createJob({{"NAME", "r"}});
    // A job that has not run yet has an empty status, not a missing one.
    EXPECT_EQ(store->property(id, "LAST_RUN_STATUS"), "");
    auto r1 = store->startRun(id, 1000, RunTrigger::Manual);
    store->finishRun(r1, 3500, 0, RunStatus::Succeeded, "out1", 0);
    auto r2 = store->startRun(id, 5000, RunTrigger::Manual);
    // LAST_RUN_STATUS follows the newest run, here one still going, although an older run has
    // succeeded. The list must give the same answer as the single property.
    EXPECT_EQ(store->property(id, "LAST_RUN_STATUS"), "running");
    EXPECT_EQ(store->list({"LAST_RUN_STATUS"})[0].values[0], "running");
    EXPECT_FALSE(store->property(id, "LAST_RUN_TIME")->empty());

    // Answers how many runs it changed: the second one alone, because the first had already ended.
    EXPECT_EQ(store->markRunningInterrupted(9000), 1);
    reopen();
    auto runs = store->runs(id, 50);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, r2);
    EXPECT_EQ(runs[0].status, RunStatus::Interrupted);
    EXPECT_EQ(runs[1].status, RunStatus::Succeeded);
    EXPECT_EQ(runs[1].exitCode, 0);
    EXPECT_EQ(runs[1].output, "out1");
    // From 1000 to 3500: the times of a finished run are not touched by the interruption at 9000.
    EXPECT_EQ(runs[1].endedMs - runs[1].startedMs, 2500);
    EXPECT_EQ(store->runs(id, 1).size(), 1u);
    // Deleting the job drops its runs.
    store->deleteJob(id);
    EXPECT_TRUE(store->runs(id, 50).empty());
    EXPECT_EQ(store->integrityCheck(), "ok");
}

// What a run is started from: read again after every change of the job, however it came, and not mistaken
// for another job's.
TEST_P(StoreTest, TheJobARunStartsFromIsTheJobAsItIsNow)
{
    JobId id = store->createJob({{"NAME", "a"}, {"COMMAND", "echo one"}});
    JobId other = store->createJob({{"NAME", "b"}, {"COMMAND", "echo other"}});
    // A missing job is turned into a text, so that a deletion can be compared like any other
    // state.
    auto command = [&](JobId job) {
        auto p = store->jobProperties(job);
        return p ? p->at("COMMAND") : std::string("(no job)");
    };
    // Both jobs are read once before anything changes, so that whatever a store might keep from
    // these reads would show as out of date below.
    EXPECT_EQ(command(id), "echo one");
    EXPECT_EQ(command(other), "echo other");
    // Writes that leave the job as it was.
    auto run = store->startRun(id, 1000, RunTrigger::Manual);
    store->finishRun(run, 2000, 0, RunStatus::Succeeded, "one", 0);
    store->setLastScheduled(id, 3000);
    EXPECT_EQ(command(id), "echo one");

    ASSERT_TRUE(store->updateJob(id, {{"COMMAND", "echo two"}}, {}));
    EXPECT_EQ(command(id), "echo two");
    // A change its check refused leaves it as it was.
    EXPECT_FALSE(store->updateJob(id, {{"COMMAND", "echo three"}},
                                  [](const Properties&) -> Status { return fail(protocol::kInvalidValue, "no"); }));
    EXPECT_EQ(command(id), "echo two");
    EXPECT_EQ(command(other), "echo other");
    store->deleteJob(id);
    EXPECT_EQ(command(id), "(no job)");
    // After a restart the other job must still be found by its own id, with the deleted one gone.
    reopen();
    EXPECT_EQ(command(other), "echo other");
}

TEST_P(StoreTest, OldRunsAreDroppedBeyondTheRetention)
{
    JobId id = store->createJob({{"NAME", "r"}});
    JobId other = store->createJob({{"NAME", "o"}});
    store->finishRun(store->startRun(other, 1, RunTrigger::Manual), 2, 0, RunStatus::Succeeded, "", 0);
    // Started first and never finished, so it is the oldest run of the job and would be the first
    // to go if age alone counted.
    auto running = store->startRun(id, 0, RunTrigger::Manual);
    // Five more than are kept. The output of each is its number, which tells afterwards which ones
    // stayed.
    for (int i = 0; i < Store::kRunsKept + 5; ++i)
        store->finishRun(store->startRun(id, i + 1, RunTrigger::Manual), i + 2, 0, RunStatus::Succeeded,
                         std::to_string(i), 0);
    auto runs = store->runs(id, 1000);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(Store::kRunsKept) + 1); // plus the one still running
    // The numbers begin at 0, so the last of kRunsKept + 5 runs is number kRunsKept + 4.
    EXPECT_EQ(runs.front().output, std::to_string(Store::kRunsKept + 4));
    EXPECT_EQ(runs.back().id, running);
    // The limit counts for each job by itself: the many runs of one job do not push out the single
    // run of another.
    EXPECT_EQ(store->runs(other, 1000).size(), 1u);
}

TEST_P(StoreTest, TagSurvivesReopening)
{
    // The tag must be made once and stored; one made at each opening would differ after the
    // restart.
    std::string tag = store->instanceTag();
    EXPECT_EQ(tag.size(), 32u);
    reopen();
    EXPECT_EQ(store->instanceTag(), tag);
}

TEST_P(StoreTest, FoldersAreOrderedByTheirBytesWhateverTheDatabaseCollation)
{
    // In bytes these begin with 62, 42, 61, 5f, 5a and c3 in hexadecimal, which gives B, Z, _x, a,
    // b and the accented letter. A language's collation would put a before B and could place the
    // underscore elsewhere.
    for (const char* folder : {"b", "B", "a", "_x", "Z", "\xc3\xa9"})
        store->createJob({{"NAME", folder}, {"FOLDER_NAME", folder}});
    std::vector<std::string> order;
    for (const auto& j : store->list({}))
        order.push_back(j.name);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "Z", "_x", "a", "b", "\xc3\xa9"}));
}

TEST_P(StoreTest, RunOutputKeepsEveryByte)
{
    JobId id = store->createJob({{"NAME", "bytes"}});
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    // The bytes ff and fe are not valid UTF-8, so a text column could refuse or change them.
    std::string output("a\0b\xff\xfe\r\n", 7);
    for (int c = 0; c < 256; ++c)
        output.push_back(static_cast<char>(c));
    // A run that timed out has no exit code, and it must come back as missing, not as 0.
    store->finishRun(store->startRun(id, 1, RunTrigger::Manual), 2, std::nullopt, RunStatus::TimedOut, output, 0);
    auto runs = store->runs(id, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].output, output);
    EXPECT_FALSE(runs[0].exitCode);
    EXPECT_EQ(runs[0].status, RunStatus::TimedOut);
}

TEST_P(StoreTest, LiveOutputIsKeptWithinItsBoundAndReadFromAnyPosition)
{
    // Positions count from the first byte the run ever wrote, dropped ones included. A reader can
    // therefore go on from where it stopped even after the beginning has been cut away.
    JobId job = store->createJob({{"NAME", "j"}});
    auto run = store->startRun(job, 1, RunTrigger::Schedule);
    store->appendRunOutput(run, "abcd", 6);
    store->appendRunOutput(run, std::string("ef\0gh", 5), 6); // any bytes; 9 written, the last 6 kept
    auto all = store->runOutput(run, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, RunStatus::Running);
    EXPECT_EQ(all->droppedBytes, 3);
    EXPECT_EQ(all->bytes, std::string("def\0gh", 6));
    // The nine bytes written are at positions 0 to 8, so 7 gives the last two, and 9, the position
    // just past the end, gives an empty text.
    EXPECT_EQ(store->runOutput(run, 7)->bytes, "gh");
    EXPECT_EQ(store->runOutput(run, 9)->bytes, "");
    store->appendRunOutput(run, "\xff\xfe", 6);
    // Two more bytes make eleven written; the last six begin at position 5, so five are now
    // dropped.
    EXPECT_EQ(store->runOutput(run, 0)->bytes, std::string("f\0gh\xff\xfe", 6));
    EXPECT_EQ(store->run(run)->outputSize, 6);
    EXPECT_EQ(store->run(run)->droppedBytes, 5);
    // The final output replaces what was collected live, and its own count of dropped bytes
    // replaces the old one.
    store->finishRun(run, 2, 0, RunStatus::Succeeded, "final", 4);
    store->appendRunOutput(run, "late", 6); // an ended run takes no more
    auto ended = store->runOutput(run, 0);
    EXPECT_EQ(ended->bytes, "final");
    EXPECT_EQ(ended->droppedBytes, 4);
    EXPECT_EQ(ended->status, RunStatus::Succeeded);
    // With four bytes dropped, position 6 is two bytes into "final".
    EXPECT_EQ(store->runOutput(run, 6)->bytes, "nal");
    // A run that does not exist gives no result, unlike a position at the end, which gives an
    // empty one.
    EXPECT_FALSE(store->runOutput(run + 1, 0));
}

// What the store has written so far, in bytes: SQLite's writes of this process, PostgreSQL's log.
std::int64_t bytesWritten(const std::string& location)
{
    if (isSharedStore(location))
        return std::stoll(
            test::PgCluster::shared().admin("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint"));
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// A long run's output comes in pieces of some 64 KiB with the last 1 MiB kept: each piece costs about its own
// size in writes, not the whole kept part again; what is read is the last 1 MiB whatever the pieces' sizes.
TEST_P(StoreTest, ARunsOutputIsAppendedNotRewrittenForEveryPiece)
{
    constexpr std::size_t kKept = 1 << 20;
    JobId job = store->createJob({{"NAME", "long"}});
    auto run = store->startRun(job, 1, RunTrigger::Manual);
    std::mt19937 random(7);
    std::string all;
    const std::int64_t before = bytesWritten(location);
    for (std::size_t i = 0; all.size() < 4 * kKept; ++i) {
        std::string piece((64 << 10) + i * 37 % 4099, '\0'); // sizes that never meet the bound exactly
        for (auto& c : piece)
            c = static_cast<char>(random());
        store->appendRunOutput(run, piece, kKept);
        all += piece;
    }
    const std::int64_t written = bytesWritten(location) - before;
    EXPECT_LT(written, static_cast<std::int64_t>(5 * all.size())) << written << " bytes written for " << all.size();

    const std::int64_t dropped = static_cast<std::int64_t>(all.size() - kKept);
    auto out = store->runOutput(run, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->droppedBytes, dropped);
    EXPECT_TRUE(out->bytes == all.substr(all.size() - kKept)) << out->bytes.size();
    EXPECT_TRUE(store->runOutput(run, dropped + 70000)->bytes == all.substr(dropped + 70000));
    EXPECT_EQ(store->run(run)->outputSize, static_cast<std::int64_t>(kKept));
    EXPECT_EQ(store->run(run)->droppedBytes, dropped);
    auto listed = store->runs(job, 1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].output == all.substr(all.size() - kKept));
    // A piece larger than the bound keeps only its own end.
    std::string big(kKept + 5, 'x');
    big.back() = 'y';
    store->appendRunOutput(run, big, kKept);
    EXPECT_TRUE(store->runOutput(run, 0)->bytes == big.substr(5));
    EXPECT_EQ(store->runOutput(run, 0)->droppedBytes, static_cast<std::int64_t>(all.size() + 5));
    store->finishRun(run, 2, 0, RunStatus::Succeeded, "end", 9);
    EXPECT_EQ(store->runOutput(run, 0)->bytes, "end");
    EXPECT_EQ(store->runs(job, 1)[0].output, "end");
}

TEST_P(StoreTest, TheRunHistoryIsPagedByKindNewestFirst)
{
    JobId a = store->createJob({{"NAME", "a"}});
    JobId b = store->createJob({{"NAME", "b"}});
    auto a1 = store->startRun(a, 10, RunTrigger::Manual);
    // A command run belongs to no job. It is started between the runs of the jobs, so that its id
    // lies among theirs and a page that failed to tell the kinds apart would include it.
    auto cmd = store->startCommandRun("echo 'hi' $HOME", 11);
    auto b1 = store->startRun(b, 12, RunTrigger::CatchUp);
    auto a2 = store->startRun(a, 13, RunTrigger::Schedule);
    // Seven bytes were dropped before the three that are kept; the two counts are checked
    // separately below.
    store->finishRun(a1, 20, std::nullopt, RunStatus::Cancelled, "xyz", 7);
    store->finishRun(cmd, 21, 0, RunStatus::Succeeded, "hi\n", 0);
    reopen();

    auto ids = [](const std::vector<RunRecord>& runs) {
        std::vector<std::int64_t> out;
        for (const auto& r : runs) {
            EXPECT_TRUE(r.output.empty()); // a page carries sizes, not output
            out.push_back(r.id);
        }
        return out;
    };
    using Ids = std::vector<std::int64_t>;
    // The four fields of a query are the job, whether command runs are wanted, the largest number
    // of runs, and the run id before which the page begins, with 0 for the newest.
    struct Page {
        RunQuery query;
        Ids expected;
    };
    // The third page continues the second: one run per page gives a2, and asking for what lies
    // before a2 gives a1. With no job named, the runs of both jobs come together but without the
    // command run; nothing lies before the sole command run, and an unknown job has an empty
    // history.
    for (const Page& p : {Page{{a, false, 50, 0}, {a2, a1}}, Page{{a, false, 1, 0}, {a2}},
                          Page{{a, false, 50, a2}, {a1}}, Page{{std::nullopt, false, 50, 0}, {a2, b1, a1}},
                          Page{{std::nullopt, false, 2, b1}, {a1}}, Page{{std::nullopt, true, 50, 0}, {cmd}},
                          Page{{std::nullopt, true, 50, cmd}, {}}, Page{{b + 100, false, 50, 0}, {}}})
        EXPECT_EQ(ids(store->runs(p.query)), p.expected) << p.query.job.value_or(0) << " " << p.query.before;

    auto cancelled = store->run(a1);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->jobId, a);
    EXPECT_EQ(cancelled->status, RunStatus::Cancelled);
    EXPECT_FALSE(cancelled->exitCode);
    EXPECT_EQ(cancelled->droppedBytes, 7);
    EXPECT_EQ(cancelled->outputSize, 3);
    EXPECT_EQ(cancelled->endedMs, 20);
    EXPECT_EQ(store->runs(a, 10).back().status, RunStatus::Cancelled);
    EXPECT_EQ(store->run(b1)->trigger, RunTrigger::CatchUp);
    EXPECT_EQ(store->run(a2)->trigger, RunTrigger::Schedule);
    auto command = store->run(cmd);
    // Job 0 stands for no job in a command run's record.
    EXPECT_EQ(command->jobId, 0);
    EXPECT_EQ(command->command, "echo 'hi' $HOME");
    EXPECT_EQ(command->status, RunStatus::Succeeded);
    EXPECT_EQ(command->outputSize, 3);
    EXPECT_FALSE(store->run(cmd + 100));
    EXPECT_EQ(store->integrityCheck(), "ok");

    // The shell commands' runs are kept like a job's: the newest kRunsKept, never one still running.
    auto running = store->startCommandRun("sleep", 30);
    // Counting the earlier command, kRunsKept + 3 commands have ended. The newest kRunsKept of
    // them stay, and the sleeping one stays in addition although it is older than those.
    for (int i = 0; i < Store::kRunsKept + 2; ++i)
        store->finishRun(store->startCommandRun("true", 31 + i), 40 + i, 0, RunStatus::Succeeded, "", 0);
    RunQuery commands{std::nullopt, true, 500, 0};
    auto kept = store->runs(commands);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(Store::kRunsKept) + 1);
    EXPECT_EQ(kept.back().id, running);
    EXPECT_EQ(ids(store->runs({a, false, 50, 0})), (Ids{a2, a1})); // the jobs' runs are not touched
}

TEST_P(StoreTest, TokensAreKeptByNameAndFoundByTheirHash)
{
    ASSERT_TRUE(store->addToken({"ci", "h1", Role::Operator, "ann", 100, 0, 5000}).ok());
    ASSERT_TRUE(store->addToken({"backup", "h2", Role::Viewer, "bob", 200, 0, 0}).ok());
    // The same name with another hash: it is refused and must not replace the first, which the
    // later searches for h1 and h3 confirm.
    auto taken = store->addToken({"ci", "h3", Role::Viewer, "eve", 300, 0, 0});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, protocol::kInvalidValue);
    reopen();

    auto all = store->tokens();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "backup"); // by name
    EXPECT_EQ(all[1].name, "ci");
    auto ci = store->tokenByHash("h1");
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->name, "ci");
    EXPECT_EQ(ci->role, Role::Operator);
    EXPECT_EQ(ci->createdBy, "ann");
    EXPECT_EQ(ci->createdMs, 100);
    EXPECT_EQ(ci->expiresMs, 5000);
    EXPECT_EQ(ci->lastUsedMs, 0);
    EXPECT_FALSE(store->tokenByHash("h3"));

    store->touchToken("ci", 900);
    store->touchToken("ci", 800); // a late writer never moves it back
    EXPECT_EQ(store->tokenByHash("h1")->lastUsedMs, 900);
    // Using one token leaves the time of the other alone.
    EXPECT_EQ(store->tokenByHash("h2")->lastUsedMs, 0);
    EXPECT_TRUE(store->removeToken("ci"));
    EXPECT_FALSE(store->removeToken("ci"));
    // Once removed, the token can no longer be found by the hash a request would bring.
    EXPECT_FALSE(store->tokenByHash("h1"));
    EXPECT_EQ(store->tokens().size(), 1u);
}

TEST_P(StoreTest, TokenCommandsAddListAndRevokeOnTheServersMachine)
{
    // Hides the fixture's pointer of the same name, since the token commands take a reference.
    Store& store = *this->store;
    std::ostringstream out, err;
    ASSERT_EQ(tokenAdd(store, "backup", "operator", "30d", out, err), 0) << err.str();
    // The first line of the output is the secret itself; whatever follows it is not part of the
    // token.
    const std::string secret = out.str().substr(0, out.str().find('\n'));
    Tokens tokens(store);
    auto used = tokens.use(secret, nowMs());
    ASSERT_TRUE(used);
    EXPECT_EQ(used->role, Role::Operator);
    // 30 days are 2,592,000,000 ms. The expiry was counted from a moment earlier than the one
    // here, so a minute's difference is allowed.
    EXPECT_NEAR(static_cast<double>(used->expiresMs - nowMs()), 30.0 * 86400 * 1000, 60000.0);

    struct Bad {
        std::string name, role, expires;
        int exit;
    };
    // The first four are wrong in their arguments, an unknown role, an unreadable or zero duration
    // and a name with a space, and exit with 2. The last is well formed but takes a name already
    // in use, which the store refuses, and exits with 1.
    for (const Bad& b : {Bad{"x", "root", "", 2}, Bad{"x", "viewer", "soon", 2}, Bad{"x", "viewer", "0d", 2},
                         Bad{"bad name", "viewer", "", 2}, Bad{"backup", "viewer", "", 1}}) {
        std::ostringstream o, e;
        EXPECT_EQ(tokenAdd(store, b.name, b.role, b.expires, o, e), b.exit) << b.name << " " << b.role;
        // Nothing goes to the normal output on a failure, so a script that reads the token from
        // there can't take a message for one.
        EXPECT_TRUE(o.str().empty());
        EXPECT_FALSE(e.str().empty());
    }
    std::ostringstream list;
    EXPECT_EQ(tokenList(store, list), 0);
    EXPECT_NE(list.str().find("backup"), std::string::npos);
    EXPECT_NE(list.str().find("operator"), std::string::npos);
    // The list shows names and roles but not the secret, which was printed once when the token was
    // made.
    EXPECT_EQ(list.str().find(secret), std::string::npos);

    std::ostringstream o2, e2;
    EXPECT_EQ(tokenRevoke(store, "backup", o2, e2), 0);
    // The token stops working at once, for a Tokens object that has already accepted it as well.
    EXPECT_FALSE(tokens.use(secret, nowMs()));
    EXPECT_EQ(tokenRevoke(store, "backup", o2, e2), 1);
}

TEST_P(StoreTest, StoresOpenedTogetherOnAFreshLocationAllWork)
{
    // The fixture has already set up its own location, so it is given up here for one that no
    // store has opened.
    store.reset();
    location = GetParam().location(dir); // not created yet
    // The SQLite location is a fixed name in the test's folder and exists by now, so another name
    // is needed; PostgreSQL was just asked for another database.
    if (std::string(GetParam().name) == "Sqlite")
        location = dir.file("fresh.db");
    // Sized before the threads start, so that each writes to its own element and no lock is
    // needed.
    std::vector<std::unique_ptr<Store>> stores(6);
    std::vector<std::string> errors(stores.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a thread ends the whole program. Kept as text, it appears
            // in the assertion after the threads are joined.
            try {
                stores[i] = openStore(location);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < stores.size(); ++i) {
        ASSERT_TRUE(stores[i]) << errors[i];
        // The same tag in each shows that the stores agreed on one setup, however many of them
        // found the location empty.
        EXPECT_EQ(stores[i]->instanceTag(), stores[0]->instanceTag());
    }
    // Written through one store and read through another, which shows that they work on the same
    // data.
    JobId id = stores[1]->createJob({{"NAME", "shared"}});
    EXPECT_EQ(stores[4]->property(id, "NAME"), "shared");
    EXPECT_EQ(stores[5]->integrityCheck(), "ok");
}

TEST_P(StoreTest, AChangeIsCheckedAgainstTheJobAsAConcurrentChangeLeftIt)
{
    // Each change alone leaves a weekday; both together would leave none. The check must see the other
    // change's result, so exactly one of two concurrent changes passes.
    const JobCheck oneDayLeft = [](const Properties& after) -> Status {
        // Sees the job as it would be after the change, not just the properties being changed.
        if (after.at("MONDAY") != "Y" && after.at("TUESDAY") != "Y")
            return fail(protocol::kInvalidValue, "no weekday left");
        return {};
    };
    // A second store on the same location, so that the two changes come through different store
    // objects and have to be ordered by the database.
    auto other = openStore(location);
    // Whether the two updates really overlap depends on timing, so the race is run many times,
    // each round on a new job.
    for (int round = 0; round < 50; ++round) {
        JobId id = store->createJob({{"NAME", "w"}, {"MONDAY", "Y"}, {"TUESDAY", "Y"}});
        std::atomic<int> accepted{0};
        std::thread monday([&] { accepted += store->updateJob(id, {{"MONDAY", "N"}}, oneDayLeft).ok(); });
        std::thread tuesday([&] { accepted += other->updateJob(id, {{"TUESDAY", "N"}}, oneDayLeft).ok(); });
        monday.join();
        tuesday.join();
        // Two accepted changes would mean that both checks saw the job before the other's change,
        // leaving no weekday; none accepted would mean that a valid change was lost.
        ASSERT_EQ(accepted, 1) << "round " << round;
        EXPECT_TRUE(store->property(id, "MONDAY") == "Y" || store->property(id, "TUESDAY") == "Y");
    }
    // An unknown job is reported as such and not as a change its check refused.
    EXPECT_EQ(store->updateJob(999999, {{"MONDAY", "N"}}, oneDayLeft).error().code, protocol::kNoSuchJob);
}

TEST(SqliteStoreLimits, ALargeWriteLeavesNoLargeLogAndAFullDiskRefusesNewWork)
{
    test::TempDir dir;
    SqliteStore::Limits limits;
    // 4 MiB, a tenth of the output written below, so this one write is enough to carry the log
    // past its limit.
    limits.walCheckpointBytes = 4 << 20;
    {
        SqliteStore store(dir.file("jobs.db"), limits);
        JobId id = store.createJob({{"NAME", "big"}});
        auto run = store.startRun(id, 1, RunTrigger::Manual);
        store.finishRun(run, 2, 0, RunStatus::Succeeded, std::string(40 << 20, 'x'), 0);
        // The log's file keeps its size when it is merely begun again, so a small file shows that
        // it was really cut back. The output is read afterwards to show that nothing was lost with
        // it.
        EXPECT_LE(std::filesystem::file_size(dir.file("jobs.db-wal")), limits.walCheckpointBytes);
        EXPECT_EQ(store.runs(id, 1).at(0).output.size(), 40u << 20);
    }
    // No disk has this much free space, so the limit takes effect without one having to be filled.
    limits.minFreeBytes = ~0ull; // more than any disk has
    // Opening works in spite of the limit; what is refused is new work, a job or a run. The first
    // store was closed at the end of its block.
    SqliteStore full(dir.file("jobs.db"), limits);
    EXPECT_THROW(full.createJob({{"NAME", "x"}}), StoreFull);
    EXPECT_THROW(full.startRun(1, 3, RunTrigger::Manual), StoreFull);
    EXPECT_TRUE(full.deleteJob(1)); // freeing space still works
}

// Readers keep their read transaction from one read to the next; a read must still see every write
// acknowledged before it was asked, whoever wrote it. Each round's readers (threads of their own, and this
// one throughout) read before the write, so each holds a snapshot from before it, then read again after.
TEST(SqliteStoreReads, AReadSeesEveryWriteAcknowledgedBeforeItWhoeverWroteIt)
{
    test::TempDir dir;
    const std::string file = dir.file("jobs.db");
    SqliteStore store(file);
    const JobId id = store.createJob({{"NAME", "v0"}});
    SqliteStore other(file); // another connection to the file in this process
    // Each writer answers the job to read afterwards, because the first one creates a new job for
    // its value while the others rename the existing one.
    struct Writer {
        const char* who;
        std::function<JobId(const std::string&)> write; // the job whose NAME is now the value
    };
    const Writer writers[] = {
        {"this store, a grouped write",
         [&](const std::string& v) {
             return store.createJob({{"NAME", v}});
         }},
        {"this store, a write of its own",
         [&](const std::string& v) {
             EXPECT_TRUE(store.updateJob(id, {{"NAME", v}}, {}).ok());
             return id;
         }},
        {"another store on the file",
         [&](const std::string& v) {
             EXPECT_TRUE(other.updateJob(id, {{"NAME", v}}, {}).ok());
             return id;
         }},
        {"another process",
         [&](const std::string& v) {
             // A program of its own, so that the change reaches the file without this process
             // knowing of it; nothing kept in memory here could give it away. The values are bound
             // in Python, not pasted into the SQL.
             const std::string py =
                 "python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                 "c.execute('UPDATE jobs SET NAME = ? WHERE id = ?', (sys.argv[2], int(sys.argv[3]))); "
                 "c.commit()\" " +
                 file + " " + v + " " + std::to_string(id);
             EXPECT_EQ(std::system(py.c_str()), 0);
             return id;
         }},
    };
    constexpr int kReaders = 4;
    int n = 0;
    for (const Writer& w : writers) {
        for (int round = 0; round < 3; ++round) {
            const std::string value = "v" + std::to_string(++n);
            // All the readers and this thread meet here twice in each round: first when each has
            // read and holds its snapshot, then when the write has been acknowledged.
            std::barrier sync(kReaders + 1);
            // Set before the second meeting and read after it, so the readers look at the job this
            // round's write concerned.
            std::atomic<JobId> written{0};
            std::vector<std::thread> readers;
            std::vector<std::optional<std::string>> seen(kReaders);
            for (int r = 0; r < kReaders; ++r)
                readers.emplace_back([&, r] {
                    (void)store.property(id, "NAME");
                    (void)store.exists(id + 1000);
                    // The first wait ends when everyone holds an old snapshot, the second when the
                    // write is done. Without the first, a reader could begin after the write and
                    // would see the value in any case.
                    sync.arrive_and_wait();
                    sync.arrive_and_wait();
                    seen[static_cast<std::size_t>(r)] = store.property(written, "NAME");
                });
            (void)store.property(id, "NAME");
            sync.arrive_and_wait();
            written = w.write(value);
            // This thread checks while the readers still wait, so its read is the first after the
            // write.
            EXPECT_EQ(store.property(written, "NAME"), value) << w.who;
            sync.arrive_and_wait();
            for (auto& t : readers)
                t.join();
            // Compared after the threads have been joined, when no one writes to the results any
            // more.
            for (const auto& s : seen)
                EXPECT_EQ(s, value) << w.who << ", round " << round;
        }
    }
    // Gone is seen as gone.
    ASSERT_TRUE(store.exists(id));
    // The deletion goes through the other store, after this one has just answered that the job
    // exists.
    EXPECT_TRUE(other.deleteJob(id));
    EXPECT_FALSE(store.exists(id));
    EXPECT_FALSE(store.property(id, "NAME"));
}

// Cutting the log back waits for every reader to leave it, so the snapshots readers keep between reads must
// not hold it: readers idle with their snapshot, then a write long enough to cut the log back.
TEST(SqliteStoreReads, SnapshotsKeptByIdleReadersDoNotKeepTheLogLong)
{
    test::TempDir dir;
    SqliteStore::Limits limits;
    // 1 MiB; the write below is four times that.
    limits.walCheckpointBytes = 1 << 20;
    SqliteStore store(dir.file("jobs.db"), limits);
    const JobId id = store.createJob({{"NAME", "big"}});
    std::vector<std::thread> readers;
    // Each thread reads once and ends, so that its snapshot would be left behind with no later
    // read to renew it.
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&] { EXPECT_EQ(store.property(id, "NAME"), "big"); });
    for (auto& t : readers)
        t.join();
    // This thread keeps a snapshot too, and it is the one that writes next.
    EXPECT_EQ(store.property(id, "NAME"), "big");
    auto run = store.startRun(id, 1, RunTrigger::Manual);
    store.finishRun(run, 2, 0, RunStatus::Succeeded, std::string(4 << 20, 'x'), 0);
    EXPECT_LE(std::filesystem::file_size(dir.file("jobs.db-wal")), limits.walCheckpointBytes);
    EXPECT_EQ(store.runs(id, 1).at(0).output.size(), 4u << 20);
}

// Many small writes with idle readers holding snapshots: the log is still checkpointed and begun again from
// its start every thousand pages or so, as SQLite does by itself, rather than growing to the size at which it
// is cut back (which stalls every writer while the whole log is copied).
TEST(SqliteStoreReads, SnapshotsKeptByIdleReadersLetTheLogBeginAgain)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db")); // the log is cut back only past 64 MiB
    const JobId id = store.createJob({{"NAME", "j"}});
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&] { EXPECT_EQ(store.property(id, "NAME"), "j"); });
    for (auto& t : readers)
        t.join();
    // The number appended to the text makes each description different, so each update really
    // changes the row.
    const std::string text(3000, 'x'); // a page of the log or more for each write
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(store.updateJob(id, {{"DESCRIPTION", text + std::to_string(i)}}, {}).ok());
        // Every 500th write is followed by a read, which gives this thread a new snapshot in the
        // middle of the log instead of one from its beginning.
        if (i % 500 == 0) { // readers keep snapshots again as the writes go on
            EXPECT_EQ(store.property(id, "NAME"), "j");
        }
    }
    // 3000 writes of at least one page, 4096 bytes by SQLite's default, would come to about 12 MB
    // if the log were never begun again. That is above this bound but far below the size at which
    // it would be cut back.
    EXPECT_LE(std::filesystem::file_size(dir.file("jobs.db-wal")), 8u << 20);
    EXPECT_EQ(store.property(id, "DESCRIPTION"), text + "2999");
}

TEST_F(SqliteStoreTest, ConcurrentWritesShareCommitsAndAFailingOneSpoilsNoOther)
{
    constexpr int kThreads = 16, kEach = 50;
    // One list for each thread, which it alone fills; they are read after the threads are joined.
    std::vector<std::vector<JobId>> ids(kThreads);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                JobId id = store->createJob({{"NAME", std::to_string(t) + "-" + std::to_string(i)}});
                ids[t].push_back(id);
                store->setLastScheduled(id, 1000 + i);
                std::int64_t run = store->startRun(id, 5, RunTrigger::Manual);
                store->finishRun(run, 6, 0, RunStatus::Succeeded, "out", 0);
                try {
                    // Refused while the other threads' writes may share its commit, so an error
                    // that undid the whole group would take their jobs and runs with it.
                    store->startRun(id + 1000000, 5, RunTrigger::Manual); // no such job: refused, alone
                } catch (const std::exception&) {
                    ++refused;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // 16 threads with 50 rounds each make 800 refusals: none was dropped and none came through.
    EXPECT_EQ(refused, kThreads * kEach);
    // What was acknowledged has to be in the file, not just in the store that wrote it.
    reopen();
    auto marks = store->lastScheduled();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            JobId id = ids[t][i];
            EXPECT_EQ(store->property(id, "NAME"), std::to_string(t) + "-" + std::to_string(i));
            EXPECT_EQ(marks[id], 1000 + i);
            auto runs = store->runs(id, 10);
            // One run for each job, so a refused start has not left a row with a job that does
            // exist.
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].status, RunStatus::Succeeded);
            EXPECT_EQ(runs[0].output, "out");
        }
    EXPECT_EQ(store->integrityCheck(), "ok");
}

// A grouped write is answered only once its log is on the disk. A log file removed under the store cannot
// be synced any more: nothing written after that is acknowledged, and the store says so from then on.
TEST(SqliteStoreSync, AWriteWhoseLogCannotReachTheDiskIsNotAcknowledged)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db"));
    JobId kept = store.createJob({{"NAME", "kept"}});
    // True means that the file was there, which the test depends on: the store still uses a log it
    // has open but can no longer sync.
    ASSERT_TRUE(std::filesystem::remove(dir.file("jobs.db-wal")));
    EXPECT_THROW(store.createJob({{"NAME", "lost"}}), std::runtime_error);
    // A second write, of another kind, is refused too: the failure lasts and is not forgotten
    // after it was reported once.
    EXPECT_THROW(store.startRun(kept, 1, RunTrigger::Manual), std::runtime_error);
}

// 16 writers make 20 writes each, `write(store, job, writer, i)`, after the store's log file is gone, so that no
// sync can succeed; answers how many writes were acknowledged and how many refused.
std::pair<int, int> writesAfterTheLogIsLost(const std::function<void(SqliteStore&, JobId, int, int)>& write)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db"));
    JobId job = store.createJob({{"NAME", "kept"}});
    EXPECT_TRUE(std::filesystem::remove(dir.file("jobs.db-wal")));
    // Atomic because the 16 writers count at the same time.
    std::atomic<int> acknowledged{0}, refused{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 16; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                try {
                    write(store, job, w, i);
                    // Reached when the write returned without throwing, which is how a store
                    // acknowledges it.
                    ++acknowledged;
                } catch (const std::runtime_error&) {
                    ++refused;
                }
            }
        });
    for (auto& t : writers)
        t.join();
    // The two numbers add up to 320 when each write had an answer; a writer that hung would keep
    // the join above from returning.
    return {acknowledged.load(), refused.load()};
}

// Writers that share a group share its failed sync: every one of them is refused, not just the one that led
// the group, and no later group is trusted either.
TEST(SqliteStoreSync, EveryWriterOfAGroupWhoseSyncFailedIsRefused)
{
    // Each write here waits for the disk, and with 16 writers at once several of them can share a
    // group.
    auto [acknowledged, refused] = writesAfterTheLogIsLost([](SqliteStore& store, JobId, int, int) {
        store.createJob({{"NAME", "lost"}});
    });
    EXPECT_EQ(acknowledged, 0);
    EXPECT_EQ(refused, 16 * 20);
}

// Writers that only wait for their commit (a run's start) and writers that wait for the disk share groups;
// whoever of them holds the duty to sync, a failed sync refuses every durable write and every later wait for
// the durability of a commit, and none hangs.
TEST(SqliteStoreSync, MixedWritersOfAFailedSyncAreAllRefusedAndNoneHangs)
{
    auto [acknowledged, refused] = writesAfterTheLogIsLost([](SqliteStore& store, JobId job, int w, int i) {
        // Odd writers make writes that wait for the disk themselves; even ones start a run, which
        // returns earlier with a mark, and then wait for that mark. An error from either of the
        // two calls counts as one refusal, so the totals match those of the test above.
        if (w % 2) {
            store.createJob({{"NAME", "lost"}});
        } else {
            auto written = store.startRunWritten(job, i, RunTrigger::Manual);
            store.awaitDurable(written.mark);
        }
    });
    EXPECT_EQ(acknowledged, 0);
    EXPECT_EQ(refused, 16 * 20);
}

TEST_F(SqliteStoreTest, ScheduledJobsAreTheOnesTheSchedulerActsOnWithOnlyTheAskedProperties)
{
    // A blank schedule type means no schedule, and this job has nothing to do after an error
    // either, so the scheduler has no reason to see it.
    JobId manual = store->createJob({{"NAME", "m"}, {"COMMAND", "true"}, {"SCHEDULE_TYPE", " "}});
    JobId daily = store->createJob({{"NAME", "d"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}});
    JobId retry = store->createJob({{"NAME", "r"}, {"RETRY_ON_ERROR", "Y"}});
    JobId disable = store->createJob({{"NAME", "x"}, {"DISABLE_ON_ERROR", "Y"}});
    // An "N" counts like an unset property; this job has to be left out.
    store->createJob({{"NAME", "n"}, {"RETRY_ON_ERROR", "N"}, {"DISABLE_ON_ERROR", "N"}});
    store->setLastScheduled(daily, 42);
    // Several marks at once. Job 999 does not exist, and its mark must be passed over without
    // failing the others.
    store->setLastScheduled({{manual, 7}, {retry, 8}, {999, 9}});
    // The unknown name is left out of the answer and does not cause an error. Three jobs remain:
    // one for its schedule, one for its retry and one because an error disables it.
    auto jobs = store->scheduledJobs({"SCHEDULE_TYPE", "START_TIME", "NOT_A_PROPERTY"});
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].id, daily);
    EXPECT_EQ(jobs[0].properties, (Properties{{"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}}));
    EXPECT_EQ(jobs[0].lastScheduledMs, 42);
    EXPECT_EQ(jobs[1].id, retry);
    EXPECT_EQ(jobs[1].lastScheduledMs, 8);
    EXPECT_EQ(jobs[2].id, disable);
    // A job that has not been scheduled yet has no time at all, which is different from the time
    // 0.
    EXPECT_FALSE(jobs[2].lastScheduledMs);
    EXPECT_EQ(store->lastScheduled().count(999), 0u);
}

// A start-up's load: the jobs one at a time, each as the list gives it but without its empty values, the
// object handed over reused from row to row (a value of one job never shows in the next).
TEST_P(StoreTest, ScheduledJobsOneAtATimeAreTheListsWithoutEmptyValues)
{
    JobId a = store->createJob({{"NAME", "a"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}, {"ASYNC", "Y"}});
    JobId b = store->createJob({{"NAME", "b"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", ""}});
    store->createJob({{"NAME", "manual"}, {"COMMAND", "true"}});
    JobId c = store->createJob({{"NAME", "c"}, {"RETRY_ON_ERROR", "Y"}});
    store->setLastScheduled(a, 42);
    const auto& names = schedule::schedulerPropertyNames();
    std::vector<ScheduledJob> each;
    store->eachScheduledJob(names, [&](ScheduledJob& job) { each.push_back(job); });
    auto listed = store->scheduledJobs(names);
    ASSERT_EQ(each.size(), 3u);
    ASSERT_EQ(listed.size(), each.size());
    for (std::size_t i = 0; i < each.size(); ++i) {
        Properties nonEmpty;
        for (const auto& [name, value] : listed[i].properties)
            if (!value.empty())
                nonEmpty.emplace(name, value);
        EXPECT_EQ(each[i].id, listed[i].id);
        EXPECT_EQ(each[i].properties, nonEmpty);
        EXPECT_EQ(each[i].lastScheduledMs, listed[i].lastScheduledMs);
    }
    EXPECT_EQ(each[0].id, a);
    EXPECT_EQ(each[0].properties, (Properties{{"ASYNC", "Y"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}}));
    EXPECT_EQ(each[0].lastScheduledMs, 42);
    EXPECT_EQ(each[1].id, b);
    EXPECT_EQ(each[1].properties, (Properties{{"SCHEDULE_TYPE", "D"}}));
    EXPECT_FALSE(each[1].lastScheduledMs);
    EXPECT_EQ(each[2].id, c);
    EXPECT_EQ(each[2].properties, (Properties{{"RETRY_ON_ERROR", "Y"}}));
}

// Each property the scheduler acts on, with values that make it act and values that do not: the store's
// selection (its index and query) and the check the scheduler makes (schedulerActsOn) agree on every one.
TEST_P(StoreTest, AJobWithEachSchedulingPropertyIsSelectedByTheStoreAndTheSchedulerAlike)
{
    struct Case {
        std::string property, value;
        bool actsOn;
    };
    std::vector<Case> cases;
    for (const auto& p : kSchedulerActsOn) {
        const std::string name(p.property), text(p.text);
        if (p.test == ActsOnProperty::Test::NotBlank)
            cases.insert(cases.end(),
                         {{name, "D", true}, {name, "  W ", true}, {name, "   ", false}, {name, "", false}});
        else
            cases.insert(cases.end(),
                         {{name, text, true}, {name, " " + text + " ", true}, {name, "N", false}, {name, "", false}});
    }
    ASSERT_EQ(cases.size(), 4 * kSchedulerActsOn.size());
    std::map<JobId, const Case*> made;
    for (const auto& c : cases)
        made[store->createJob({{"NAME", c.property + "=" + c.value}, {c.property, c.value}})] = &c;
    std::set<JobId> selected;
    for (const auto& job : store->scheduledJobs(schedule::schedulerPropertyNames()))
        selected.insert(job.id);
    for (const auto& [id, c] : made) {
        SCOPED_TRACE(c->property + " = \"" + c->value + "\"");
        EXPECT_EQ(selected.count(id) > 0, c->actsOn);
        EXPECT_EQ(schedulerActsOn({{c->property, c->value}}), c->actsOn);
        EXPECT_EQ(schedulerActsOn(*store->properties(id)), c->actsOn);
    }
}

// A running run whose output an earlier server kept in the run's row goes on from there in pieces.
TEST_F(SqliteStoreTest, OutputKeptInTheRunsRowByAnEarlierServerGoesOnInPieces)
{
    const std::string path = dir.file("jobs.db");
    JobId job = store->createJob({{"NAME", "j"}});
    auto run = store->startRun(job, 1, RunTrigger::Manual);
    store.reset();
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("UPDATE runs SET output = 'abc', output_dropped = 2 WHERE id = " + std::to_string(run));
    }
    store = openStore(path);
    EXPECT_EQ(store->runOutput(run, 0)->bytes, "abc");
    store->appendRunOutput(run, "de", 4); // 7 bytes so far, the last 4 kept
    auto out = store->runOutput(run, 0);
    EXPECT_EQ(out->bytes, "bcde");
    EXPECT_EQ(out->droppedBytes, 3);
    EXPECT_EQ(store->run(run)->outputSize, 4);
    EXPECT_EQ(store->runs(job, 1)[0].output, "bcde");
}

// A store whose index of scheduled jobs was made for another list of properties gets it made again.
TEST_F(SqliteStoreTest, AnIndexOfScheduledJobsMadeForOtherPropertiesIsMadeAgain)
{
    const std::string path = dir.file("jobs.db");
    store.reset();
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("DROP INDEX jobs_scheduled");
        db.exec("CREATE INDEX jobs_scheduled ON jobs (id) WHERE trim(\"SCHEDULE_TYPE\", ' ') != ''");
    }
    store = openStore(path);
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    const std::string sql = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'jobs_scheduled'").getString();
    for (const auto& p : kSchedulerActsOn)
        EXPECT_NE(sql.find(std::string(p.property)), std::string::npos) << sql;
}

TEST_P(StoreTest, RunsLeftToAnEngineOutliveARestartUntilTheirEndIsRecorded)
{
    JobId id = store->createJob({{"NAME", "j"}});
    // Three runs of one job: one that depends on the server, one left to an engine, and one left
    // to an engine that has already ended.
    auto local = store->startRun(id, 10, RunTrigger::Manual);
    auto external = store->startRun(id, 20, RunTrigger::Schedule);
    auto ended = store->startRun(id, 30, RunTrigger::Manual);
    store->setRunEngine(external, "slurm", "1234");
    store->appendRunOutput(external, "abc", 1 << 20);
    store->setRunEngine(ended, "slurm", "1235");
    store->finishRun(ended, 40, 0, RunStatus::Succeeded, "ok", 0);
    reopen();

    // Only the local run is interrupted. The external one may still be going without the server,
    // and the third has its end recorded.
    EXPECT_EQ(store->markRunningInterrupted(50), 1);
    auto statusOf = [&](std::int64_t run) {
        for (const auto& r : store->runs(id, 10))
            if (r.id == run)
                return toString(r.status);
        return std::string("gone");
    };
    EXPECT_EQ(statusOf(local), "interrupted");
    EXPECT_EQ(statusOf(external), "running");
    auto resumable = store->resumableRuns();
    // Having an engine is not enough to be resumable, as the third run shows: the run must also
    // still be going.
    ASSERT_EQ(resumable.size(), 1u);
    EXPECT_EQ(resumable[0].runId, external);
    EXPECT_EQ(resumable[0].jobId, id);
    EXPECT_EQ(resumable[0].startedMs, 20);
    EXPECT_EQ(resumable[0].engine, "slurm");
    EXPECT_EQ(resumable[0].externalId, "1234");
    // What the row holds of the output so far.
    EXPECT_EQ(resumable[0].storedBytes, 3);

    // The whole output is handed over at the end, including the three bytes already stored, and
    // from then on there is nothing to resume.
    store->finishRun(external, 60, 2, RunStatus::Failed, "abcdef", 0);
    EXPECT_TRUE(store->resumableRuns().empty());
    EXPECT_EQ(statusOf(external), "failed");
}

// Where a run ran is kept with it, read by every query of runs, and left empty for runs of this machine.
TEST_P(StoreTest, ARunKeepsTheHostItRanOn)
{
    JobId id = store->createJob({{"NAME", "j"}});
    auto remote = store->startRun(id, 10, RunTrigger::Manual);
    auto local = store->startRun(id, 20, RunTrigger::Manual);
    store->setRunHost(remote, "ann@db01:2222");
    store->finishRun(remote, 30, 0, RunStatus::Succeeded, "ok", 0);
    reopen();
    ASSERT_TRUE(store->run(remote));
    EXPECT_EQ(store->run(remote)->host, "ann@db01:2222");
    EXPECT_EQ(store->run(local)->host, "");
    auto withOutput = store->runs(id, 10);
    ASSERT_EQ(withOutput.size(), 2u);
    EXPECT_EQ(withOutput[1].host, "ann@db01:2222");
    EXPECT_EQ(withOutput[1].output, "ok");
    RunQuery page;
    page.job = id;
    auto listed = store->runs(page);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].host, "");
    EXPECT_EQ(listed[1].host, "ann@db01:2222");
}

TEST_F(SqliteStoreTest, AStoreOfTheSecondSchemaGainsTheRunsEngineColumns)
{
    JobId id = store->createJob({{"NAME", "j"}});
    auto run = store->startRun(id, 10, RunTrigger::Manual);
    // The store must be closed before the file is altered, or it would go on with a schema that no
    // longer holds.
    store.reset();
    {
        // What a server before the engines left: no engine columns, schema 2.
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        db.exec("ALTER TABLE runs DROP COLUMN engine");
        db.exec("ALTER TABLE runs DROP COLUMN external_id");
        db.exec("UPDATE meta SET value = '2' WHERE key = 'schema'");
    }
    // Opening finds the older number and brings the file up to date before the checks below.
    reopen();
    EXPECT_TRUE(store->resumableRuns().empty());
    EXPECT_EQ(store->markRunningInterrupted(20), 1); // its runs end with it, as they did
    auto next = store->startRun(id, 30, RunTrigger::Manual);
    // The columns must be usable and not just present: the engine is written to a new run and
    // found again.
    store->setRunEngine(next, "slurm", "9");
    ASSERT_EQ(store->resumableRuns().size(), 1u);
    // The run from before the upgrade is still there, as the oldest.
    EXPECT_EQ(store->runs(id, 10).back().id, run);
    EXPECT_EQ(store->integrityCheck(), "ok");
}

// A store made before runs kept their host gains the column when it is opened; its runs read as local.
TEST_F(SqliteStoreTest, AStoreWithoutTheRunsHostColumnGainsIt)
{
    JobId id = store->createJob({{"NAME", "j"}});
    auto old = store->startRun(id, 10, RunTrigger::Manual);
    store.reset();
    {
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        db.exec("ALTER TABLE runs DROP COLUMN host");
    }
    reopen();
    EXPECT_EQ(store->run(old)->host, "");
    auto next = store->startRun(id, 20, RunTrigger::Manual);
    store->setRunHost(next, "db01");
    EXPECT_EQ(store->run(next)->host, "db01");
    EXPECT_EQ(store->integrityCheck(), "ok");
}

// Schema 4 indexed every run's status; schema 5 keeps only the runs still going in an index, and what looks
// for them (a job's run in progress, the runs a start marks interrupted) reads that index and finds them.
TEST_F(SqliteStoreTest, AStoreOfTheFourthSchemaIndexesOnlyTheRunsStillGoing)
{
    JobId id = store->createJob({{"NAME", "j"}, {"COMMAND", "true"}});
    std::int64_t ended = store->startRun(id, 1, RunTrigger::Manual);
    store->finishRun(ended, 2, 0, RunStatus::Succeeded, "", 0);
    std::int64_t going = store->startRun(id, 3, RunTrigger::Manual);
    store.reset();
    {
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        db.exec("DROP INDEX runs_running");
        db.exec("CREATE INDEX runs_by_status ON runs (status)");
        db.exec("UPDATE meta SET value = '4' WHERE key = 'schema'");
    }
    reopen();
    store.reset();
    {
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT value FROM meta WHERE key = 'schema'").getString(), "6");
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'runs_by_status'").getInt(), 0);
        SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT 1 FROM runs WHERE job_id = 1 AND status = 'running'");
        ASSERT_TRUE(plan.executeStep());
        EXPECT_NE(plan.getColumn(3).getString().find("runs_running"), std::string::npos)
            << plan.getColumn(3).getString();
    }
    reopen();
    EXPECT_EQ(store->markRunningInterrupted(10), 1);
    EXPECT_EQ(store->run(going)->status, RunStatus::Interrupted);
    EXPECT_EQ(store->run(ended)->status, RunStatus::Succeeded);
}

TEST_F(SqliteStoreTest, AStoreOfTheThirdSchemaListsFromItsNewIndexAlone)
{
    JobId late = store->createJob({{"NAME", "late"}, {"FOLDER_NAME", "B"}, {"DISABLED", "Y"}});
    JobId early = store->createJob({{"NAME", "early"}, {"FOLDER_NAME", "A"}});
    store.reset();
    {
        // What a server of schema 3 left: the folder index alone.
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        db.exec("DROP INDEX jobs_listed");
        db.exec("CREATE INDEX jobs_by_folder ON jobs (\"FOLDER_NAME\", id)");
        db.exec("UPDATE meta SET value = '3' WHERE key = 'schema'");
    }
    reopen();
    auto listed = store->list({"DISABLED", "FOLDER_NAME"});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, early);
    EXPECT_EQ(listed[1].id, late);
    EXPECT_EQ(listed[1].values, (std::vector<std::string>{"Y", "B"}));
    store.reset();
    SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT value FROM meta WHERE key = 'schema'").getString(), "6");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'jobs_by_folder'").getInt(), 0);
    // The client's list (name, DISABLED, FOLDER_NAME in folder order) needs no row of the table itself.
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT j.id, j.\"NAME\", j.\"DISABLED\", j.\"FOLDER_NAME\" "
                               "FROM jobs j ORDER BY j.\"FOLDER_NAME\", j.id");
    ASSERT_TRUE(plan.executeStep());
    EXPECT_NE(plan.getColumn(3).getString().find("COVERING INDEX jobs_listed"), std::string::npos)
        << plan.getColumn(3).getString();
}

// Another process holding the write lock longer than a statement's busy wait makes the writes of that time
// fail, every kind of them; once the lock is gone the store takes every kind of write again.
TEST(SqliteStoreFaults, WritesRefusedUnderAnOutsideLockWorkAgainOnceItIsGone)
{
    test::TempDir dir;
    SqliteStore::Limits limits;
    limits.busyWait = std::chrono::milliseconds(100);
    SqliteStore store(dir.file("jobs.db"), limits);
    JobId job = store.createJob({{"NAME", "j"}});
    std::int64_t open = store.startRun(job, 1, RunTrigger::Manual);

    // Each kind of write the server makes, as the scheduler, the API and the runner make them.
    const std::vector<std::pair<const char*, std::function<void(int)>>> writes = {
        {"create",
         [&](int i) {
             store.createJob({{"NAME", "n" + std::to_string(i)}});
         }},
        {"change",
         [&](int i) {
             ASSERT_TRUE(store.updateJob(job, {{"DESCRIPTION", std::to_string(i)}}, {}).ok());
         }},
        {"firing", [&](int i) { store.claimFiring(job, 1000 + i, 1000 + i, RunTrigger::Schedule, true); }},
        {"mark", [&](int i) { store.setLastScheduled(job, 5000 + i); }},
        {"run",
         [&](int i) {
             store.finishRun(store.startRun(job, i, RunTrigger::Manual), i, 0, RunStatus::Succeeded, "o", 0);
         }},
    };
    {
        SQLite::Database other(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        for (const auto& [name, write] : writes)
            EXPECT_ANY_THROW(write(0)) << name << " went through another process's write lock";
        other.exec("ROLLBACK");
    }
    for (int round = 1; round <= 3; ++round)
        for (const auto& [name, write] : writes) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(write(round));
        }
    store.finishRun(open, 2, 0, RunStatus::Succeeded, "done", 0);
    auto runs = store.runs(job, 100);
    auto first = std::find_if(runs.begin(), runs.end(), [&](const RunRecord& r) { return r.id == open; });
    ASSERT_NE(first, runs.end());
    EXPECT_EQ(first->status, RunStatus::Succeeded);
    EXPECT_EQ(store.integrityCheck(), "ok");
}

// A store made before a property was known (TIME_ZONE, CALENDAR) gains its column when it is opened, and
// its jobs keep every value they had.
TEST(SqliteStoreSchema, AStoreMadeWithoutAPropertysColumnGainsIt)
{
    test::TempDir dir;
    JobId id = 0;
    {
        SqliteStore old(dir.file("jobs.db"));
        id = old.createJob({{"NAME", "old"}, {"COMMAND", "true"}});
    }
    {
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
        db.exec("ALTER TABLE jobs DROP COLUMN \"TIME_ZONE\"");
        db.exec("ALTER TABLE jobs DROP COLUMN \"CALENDAR\"");
    }
    SqliteStore store(dir.file("jobs.db"));
    ASSERT_TRUE(store.updateJob(id, {{"TIME_ZONE", "Asia/Tokyo"}, {"CALENDAR", "bank"}}, {}).ok());
    EXPECT_EQ(store.property(id, "TIME_ZONE"), "Asia/Tokyo");
    EXPECT_EQ(store.property(id, "CALENDAR"), "bank");
    EXPECT_EQ(store.property(id, "COMMAND"), "true");
    EXPECT_EQ(store.integrityCheck(), "ok");
}

// --- Holiday calendars and the store's settings ---------------------------------------------------------

TEST_P(StoreTest, CalendarsKeepTheirDaysThroughChangesAndReopening)
{
    const std::int64_t stamp0 = store->calendarsStamp();
    EXPECT_TRUE(store->calendars().empty());
    ASSERT_TRUE(store->createCalendar("bank"));
    EXPECT_FALSE(store->createCalendar("bank")) << "a name is taken once";
    ASSERT_TRUE(store->createCalendar("empty"));
    EXPECT_TRUE(store->changeCalendar("bank", {{"2027-12-25", "2027-01-01", "2027-12-26"}, {}, false}));
    EXPECT_TRUE(store->changeCalendar("bank", {{"2027-01-01"}, {"2027-12-26", "2030-01-01"}, false}))
        << "adding a day it has, removing one it lacks: no error";
    EXPECT_FALSE(store->changeCalendar("none", {{"2027-01-01"}, {}, false}));
    reopen();
    auto all = store->calendars();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "bank");
    EXPECT_EQ(all[0].days, (std::vector<std::string>{"2027-01-01", "2027-12-25"}));
    EXPECT_EQ(all[1].name, "empty");
    EXPECT_TRUE(all[1].days.empty());

    EXPECT_TRUE(store->changeCalendar("bank", {{"2028-05-01"}, {}, true}));
    EXPECT_EQ(store->calendars()[0].days, (std::vector<std::string>{"2028-05-01"})) << "replace drops the old days";
    EXPECT_TRUE(store->deleteCalendar("bank"));
    EXPECT_FALSE(store->deleteCalendar("bank"));
    ASSERT_TRUE(store->createCalendar("bank"));
    EXPECT_TRUE(store->calendars()[0].days.empty()) << "a deleted calendar's days go with it";

    EXPECT_EQ(store->setting(Store::kZoneSetting), "");
    store->setSetting(Store::kZoneSetting, "Asia/Tokyo");
    reopen();
    EXPECT_EQ(store->setting(Store::kZoneSetting), "Asia/Tokyo");
    EXPECT_EQ(store->instanceTag().size(), 32u) << "settings live beside the store's own keys, not over them";
    EXPECT_GE(store->calendarsStamp(), stamp0 + 8) << "every write moves the stamp on";
}

TEST_P(StoreTest, TheDueTimeLedgerKeepsEachJobsNewestRecordsAndTheFirstWordOnEach)
{
    Store& s = *store;
    const JobId a = s.createJob({{"NAME", "a"}}), b = s.createJob({{"NAME", "b"}});
    std::vector<DueRecord> rows;
    for (int i = 1; i <= Store::kDueKept + 5; ++i)
        rows.push_back({a, i * 1000LL, 0, "missed", "", 0});
    rows.push_back({b, 7000, 0, "started", "run 3", 3});
    rows.push_back({b, 7000, 0, "skipped", "a second word on the same due time", 0});
    s.recordDue(rows);
    auto kept = s.dueRecords(a, Store::kDueKept + 10);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(Store::kDueKept));
    EXPECT_EQ(kept.front().dueMs, (Store::kDueKept + 5) * 1000LL);
    EXPECT_EQ(kept.back().dueMs, 6000);
    auto other = s.dueRecords(b, 10);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].fate, "started") << "the first word on a due time stands";
    s.deleteJob(a);
    EXPECT_TRUE(s.dueRecords(a, 10).empty());
}

// Grants on folders: one per who and pattern (a second put changes its role), kept across a reopen, and
// gone with the user they name, so a user added later under the same name starts without them.
TEST_P(StoreTest, GrantsArePutChangedAndRemovedAndGoWithTheirUser)
{
    GrantTable& grants = store->grantTable();
    EXPECT_TRUE(grants.putGrant({"fay", "Finance/*", Role::Viewer}));
    EXPECT_TRUE(grants.putGrant({"fay", "Finance", Role::Operator}));
    EXPECT_TRUE(grants.putGrant({"@ops", "*", Role::Operator}));
    EXPECT_FALSE(grants.putGrant({"fay", "Finance/*", Role::Operator}));
    reopen();
    auto all = store->grantTable().grants();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].who, "@ops");
    EXPECT_EQ(all[1].pattern, "Finance");
    EXPECT_EQ(all[2].pattern, "Finance/*");
    EXPECT_EQ(all[2].role, Role::Operator);

    EXPECT_TRUE(store->grantTable().removeGrant("@ops", "*"));
    EXPECT_FALSE(store->grantTable().removeGrant("@ops", "*"));
    ASSERT_TRUE(store->userTable().addUser({"fay", Role::None, "hash"}));
    EXPECT_EQ(store->userTable().user("fay")->role, Role::None);
    ASSERT_TRUE(store->userTable().removeUser("fay"));
    EXPECT_TRUE(store->grantTable().grants().empty());
}
