// The whole server's web hooks: a failing job's events reach its hook, and deliveries queued when a server is
// killed are sent once it is started again, once each, also by two servers sharing a PostgreSQL store.
#include <gtest/gtest.h>

#include <map>

#include "ClusterSupport.h"
#include "HookSink.h"
#include "server/notify/Hooks.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using test::Client;
using test::HookSink;
using test::Instance;
using test::json;

namespace {

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 30s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (f())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

std::vector<std::string> hookArgs(std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"--webhook-secret", "k3y"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A job that fails with exit code 3, posting to `sink`; run once. Answers the job's id.
std::string runFailingJob(Client& c, const HookSink& sink)
{
    std::string id = c.post("/api/v1/jobs", {{"definition", "NAME = breaks\nCOMMAND = echo oops; exit 3\n"
                                                            "MSG_WEBHOOK = " +
                                                                sink.url()}})["id"];
    EXPECT_EQ(c.post("/api/v1/jobs/" + id + "/run", {{"wait", false}})["code"], protocol::kSuccess);
    return id;
}

// Every delivery has been tried and refused at least once: all wait in the queue for their next attempt.
bool allRefusedOnce(Client& c, std::size_t deliveries)
{
    json d = c.get("/api/v1/hooks/deliveries?state=pending")["deliveries"];
    if (d.size() != deliveries)
        return false;
    for (const auto& x : d)
        if (x["attempts"].get<int>() < 1 || x["http_status"] != 503)
            return false;
    return true;
}

// The deliveries the sink took, by id: how often each.
std::map<std::string, int> takenById(const HookSink& sink)
{
    std::map<std::string, int> n;
    for (const auto& p : sink.taken())
        ++n[p.header("X-Zarnex-Delivery")];
    return n;
}

struct HooksServerTest : ::testing::Test {
    test::TempDir dir;
    HookSink sink;
};

TEST_F(HooksServerTest, DeliveriesQueuedWhenTheServerWasKilledGoOutOnceAfterItsRestart)
{
    sink.answer({}, 503);
    Instance server(dir.file("data"), hookArgs());
    Client c(server.port());
    const std::string job = runFailingJob(c, sink);
    // A hook that is no web address is refused when it is set, and the job keeps the one it has.
    for (const char* bad : {"file:///etc/passwd", "slack:ftp://chat.example/x"}) {
        json r = c.put("/api/v1/jobs/" + job + "/properties/MSG_WEBHOOK", {{"value", bad}});
        EXPECT_EQ(r["code"], protocol::kInvalidValue) << bad;
    }
    EXPECT_EQ(c.get("/api/v1/jobs/" + job + "/properties/MSG_WEBHOOK")["value"], sink.url());
    ASSERT_TRUE(eventually([&] { return allRefusedOnce(c, 2); })) << c.get("/api/v1/hooks/deliveries").dump();
    server.kill9();
    sink.answer({}, 200);
    server.start();
    Client again(server.port());
    ASSERT_TRUE(eventually([&] { return takenById(sink).size() == 2; }));
    std::this_thread::sleep_for(1500ms);
    for (const auto& [id, times] : takenById(sink))
        EXPECT_EQ(times, 1) << "delivery " << id;

    std::multiset<std::string> events;
    for (const auto& p : sink.taken()) {
        events.insert(p.header("X-Zarnex-Event"));
        EXPECT_EQ(p.header("X-Zarnex-Signature"), hookSignature("k3y", p.header("X-Zarnex-Timestamp"), p.body));
        json body = json::parse(p.body);
        EXPECT_EQ(std::to_string(body["job"]["id"].get<long long>()), job);
        if (body["event"] == "failed") {
            EXPECT_EQ(body["run"]["exit_code"], 3);
            EXPECT_EQ(body["run"]["output_tail"], "oops\n");
        }
    }
    EXPECT_EQ(events, (std::multiset<std::string>{"started", "failed"}));
    json sent = again.get("/api/v1/hooks/deliveries?state=sent")["deliveries"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[0]["attempts"].get<int>(), 2);
    // The counters and the queue's gauge, as a scrape shows them; and the job's own series, read back from the
    // store by the server started again: its failure has a time, its success none.
    std::string scraped;
    EXPECT_TRUE(eventually([&] {
        httplib::Client h("127.0.0.1", server.port());
        auto r = h.Get("/metrics");
        scraped = r ? r->body : std::string();
        return scraped.find("zarnexd_webhook_deliveries_total{result=\"sent\"} 2") != std::string::npos &&
               scraped.find("zarnexd_webhook_deliveries_pending 0") != std::string::npos;
    }));
    const std::string series = "{job_id=\"" + job + "\",";
    for (const char* name : {"zarnexd_job_last_failure_timestamp_seconds", "zarnexd_job_last_success_timestamp_seconds",
                             "zarnexd_job_last_duration_seconds"}) {
        const auto at = scraped.find(std::string(name) + series);
        ASSERT_NE(at, std::string::npos) << name << " of job " << job << " in:\n" << scraped;
        const std::string line = scraped.substr(at, scraped.find('\n', at) - at);
        const double value = std::stod(line.substr(line.rfind(' ') + 1));
        if (std::string(name) == "zarnexd_job_last_success_timestamp_seconds") {
            EXPECT_EQ(value, 0) << line;
        } else if (std::string(name) == "zarnexd_job_last_failure_timestamp_seconds") {
            EXPECT_GT(value, 1.7e9) << line;
        }
    }
}

TEST_F(HooksServerTest, TwoServersOnOneStoreSendEachQueuedDeliveryOnce)
{
    const std::string url = test::PgCluster::shared().createDatabase();
    sink.answer({}, 503);
    std::vector<std::unique_ptr<Instance>> servers;
    for (int i = 0; i < 2; ++i)
        servers.push_back(std::make_unique<Instance>(dir.file("data" + std::to_string(i)), hookArgs({"--store", url})));
    Client a(servers[0]->port());
    // Three failing runs: six deliveries, taken by whichever server comes first.
    runFailingJob(a, sink);
    runFailingJob(a, sink);
    runFailingJob(a, sink);
    ASSERT_TRUE(eventually([&] { return allRefusedOnce(a, 6); })) << a.get("/api/v1/hooks/deliveries").dump();
    for (auto& s : servers)
        s->kill9();
    sink.answer({}, 200);
    for (auto& s : servers)
        s->start();
    ASSERT_TRUE(eventually([&] { return takenById(sink).size() == 6; }));
    std::this_thread::sleep_for(2s);
    for (const auto& [id, times] : takenById(sink))
        EXPECT_EQ(times, 1) << "delivery " << id;
    Client b(servers[1]->port());
    EXPECT_EQ(b.get("/api/v1/hooks/deliveries?state=sent")["deliveries"].size(), 6u);
}

TEST_F(HooksServerTest, ATriggerStartsOnlyItsJobWithItsBodyUntilRevoked)
{
    Instance server(dir.file("data"), {});
    Client c(server.port());
    const std::string job =
        c.post("/api/v1/jobs", {{"definition", "NAME = deploy\nCOMMAND = printf '%s' \"$ZARNEX_HOOK_BODY\""}})["id"];
    const std::string other = c.post("/api/v1/jobs", {{"definition", "NAME = other\nCOMMAND = true"}})["id"];
    json made = c.post("/api/v1/jobs/" + job + "/hook", json::object());
    ASSERT_EQ(made["code"], protocol::kSuccess) << made.dump();
    const std::string path = made["path"];
    httplib::Client anyone("127.0.0.1", server.port());
    auto post = [&](const std::string& where, const std::string& body) {
        auto r = anyone.Post(where, body, "application/json");
        return r ? r->status : 0;
    };
    auto output = [&](const std::string& runId) {
        std::string out;
        eventually([&] {
            json r = c.get("/api/v1/runs/" + runId)["run"];
            return r["status"] != "running";
        });
        return c.get("/api/v1/runs/" + runId + "/output")["output"].get<std::string>();
    };

    // The body, as compact JSON, quotes and all, is what the run sees; without a login.
    auto r = anyone.Post(path, R"({"ref": "main", "note": "it's $HOME; `x`"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(output(json::parse(r->body)["run_id"]), R"({"note":"it's $HOME; `x`","ref":"main"})");
    r = anyone.Post(path, "", "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(output(json::parse(r->body)["run_id"]), "");

    struct Case {
        const char* name;
        std::string where, body;
        int status;
    };
    const Case refused[] = {
        {"a body that is not JSON", path, "ref=main", 400},
        {"a body past 16 KiB", path, "\"" + std::string(17 * 1024, 'x') + "\"", 413},
        {"a secret never made", "/api/v1/hooks/zxh_" + std::string(64, '0'), "{}", 404},
        {"a job's own run call without a login", "/api/v1/jobs/" + job + "/run", "{}", 401},
    };
    for (const auto& k : refused)
        EXPECT_EQ(post(k.where, k.body), k.status) << k.name;
    // Only its own job ran, twice.
    EXPECT_EQ(c.get("/api/v1/jobs/" + job + "/runs")["runs"].size(), 2u);
    EXPECT_EQ(c.get("/api/v1/jobs/" + other + "/runs")["runs"].size(), 0u);

    // Ten starts a minute, then refused.
    for (int i = 2; i < 10; ++i)
        ASSERT_EQ(post(path, "{}"), 200) << "start " << i + 1;
    EXPECT_EQ(post(path, "{}"), 429);

    json revoked = c.del("/api/v1/jobs/" + job + "/hook");
    EXPECT_EQ(revoked["revoked"], 1);
    EXPECT_EQ(post(path, "{}"), 404);
    // The secret is in no log line.
    EXPECT_EQ(server.log().find(path.substr(path.rfind('/') + 1)), std::string::npos);
    EXPECT_NE(server.log().find("run started by a web hook trigger"), std::string::npos);
}

} // namespace
