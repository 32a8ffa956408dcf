#include "server/SqliteStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "PgCluster.h"
#include "TestSupport.h"
#include "server/PgStore.h"
#include "server/Properties.h"

using namespace zarnexd;

namespace {
// Where a store lives, per backend: every case below runs on each, through openStore as the server does.
struct Backend {
    const char* name;
    std::function<std::string(const test::TempDir&)> location;
};

void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

const Backend kBackends[] = {
    {"Sqlite", [](const test::TempDir& dir) { return dir.file("jobs.db"); }},
    {"Postgresql", [](const test::TempDir&) { return test::PgCluster::shared().createDatabase(); }},
};

struct StoreTest : ::testing::TestWithParam<Backend> {
    test::TempDir dir;
    std::string location = GetParam().location(dir);
    std::unique_ptr<Store> store = openStore(location);
    void reopen()
    {
        store.reset();
        store = openStore(location);
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });
} // namespace

TEST_P(StoreTest, EveryPropertyIsStoredAndUnsetOnesReadEmpty)
{
    std::map<std::string, std::string> props;
    int i = 0;
    for (auto name : jobPropertyNames())
        props[std::string(name)] = "v" + std::to_string(i++) + " ;'\"$(id)\n";
    JobId id = store->createJob(props);
    JobId empty = store->createJob({});
    EXPECT_GT(id, 0);
    EXPECT_GT(empty, id);
    reopen();
    for (auto name : jobPropertyNames()) {
        EXPECT_EQ(store->property(id, std::string(name)), props[std::string(name)]) << name;
        EXPECT_EQ(store->property(empty, std::string(name)), "") << name;
    }
    auto all = store->properties(id);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), jobPropertyNames().size() + extraPropertyNames().size() + readOnlyPropertyNames().size());
    EXPECT_FALSE(store->property(999, "NAME"));
}

TEST_P(StoreTest, SetDeleteAndIdsAreNotReused)
{
    JobId a = store->createJob({{"NAME", "a"}});
    EXPECT_TRUE(store->updateJob(a, {{"DISABLED", "Y"}}, {}).ok());
    EXPECT_EQ(store->property(a, "DISABLED"), "Y");
    EXPECT_EQ(store->updateJob(a + 100, {{"DISABLED", "Y"}}, {}).error().code, protocol::kNoSuchJob);
    EXPECT_TRUE(store->deleteJob(a));
    EXPECT_FALSE(store->deleteJob(a));
    EXPECT_FALSE(store->exists(a));
    EXPECT_GT(store->createJob({{"NAME", "b"}}), a);
}

TEST_P(StoreTest, ListKeepsTheJobsOfOneFolderTogether)
{
    const char* folders[] = {"B", "A", "", "B", "A", ""};
    for (int i = 0; i < 6; ++i)
        store->createJob(
            {{"NAME", "job" + std::to_string(i)}, {"FOLDER_NAME", folders[i]}, {"DISABLED", i % 2 ? "Y" : "N"}});
    auto jobs = store->list({"FOLDER_NAME", "DISABLED"});
    ASSERT_EQ(jobs.size(), 6u);
    std::vector<std::string> order;
    for (const auto& j : jobs)
        order.push_back(j.values[0] + ":" + j.name + ":" + j.values[1]);
    EXPECT_EQ(order, (std::vector<std::string>{":job2:N", ":job5:Y", "A:job1:Y", "A:job4:N", "B:job0:N", "B:job3:Y"}));
    EXPECT_TRUE(store->list({})[0].values.empty());
}

TEST_P(StoreTest, RunsAreRecordedNewestFirstAndFeedLastRun)
{
    JobId id = store->createJob({{"NAME", "r"}});
    EXPECT_EQ(store->property(id, "LAST_RUN_STATUS"), "");
    auto r1 = store->startRun(id, 1000);
    store->finishRun(r1, 3500, 0, RunStatus::Succeeded, "out1");
    auto r2 = store->startRun(id, 5000);
    EXPECT_EQ(store->property(id, "LAST_RUN_STATUS"), "running");
    EXPECT_EQ(store->list({"LAST_RUN_STATUS"})[0].values[0], "running");
    EXPECT_FALSE(store->property(id, "LAST_RUN_TIME")->empty());

    EXPECT_EQ(store->markRunningInterrupted(9000), 1);
    reopen();
    auto runs = store->runs(id, 50);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, r2);
    EXPECT_EQ(runs[0].status, RunStatus::Interrupted);
    EXPECT_EQ(runs[1].status, RunStatus::Succeeded);
    EXPECT_EQ(runs[1].exitCode, 0);
    EXPECT_EQ(runs[1].output, "out1");
    EXPECT_EQ(runs[1].endedMs - runs[1].startedMs, 2500);
    EXPECT_EQ(store->runs(id, 1).size(), 1u);
    // Deleting the job drops its runs.
    store->deleteJob(id);
    EXPECT_TRUE(store->runs(id, 50).empty());
    EXPECT_EQ(store->integrityCheck(), "ok");
}

TEST_P(StoreTest, OldRunsAreDroppedBeyondTheRetention)
{
    JobId id = store->createJob({{"NAME", "r"}});
    JobId other = store->createJob({{"NAME", "o"}});
    store->finishRun(store->startRun(other, 1), 2, 0, RunStatus::Succeeded, "");
    auto running = store->startRun(id, 0);
    for (int i = 0; i < Store::kRunsKept + 5; ++i)
        store->finishRun(store->startRun(id, i + 1), i + 2, 0, RunStatus::Succeeded, std::to_string(i));
    auto runs = store->runs(id, 1000);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(Store::kRunsKept) + 1); // plus the one still running
    EXPECT_EQ(runs.front().output, std::to_string(Store::kRunsKept + 4));
    EXPECT_EQ(runs.back().id, running);
    EXPECT_EQ(store->runs(other, 1000).size(), 1u);
}

TEST_P(StoreTest, TagSurvivesReopening)
{
    std::string tag = store->instanceTag();
    EXPECT_EQ(tag.size(), 32u);
    reopen();
    EXPECT_EQ(store->instanceTag(), tag);
}

TEST_P(StoreTest, FoldersAreOrderedByTheirBytesWhateverTheDatabaseCollation)
{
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
    std::string output("a\0b\xff\xfe\r\n", 7);
    for (int c = 0; c < 256; ++c)
        output.push_back(static_cast<char>(c));
    store->finishRun(store->startRun(id, 1), 2, std::nullopt, RunStatus::TimedOut, output);
    auto runs = store->runs(id, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].output, output);
    EXPECT_FALSE(runs[0].exitCode);
    EXPECT_EQ(runs[0].status, RunStatus::TimedOut);
}

TEST_P(StoreTest, StoresOpenedTogetherOnAFreshLocationAllWork)
{
    store.reset();
    location = GetParam().location(dir); // not created yet
    if (std::string(GetParam().name) == "Sqlite")
        location = dir.file("fresh.db");
    std::vector<std::unique_ptr<Store>> stores(6);
    std::vector<std::string> errors(stores.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] {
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
        EXPECT_EQ(stores[i]->instanceTag(), stores[0]->instanceTag());
    }
    JobId id = stores[1]->createJob({{"NAME", "shared"}});
    EXPECT_EQ(stores[4]->property(id, "NAME"), "shared");
    EXPECT_EQ(stores[5]->integrityCheck(), "ok");
}

TEST_P(StoreTest, AChangeIsCheckedAgainstTheJobAsAConcurrentChangeLeftIt)
{
    // Each change alone leaves a weekday; both together would leave none. The check must see the other
    // change's result, so exactly one of two concurrent changes passes.
    const JobCheck oneDayLeft = [](const Properties& after) -> Status {
        if (after.at("MONDAY") != "Y" && after.at("TUESDAY") != "Y")
            return fail(protocol::kInvalidValue, "no weekday left");
        return {};
    };
    auto other = openStore(location);
    for (int round = 0; round < 50; ++round) {
        JobId id = store->createJob({{"NAME", "w"}, {"MONDAY", "Y"}, {"TUESDAY", "Y"}});
        std::atomic<int> accepted{0};
        std::thread monday([&] { accepted += store->updateJob(id, {{"MONDAY", "N"}}, oneDayLeft).ok(); });
        std::thread tuesday([&] { accepted += other->updateJob(id, {{"TUESDAY", "N"}}, oneDayLeft).ok(); });
        monday.join();
        tuesday.join();
        ASSERT_EQ(accepted, 1) << "round " << round;
        EXPECT_TRUE(store->property(id, "MONDAY") == "Y" || store->property(id, "TUESDAY") == "Y");
    }
    EXPECT_EQ(store->updateJob(999999, {{"MONDAY", "N"}}, oneDayLeft).error().code, protocol::kNoSuchJob);
}

TEST(SqliteStoreLimits, ALargeWriteLeavesNoLargeLogAndAFullDiskRefusesNewWork)
{
    test::TempDir dir;
    SqliteStore::Limits limits;
    limits.walCheckpointBytes = 4 << 20;
    {
        SqliteStore store(dir.file("jobs.db"), limits);
        JobId id = store.createJob({{"NAME", "big"}});
        auto run = store.startRun(id, 1);
        store.finishRun(run, 2, 0, RunStatus::Succeeded, std::string(40 << 20, 'x'));
        EXPECT_LE(std::filesystem::file_size(dir.file("jobs.db-wal")), limits.walCheckpointBytes);
        EXPECT_EQ(store.runs(id, 1).at(0).output.size(), 40u << 20);
    }
    limits.minFreeBytes = ~0ull; // more than any disk has
    SqliteStore full(dir.file("jobs.db"), limits);
    EXPECT_THROW(full.createJob({{"NAME", "x"}}), StoreFull);
    EXPECT_THROW(full.startRun(1, 3), StoreFull);
    EXPECT_TRUE(full.deleteJob(1)); // freeing space still works
}
