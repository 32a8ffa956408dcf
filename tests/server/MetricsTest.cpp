// GET /metrics through the API seam: what it counts, who may read it, and that Prometheus' own checker
// accepts the text.
#include "server/ops/Metrics.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/schedule/Schedule.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Sends requests straight to a server's API handler and compares the text of /metrics with what
// those requests and runs must have counted. The fixture joins a clock set by hand with a server,
// an operator session and a viewer session; scheduled runs happen only as a test moves the clock
// and ticks the scheduler. Scrapes and the README's alert rules also go through promtool in a
// shell, and the metrics registry is tested alone for buckets, escaping and threads. A test that
// opens a second server on the same store stops the first one's runner beforehand.
schedule::TimePoint at(int h, int mi, int s = 0)
{
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 22;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out daylight saving itself; the hour is local time, as is
    // the START_TIME it is compared with.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// promtool's verdict on a scrape: its exit status and what it printed.
std::pair<int, std::string> promtool(const std::string& scrape, const std::string& file)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it.
    std::ofstream(file) << scrape;
    // popen hands back standard output only, so standard error is joined to it; promtool's
    // complaints would otherwise be missing from the verdict.
    std::string cmd = std::string(PROMTOOL) + " check metrics < " + file + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    // pclose returns a wait status, not an exit code. If the shell did not start, or was ended by
    // a signal, the result is -1, which no expected code equals.
    int st = p ? ::pclose(p) : -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Members are built in the order written: the directory and clock must exist before the server
// that uses them, and the server before its sessions. The sessions are opened directly, so they
// add no login requests to the counts, yet they are the 2 that `zarnexd_sessions` shows.
struct MetricsTest : ::testing::Test {
    test::TempDir dir;
    schedule::TestTime clock{at(10, 0)};
    Server server{test::serverConfig(dir, &clock)};
    std::string op = "Bearer " + *server.sessions().open("ann", Role::Operator);
    std::string viewer = "Bearer " + *server.sessions().open("vic", Role::Viewer);

    // Stops the runner while the server, its clock and its directory still exist.
    void TearDown() override { server.runner().stop(); }
    HttpResponse handle(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::string& auth = {}, const std::string& peer = "127.0.0.1")
    {
        return server.api().handle({method, target, body, auth, peer});
    }
    std::string create(const std::string& definition)
    {
        auto r = handle("POST", "/api/v1/jobs", json{{"definition", definition}}.dump(), op);
        return json::parse(r.body).value("id", "");
    }
    std::string scrape()
    {
        auto r = handle("GET", "/metrics");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
        return r.body;
    }
};

// Matches a whole line, so a sample ending in `} 1` is not found in one ending in `} 10`. The very
// first line of a scrape has no newline before it and would not match.
bool has(const std::string& scrape, const std::string& line)
{
    return scrape.find("\n" + line + "\n") != std::string::npos;
}
} // namespace

TEST_F(MetricsTest, ARealScrapePassesPromtoolAndCountsWhatHappened)
{
    std::string good = create("NAME = good\nCOMMAND = true");
    std::string bad = create("NAME = bad\nCOMMAND = exit 3");
    std::string daily = create("NAME = daily\nCOMMAND = true\nSCHEDULE_TYPE = D\nSTART_TIME = 10:01");
    ASSERT_FALSE(daily.empty());
    // The manual runs are asked to wait because the loop further down watches only for the
    // scheduled run to finish.
    handle("POST", "/api/v1/jobs/" + good + "/run", R"({"wait":true})", op);
    handle("POST", "/api/v1/jobs/" + bad + "/run", R"({"wait":true})", op);
    // A failed login must raise the failure counter without adding a session.
    handle("POST", "/api/v1/sessions", R"({"user":"nobody","password":"wrong"})");
    handle("GET", "/no/such/path");
    handle("GET", "/api/v1/jobs?columns=NAME", {}, viewer);

    // The daily job's 10:01 run starts at 10:01:30: 30 s after it was due.
    server.scheduling().tick();
    // The first tick saw 10:00, before the job was due; this one finds 10:01 in the past. The lag
    // of 30 s belongs in the bucket `le="30"`, whose bound is inclusive, and not in `le="10"`.
    clock.set(at(10, 1, 30));
    server.scheduling().tick();
    // A scrape is not one snapshot: the gauges are read before the counters are written out, so a run
    // ending in between shows as both running and finished. Wait for a scrape taken after it ended.
    std::string text;
    // `text` starts empty, so at least one scrape is taken. After 200 tries the loop gives up
    // quietly and the checks below report what is missing.
    for (int i = 0; i < 200 && !(has(text, R"(zarnexd_runs_finished_total{trigger="schedule",status="succeeded"} 1)") &&
                                 has(text, "zarnexd_runs_running 0"));
         ++i) {
        std::this_thread::sleep_for(20ms);
        text = scrape();
    }

    auto [rc, verdict] = promtool(text, dir.file("scrape.txt"));
    EXPECT_EQ(rc, 0) << verdict << "\n" << text;
    EXPECT_EQ(verdict, "") << text;

    // The route label holds the pattern with `{id}`, and an unknown path counts as `other`, so ids
    // and stray paths do not each add a series. The two manual runs appear once as succeeded and
    // once as failed, and both count towards the duration.
    for (const char* line : {
             R"(zarnexd_runs_started_total{trigger="manual"} 2)",
             R"(zarnexd_runs_started_total{trigger="schedule"} 1)",
             R"(zarnexd_runs_finished_total{trigger="manual",status="succeeded"} 1)",
             R"(zarnexd_runs_finished_total{trigger="manual",status="failed"} 1)",
             R"(zarnexd_runs_finished_total{trigger="schedule",status="succeeded"} 1)",
             R"(zarnexd_run_duration_seconds_count{trigger="manual"} 2)",
             R"(zarnexd_login_failures_total{reason="password"} 1)",
             R"(zarnexd_http_requests_total{method="POST",route="/api/v1/jobs/{id}/run",status="200"} 2)",
             R"(zarnexd_http_requests_total{method="GET",route="other",status="404"} 1)",
             R"(zarnexd_http_requests_total{method="GET",route="/api/v1/jobs",status="200"} 1)",
             R"(zarnexd_scheduler_lag_seconds_bucket{le="10"} 0)",
             R"(zarnexd_scheduler_lag_seconds_bucket{le="30"} 1)",
             R"(zarnexd_scheduler_lag_seconds_count 1)",
             R"(zarnexd_runs_running 0)",
             R"(zarnexd_sessions 2)",
         })
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
}

TEST_F(MetricsTest, WithoutASessionOnlyAllowedPeersMayRead)
{
    const struct {
        const char* peer;
        std::string auth;
        int status;
    } cases[] = {
        {"127.0.0.1", "", 200},
        {"::1", "", 200},
        {"::ffff:127.0.0.1", "", 200},
        {"10.0.0.5", "", 401},
        {"10.0.0.5", viewer, 200},
        {"10.0.0.5", "Bearer nonsense", 401},
        {"127.0.0.1", "Bearer nonsense", 401}, // a token that is sent is checked
    };
    for (const auto& c : cases)
        EXPECT_EQ(handle("GET", "/metrics", {}, c.auth, c.peer).status, c.status) << c.peer << " " << c.auth;
    // Sent as an operator, so a 401 cannot hide the answer for a wrong method or a wrong path.
    EXPECT_EQ(handle("POST", "/metrics", {}, op).status, 405);
    EXPECT_EQ(handle("GET", "/api/v1/metrics", {}, op).status, 404);

    test::TempDir other;
    auto config = test::serverConfig(other);
    // An empty list is valid and allows nobody, so even loopback needs a token.
    config.metricsAllow = *AddressList::parse("");
    Server closed(config);
    EXPECT_EQ(closed.api().handle({"GET", "/metrics", {}, {}, "127.0.0.1"}).status, 401);
}

// Two servers in one process, their requests answered on one thread: each counts only its own.
TEST(MetricsOfTwoServers, EachCountsOnlyItsOwnRequests)
{
    test::TempDir dirs[2];
    std::optional<Server> servers[2];
    for (int i = 0; i < 2; ++i)
        servers[i].emplace(test::serverConfig(dirs[i]));
    const std::string token = "Bearer " + *servers[0]->sessions().open("ann", Role::Viewer);
    for (int round = 0; round < 3; ++round) {
        // `round % 2` is 0, 1, 0 over the three rounds: the first server answers a health request
        // in each, the second only in the middle one. That gives 3 and 1, and switching servers on
        // one thread would show up counts kept per thread rather than per server.
        for (int i = 0; i <= round % 2; ++i)
            servers[i]->api().handle({"GET", "/api/v1/health", {}, {}, "127.0.0.1"});
        servers[0]->api().handle({"GET", "/api/v1/jobs/1", {}, token, "127.0.0.1"});
    }
    const std::string health = R"(zarnexd_http_requests_total{method="GET",route="/api/v1/health",status="200"} )";
    // Ends inside the status label, so the search finds the series whatever status the job request
    // was answered with.
    const std::string job = R"(zarnexd_http_requests_total{method="GET",route="/api/v1/jobs/{id}",status=")";
    auto scrape = [](Server& s) { return s.api().handle({"GET", "/metrics", {}, {}, "127.0.0.1"}).body; };
    const std::string first = scrape(*servers[0]), second = scrape(*servers[1]);
    EXPECT_TRUE(has(first, health + "3")) << first;
    EXPECT_TRUE(has(second, health + "1")) << second;
    EXPECT_NE(first.find(job), std::string::npos);
    EXPECT_EQ(second.find(job), std::string::npos) << second;
    for (auto& s : servers)
        s->runner().stop();
}

TEST(MetricsRegistry, BucketsAreInclusiveLabelsEscapedAndUpdatesExactUnderThreads)
{
    metrics::Registry r;
    auto& h = r.histogram("t_seconds", "A test.", {0.5, 1});
    // Buckets are cumulative: 0.5 is within the first bound, 0.7 and 1.0 bring the second to 3,
    // and 3.0 counts only under `+Inf`, making 4. The sum is 5.2.
    for (double v : {0.5, 0.7, 1.0, 3.0})
        h.observe(v);
    // Asking for a counter is enough to make it appear, at 0. This call also sets the help text:
    // the later calls pass an empty one, and the text given here must still be rendered. Label
    // values escape quotes, backslashes and newlines.
    r.counter("t_total", "Has \\ and\nnewline.", {{"path", "a\"b\\c\nd"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&r] {
            // The counter is looked up on every pass, so the threads compete in creating and
            // finding the series as well as in adding to it. 8 threads times 10000 must give
            // exactly 80000.
            for (int i = 0; i < 10000; ++i)
                r.counter("t_total", "", {{"path", "hot"}}).inc();
        });
    for (auto& t : threads)
        t.join();
    std::string text = r.render();
    for (const char* line :
         {R"(t_seconds_bucket{le="0.5"} 1)", R"(t_seconds_bucket{le="1"} 3)", R"(t_seconds_bucket{le="+Inf"} 4)",
          "t_seconds_sum 5.2", "t_seconds_count 4", R"(t_total{path="a\"b\\c\nd"} 0)", R"(t_total{path="hot"} 80000)",
          R"(# HELP t_total Has \\ and\nnewline.)"})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

namespace {
// The alert rules block of the server's README (the yaml block after its "prometheus rules" mark).
std::string readmeRules()
{
    std::ifstream in(SERVER_README);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fence is part of the searched text, so a mark that is not directly followed by a yaml
    // block yields an empty string.
    auto mark = text.find("<!-- prometheus rules -->\n```yaml\n");
    if (mark == std::string::npos)
        return {};
    // Starts after the line holding the opening fence and stops at the next fence, leaving the
    // yaml alone.
    auto from = text.find('\n', text.find("```yaml", mark)) + 1;
    return text.substr(from, text.find("```", from) - from);
}

// Returns the exit code and both output streams of a shell command; the code is -1 when it did not
// start or did not exit normally.
std::pair<int, std::string> run(const std::string& cmd)
{
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    int st = p ? ::pclose(p) : -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
} // namespace

TEST(JobMetrics, TheReadmesAlertRulesPassPromtool)
{
    test::TempDir dir;
    std::string rules = readmeRules();
    // Catches an empty or wrong block here, before promtool is asked about it.
    ASSERT_NE(rules.find("zarnexd_job_last_success_timestamp_seconds"), std::string::npos) << rules;
    std::ofstream(dir.file("rules.yml")) << rules;
    auto [rc, out] = run(std::string(PROMTOOL) + " check rules " + dir.file("rules.yml"));
    EXPECT_EQ(rc, 0) << out;
    // The number is fixed, so adding or removing a rule in the README means changing it here too.
    EXPECT_NE(out.find("SUCCESS: 4 rules found"), std::string::npos) << out;
}

TEST_F(MetricsTest, EachJobHasItsLastSuccessFailureDurationAndStateKeptAcrossARestart)
{
    // The sleep gives the duration a known lower bound, and the quotes in the folder name must
    // come out escaped in the label.
    std::string good = create("NAME = good\nCOMMAND = sleep 0.2\nFOLDER_NAME = Ops \"east\"");
    std::string bad = create("NAME = bad\nCOMMAND = exit 3");
    std::string idle = create("NAME = idle\nCOMMAND = true");
    const double before = static_cast<double>(std::time(nullptr));
    handle("POST", "/api/v1/jobs/" + good + "/run", R"({"wait":true})", op);
    handle("POST", "/api/v1/jobs/" + bad + "/run", R"({"wait":true})", op);
    // Tells a missing series (nullopt) from one whose value is 0. The 2 added to the series'
    // length skips the newline before it and the space after it.
    auto value = [](const std::string& text, const std::string& series) -> std::optional<double> {
        auto at = text.find("\n" + series + " ");
        if (at == std::string::npos)
            return std::nullopt;
        return std::stod(text.substr(at + series.size() + 2));
    };
    // The series is found as plain text, so the labels must stand in this order and be escaped as
    // the scrape escapes them.
    const std::string g = "{job_id=\"" + good + "\",name=\"good\",folder=\"Ops \\\"east\\\"\"}";
    const std::string b = "{job_id=\"" + bad + "\",name=\"bad\",folder=\"\"}";
    // Applied to both servers' scrapes, so what is read back from the store must meet the same
    // bounds as what the first server saw. A timestamp of 0 means that outcome has not happened. A
    // missing series fails too: nullopt does not equal 0, and `value_or(0)` falls below the
    // bounds. The 1 s margin allows for times in whole seconds.
    auto check = [&](const std::string& text) {
        auto success = value(text, "zarnexd_job_last_success_timestamp_seconds" + g);
        ASSERT_TRUE(success) << text;
        EXPECT_GE(*success, before - 1);
        EXPECT_EQ(value(text, "zarnexd_job_last_failure_timestamp_seconds" + g), 0);
        EXPECT_GE(value(text, "zarnexd_job_last_duration_seconds" + g).value_or(0), 0.2);
        EXPECT_EQ(value(text, "zarnexd_job_running" + g), 0);
        EXPECT_EQ(value(text, "zarnexd_job_last_success_timestamp_seconds" + b), 0);
        EXPECT_GE(value(text, "zarnexd_job_last_failure_timestamp_seconds" + b).value_or(0), before - 1);
        EXPECT_EQ(text.find("name=\"idle\""), std::string::npos) << "a job that never ran has no series";
        auto [rc, verdict] = promtool(text, dir.file("scrape.txt"));
        EXPECT_EQ(rc, 0) << verdict << "\n" << text;
        EXPECT_EQ(verdict, "") << text;
    };
    check(scrape());
    (void)idle;

    // Another server on the same store reads what the store keeps of the runs.
    server.runner().stop();
    Server again{test::serverConfig(dir, &clock)};
    std::string text;
    // The job series may not be there in the first scrapes of a new server, so this asks up to 200
    // times, 20 ms apart.
    for (int i = 0; i < 200 && text.find("zarnexd_job_running{") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        // Asks `again` directly, since `scrape()` goes to the fixture's server.
        text = again.api().handle({"GET", "/metrics", {}, {}, "127.0.0.1"}).body;
    }
    check(text);
    again.runner().stop();

    // Switched off, no job has a series.
    auto config = test::serverConfig(dir, &clock);
    config.jobMetrics = false;
    Server off{config};
    // Absence cannot be polled for, so this allows some time for series to turn up. The store
    // already holds finished runs, which gave the server before this one its series.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(off.api().handle({"GET", "/metrics", {}, {}, "127.0.0.1"}).body.find("zarnexd_job_"), std::string::npos);
    off.runner().stop();
}
