// Two real servers on one PostgreSQL store whose own TZ differ: the store's zone, not theirs, sets a job's
// times, so both show the same NEXT_RUN_TIME and its due time runs once.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ClusterSupport.h"
#include "protocol/Protocol.h"
#include "server/schedule/Zone.h"

extern char** environ;

using namespace zarnexd;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
template <class F> bool eventually(F f, milliseconds limit = 15s)
{
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        if (f())
            return true;
    return f();
}

// This process's environment with TZ set to `tz`.
std::vector<std::string> withTz(const std::string& tz)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TZ=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("TZ=" + tz);
    return env;
}

struct ClusterZoneTest : test::ClusterFixture {};
} // namespace

TEST_F(ClusterZoneTest, ServersInTokyoAndUtcShowOneNextRunTimeAndRunItsDueTimeOnce)
{
    instances.push_back(std::make_unique<test::Instance>(dir.file("tokyo"), std::vector<std::string>{"--store", url},
                                                         withTz("Asia/Tokyo")));
    instances.push_back(std::make_unique<test::Instance>(dir.file("utc"), std::vector<std::string>{"--store", url},
                                                         withTz("UTC")));
    test::Client tokyo(instances[0]->port()), utc(instances[1]->port());
    ASSERT_TRUE(tokyo.loggedIn() && utc.loggedIn());
    ASSERT_EQ(tokyo.put("/api/v1/settings/time-zone", {{"value", "Europe/Berlin"}})["code"], protocol::kSuccess);
    // The other server reads the store's zone within seconds.
    EXPECT_TRUE(eventually([&] { return utc.get("/api/v1/settings/time-zone")["in_use"] == "Europe/Berlin"; }));

    // Due at the start of a minute far enough ahead for both schedulers to hear of the job and the zone.
    schedule::Zone berlin = schedule::Zone::local();
    ASSERT_FALSE(schedule::Zone::find("Europe/Berlin", berlin));
    const auto due = ceil<minutes>(system_clock::now() + 20s);
    const std::string at = berlin.format(due); // YYYY-MM-DD HH:MM on Berlin's clock
    auto made = tokyo.post("/api/v1/jobs", {{"definition", "NAME = once a day\nCOMMAND = true\nSCHEDULE_TYPE = D\n"
                                                           "START_TIME = " + at.substr(11)}});
    ASSERT_EQ(made["code"], protocol::kSuccess) << made;
    const std::string job = "/api/v1/jobs/" + made["id"].get<std::string>();
    for (test::Client* c : {&tokyo, &utc})
        EXPECT_TRUE(eventually([&] { return c->get(job + "/properties/NEXT_RUN_TIME")["value"] == at; }))
            << c->get(job + "/properties/NEXT_RUN_TIME");
    for (test::Client* c : {&tokyo, &utc})
        EXPECT_EQ(c->get(job + "/next?count=1")["due"][0]["at_ms"],
                  duration_cast<milliseconds>(due.time_since_epoch()).count());

    std::this_thread::sleep_until(due + 5s);
    EXPECT_TRUE(eventually([&] { return tokyo.get(job + "/runs")["runs"].size() == 1; }));
    std::this_thread::sleep_for(2s);
    const auto runs = utc.get(job + "/runs")["runs"];
    ASSERT_EQ(runs.size(), 1u) << runs;
    EXPECT_EQ(runs[0]["trigger"], "schedule") << runs;
}
