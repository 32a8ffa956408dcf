// Three real zarnexd on one PostgreSQL store, killed with SIGKILL one after another while they schedule and
// write: in real time, so these take minutes (ctest label "long").
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "ClusterSupport.h"
#include "protocol/Protocol.h"
#include "server/core/Time.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using test::Client;
using test::json;

namespace {

struct ClusterLongTest : test::ClusterFixture {
    void SetUp() override { startInstances(3); }
};

void sleepUntilMs(std::int64_t ms)
{
    if (auto left = ms - nowMs(); left > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

TEST_F(ClusterLongTest, AJobDueEveryMinuteRunsOncePerMinuteWhileServersAreKilledAndRestarted)
{
    Client first(instances[0]->port());
    // Made well inside a minute: a job made in the first moments of a minute, before that minute's firing was
    // looked at, is due in that minute too, which would make one run more than counted below.
    if (const std::int64_t into = nowMs() % 60'000; into < 5'000 || into > 50'000)
        sleepUntilMs((nowMs() / 60'000 + (into > 50'000 ? 1 : 0)) * 60'000 + 5'000);
    std::string job = first.post("/api/v1/jobs", {{"definition", "NAME = every minute\nCOMMAND = echo tick\n"
                                                                 "SCHEDULE_TYPE = I\nINTERVAL = 1"}})["id"];
    ASSERT_FALSE(job.empty());
    const std::int64_t created = nowMs();
    const std::int64_t firstDue = (created / 60'000 + 1) * 60'000;
    constexpr int kMinutes = 5;

    // Before each minute's kill, the server to be killed gets a long run of its own.
    std::vector<std::string> longRuns;
    std::string longJob = first.post("/api/v1/jobs", {{"definition", "NAME = long\nCOMMAND = sleep 7302"}})["id"];
    for (int m = 0; m < kMinutes; ++m) {
        const std::int64_t due = firstDue + m * 60'000;
        auto& victim = *instances[static_cast<std::size_t>(m % 3)];
        sleepUntilMs(due - 3000);
        {
            Client c(victim.port());
            auto r = c.post("/api/v1/jobs/" + longJob + "/run", {{"wait", false}});
            ASSERT_EQ(r["code"], protocol::kSuccess) << r.dump();
            longRuns.push_back(r["run_id"].is_string() ? r["run_id"].get<std::string>() : r["run_id"].dump());
        }
        // Killed around the due time itself: a little before, at, or just after it, when it may have
        // taken the firing and had no time to start it.
        sleepUntilMs(due - 400 + m * 200);
        victim.kill9();
        sleepUntilMs(due + 8000);
        victim.start();
    }
    sleepUntilMs(firstDue + (kMinutes - 1) * 60'000 + 10'000);

    auto runs = sql("SELECT started_ms, status FROM runs WHERE job_id = " + job + " ORDER BY id");
    std::vector<std::int64_t> starts;
    for (const auto& row : runs)
        starts.push_back(row[0].as<std::int64_t>());
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(kMinutes)) << "runs of the every-minute job";
    for (int m = 0; m < kMinutes; ++m) {
        const std::int64_t due = firstDue + m * 60'000;
        EXPECT_GE(starts[static_cast<std::size_t>(m)], due) << "minute " << m;
        EXPECT_LT(starts[static_cast<std::size_t>(m)], due + 5000) << "minute " << m << " started late";
    }

    // Each killed server's long run is marked interrupted by a survivor, and its processes ended with it.
    std::string ids;
    for (const auto& id : longRuns)
        ids += (ids.empty() ? "" : ",") + id;
    for (const auto& row : sql("SELECT id, status FROM runs WHERE id IN (" + ids + ")"))
        EXPECT_EQ(row[1].as<std::string>(), "interrupted") << "run " << row[0].as<std::string>();
    EXPECT_EQ(sql("SELECT count(*) FROM runs WHERE id IN (" + ids + ")")[0][0].as<std::size_t>(), longRuns.size());
    std::string marker("sleep\0"
                       "7302\0",
                       11);
    EXPECT_EQ(test::countCommand(marker), 0);
}

TEST_F(ClusterLongTest, AHundredKillsOfRandomServersDuringCreatesLoseNoAcknowledgedCreate)
{
    std::mutex m;
    std::map<std::string, std::string> acknowledged; // id -> name
    std::atomic<bool> stop{false};
    std::atomic<int> created{0};
    std::vector<std::thread> writers;
    // Paced, so the store stays small enough for a restart to take well under a second.
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 pick(static_cast<unsigned>(w));
            std::map<int, std::unique_ptr<Client>> clients; // by port: a restarted server has a new one
            for (int i = 0; !stop; ++i) {
                int port = instances[pick() % 3]->port();
                if (port == 0)
                    continue;
                auto& c = clients[port];
                if (!c || !c->loggedIn())
                    c = std::make_unique<Client>(port);
                std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                auto r = c->post("/api/v1/jobs", {{"definition", "NAME = " + name + "\nCOMMAND = true"}});
                if (r.value("code", 0) != protocol::kSuccess) {
                    c.reset(); // down, or its session went with it
                    continue;
                }
                ++created;
                {
                    std::lock_guard g(m);
                    acknowledged[r["id"]] = name;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::mt19937 pick(7);
    for (int k = 0; k < 100; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick() % 200));
        auto& victim = *instances[pick() % 3];
        victim.kill9();
        victim.start();
    }
    stop = true;
    for (auto& t : writers)
        t.join();
    ASSERT_GT(created.load(), 200);

    std::map<std::string, std::string> present;
    for (const auto& row : sql("SELECT id, \"NAME\" FROM jobs"))
        present[row[0].as<std::string>()] = row[1].as<std::string>();
    for (const auto& [id, name] : acknowledged)
        EXPECT_EQ(present[id], name) << "job " << id << " lost";
    // And the survivors still serve it all.
    Client c(instances[0]->port());
    EXPECT_EQ(c.get("/api/v1/jobs?columns=NAME")["jobs"].size(), present.size());
}

} // namespace
