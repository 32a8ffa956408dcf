// Outbound web hooks against a real HTTP receiver: what a delivery carries and how it is signed, retries
// with back-off, answers that end a delivery, the chat form, and a queue that outlives a killed server.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "HookSink.h"
#include "TestSupport.h"
#include "server/core/Time.h"
#include "server/notify/Hooks.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HookSink;

namespace {

template <class F> bool eventually(F f, std::chrono::milliseconds limit = 15s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (f())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// HMAC-SHA256 as a receiver computes it (OpenSSL, not the server's library).
std::string expectedSignature(const std::string& secret, const std::string& timestamp, const std::string& body)
{
    std::string msg = timestamp + "." + body;
    unsigned char mac[32];
    unsigned int len = sizeof mac;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    static const char* hex = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned i = 0; i < len; ++i)
        out += {hex[mac[i] >> 4], hex[mac[i] & 15]};
    return out;
}

RunRecord failedRun(JobId job, std::int64_t id, std::string output = "")
{
    RunRecord r;
    r.id = id;
    r.jobId = job;
    r.startedMs = 1'700'000'000'000;
    r.endedMs = r.startedMs + 2500;
    r.exitCode = 3;
    r.status = RunStatus::Failed;
    r.output = std::move(output);
    return r;
}

struct HooksTest : ::testing::Test {
    test::TempDir dir;
    SqliteStore store{dir.file("jobs.db")};
    HookSink sink;
    metrics::Registry registry;

    WebhookSettings settings()
    {
        WebhookSettings s;
        s.secret = "s3cret";
        s.backoff = 100ms;
        s.publicUrl = "https://zarnex.example:1096/";
        return s;
    }
    std::vector<Delivery> all() { return store.deliveries("", 100, 0); }
    std::uint64_t counted(const char* result)
    {
        return registry.counter("zarnexd_webhook_deliveries_total", "", {{"result", result}}).value();
    }
};

TEST_F(HooksTest, AFailedRunArrivesSignedWithWhatHappened)
{
    Hooks hooks(store, settings(), &registry);
    ASSERT_TRUE(hooks.start());
    const std::string output = std::string(3000, 'x') + "\nthe last line\n";
    hooks.runEnded({{"NAME", "nightly \"backup\""}, {"FOLDER_NAME", "Ops"}, {"MSG_WEBHOOK", sink.url()}},
                   failedRun(4, 7, output));
    ASSERT_TRUE(eventually([&] { return sink.taken().size() == 1; }));
    const auto post = sink.taken()[0];
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("X-Zarnex-Event"), "failed");
    const std::string ts = post.header("X-Zarnex-Timestamp");
    EXPECT_NEAR(std::stoll(ts), std::time(nullptr), 30);
    EXPECT_EQ(post.header("X-Zarnex-Signature"), expectedSignature("s3cret", ts, post.body));
    // A signature over another timestamp, or under another secret, is not this one.
    EXPECT_NE(post.header("X-Zarnex-Signature"),
              expectedSignature("s3cret", std::to_string(std::stoll(ts) - 1), post.body));
    EXPECT_NE(post.header("X-Zarnex-Signature"), expectedSignature("other", ts, post.body));

    json body = json::parse(post.body);
    EXPECT_EQ(body["event"], "failed");
    EXPECT_EQ(body["job"], (json{{"id", 4}, {"name", "nightly \"backup\""}, {"folder", "Ops"}}));
    EXPECT_EQ(body["run"]["id"], 7);
    EXPECT_EQ(body["run"]["status"], "failed");
    EXPECT_EQ(body["run"]["exit_code"], 3);
    EXPECT_EQ(body["run"]["duration_ms"], 2500);
    EXPECT_EQ(body["run"]["started"], "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(body["link"], "https://zarnex.example:1096/api/v1/jobs/4/log");
    const std::string tail = body["run"]["output_tail"];
    EXPECT_EQ(tail.size(), Hooks::kOutputTail);
    EXPECT_TRUE(tail.ends_with("x\nthe last line\n"));

    ASSERT_TRUE(hooks.waitIdle(5s));
    auto d = all();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, "sent");
    EXPECT_EQ(post.header("X-Zarnex-Delivery"), std::to_string(d[0].id));
    EXPECT_EQ(counted("sent"), 1u);
}

TEST_F(HooksTest, AHookAnsweringErrorsGetsTheEventOnceAfterBackingOff)
{
    sink.answer({500, 500, 500});
    Hooks hooks(store, settings(), &registry);
    ASSERT_TRUE(hooks.start());
    hooks.runEnded({{"NAME", "j"}, {"MSG_WEBHOOK", sink.url()}}, failedRun(1, 1));
    ASSERT_TRUE(eventually([&] { return sink.taken().size() == 1; }));
    ASSERT_TRUE(hooks.waitIdle(5s));
    std::this_thread::sleep_for(300ms);
    const auto posts = sink.posts();
    ASSERT_EQ(posts.size(), 4u) << "three refusals, then the one taken, and nothing after";
    EXPECT_EQ(sink.taken().size(), 1u);
    // The same delivery each time, the wait doubling from the first back-off: 100, 200, 400 ms.
    for (std::size_t i = 1; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].header("X-Zarnex-Delivery"), posts[0].header("X-Zarnex-Delivery"));
        EXPECT_EQ(posts[i].body, posts[0].body);
        EXPECT_GE(posts[i].at - posts[i - 1].at, 100ms * (1 << (i - 1))) << "attempt " << i + 1;
    }
    auto d = all();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, "sent");
    EXPECT_EQ(d[0].attempts, 4);
    EXPECT_EQ(counted("retried"), 3u);
    EXPECT_EQ(counted("sent"), 1u);
}

TEST_F(HooksTest, WhatAHookWillNeverTakeIsGivenUp)
{
    struct Case {
        const char* name;
        std::vector<int> answers;
        std::chrono::seconds retryFor;
        int attempts;
        const char* error;
    };
    const Case cases[] = {
        {"a refusal that waiting does not mend", {404}, 3600s, 1, "the hook answered 404: not now"},
        // Tried at 0, 0.2 and 0.6 s; the next would come at 1.4 s, past the second given.
        {"errors until the time is up", {503, 503, 503, 503, 503, 503, 503, 503}, 1s, 3, "given up after 3 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.answer(c.answers);
        const auto before = sink.posts().size();
        auto s = settings();
        s.retryFor = c.retryFor;
        s.backoff = 200ms;
        Hooks hooks(store, s, &registry);
        ASSERT_TRUE(hooks.start());
        hooks.runEnded({{"NAME", "j"}, {"MSG_WEBHOOK", sink.url()}}, failedRun(1, 1));
        ASSERT_TRUE(eventually([&] { return !all().empty() && all()[0].state == "failed"; }));
        auto d = all()[0];
        EXPECT_EQ(d.attempts, c.attempts);
        EXPECT_EQ(sink.posts().size() - before, static_cast<std::size_t>(c.attempts));
        EXPECT_NE(d.lastError.find(c.error), std::string::npos) << d.lastError;
        hooks.stop();
        ASSERT_EQ(store.pruneDeliveries(nowMs() + 1), 1);
    }
    EXPECT_EQ(counted("failed"), 2u);
}

TEST_F(HooksTest, JobAndServerHooksHearTheirEventsInTheirForm)
{
    HookSink chat;
    auto s = settings();
    s.urls = "slack:" + chat.url("/services/T0/B0/XYZ") + ", " + sink.url("/all");
    s.events = "failed";
    Hooks hooks(store, s, &registry);
    ASSERT_TRUE(hooks.start());
    Properties job = {{"NAME", "a <b> & c"}, {"MSG_WEBHOOK", sink.url("/own")}};
    RunRecord started = failedRun(9, 2);
    started.status = RunStatus::Running;
    hooks.runRecorded(job, started);
    hooks.runEnded(job, failedRun(9, 2, "boom\n"));
    RunRecord ok = failedRun(9, 3);
    ok.status = RunStatus::Succeeded;
    ok.exitCode = 0;
    hooks.runEnded(job, ok);
    ASSERT_TRUE(eventually([&] { return all().size() == 5u; }));
    ASSERT_TRUE(hooks.waitIdle(10s));

    // The job's own hook hears every event; the server-wide ones only the failure.
    std::multiset<std::string> heard;
    for (const auto& p : sink.taken())
        heard.insert(p.path + " " + p.header("X-Zarnex-Event"));
    EXPECT_EQ(heard, (std::multiset<std::string>{"/own started", "/own failed", "/own succeeded", "/all failed"}));
    ASSERT_EQ(chat.taken().size(), 1u);
    json text = json::parse(chat.taken()[0].body);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text["text"],
              "zarnexd: job \"a &lt;b&gt; &amp; c\" (id 9): run 2 failed, exit code 3, 2.5 s\n```\nboom\n```"
              "\n<https://zarnex.example:1096/api/v1/jobs/9/log|the job's log>");
    // The hook's own secret in its path is not shown.
    for (const auto& d : all())
        EXPECT_EQ(shownHookUrl(d.url).find("XYZ"), std::string::npos);
}

TEST(HookValues, OnlyWebAddressesAreHooks)
{
    auto two = parseHooks(" http://a/x,slack:https://b/y ;\n");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].url, "http://a/x");
    EXPECT_EQ((*two)[0].form, "json");
    EXPECT_EQ((*two)[1].url, "https://b/y");
    EXPECT_EQ((*two)[1].form, "slack");
    for (const char* bad : {"file:///etc/passwd", "ftp://h/x", "slack:gopher://h", "hooks.example/x", "http://h/\x01x",
                            "http://h/caf\xC3\xA9", "http://h/\xFF"})
        EXPECT_FALSE(parseHooks(bad)) << bad;
    EXPECT_EQ(shownHookUrl("https://user:pw@hooks.example:8443/services/abc?x=1"), "https://hooks.example:8443/...");
    EXPECT_EQ(shownHookUrl("http://h"), "http://h");
}

} // namespace
