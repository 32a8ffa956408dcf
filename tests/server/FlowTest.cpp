// Flows: RUN_AFTER read and checked against the graph, releases claimed once in either store, and whole
// servers whose runs release the jobs that follow them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "PgCluster.h"
#include "StoreBackends.h"
#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/core/RunAfter.h"
#include "server/core/Time.h"
#include "server/flow/FlowGraph.h"
#include "server/store/Open.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Asks f every 20 ms until it holds or the limit has passed. The steady clock keeps a change of
// the wall time from shortening or stretching the wait.
template <class F> bool eventually(F f, std::chrono::milliseconds limit = 15s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (f())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the limit: the condition may have come true during the final sleep.
    return f();
}

// Builds a graph from job ids and their RUN_AFTER texts. The parse result is taken without a
// check, so the texts given here have to be valid ones.
FlowGraph graphOf(const std::map<JobId, std::string>& afters)
{
    std::map<JobId, FlowGraph::Node> nodes;
    for (const auto& [id, after] : afters)
        nodes[id] = {"job " + std::to_string(id), *parseRunAfter(after)};
    return FlowGraph(std::move(nodes));
}

} // namespace

TEST(RunAfterTest, ValuesReadOrAreRefusedWithTheirFault)
{
    // A null fault means the text has to read into exactly these items; otherwise fault is a piece
    // the error message has to contain.
    struct Case {
        const char* text;
        std::vector<AfterItem> items; // when it reads
        const char* fault;            // in the error when it does not
    };
    // An id without a suffix asks for a success, so " 12 " reads as 12 with Succeeded, and blanks
    // around an item do not matter. A comma at the end leaves an empty item, which is refused and
    // quoted as "". The same id may not come twice even with different ends, as in "7, 7:failed".
    const Case cases[] = {
        {"", {}, nullptr},
        {" 12 ,14:failed, 15:ended ,16:succeeded",
         {{12, AfterEnd::Succeeded}, {14, AfterEnd::Failed}, {15, AfterEnd::Ended}, {16, AfterEnd::Succeeded}},
         nullptr},
        {"12,", {}, "\"\""},
        {"12:fail", {}, "\"fail\""},
        {"0", {}, "\"0\""},
        {"-3", {}, "\"-3\""},
        {"12x", {}, "\"12x\""},
        {"99999999999999999999", {}, "not a job id"},
        {"7, 7:failed", {}, "twice"},
    };
    for (const auto& c : cases) {
        auto r = parseRunAfter(c.text);
        if (!c.fault) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            ASSERT_EQ(r->size(), c.items.size()) << c.text;
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                EXPECT_EQ((*r)[i].job, c.items[i].job) << c.text;
                EXPECT_EQ((*r)[i].end, c.items[i].end) << c.text;
            }
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().code, protocol::kInvalidValue);
            EXPECT_NE(r.error().message.find(c.fault), std::string::npos) << c.text << ": " << r.error().message;
        }
    }
    // One id more than allowed, all of them different, so that the count is the one thing to
    // refuse.
    std::string many;
    for (std::size_t i = 1; i <= kMaxPredecessors + 1; ++i)
        many += std::to_string(i) + ",";
    // The last comma has to go: left in place, its empty item would be refused anyway and the
    // limit would not be tested.
    many.pop_back();
    EXPECT_FALSE(parseRunAfter(many));
}

TEST(RunAfterTest, EndsMeetWhatTheFollowerAsks)
{
    struct Case {
        AfterEnd want;
        const char* status;
        bool ignoreErrors;
        bool meets;
    };
    // With errors ignored, "failed" and "timed out" meet Succeeded, and "failed" no longer meets
    // Failed. "interrupted" does not meet Failed but does meet Ended, and "cancelled" meets
    // neither Ended nor Succeeded.
    const Case cases[] = {
        {AfterEnd::Succeeded, "succeeded", false, true}, {AfterEnd::Succeeded, "failed", false, false},
        {AfterEnd::Succeeded, "failed", true, true},     {AfterEnd::Succeeded, "timed out", true, true},
        {AfterEnd::Failed, "failed", false, true},       {AfterEnd::Failed, "timed out", false, true},
        {AfterEnd::Failed, "failed", true, false},       {AfterEnd::Failed, "interrupted", false, false},
        {AfterEnd::Ended, "interrupted", false, true},   {AfterEnd::Ended, "cancelled", false, false},
        {AfterEnd::Ended, "succeeded", false, true},     {AfterEnd::Succeeded, "cancelled", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endMeets(c.want, c.status, c.ignoreErrors), c.meets)
            << toString(c.want) << " / " << c.status << " / " << c.ignoreErrors;
}

TEST(FlowGraphTest, UnknownIdsSelfAndCyclesOfAnyLengthAreRefusedNamingTheCycle)
{
    // 1 <- 2 <- 3 (3 follows 2, 2 follows 1), and 4 alone.
    auto g = graphOf({{1, ""}, {2, "1"}, {3, "2:failed"}, {4, ""}});
    struct Case {
        JobId self;
        const char* after;
        const char* fault; // nullptr: accepted
    };
    // A cycle is told from the job being written along what it would follow: 1 is to follow 3, 3
    // follows 2 and 2 follows 1, hence 1 -> 3 -> 2 -> 1. In the last row 4 leads nowhere, so the
    // search has to go on to the second item and leave 4 out of the message.
    const Case cases[] = {
        {4, "3", nullptr},                       // a new link below the chain
        {0, "1, 3", nullptr},                    // a job being created
        {4, "9", "no job with id 9"},            // unknown
        {4, "4", "cannot follow itself"},        // self
        {1, "3", "cycle: 1 -> 3 -> 2 -> 1"},     // a cycle of three
        {1, "2:ended", "cycle: 1 -> 2 -> 1"},    // of two
        {1, "4, 3", "cycle: 1 -> 3 -> 2 -> 1"},  // among others
    };
    for (const auto& c : cases) {
        Status s = g.check(c.self, *parseRunAfter(c.after));
        if (!c.fault) {
            EXPECT_TRUE(s) << c.self << " after " << c.after << ": " << s.error().message;
            continue;
        }
        ASSERT_FALSE(s) << c.self << " after " << c.after;
        EXPECT_EQ(s.error().code, protocol::kInvalidValue);
        EXPECT_NE(s.error().message.find(c.fault), std::string::npos) << s.error().message;
    }
}

TEST(FlowGraphTest, LargeGraphsAreSearchedWithoutRecursionAndChainsAreHeldToTheirDepth)
{
    // 200,000 jobs: chains of kMaxFlowDepth jobs side by side, each job also following the first of its
    // chain (a wide fan), so every search meets many edges.
    std::map<JobId, FlowGraph::Node> nodes;
    // The ids of chain c run from c * depth + 1 to (c + 1) * depth. With a depth of 100, chain 0
    // holds 1 to 100 and chain 1 holds 101 to 200.
    const JobId depth = static_cast<JobId>(kMaxFlowDepth);
    const JobId chains = 2000;
    for (JobId c = 0; c < chains; ++c)
        for (JobId i = 0; i < depth; ++i) {
            JobId id = c * depth + i + 1;
            FlowGraph::Node n;
            if (i > 0)
                n.after.push_back({id - 1, AfterEnd::Succeeded});
            // Begins with the third job of a chain, because the second already follows the first
            // as its direct predecessor and would otherwise name it twice.
            if (i > 1)
                n.after.push_back({c * depth + 1, AfterEnd::Ended});
            nodes[id] = std::move(n);
        }
    // One job outside the chains, with no predecessor, to be hung above or below a full chain
    // further down.
    nodes[chains * depth + 1] = {};
    FlowGraph g(std::move(nodes));
    // The head of the last chain following its own tail: a cycle through the whole chain, named whole.
    const JobId head = (chains - 1) * depth + 1, tail = chains * depth;
    // Follows the chain from its tail back up to its head, which closes the circle. The message
    // therefore begins with head and tail and ends with the head again.
    Status cycle = g.check(head, {{tail, AfterEnd::Succeeded}});
    ASSERT_FALSE(cycle);
    const std::string& text = cycle.error().message;
    const std::string from = "cycle: " + std::to_string(head) + " -> " + std::to_string(tail) + " -> ";
    // The whole cycle is a long text, so a failure prints its first 200 characters.
    EXPECT_NE(text.find(from), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find(" -> " + std::to_string(head) + " (each job follows the next)"), std::string::npos)
        << text.substr(0, 200);
    // A chain already at the limit takes no job above or below it.
    const JobId loose = chains * depth + 1;
    // The head has nothing before it, so following the loose job would make the chain one longer
    // than the limit, just as hanging the loose job below the tail does.
    Status above = g.check(head, {{loose, AfterEnd::Succeeded}});
    ASSERT_FALSE(above);
    EXPECT_NE(above.error().message.find("at most " + std::to_string(kMaxFlowDepth)), std::string::npos);
    EXPECT_FALSE(g.check(loose, {{tail, AfterEnd::Succeeded}}));
    // One shorter by a job is fine.
    EXPECT_TRUE(g.check(loose, {{tail - 1, AfterEnd::Succeeded}}));
}

TEST(FlowGraphTest, TheDotTextHoldsTheFlowOfTheJobAndMarksDeletedPredecessors)
{
    // Job 9 is named by job 3 but is no node of the graph, which is how a deleted predecessor
    // looks. Asked from job 2, the text reaches up to 1, down to 3 and from there to 3's other
    // predecessor.
    auto g = graphOf({{1, ""}, {2, "1"}, {3, "2:failed, 9"}, {5, ""}});
    std::string dot = g.dot(2);
    // rfind from position 0 can match at the start and nowhere else, so this is a test for a
    // prefix.
    EXPECT_EQ(dot.rfind("digraph flow {", 0), 0u) << dot;
    EXPECT_NE(dot.find("j1 -> j2;"), std::string::npos) << dot;
    // An edge that asks for a failure carries a label, while the one for a success above has none.
    EXPECT_NE(dot.find("j2 -> j3 [label=\"failed\"];"), std::string::npos) << dot;
    EXPECT_NE(dot.find("j9 [label=\"9: (deleted)\", style=dashed]"), std::string::npos) << dot;
    EXPECT_EQ(dot.find("j5"), std::string::npos) << "job 5 is not in the flow: " << dot;
}

namespace {

using test::Backend;
using test::kBackends;

// The store's claim alone: the ends a release takes, and what comes of it.
struct FlowStoreTest : ::testing::TestWithParam<Backend> {
    // The order of these members counts: the location is made inside the directory, and the store
    // is opened at that location. They go in reverse, so the store is gone before its directory.
    test::TempDir dir;
    std::string location = GetParam().location(dir);
    std::unique_ptr<Store> store = openStore(location);

    // A run started and finished at once, its id returned to compare with what a release took. The
    // default trigger is one that goes on with the flow; a manual one does not.
    std::int64_t endedRun(JobId job, RunStatus status, RunTrigger trigger = RunTrigger::Schedule)
    {
        auto id = store->startRun(job, nowMs(), trigger);
        store->finishRun(id, nowMs(), 0, status, "", 0);
        return id;
    }
    // A release as the flows take it: the marks made first, then the claim.
    std::optional<FlowRelease> release(JobId job, const std::string& refused = {})
    {
        // The marks settle which ends count from now on. That is why the tests call release() once
        // before the ends they care about: this first call sets the marks and finds nothing to
        // take.
        if (store->releaseState(job) == Store::ReleaseState::Unmarked)
            store->markFlow(job);
        return store->claimRelease(job, nowMs(), refused);
    }
};
// Puts the backend's name into the test's name, so a failure tells which store it came from.
INSTANTIATE_TEST_SUITE_P(Backends, FlowStoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

} // namespace

TEST_P(FlowStoreTest, OnlyEndsAfterRunAfterIsWrittenReleaseAndEachIsTakenOnce)
{
    JobId a = store->createJob({{"NAME", "a"}}), b = store->createJob({{"NAME", "b"}});
    endedRun(a, RunStatus::Succeeded); // before c followed a: it does not count
    JobId c = store->createJob({{"NAME", "c"}, {"RUN_AFTER", std::to_string(a) + ", " + std::to_string(b)}});
    // Sets c's marks. The success of a above lies before them, so a has to end again to count.
    EXPECT_FALSE(release(c));
    auto a1 = endedRun(a, RunStatus::Succeeded);
    // One of two predecessors has ended, so nothing is due; the state leaves Unmarked but does not
    // reach Due until b's run below.
    EXPECT_EQ(store->releaseState(c), Store::ReleaseState::None);
    EXPECT_FALSE(release(c)) << "b has not ended yet";
    endedRun(b, RunStatus::Succeeded, RunTrigger::Manual);
    EXPECT_FALSE(release(c)) << "a manual run does not go on with the flow";
    // A run that continues the flow counts like a scheduled one, and with it both predecessors
    // have ended.
    auto b1 = endedRun(b, RunStatus::Succeeded, RunTrigger::Continue);
    EXPECT_EQ(store->releaseState(c), Store::ReleaseState::Due);
    auto r = release(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "");
    ASSERT_NE(r->runId, 0);
    // One run for each predecessor: the two that counted, without a's early success or b's manual
    // run.
    EXPECT_EQ(r->from, (std::vector<std::int64_t>{a1, b1}));
    auto run = store->run(r->runId);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->trigger, RunTrigger::After);
    EXPECT_EQ(run->status, RunStatus::Running);
    // The run just released is still going, and a release due now would come back with the reason
    // "running". An empty answer therefore shows that nothing was left to take.
    EXPECT_FALSE(release(c)) << "the ends were taken";
    // The views: the run's release, and the releases a run's end took part in.
    ASSERT_TRUE(store->releaseInto(r->runId));
    // The same release has to be found from the run it started and from both of the runs that led
    // to it.
    EXPECT_EQ(store->releaseInto(r->runId)->id, r->id);
    ASSERT_EQ(store->releasesFrom(a1).size(), 1u);
    EXPECT_EQ(store->releasesFrom(b1)[0].runId, r->runId);
    EXPECT_EQ(store->releasesOf(c, 10).size(), 1u);
}

TEST_P(FlowStoreTest, AReleaseThatStartsNoRunIsTakenWithItsReason)
{
    JobId a = store->createJob({{"NAME", "a"}});
    JobId b = store->createJob({{"NAME", "b"}, {"RUN_AFTER", std::to_string(a)}});
    // Sets b's marks before the first row, so that the end of a made in that row counts.
    EXPECT_FALSE(release(b));
    struct Case {
        Properties change;
        bool leaveRunning;
        std::string refused;
        std::string reason;
    };
    // The rows build on each other, since changes to b stay in the store: the second has to enable
    // b again before its skip can show. The manual run left going by the third is still there in
    // the fourth, where ASYNC = Y lets a second run start beside it. The fifth turns ASYNC off
    // again with no run left, so the refusal is what decides.
    const Case cases[] = {
        {{{"DISABLED", "Y"}}, false, "", "disabled"},
        {{{"DISABLED", "N"}, {"SKIP", "Y"}}, false, "", "skipped"},
        {{}, true, "", "running"},
        {{{"ASYNC", "Y"}}, false, "", ""}, // a run still going, but runs may overlap
        {{{"ASYNC", "N"}}, false, "the job has no COMMAND", "could not start: the job has no COMMAND"},
    };
    std::int64_t going = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(store->updateJob(b, c.change, {}));
        if (c.leaveRunning)
            going = store->startRun(b, nowMs(), RunTrigger::Manual);
        // A fresh end for each row, because the row before has used up the last one, whether or
        // not a run came of it.
        endedRun(a, RunStatus::Succeeded);
        auto r = release(b, c.refused);
        ASSERT_TRUE(r) << c.reason;
        EXPECT_EQ(r->reason, c.reason);
        // A release has either a run or a reason, not both.
        EXPECT_EQ(r->runId != 0, c.reason.empty()) << c.reason;
        // Ends the released run before the next row, where ASYNC = N would otherwise give
        // "running" as the reason.
        if (c.reason.empty())
            store->finishRun(r->runId, nowMs(), 0, RunStatus::Succeeded, "", 0);
        // Skipped in the row that starts the manual run, so that run is still going when the next
        // row claims, and ends after that claim.
        if (going && !c.leaveRunning) {
            store->finishRun(going, nowMs(), 0, RunStatus::Succeeded, "", 0);
            going = 0;
        }
        if (c.reason == "skipped") {
            EXPECT_EQ(store->property(b, "SKIP"), "N") << "the skip is used up";
        }
        // A release passed over is not kept for later: its ends are gone, even though no run came
        // of them.
        EXPECT_FALSE(release(b)) << "taken: " << c.reason;
    }
    // The releases without a run are recorded as well, one for each row.
    EXPECT_EQ(store->releasesOf(b, 100).size(), std::size(cases));
}

TEST_P(FlowStoreTest, ADeletedPredecessorHoldsItsFollowerAndAFollowerDeletedTakesItsReleasesAlong)
{
    JobId a = store->createJob({{"NAME", "a"}}), b = store->createJob({{"NAME", "b"}});
    JobId c = store->createJob({{"NAME", "c"}, {"RUN_AFTER", std::to_string(a) + "," + std::to_string(b)}});
    // Marks c while both predecessors still exist.
    EXPECT_FALSE(release(c));
    ASSERT_TRUE(store->deleteJob(b));
    endedRun(a, RunStatus::Succeeded);
    EXPECT_FALSE(release(c)) << "b is gone: c waits until its RUN_AFTER is changed";
    // With b taken out, a's end since c's last release is enough.
    auto a2 = endedRun(a, RunStatus::Succeeded);
    // Changing RUN_AFTER drops b from what c waits for but does not forget the ends of a that came
    // after c's marks.
    ASSERT_TRUE(store->updateJob(c, {{"RUN_AFTER", std::to_string(a)}}, {}));
    auto r = release(c);
    ASSERT_TRUE(r);
    // Two ends of a were waiting, and the release takes one run for a: the newer.
    EXPECT_EQ(r->from, std::vector<std::int64_t>{a2});
    store->finishRun(r->runId, nowMs(), 0, RunStatus::Succeeded, "", 0);
    ASSERT_TRUE(store->deleteJob(c));
    EXPECT_TRUE(store->releasesFrom(a2).empty());
    // Claimed directly, without release(), which would first try to set marks for a job that is
    // gone.
    EXPECT_FALSE(store->claimRelease(c, nowMs(), {}));
}

TEST(FlowClusterStoreTest, ManyServersClaimingOneReleaseTakeItOnce)
{
    const std::string url = test::PgCluster::shared().createDatabase();
    std::vector<std::unique_ptr<Store>> stores;
    // Three stores on one database stand for three servers: what keeps them apart has to be in the
    // database, as they share no object.
    for (int i = 0; i < 3; ++i)
        stores.push_back(openStore(url));
    JobId a = stores[0]->createJob({{"NAME", "a"}}), b = stores[0]->createJob({{"NAME", "b"}});
    JobId d = stores[0]->createJob({{"NAME", "d"}, {"RUN_AFTER", std::to_string(a) + "," + std::to_string(b)}});
    // The marks are made once, by another store than the one that created the job, and before the
    // first ends. The racers can then claim directly.
    stores[1]->markFlow(d);
    for (int round = 0; round < 20; ++round) {
        for (JobId p : {a, b}) {
            // The starts go round the three stores, so the ends to be claimed do not all come from
            // one of them.
            auto id = stores[static_cast<std::size_t>(round % 3)]->startRun(p, nowMs(), RunTrigger::Schedule);
            stores[0]->finishRun(id, nowMs(), 0, RunStatus::Succeeded, "", 0);
        }
        std::atomic<int> won{0};
        std::vector<std::thread> racers;
        // Twelve threads over three stores make four rivals within each store as well as rivals
        // between the stores.
        for (int t = 0; t < 12; ++t)
            racers.emplace_back([&, t] {
                // A claim counts as won when it brings a run. t is copied into the thread, because
                // the loop changes it while the thread runs.
                if (auto r = stores[static_cast<std::size_t>(t % 3)]->claimRelease(d, nowMs(), {}); r && r->runId) {
                    ++won;
                    // The winner ends its run within the round; left going, it would make the next
                    // round's release pass over d with the reason "running".
                    stores[static_cast<std::size_t>(t % 3)]->finishRun(r->runId, nowMs(), 0, RunStatus::Succeeded, "",
                                                                       0);
                }
            });
        for (auto& r : racers)
            r.join();
        EXPECT_EQ(won, 1) << "round " << round;
    }
    // Twenty rounds, twenty releases: this also rules out a second claim that was recorded without
    // starting a run, which won would not have counted.
    EXPECT_EQ(stores[2]->releasesOf(d, 100).size(), 20u);
}

namespace {
// Whole servers, driven through their API, on either store: each case a few jobs whose RUN_AFTER names the
// others by their letter, the runs an operator starts, and the runs each job has at the end.
struct FlowServerTest : ::testing::TestWithParam<Backend> {
    // The members are built in this order and need it: the configuration puts the store into the
    // directory, the server reads the configuration, and the session is opened on the server.
    test::TempDir dir;
    ServerConfig config = [this] {
        auto c = test::serverConfig(dir);
        c.store = GetParam().location(dir);
        return c;
    }();
    Server server{config};
    std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);
    std::map<char, std::string> ids;

    // The server takes releases and retries by itself from here on; the tests start jobs and wait
    // with settle().
    void SetUp() override { server.startScheduler(); }
    void TearDown() override { server.stop(); }
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        return json::parse(
            server.api().handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"}).body);
    }
    // RUN_AFTER's letters made ids: "A, B:failed" -> "1, 2:failed".
    std::string idsIn(const std::string& after)
    {
        // Every capital letter is looked up, so the ends have to be written in small letters. A
        // letter whose job is not created yet makes at() throw.
        std::string out;
        for (char ch : after)
            out += (ch >= 'A' && ch <= 'Z') ? ids.at(ch) : std::string(1, ch);
        return out;
    }
    std::string create(char letter, const std::string& lines)
    {
        auto r = call("POST", "/api/v1/jobs", {{"definition", "NAME = " + std::string(1, letter) + "\n" + lines}});
        EXPECT_EQ(r["code"], protocol::kSuccess) << r;
        // Remembers the id under its letter for the later calls. If the creation failed, the id is
        // empty.
        return ids[letter] = r.value("id", "");
    }
    json runs(char letter) { return call("GET", "/api/v1/jobs/" + ids.at(letter) + "/runs")["runs"]; }
    // Does not wait for the run, so a test that looks at the outcome has to call settle() first.
    // continueFlow decides whether the run's end releases followers.
    json start(char letter, bool continueFlow = true)
    {
        return call("POST", "/api/v1/jobs/" + ids.at(letter) + "/run",
                    {{"wait", false}, {"continue_flow", continueFlow}});
    }
    // Until every run of the server has ended and nothing more is released for a while.
    void settle()
    {
        // Answers 0 while a run is going, and otherwise the number of runs plus one. The extra one
        // keeps a server without any runs from looking busy for ever.
        auto count = [&] {
            std::size_t n = 0;
            for (const auto& [letter, id] : ids)
                for (const auto& r : runs(letter)) {
                    if (r["status"] == "running")
                        return std::size_t(0);
                    ++n;
                }
            return n + 1;
        };
        // 0 is no count of a quiet server, so the first round cannot pass for a repeat.
        std::size_t last = 0;
        for (int stable = 0; stable < 2;) {
            std::size_t now = 0;
            // If a run does not end in time, this leaves settle() and not the test, which goes on
            // and fails at its own checks as well.
            ASSERT_TRUE(eventually([&] { return (now = count()) != 0; }));
            // Two repeats are asked for, so the count has to be the same three times, 400 ms
            // apart: 2, 2, 2 ends the wait, while 2, 3, 3 goes on. This gives a follower or a
            // retry time to start after the run before it has ended.
            stable = now == last ? stable + 1 : 0;
            last = now;
            std::this_thread::sleep_for(400ms);
        }
    }
    // Each job's runs as "trigger/status" texts, oldest first.
    std::string history(char letter)
    {
        std::string out;
        auto list = runs(letter);
        // The API lists the newest run first, so it is read backwards to give the order in which
        // the runs came.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            out += (out.empty() ? "" : " ") + (*it)["trigger"].get<std::string>() + "/" +
                   (*it)["status"].get<std::string>();
        return out;
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, FlowServerTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });
} // namespace

TEST_P(FlowServerTest, FlowsReleaseTheirFollowersAsTheirRunsEnd)
{
    struct Job {
        char letter;
        std::string lines;
        std::string after = {}; // RUN_AFTER, naming jobs by their letter
    };
    struct Case {
        const char* name;
        std::vector<Job> jobs;
        // Started by the operator with continue_flow, in order, each once the last settled; "~" after a job: the
        // next one starts as soon as a follower's run is going.
        std::string started;
        // What each job's history() has to be at the end; an empty text means that the job did not
        // run.
        std::map<char, std::string> history;
        std::map<char, std::string> releases = {}; // each release's outcome, oldest first
    };
    const std::string ok = "COMMAND = true\n", bad = "COMMAND = false\n";
    // Fails the first time, succeeds from then on (the marker is the job's own).
    const std::string flaky = "COMMAND = test -f flaky-ran || { touch flaky-ran; exit 3; }\nSTART_IN = " + dir.path() +
                              "\nRETRY_ON_ERROR = Y\nNUMBER_OF_RETRIES = 2\nRETRY_INTERVAL = 0\n";
    // "AA" ends A twice, which does not stand in for B in the join. In the retry row the second
    // attempt is a run with the trigger "schedule", and its success is what releases B. In "A~A"
    // the second A ends while B still sleeps its 2 s, so B is either passed over or, with ASYNC =
    // Y, run beside itself.
    const Case cases[] = {
        {"chain",
         {{'A', ok}, {'B', ok, "A"}, {'C', ok, "B"}},
         "A",
         {{'A', "continue/succeeded"}, {'B', "after/succeeded"}, {'C', "after/succeeded"}}},
        {"join",
         {{'A', ok}, {'B', ok}, {'C', ok, "A, B"}},
         "AB",
         {{'A', "continue/succeeded"}, {'B', "continue/succeeded"}, {'C', "after/succeeded"}}},
        {"a join waits for each",
         {{'A', ok}, {'B', ok}, {'C', ok, "A, B"}},
         "AA",
         {{'A', "continue/succeeded continue/succeeded"}, {'B', ""}, {'C', ""}}},
        {"failed follower",
         {{'A', bad}, {'B', ok, "A:failed"}, {'C', ok, "A"}, {'D', ok, "A:ended"}},
         "A",
         {{'A', "continue/failed"}, {'B', "after/succeeded"}, {'C', ""}, {'D', "after/succeeded"}}},
        {"a failure ignored is a success",
         {{'A', bad + "IGNORE_ERRORS = Y"}, {'B', ok, "A"}, {'C', ok, "A:failed"}},
         "A",
         {{'A', "continue/failed"}, {'B', "after/succeeded"}, {'C', ""}}},
        {"a retry that succeeds releases its follower",
         {{'A', flaky}, {'B', ok, "A"}},
         "A",
         {{'A', "continue/failed schedule/succeeded"}, {'B', "after/succeeded"}}},
        {"a disabled follower is passed over, and what follows it too",
         {{'A', ok}, {'B', ok + "DISABLED = Y", "A"}, {'C', ok, "B"}},
         "A",
         {{'A', "continue/succeeded"}, {'B', ""}, {'C', ""}},
         {{'B', "disabled"}, {'C', ""}}},
        {"a release while the follower still runs is passed over",
         {{'A', ok}, {'B', "COMMAND = sleep 2", "A"}},
         "A~A",
         {{'A', "continue/succeeded continue/succeeded"}, {'B', "after/succeeded"}},
         {{'B', "started running"}}},
        {"with ASYNC = Y it runs again",
         {{'A', ok}, {'B', "COMMAND = sleep 2\nASYNC = Y", "A"}},
         "A~A",
         {{'A', "continue/succeeded continue/succeeded"}, {'B', "after/succeeded after/succeeded"}},
         {{'B', "started started"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ids.clear();
        // Jobs are created in the order of the row, so a predecessor has to stand before its
        // followers for its letter to have an id.
        for (const auto& j : c.jobs)
            create(j.letter, j.lines + (j.after.empty() ? "" : "\nRUN_AFTER = " + idsIn(j.after)));
        for (std::size_t i = 0; i < c.started.size(); ++i) {
            if (c.started[i] == '~')
                continue;
            EXPECT_EQ(start(c.started[i])["code"], protocol::kSuccess);
            // B is the follower in the rows with "~". Waiting until its run is going, and not
            // until all is settled, lets the next start of A meet it.
            if (i + 1 < c.started.size() && c.started[i + 1] == '~')
                EXPECT_TRUE(eventually([&] { return !runs('B').empty() && runs('B')[0]["status"] == "running"; }));
            else
                settle();
        }
        for (const auto& [letter, want] : c.history)
            EXPECT_EQ(history(letter), want) << letter;
        for (const auto& [letter, want] : c.releases) {
            std::string got;
            auto list = call("GET", "/api/v1/jobs/" + ids.at(letter) + "/flow")["releases"];
            // Releases come newest first, like runs. An empty reason means that a run was started.
            for (auto it = list.rbegin(); it != list.rend(); ++it)
                got += (got.empty() ? "" : " ") +
                       ((*it)["reason"] == "" ? std::string("started") : (*it)["reason"].get<std::string>());
            EXPECT_EQ(got, want) << letter;
            // A release that started no run is told in the job's ledger of due times too.
            if (want.find("disabled") != std::string::npos || want.find("running") != std::string::npos) {
                // A single matching entry is enough; other due times in the ledger do not matter.
                bool told = false;
                const json ledger = call("GET", "/api/v1/jobs/" + ids.at(letter) + "/due");
                for (const auto& d : ledger["due"])
                    told = told || (d.value("fate", "") == "skipped" &&
                                    d.value("detail", "").find("a flow release") != std::string::npos);
                EXPECT_TRUE(told) << letter;
            }
        }
        // Leaves no job behind that could run on into the next row, where settle() would not see
        // it because ids has been cleared.
        for (const auto& [letter, id] : ids)
            call("DELETE", "/api/v1/jobs/" + id);
        // With the marker left there, a later flaky job would succeed at its first try. Where no
        // row made it, removing it does nothing.
        std::filesystem::remove(dir.file("flaky-ran"));
    }
}

TEST_P(FlowServerTest, AManualRunGoesOnWithTheFlowOnlyWhenAsked)
{
    create('A', "COMMAND = true");
    create('B', "COMMAND = true\nRUN_AFTER = " + ids['A']);
    EXPECT_EQ(start('A', false)["code"], protocol::kSuccess);
    settle();
    // A succeeded, but its run was started without continue_flow, so B is not released.
    EXPECT_EQ(history('B'), "");
    // A failed step rerun with continue_flow releases what follows it.
    EXPECT_EQ(start('A', true)["code"], protocol::kSuccess);
    settle();
    // One run and not two: the earlier manual end of A is not counted afterwards.
    EXPECT_EQ(history('B'), "after/succeeded");
}

TEST_P(FlowServerTest, RunAfterIsCheckedWhenWrittenThroughEveryPath)
{
    create('A', "COMMAND = true");
    create('B', "COMMAND = true\nRUN_AFTER = " + ids['A']);
    create('C', "COMMAND = true\nRUN_AFTER = " + ids['B']);
    struct Case {
        const char* name;
        // Called in the loop below and not while the table is built, so each write meets the jobs
        // as the rows before have left them.
        std::function<json()> write;
        const char* fault;
    };
    const Case cases[] = {
        {"a cycle of three, by property",
         [&] { return call("PUT", "/api/v1/jobs/" + ids['A'] + "/properties/RUN_AFTER", {{"value", ids['C']}}); },
         "cycle"},
        {"a cycle, by definition",
         [&] {
             // A asks for C's end in any form here, yet it is the link that makes the cycle, so
             // the suffix does not save it.
             return call("PUT", "/api/v1/jobs/" + ids['A'],
                         {{"definition", "NAME = A\nCOMMAND = true\nRUN_AFTER = " + ids['C'] + ":ended"}});
         },
         "cycle"},
        {"itself", [&] { return call("PUT", "/api/v1/jobs/" + ids['A'] + "/properties/RUN_AFTER", {{"value", ids['A']}}); },
         "itself"},
        {"unknown, at create",
         [&] { return call("POST", "/api/v1/jobs", {{"definition", "NAME = D\nRUN_AFTER = 999"}}); }, "999"},
        {"malformed", [&] { return call("PUT", "/api/v1/jobs/" + ids['A'] + "/properties/RUN_AFTER", {{"value", "x"}}); },
         "not a job id"},
    };
    for (const auto& c : cases) {
        auto r = c.write();
        EXPECT_EQ(r["code"], protocol::kInvalidValue) << c.name << ": " << r;
        EXPECT_NE(r.value("error", "").find(c.fault), std::string::npos) << c.name << ": " << r;
    }
    // A refused write leaves nothing behind: A still follows no job, which is also why every row
    // could start from the same chain.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + ids['A'] + "/properties/RUN_AFTER")["value"], "");
    EXPECT_EQ(call("GET", "/api/v1/jobs?columns=NAME")["jobs"].size(), 3u) << "nothing was created";
}

TEST_P(FlowServerTest, ADeletedPredecessorIsToldApartAndTheFlowOfARunShowsBothWays)
{
    create('A', "COMMAND = true");
    create('B', "COMMAND = true");
    create('C', "COMMAND = true\nRUN_AFTER = " + ids['A'] + ", " + ids['B'] + ":ended");
    create('D', "COMMAND = true\nRUN_AFTER = " + ids['C']);
    start('A');
    start('B');
    settle();
    ASSERT_EQ(history('D'), "after/succeeded");
    // The ids are taken now, because B's runs can no longer be listed once B is deleted.
    const std::string b = runs('B')[0]["id"], c = runs('C')[0]["id"], d = runs('D')[0]["id"];
    auto flow = call("GET", "/api/v1/runs/" + c + "/flow");
    ASSERT_EQ(flow["code"], protocol::kSuccess) << flow;
    std::map<std::string, std::string> place;
    for (const auto& r : flow["runs"])
        place[r["name"]] = r["place"].get<std::string>() + "/" + r["status"].get<std::string>();
    EXPECT_EQ(place, (std::map<std::string, std::string>{{"A", "upstream/succeeded"},
                                                         {"B", "upstream/succeeded"},
                                                         {"C", "this/succeeded"},
                                                         {"D", "downstream/succeeded"}}))
        << flow;
    // From D's run the way leads up through C's to those of A and B, so the same four runs are
    // found from the far end.
    EXPECT_EQ(call("GET", "/api/v1/runs/" + d + "/flow")["runs"].size(), 4u);
    EXPECT_EQ(call("GET", "/api/v1/runs/999999/flow")["code"], protocol::kNoSuchRun);

    // B deleted: C's RUN_AFTER still names it, shown as deleted; C can still be changed and deleted.
    EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + ids['B'])["code"], protocol::kSuccess);
    auto job = call("GET", "/api/v1/jobs/" + ids['C'] + "/flow");
    ASSERT_EQ(job["code"], protocol::kSuccess) << job;
    ASSERT_EQ(job["after"].size(), 2u);
    // The list keeps the order of RUN_AFTER, so the second item is B, still with the end that C
    // asked of it.
    EXPECT_EQ(job["after"][1]["deleted"], true);
    EXPECT_EQ(job["after"][1]["end"], "ended");
    EXPECT_EQ(job["followers"][0]["job"], ids['D']);
    EXPECT_NE(job["dot"].get<std::string>().find("style=dashed"), std::string::npos) << job;
    // A write that leaves RUN_AFTER alone is accepted although the value names a job that is gone.
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + ids['C'] + "/properties/DESCRIPTION", {{"value", "x"}})["code"],
              protocol::kSuccess);
    EXPECT_EQ(call("GET", "/api/v1/runs/" + b + "/flow")["code"], protocol::kNoSuchRun) << "B's runs went with it";
    // This end of A is not taken while C waits, and it is what releases C further down.
    start('A');
    settle();
    EXPECT_EQ(history('C'), "after/succeeded") << "C waits for B until its RUN_AFTER is changed";
    // With B taken out, A's end since C's last release is enough.
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + ids['C'] + "/properties/RUN_AFTER", {{"value", ids['A']}})["code"],
              protocol::kSuccess);
    settle();
    // No job was started after the change: writing RUN_AFTER was enough to have C's release looked
    // at again, and A's waiting end was taken.
    EXPECT_EQ(history('C'), "after/succeeded after/succeeded");
}

TEST_P(FlowServerTest, ACycleThatSlippedInStartsNothingUntilItIsMended)
{
    // As two servers writing at the same moment could leave it: A after B, B after A, C after B.
    create('A', "COMMAND = true");
    create('B', "COMMAND = true\nRUN_AFTER = " + ids['A']);
    create('C', "COMMAND = true\nRUN_AFTER = " + ids['B']);
    // Written past the API, which would refuse the cycle.
    ASSERT_TRUE(server.store().updateJob(std::stoll(ids['A']), {{"RUN_AFTER", ids['B']}}, {}));
    // The store does not tell the flows of a change made directly, so the test does, as if the
    // write had come the usual way.
    server.flows().jobWritten(std::stoll(ids['A']));
    start('A');
    start('B');
    settle();
    // A and B each ended, which would release the other; neither has a run with the trigger
    // "after".
    EXPECT_EQ(history('A'), "continue/succeeded");
    EXPECT_EQ(history('B'), "continue/succeeded");
    // C is not part of the cycle itself but follows a job that is, and this holds it too.
    EXPECT_EQ(history('C'), "") << "after a cycle";
    // Without A's RUN_AFTER the chain A, B, C is left, and the next end of A has to run through
    // all of it.
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + ids['A'] + "/properties/RUN_AFTER", {{"value", ""}})["code"],
              protocol::kSuccess);
    start('A');
    settle();
    // Exactly one further run: the ends from the time of the cycle do not add a second.
    EXPECT_EQ(history('B'), "continue/succeeded after/succeeded");
    EXPECT_EQ(history('C'), "after/succeeded");
}
