// The due-time ledger: what became of each due time a scheduler reached, kept through a restart, newest first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/schedule/Schedule.h"
#include "server/schedule/Scheduling.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
// A time in March 2027, the month all these tests play in: utc(4, 9, 30) is 2027-03-04 09:30 UTC.
schedule::TimePoint utc(int d, int h, int mi, int s = 0)
{
    return sys_days{year{2027} / 3 / d} + hours{h} + minutes{mi} + seconds{s};
}

// Runs a Server inside the test process on a clock that moves only when set. The folder and the
// clock are declared before the server, so they outlive it and also serve the one that restart()
// puts in its place.
struct LedgerTest : ::testing::Test {
    test::TempDir dir;
    schedule::TestTime clock{utc(1, 8, 0)};
    std::unique_ptr<Server> server = std::make_unique<Server>(test::serverConfig(dir, &clock));
    std::string auth;

    void SetUp() override { login(); }
    void TearDown() override { server->runner().stop(); }
    void login() { auth = "Bearer " + *server->sessions().open("ann", Role::Operator); }
    // The old server is destroyed before the new one is built; a plain assignment would construct
    // the second while the first still had the same folder open. The new server then needs a
    // session of its own.
    void restart()
    {
        server->runner().stop();
        server.reset();
        server = std::make_unique<Server>(test::serverConfig(dir, &clock));
        login();
    }
    // Hands the request straight to the API without a socket. A null body is sent as an empty one,
    // and an answer that is not JSON throws.
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        return json::parse(
            server->api().handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"}).body);
    }
    // A tick at `t`, and the wait for the runs it started to end.
    void tickAt(schedule::TimePoint t, const std::string& job, std::size_t runsAfter)
    {
        clock.set(t);
        server->scheduling().tick();
        // Real time, unlike the test clock: up to 100 looks 50 ms apart, about 5 s.
        for (int i = 0; i < 100; ++i) {
            const json runs = call("GET", "/api/v1/jobs/" + job + "/runs");
            std::size_t ended = 0;
            for (const auto& r : runs["runs"])
                ended += r["status"] != "running";
            if (ended >= runsAfter)
                return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "runs of job " << job << " did not reach " << runsAfter;
    }
};
} // namespace

TEST_F(LedgerTest, MissedTimesCaughtUpAfterARestartSkipsAndHolidaysAreRecordedNewestFirst)
{
    call("PUT", "/api/v1/settings/time-zone", {{"value", "UTC"}});
    auto made = call("POST", "/api/v1/jobs",
                     {{"definition", "NAME = d\nCOMMAND = true\nSCHEDULE_TYPE = D\nSTART_TIME = 09:00"}});
    const std::string id = made["id"];
    // The clock still reads 08:00, so nothing is due yet; the next tick is the one that reaches
    // 09:00.
    server->scheduling().tick();
    tickAt(utc(1, 9, 0, 0), id, 1);
    // Down from the 1st to the 4th at 09:30: the 2nd and 3rd are missed, the 4th caught up.
    restart();
    // Three due times have passed by now, but only one run is added, for the latest; it makes the
    // total 2.
    tickAt(utc(4, 9, 30), id, 2);
    ASSERT_EQ(call("PUT", "/api/v1/jobs/" + id + "/properties/SKIP", {{"value", "Y"}})["code"], protocol::kSuccess);
    tickAt(utc(5, 9, 0, 5), id, 2);
    call("POST", "/api/v1/calendars", {{"name", "default"}});
    call("POST", "/api/v1/calendars/default/days", {{"add", "2027-03-06"}});
    call("PUT", "/api/v1/jobs/" + id + "/properties/SKIP_HOLIDAY", {{"value", "Y"}});
    // The clock still stands at the 5th, so the holiday and the property are in place before the
    // 6th is reached. SKIP is not reset anywhere here: the 6th is put down to the holiday and the
    // 7th runs, so it used up one due time only.
    server->scheduling().tick();
    tickAt(utc(6, 9, 0, 5), id, 2);
    tickAt(utc(7, 9, 0, 5), id, 3);

    const json ledger = call("GET", "/api/v1/jobs/" + id + "/due");
    ASSERT_EQ(ledger["code"], protocol::kSuccess) << ledger;
    // says is a part of the detail, not the whole of it. The tick on the 1st came exactly at 09:00
    // and counts as started, the one on the 7th 5 s later as late, and 09:30 on the 4th gives the
    // 1800 s.
    struct Line {
        const char* due;
        const char* fate;
        bool run;
        const char* says;
    } expected[] = {
        {"2027-03-07 09:00 +00:00", "late", true, "5 s after its time"},
        {"2027-03-06 09:00 +00:00", "skipped", false, "holiday"},
        {"2027-03-05 09:00 +00:00", "skipped", false, "SKIP = Y"},
        {"2027-03-04 09:00 +00:00", "caught-up", true, "1800 s after it"},
        {"2027-03-03 09:00 +00:00", "missed", false, "no scheduler ran"},
        {"2027-03-02 09:00 +00:00", "missed", false, "no scheduler ran"},
        {"2027-03-01 09:00 +00:00", "started", true, "run"},
    };
    ASSERT_EQ(ledger["due"].size(), std::size(expected)) << ledger.dump(1);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json& line = ledger["due"][i];
        EXPECT_EQ(line["due"], expected[i].due) << line;
        EXPECT_EQ(line["fate"], expected[i].fate) << line;
        EXPECT_EQ(line["run_id"] != "", expected[i].run) << line;
        EXPECT_NE(line["detail"].get<std::string>().find(expected[i].says), std::string::npos) << line;
    }
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/due?limit=2")["due"].size(), 2u);

    // Goes round call(), since the metrics are plain text and would not parse as JSON.
    const std::string metrics = server->api().handle({"GET", "/metrics", "", auth, "127.0.0.1"}).body;
    // The 5th and the 6th were skipped. The 2nd and 3rd count as missed on this server because it
    // was the one that found them, after the restart.
    EXPECT_NE(metrics.find("zarnexd_due_times_total{fate=\"skipped\"} 2"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("zarnexd_due_times_total{fate=\"missed\"} 2"), std::string::npos)
        << "the counts are this server's, since its start";
}

TEST_F(LedgerTest, ADueTimeMetByARunStillGoingIsRecordedAsSkipped)
{
    call("PUT", "/api/v1/settings/time-zone", {{"value", "UTC"}});
    auto made = call("POST", "/api/v1/jobs",
                     {{"definition", "NAME = slow\nCOMMAND = sleep 2\nSCHEDULE_TYPE = D\nSTART_TIME = 09:00"}});
    const std::string id = made["id"];
    server->scheduling().tick();
    ASSERT_EQ(call("POST", "/api/v1/jobs/" + id + "/run", {{"wait", false}})["code"], protocol::kSuccess);
    // The test clock jumps an hour at once while the manual run sleeps two real seconds, so the
    // tick finds it still going.
    tickAt(utc(1, 9, 0, 2), id, 1); // returns once the manual run has ended
    const json ledger = call("GET", "/api/v1/jobs/" + id + "/due");
    // One line, for the 09:00 due time; the manual run leaves none of its own.
    ASSERT_EQ(ledger["due"].size(), 1u) << ledger;
    EXPECT_EQ(ledger["due"][0]["fate"], "skipped");
    EXPECT_EQ(ledger["due"][0]["detail"], "a run was still going (ASYNC = N)");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/runs")["runs"].size(), 1u) << "the manual run alone";
}
