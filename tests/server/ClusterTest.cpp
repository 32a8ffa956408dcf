// Several servers on one PostgreSQL store: firings claimed once, heartbeats, and real zarnexd processes that
// see each other's writes and leave each other's runs alone.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ClusterSupport.h"
#include "protocol/Protocol.h"
#include "server/core/Time.h"
#include "server/store/pg/PgStore.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using test::Client;
using test::json;

namespace {

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 10s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (f())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

struct ClaimTest : test::ClusterFixture {};

TEST_F(ClaimTest, ManyServersClaimingOneFiringStartItOnce)
{
    std::vector<std::unique_ptr<PgStore>> stores;
    for (int i = 0; i < 3; ++i)
        stores.push_back(std::make_unique<PgStore>(url));
    const JobId job = stores[0]->createJob({{"NAME", "every minute"}});
    // Each round: every server's starters race for the same due time, as their schedulers all see it.
    for (std::int64_t due = 60'000; due <= 300'000; due += 60'000) {
        std::atomic<int> won{0};
        std::vector<std::thread> racers;
        for (int t = 0; t < 12; ++t)
            racers.emplace_back([&, t] {
                if (auto id = stores[static_cast<std::size_t>(t % 3)]->claimFiring(job, due, due + t,
                                                                                   RunTrigger::Schedule, true))
                    ++won;
            });
        for (auto& r : racers)
            r.join();
        EXPECT_EQ(won, 1) << "due " << due;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM runs WHERE job_id = " + std::to_string(job))[0][0].as<int>(), 5);
    EXPECT_EQ(stores[1]->lastScheduled()[job], 300'000);
    // A due time at or before the last one taken is no firing any more; the job gone takes none.
    EXPECT_FALSE(stores[2]->claimFiring(job, 300'000, 1, RunTrigger::Schedule, true));
    EXPECT_FALSE(stores[2]->claimFiring(job, 240'000, 1, RunTrigger::CatchUp, true));
    ASSERT_TRUE(stores[0]->deleteJob(job));
    EXPECT_FALSE(stores[0]->claimFiring(job, 360'000, 1, RunTrigger::Schedule, true));
}

TEST_F(ClaimTest, ARunStillGoingOnAnyServerPassesTheFiringOver)
{
    PgStore a(url), b(url);
    const JobId job = a.createJob({{"NAME", "no overlap"}});
    auto first = a.claimFiring(job, 60'000, 60'001, RunTrigger::Schedule, false);
    ASSERT_TRUE(first);
    // Taken, but nothing starts while the run on a goes on; with ASYNC it would.
    EXPECT_FALSE(b.claimFiring(job, 120'000, 120'001, RunTrigger::Schedule, false));
    EXPECT_FALSE(a.claimFiring(job, 120'000, 120'002, RunTrigger::Schedule, true));
    a.finishRun(*first, 61'000, 0, RunStatus::Succeeded, "", 0);
    auto async = b.claimFiring(job, 240'000, 240'001, RunTrigger::Schedule, true);
    ASSERT_TRUE(async);
    EXPECT_FALSE(a.claimFiring(job, 300'000, 300'001, RunTrigger::Schedule, false)) << "b's run is going";
    b.finishRun(*async, 241'000, 0, RunStatus::Succeeded, "", 0);
    EXPECT_TRUE(a.claimFiring(job, 360'000, 360'001, RunTrigger::Schedule, false));
}

TEST_F(ClaimTest, ASurvivorMarksTheRunsOfAServerThatDiedOrStoppedBeating)
{
    PgStore survivor(url);
    auto gone = std::make_unique<PgStore>(url);
    auto hung = std::make_unique<PgStore>(url);
    const JobId job = survivor.createJob({{"NAME", "j"}});
    const auto goneRun = gone->startRun(job, 1, RunTrigger::Manual);
    const auto hungRun = hung->startRun(job, 2, RunTrigger::Manual);
    const auto ownRun = survivor.startRun(job, 3, RunTrigger::Manual);
    const std::int64_t now = nowMs();
    gone->beat(now);
    hung->beat(now - PgStore::kBeatLimit.count() - 1000); // its last beat, long ago; its lock still held
    auto status = [&](std::int64_t run) {
        return sql("SELECT status FROM runs WHERE id = " + std::to_string(run))[0][0].as<std::string>();
    };
    EXPECT_EQ(survivor.beat(now), 1); // the hung one
    EXPECT_EQ(status(hungRun), "interrupted");
    EXPECT_EQ(status(goneRun), "running"); // alive and beating
    gone.reset();                          // its connections close: the lock goes with them
    EXPECT_TRUE(eventually([&] { return survivor.beat(nowMs()) == 1 || status(goneRun) == "interrupted"; }));
    EXPECT_EQ(status(goneRun), "interrupted");
    EXPECT_EQ(status(ownRun), "running");
    // The gone ones are dropped by the survivor's beats (the last of them may come a beat later).
    EXPECT_TRUE(eventually([&] {
        survivor.beat(nowMs());
        return sql("SELECT count(*) FROM instances")[0][0].as<int>() == 1;
    })) << "instances left: "
        << sql("SELECT count(*) FROM instances")[0][0].as<int>();
}

struct ClusterTest : test::ClusterFixture {};

TEST_F(ClusterTest, AWriteThroughOneServerIsReadAtOnceThroughTheOthers)
{
    // One of them takes the store from its configuration file.
    std::ofstream(dir.file("zarnexd.conf")) << "store = " << url << "\n";
    instances.push_back(std::make_unique<test::Instance>(dir.file("a"), std::vector<std::string>{"--store", url}));
    instances.push_back(std::make_unique<test::Instance>(
        dir.file("b"), std::vector<std::string>{"--config", dir.file("zarnexd.conf")}));
    instances.push_back(std::make_unique<test::Instance>(dir.file("c"), std::vector<std::string>{"--store", url}));
    Client a(instances[0]->port()), b(instances[1]->port()), c(instances[2]->port());
    ASSERT_TRUE(a.loggedIn() && b.loggedIn() && c.loggedIn());

    std::string id = a.post("/api/v1/jobs", {{"definition", "NAME = nightly\nCOMMAND = true\nSCHEDULE_TYPE = D\n"
                                                            "START_TIME = 03:00"}})["id"];
    const std::string job = "/api/v1/jobs/" + id;
    for (Client* other : {&b, &c}) {
        EXPECT_EQ(other->get(job)["properties"]["NAME"], "nightly");
        // Their schedulers learn of it too, so they would take its firings.
        EXPECT_TRUE(eventually([&] {
            return other->get(job + "/properties/NEXT_RUN_TIME")["value"].get<std::string>().ends_with("03:00");
        }));
    }
    ASSERT_EQ(b.put(job + "/properties/START_TIME", {{"value", "04:30"}})["code"], protocol::kSuccess);
    for (Client* other : {&a, &c}) {
        EXPECT_EQ(other->get(job + "/properties/START_TIME")["value"], "04:30");
        EXPECT_TRUE(eventually([&] {
            return other->get(job + "/properties/NEXT_RUN_TIME")["value"].get<std::string>().ends_with("04:30");
        }));
    }
    ASSERT_EQ(c.del(job)["code"], protocol::kSuccess);
    for (Client* other : {&a, &b})
        EXPECT_EQ(other->get(job)["code"], protocol::kNoSuchJob);
}

TEST_F(ClusterTest, AServerStartingLeavesTheRunsOfTheOthersOnTheSameMachineAlone)
{
    startInstances(1);
    Client a(instances[0]->port());
    std::string id = a.post("/api/v1/jobs", {{"definition", "NAME = long\nCOMMAND = sleep 7301"}})["id"];
    ASSERT_EQ(a.post("/api/v1/jobs/" + id + "/run", {{"wait", false}})["code"], protocol::kSuccess);
    ASSERT_TRUE(eventually([] {
        return test::countCommand(std::string("sleep\0"
                                              "7301\0",
                                              11)) == 1;
    }));
    startInstances(2); // two more, each ending what a predecessor of its own left
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(test::countCommand(std::string("sleep\0"
                                             "7301\0",
                                             11)),
              1);
    EXPECT_EQ(a.get("/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"], "running");
}

TEST_F(ClusterTest, AStoreThatCannotBeReachedIsNamedWithoutItsPassword)
{
    auto [rc, text] = test::runZarnexd({"--data", dir.file("d"), "--port", "0", "--allow-root-jobs", "--store",
                                        "postgresql://ann:s3cret-pw@127.0.0.1:1/jobs"});
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("postgresql://ann@127.0.0.1:1/jobs"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
}

} // namespace
