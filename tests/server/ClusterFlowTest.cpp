// A flow on three real zarnexd sharing one PostgreSQL store, killed with SIGKILL and restarted at random while
// it runs: every release is taken by exactly one server, and none is lost to a server that dies.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "ClusterSupport.h"
#include "protocol/Protocol.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using test::Client;
using test::json;

namespace {
struct ClusterFlowTest : test::ClusterFixture {
    std::mutex m; // the instances, between the killer and the driver
    std::map<int, std::unique_ptr<Client>> clients; // by port: a restarted server has a new one

    // A call through any live server; answers nullopt when none answered.
    std::optional<json> call(const std::function<json(Client&)>& f)
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            int port = 0;
            {
                std::lock_guard g(m);
                port = instances[static_cast<std::size_t>(attempt) % 3]->port();
            }
            if (port == 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            auto& c = clients[port];
            if (!c || !c->loggedIn())
                c = std::make_unique<Client>(port);
            json r = f(*c);
            if (r.value("code", 0) == protocol::kSuccess)
                return r;
            c.reset();
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::int64_t number(const std::string& statement) { return sql(statement)[0][0].as<std::int64_t>(); }
};
} // namespace

TEST_F(ClusterFlowTest, ADiamondRunsItsLastJobOncePerFlowWhileServersAreKilledAndRestarted)
{
    startInstances();
    std::map<char, std::string> id;
    auto create = [&](char letter, const std::string& after) {
        auto r = call([&](Client& c) {
            return c.post("/api/v1/jobs", {{"definition", std::string("NAME = ") + letter + "\nCOMMAND = true" +
                                                              (after.empty() ? "" : "\nRUN_AFTER = " + after)}});
        });
        ASSERT_TRUE(r);
        id[letter] = (*r)["id"];
    };
    create('A', "");
    create('B', id['A']);
    create('C', id['A']);
    create('D', id['B'] + ", " + id['C']);
    auto afterRuns = [&](char letter) {
        return number("SELECT count(*) FROM runs WHERE trigger = 'after' AND job_id = " + id[letter]);
    };

    std::atomic<bool> stop{false};
    std::atomic<int> kills{0};
    std::thread killer([&] {
        std::mt19937 pick(11);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick() % 400));
            std::lock_guard g(m);
            auto& victim = *instances[pick() % 3];
            victim.kill9();
            ++kills;
            victim.start();
        }
    });

    constexpr int kFlows = 100;
    int reruns = 0;
    for (int round = 1; round <= kFlows; ++round) {
        const std::int64_t before = number("SELECT coalesce(max(id), 0) FROM runs");
        ASSERT_TRUE(call([&](Client& c) {
            return c.post("/api/v1/jobs/" + id['A'] + "/run", {{"wait", false}, {"continue_flow", true}});
        })) << "round " << round;
        // A step whose server was killed under it ends interrupted, which releases nothing: it is rerun with
        // continue_flow, as an operator would.
        auto idle = std::chrono::steady_clock::now();
        while (afterRuns('D') < round) {
            ASSERT_LT(std::chrono::steady_clock::now() - idle, 60s) << "round " << round << " is stuck";
            std::this_thread::sleep_for(100ms);
            if (number("SELECT count(*) FROM runs WHERE status = 'running'") > 0) {
                idle = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - idle < 4s)
                continue; // two sweeps' time for a release a dead server left
            for (char step : {'A', 'B', 'C'}) {
                auto last = sql("SELECT status FROM runs WHERE job_id = " + id[step] + " AND id > " +
                                std::to_string(before) + " ORDER BY id DESC LIMIT 1");
                if (step != 'A' && (last.empty() || afterRuns('D') >= round))
                    continue; // not released yet, or the flow is done
                if (!last.empty() && last[0][0].as<std::string>() == "succeeded")
                    continue;
                ++reruns;
                ASSERT_TRUE(call([&](Client& c) {
                    return c.post("/api/v1/jobs/" + id[step] + "/run", {{"wait", false}, {"continue_flow", true}});
                }));
                break;
            }
            idle = std::chrono::steady_clock::now();
        }
    }
    stop = true;
    killer.join();
    std::this_thread::sleep_for(3s); // a release taken twice would show by now
    EXPECT_EQ(afterRuns('D'), kFlows) << kills << " kills, " << reruns << " steps rerun";
    EXPECT_EQ(number("SELECT count(*) FROM flow_releases WHERE job_id = " + id['D']), kFlows);
    // No end released a follower twice: every release's runs are its own.
    EXPECT_EQ(number("SELECT count(*) FROM (SELECT l.run_id, r.job_id FROM flow_links l JOIN flow_releases r ON "
                     "r.id = l.release_id GROUP BY l.run_id, r.job_id HAVING count(*) > 1) twice"),
              0);
    EXPECT_GT(kills.load(), 15);
}
