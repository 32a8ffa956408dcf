// Runs as data, live output, cancel, API tokens and the definition export, through Api::handle on a whole
// server with real child processes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/Server.h"
#include "server/core/Properties.h"
#include "server/core/Time.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Every test gets its own server over a fresh temporary directory. The members are built in the
// order they stand and destroyed in reverse, so the directory exists before the server opens its
// files and outlives it, and both sessions are opened on a server that is complete. Requests go
// straight into Api::handle, with no socket between.
struct RunsTokensTest : ::testing::Test {
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    std::string op = "Bearer " + *server.sessions().open("ann", Role::Operator);
    std::string viewer = "Bearer " + *server.sessions().open("vic", Role::Viewer);

    // A null body is sent as an empty string and not as the text "null". An empty auth stands for
    // the operator, so a request with no credentials at all cannot be made through this helper.
    // The HTTP status is put into the answer under "http", which lets a test check it beside the
    // protocol code.
    json call(const std::string& method, const std::string& target, const json& body = nullptr,
              const std::string& auth = {})
    {
        HttpResponse r = server.api().handle(
            {method, target, body.is_null() ? std::string() : body.dump(), auth.empty() ? op : auth, "127.0.0.1"});
        // With exceptions off, a body that is not JSON comes back as a discarded value, and the
        // expectation below reports its text.
        json j = json::parse(r.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.body;
        j["http"] = r.status;
        return j;
    }
    // Returns the id as text, ready to be put into a path, or an empty string when the answer has
    // none. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
    std::string create(const std::string& definition)
    {
        auto a = call("POST", "/api/v1/jobs", {{"definition", definition}});
        EXPECT_EQ(a["code"], protocol::kSuccess) << a.dump();
        return a.value("id", "");
    }
    // With wait set to false the answer comes without waiting for the run to end, so the caller
    // holds the id while the command may still be going.
    std::string start(const std::string& job)
    {
        auto a = call("POST", "/api/v1/jobs/" + job + "/run", {{"wait", false}});
        EXPECT_EQ(a["code"], protocol::kSuccess) << a.dump();
        return a.value("run_id", "");
    }
    // For an unknown run the answer has no "run" member, and indexing it gives null rather than an
    // error.
    json run(const std::string& id) { return call("GET", "/api/v1/runs/" + id)["run"]; }
    // Waits (bounded) until the run has ended.
    json ended(const std::string& id)
    {
        // The bound is 300 pauses of 20 ms, about six seconds besides the requests. A run that
        // outlasts it is returned as still running, so the caller's check of the status fails
        // instead of the test hanging.
        for (int i = 0; i < 300 && run(id)["status"] == "running"; ++i)
            std::this_thread::sleep_for(20ms);
        return run(id);
    }
};
} // namespace

TEST_F(RunsTokensTest, RunsAreListedAsDataNewestFirstInPages)
{
    // The command prints "hi" and a newline, then exits with 3. That gives an output size of 3
    // bytes and an exit code of 3 below: two equal numbers with different sources.
    std::string job = create("NAME = r\r\nCOMMAND = echo hi; exit 3");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(start(job));
        // Waiting for each run before starting the next keeps them from overlapping, so the order
        // expected of the pages is certain.
        ended(ids.back());
    }
    // Three runs at two a page: the first page holds the third and second run, and its "next"
    // leads to the one that is left.
    auto page = call("GET", "/api/v1/jobs/" + job + "/runs?limit=2");
    ASSERT_EQ(page["runs"].size(), 2u) << page.dump();
    EXPECT_EQ(page["runs"][0]["id"], ids[2]);
    EXPECT_EQ(page["runs"][1]["id"], ids[1]);
    const json& r = page["runs"][0];
    EXPECT_EQ(r["job"], job);
    EXPECT_EQ(r["kind"], "job");
    EXPECT_EQ(r["trigger"], "manual");
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["exit_code"], 3);
    EXPECT_EQ(r["output_size"], 3);
    EXPECT_GE(r["duration_ms"].get<long long>(), 0);
    EXPECT_EQ(r["duration_ms"], r["ended_ms"].get<long long>() - r["started_ms"].get<long long>());
    // The cursor is passed back just as it came. The second page must neither repeat a run nor
    // skip one, and as the last page it carries no "next".
    auto rest = call("GET", "/api/v1/jobs/" + job + "/runs?limit=2&before=" + page["next"].get<std::string>());
    ASSERT_EQ(rest["runs"].size(), 1u);
    EXPECT_EQ(rest["runs"][0]["id"], ids[0]);
    EXPECT_FALSE(rest.contains("next"));
    // Without a job in the path the list covers the whole server, and kind alone narrows it.
    EXPECT_EQ(call("GET", "/api/v1/runs?kind=job")["runs"].size(), 3u);
    EXPECT_EQ(call("GET", "/api/v1/runs?kind=command")["runs"].size(), 0u);

    struct Bad {
        std::string target;
        std::int32_t code;
    };
    // An id that is not a number is answered like a number nobody has, and an unknown job is an
    // error rather than an empty list. The limits 0 and 501 are refused, not pulled back into the
    // range.
    for (const Bad& b : {Bad{"/api/v1/runs/99999", protocol::kNoSuchRun}, Bad{"/api/v1/runs/x", protocol::kNoSuchRun},
                         Bad{"/api/v1/jobs/999/runs", protocol::kNoSuchJob},
                         Bad{"/api/v1/jobs/" + job + "/runs?limit=0", protocol::kBadRequest},
                         Bad{"/api/v1/jobs/" + job + "/runs?limit=501", protocol::kBadRequest},
                         Bad{"/api/v1/runs?kind=other", protocol::kBadRequest}})
        EXPECT_EQ(call("GET", b.target)["code"], b.code) << b.target;
}

TEST_F(RunsTokensTest, AnAsyncCommandIsARunWithItsOutput)
{
    // With async set the answer carries a run id, and from there on the command is read through
    // the same paths as a run of a job.
    auto a = call("POST", "/api/v1/commands", {{"command", "echo from-command"}, {"async", true}});
    ASSERT_EQ(a["code"], protocol::kSuccess) << a.dump();
    std::string id = a["run_id"];
    json r = ended(id);
    EXPECT_EQ(r["kind"], "command");
    EXPECT_EQ(r["command"], "echo from-command");
    EXPECT_EQ(r["status"], "succeeded");
    EXPECT_EQ(call("GET", "/api/v1/runs/" + id + "/output")["output"], "from-command\n");
    // A viewer may list command runs too. The server is new for this test, so the one command is
    // the whole list.
    auto list = call("GET", "/api/v1/runs?kind=command", nullptr, viewer);
    ASSERT_EQ(list["runs"].size(), 1u);
    EXPECT_EQ(list["runs"][0]["id"], id);
}

// Takes a pushed answer as the transport does: what there is, and again once woken, until it ends. `each`
// sees what came so far after every piece.
std::string drain(PushStream& p, const std::function<void(const std::string&)>& each = {})
{
    // The wake may come from another thread, so the flag is guarded by a mutex and paired with a
    // condition variable.
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    p.onWake([&] {
        std::lock_guard g(m);
        woken = true;
        cv.notify_all();
    });
    std::string seen;
    for (;;) {
        {
            std::lock_guard g(m);
            // The flag is cleared before take() and not after. Output that arrives between an
            // empty take() and the wait sets it again, and the wait returns at once; clearing it
            // after take() would lose that wake.
            woken = false;
        }
        auto piece = p.take();
        // No value means the stream has ended, while an empty string means there is nothing yet
        // and more may follow. Mixing up the two would either cut the output short or loop for
        // good.
        if (!piece)
            return seen;
        if (piece->empty()) {
            std::unique_lock l(m);
            // The wait is bounded, so a wake that never comes shows up as odd text in the caller's
            // comparison and not as a hung test.
            if (!cv.wait_for(l, 20s, [&] { return woken; }))
                return seen + "<never woken>";
            continue;
        }
        seen += *piece;
        if (each)
            each(seen);
    }
}

TEST_F(RunsTokensTest, OutputIsStoredAndFollowedWhileTheRunGoesOn)
{
    // The two seconds between the lines are the window in which a follower must see the first line
    // without the second.
    std::string job = create("NAME = slow\r\nCOMMAND = echo first; sleep 2; echo second");
    std::string id = start(job);
    // This goes past call(), which would parse the body as JSON: here the body is plain text, and
    // the push stream beside it is needed as well.
    HttpResponse f = server.api().handle({"GET", "/api/v1/runs/" + id + "/output?follow=true", "", viewer, "x"});
    // A run in progress here is pushed from the runner's live output: no worker waits for it.
    ASSERT_TRUE(f.push);
    EXPECT_FALSE(f.next);
    EXPECT_EQ(f.contentType.rfind("text/plain", 0), 0u);
    // Becomes true once some state of the text held "first" but not "second" while the run was
    // still recorded as running. That tells live output from output handed over in one go at the
    // end.
    bool firstWhileRunning = false;
    auto check = [&](const std::string& so) {
        if (so.find("first") != std::string::npos && so.find("second") == std::string::npos)
            firstWhileRunning = firstWhileRunning || run(id)["status"] == "running";
    };
    check(f.body); // what the store had when the follower came
    // The pushed pieces carry on where the body stopped, so the check and the final comparison
    // take both together. The first line may come in either part, depending on when the follower
    // joined.
    std::string seen = f.body + drain(*f.push, [&](const std::string& so) { check(f.body + so); });
    EXPECT_TRUE(firstWhileRunning) << seen;
    EXPECT_EQ(seen, "first\nsecond\n");
    EXPECT_FALSE(f.push->take()); // ended for good
    // The end is recorded before the follower hears of it.
    EXPECT_EQ(run(id)["status"], "succeeded");
}

// A run whose output came in and went beyond what the store keeps, and the followers that came late: each
// has the store's part (with its note) and the rest live, nothing twice.
TEST_F(RunsTokensTest, AFollowerJoiningLateHasTheStoredOutputThenTheLiveOutput)
{
    // The output is 1500000 bytes from head, one newline from the bare echo, 5 bytes for "mark"
    // and 6 for "after", each with its newline: 1500012 in all. The pause before the last line
    // leaves time to join while the run still goes on.
    std::string job = create("NAME = lots\r\nCOMMAND = yes xxxxxxxxx | head -c 1500000; echo; echo mark; sleep 1; "
                             "echo after");
    std::string id = start(job);
    std::string seen;
    // Polls the stored output until "mark" is in it, so the flood before it has already been
    // through the store when the follower joins.
    for (int i = 0; i < 300 && seen.find("mark") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        seen = call("GET", "/api/v1/runs/" + id + "/output")["output"];
    }
    ASSERT_NE(seen.find("mark"), std::string::npos);
    HttpResponse f = server.api().handle({"GET", "/api/v1/runs/" + id + "/output?follow=true", "", viewer, "x"});
    ASSERT_TRUE(f.push) << f.body;
    std::string all = f.body + drain(*f.push);
    // The text must open with the note, a bracket followed by the number of bytes dropped. The
    // start of the text is shown on failure, as the whole would be over a million bytes long.
    ASSERT_EQ(all.rfind("[", 0), 0u) << all.substr(0, 80);
    const std::string note = " bytes of earlier output dropped]\n";
    const auto noteEnd = all.find(note);
    ASSERT_NE(noteEnd, std::string::npos);
    // The last 12 characters are the newline, "mark" and "after" with theirs, so the seam between
    // stored and live output lost nothing near the end.
    EXPECT_EQ(all.substr(all.size() - 12), "\nmark\nafter\n");
    // What the note counts and what follows it are the whole output, once.
    const long long dropped = std::stoll(all.substr(1, noteEnd - 1));
    // If the note said 500012, exactly 1000000 bytes would have to follow it. A piece delivered
    // both from the store and live would make the sum too large, and a gap would make it too
    // small.
    EXPECT_EQ(dropped + static_cast<long long>(all.size() - noteEnd - note.size()), 1500012);
    // The first and the last place of "after" are the same, so the line came once.
    EXPECT_EQ(all.find("after"), all.rfind("after"));
}

TEST_F(RunsTokensTest, TheLogShowsTheOutputOfARunStillRunning)
{
    // The sleep outlasts the polling by far, so the line can only be found while the run is still
    // open.
    std::string job = create("NAME = slow\r\nCOMMAND = echo early-line; sleep 600");
    std::string id = start(job);
    std::string log;
    for (int i = 0; i < 100 && log.find("early-line") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        log = call("GET", "/api/v1/jobs/" + job + "/log?html=false")["log"];
    }
    EXPECT_NE(log.find("running"), std::string::npos) << log;
    EXPECT_NE(log.find("early-line"), std::string::npos) << log;
    // Without the cancel the command would sleep on for ten minutes.
    EXPECT_EQ(call("POST", "/api/v1/runs/" + id + "/cancel")["code"], protocol::kSuccess);
}

TEST_F(RunsTokensTest, CancelEndsTheRunAndEveryProcessItStarted)
{
    // Three sleeps in different positions: one in the background of the shell, one that setsid
    // moves into a session of its own, and one in the foreground. Ending only the shell's process
    // group would miss the second.
    std::string job = create("NAME = long\r\nCOMMAND = sleep 600 & setsid sleep 600 & sleep 600");
    std::string id = start(job);
    // Counts the processes that carry this server's run tag, and waits up to about two seconds for
    // them to appear, so the cancel meets a whole tree and not a shell that is just starting.
    for (int i = 0; i < 200 && test::countTagged(server.runTag()) < 4; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(test::countTagged(server.runTag()), 4); // supervisor, shell, three sleeps less a race at most

    // The viewer is refused first, while the run is still going; the operator's cancel after it
    // must still find a run to end.
    EXPECT_EQ(call("POST", "/api/v1/runs/" + id + "/cancel", nullptr, viewer)["http"], 403);
    auto c = call("POST", "/api/v1/runs/" + id + "/cancel");
    ASSERT_EQ(c["code"], protocol::kSuccess) << c.dump();
    EXPECT_EQ(c["run"]["status"], "cancelled");
    // There is no wait before this count: by the time the cancel is answered, every tagged process
    // must be gone, the one in its own session included.
    EXPECT_EQ(test::countTagged(server.runTag()), 0);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + job + "/properties/LAST_RUN_STATUS")["value"], "cancelled");

    // A second cancel is an error that names how the run ended, which differs from the answer for
    // an id that was never given out.
    auto again = call("POST", "/api/v1/runs/" + id + "/cancel");
    EXPECT_EQ(again["code"], protocol::kInvalidValue);
    EXPECT_NE(again["error"].get<std::string>().find("already ended (cancelled)"), std::string::npos);
    EXPECT_EQ(call("POST", "/api/v1/runs/424242/cancel")["code"], protocol::kNoSuchRun);

    // The same path ends a command run, which has no job behind it.
    auto a = call("POST", "/api/v1/commands", {{"command", "sleep 600"}, {"async", true}});
    auto cmd = call("POST", "/api/v1/runs/" + a["run_id"].get<std::string>() + "/cancel");
    EXPECT_EQ(cmd["run"]["status"], "cancelled");
    EXPECT_EQ(test::countTagged(server.runTag()), 0);
}

TEST_F(RunsTokensTest, TokensAreShownOnceUsableAsBearerAndEndAtOnceWhenRevoked)
{
    auto made = call("POST", "/api/v1/tokens", {{"name", "ci"}, {"role", "operator"}});
    ASSERT_EQ(made["code"], protocol::kSuccess) << made.dump();
    const std::string secret = made["token"];
    // The secret starts with a fixed prefix of four characters, which is why the searches below
    // use substr(4).
    EXPECT_EQ(secret.rfind("zxt_", 0), 0u);
    const std::string bearer = "Bearer " + secret;
    EXPECT_EQ(call("GET", "/api/v1/jobs", nullptr, bearer)["code"], protocol::kSuccess);
    // A name that is taken is refused, so a token can be revoked by its name without doubt about
    // which one is meant.
    EXPECT_EQ(call("POST", "/api/v1/tokens", {{"name", "ci"}})["code"], protocol::kInvalidValue);

    auto list = call("GET", "/api/v1/tokens");
    ASSERT_EQ(list["tokens"].size(), 1u);
    EXPECT_EQ(list["tokens"][0]["name"], "ci");
    EXPECT_EQ(list["tokens"][0]["role"], "operator");
    // The request made with the token above must have left its mark here, so the field is no
    // longer empty.
    EXPECT_NE(list["tokens"][0]["last_used"], "");
    // The search leaves out the prefix, so a listing that showed the secret without it would be
    // caught as well.
    EXPECT_EQ(list.dump().find(secret.substr(4)), std::string::npos);
    // Only the hash is stored.
    for (const auto& t : server.store().tokens())
        EXPECT_EQ(t.hash.find(secret.substr(4)), std::string::npos);

    EXPECT_EQ(call("DELETE", "/api/v1/tokens/ci")["code"], protocol::kSuccess);
    // This is the first request after the revocation and uses the same string that worked before,
    // so an answer remembered from the earlier use would show here.
    auto after = call("GET", "/api/v1/jobs", nullptr, bearer);
    EXPECT_EQ(after["http"], 401);
    EXPECT_EQ(after["code"], protocol::kNotConnected);
    EXPECT_EQ(call("DELETE", "/api/v1/tokens/ci")["code"], protocol::kInvalidValue);

    // Each body has one fault: an empty name, a blank in the name, an unknown role, a negative
    // lifetime.
    for (const json& bad : {json{{"name", ""}}, json{{"name", "a b"}}, json{{"name", "x"}, {"role", "root"}},
                            json{{"name", "x"}, {"expires_in", -5}}})
        EXPECT_EQ(call("POST", "/api/v1/tokens", bad)["code"], protocol::kInvalidValue) << bad.dump();
}

TEST_F(RunsTokensTest, AnExpiredTokenIsRefused)
{
    const std::int64_t now = nowMs();
    // The last argument is the time the token is made at. Seen from a minute ago, an expiry one
    // second ago still lies 59 seconds ahead, so create() accepts it, yet the token has expired by
    // the time the request uses it.
    auto secret = server.tokens().create("old", Role::Operator, now - 1000, "test", now - 60000);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(call("GET", "/api/v1/jobs", nullptr, "Bearer " + *secret)["http"], 401);
    auto fresh = server.tokens().create("fresh", Role::Operator, now + 3600000, "test", now);
    EXPECT_EQ(call("GET", "/api/v1/jobs", nullptr, "Bearer " + *fresh)["code"], protocol::kSuccess);
    // Here the expiry lies one millisecond before the time of making, and create() itself refuses.
    EXPECT_FALSE(server.tokens().create("past", Role::Viewer, now - 1, "test", now).ok());
}

TEST_F(RunsTokensTest, AViewerTokenCannotCancelCreateOrExec)
{
    std::string job = create("NAME = j\r\nCOMMAND = true");
    std::string id = start(job);
    // No role is given, so this also pins the default: a token is a viewer's unless more is asked
    // for.
    auto made = call("POST", "/api/v1/tokens", {{"name", "watch"}});
    ASSERT_EQ(made["role"], "viewer");
    const std::string v = "Bearer " + made["token"].get<std::string>();
    EXPECT_EQ(call("GET", "/api/v1/runs/" + id, nullptr, v)["code"], protocol::kSuccess);
    for (auto [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/runs/" + id + "/cancel"},
                                                          {"POST", "/api/v1/jobs"},
                                                          {"POST", "/api/v1/commands"},
                                                          {"POST", "/api/v1/scripts"},
                                                          {"POST", "/api/v1/tokens"},
                                                          {"GET", "/api/v1/tokens"}}) {
        // One body carries the fields for jobs, commands and scripts together, so that a refusal
        // comes from the role and not from a missing field.
        auto a = call(method, target, json{{"definition", "NAME=x"}, {"command", "true"}, {"script", "x"}}, v);
        EXPECT_EQ(a["code"], protocol::kAccessDenied) << method << " " << target;
    }
    // A token is not a session, so there is none to end, and the request is answered as a bad one
    // rather than as denied.
    EXPECT_EQ(call("DELETE", "/api/v1/sessions/current", nullptr, v)["code"], protocol::kBadRequest);
}

TEST_F(RunsTokensTest, AnExportedDefinitionCreatesAnEqualJob)
{
    // The name holds both "=" and ";", so only the first "=" may split the line and a ";" inside a
    // value must not start a comment. The command ends in a blank that has to survive the round
    // trip.
    std::string id = create("[Variables]\r\nNAME = Nightly = backup ; x\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c . "
                            "\r\nSCHEDULE_TYPE = D\r\nSTART_TIME = 02:30\r\nJOB_PASSWORD = s3cret\r\nTIMEOUT = 60");
    // The line break is set through the property path, since a definition gives each value a
    // single line. That makes it a value the export cannot write.
    ASSERT_EQ(call("PUT", "/api/v1/jobs/" + id + "/properties/DESCRIPTION", {{"value", "two\nlines"}})["code"],
              protocol::kSuccess);
    auto e = call("GET", "/api/v1/jobs/" + id + "/definition", nullptr, viewer);
    ASSERT_EQ(e["code"], protocol::kSuccess) << e.dump();
    const std::string text = e["definition"];
    EXPECT_EQ(text.rfind("[Variables]\r\nNAME = Nightly = backup ; x\r\nFOLDER_NAME = Ops\r\n", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("LAST_RUN"), std::string::npos);
    // What the text lacks is reported in two lists: "withheld" for the password, "omitted" for the
    // value that does not fit on a line.
    EXPECT_EQ(e["withheld"], json::array({"JOB_PASSWORD"}));
    EXPECT_EQ(e["omitted"], json::array({"DESCRIPTION"}));

    std::string copy = create(text);
    auto original = server.store().properties(std::stoll(id)), made = server.store().properties(std::stoll(copy));
    // These two cannot travel in the text, so they are emptied in the original before the maps are
    // compared whole. Any other property lost or altered by the export then shows as a difference.
    for (auto name : {"JOB_PASSWORD", "DESCRIPTION"})
        (*original)[name] = "";
    EXPECT_EQ(*original, *made);
    EXPECT_EQ((*made)["COMMAND"], "tar c . "); // a trailing blank is kept
}

TEST_F(RunsTokensTest, ADefinitionReplacesAJobInOneCheckedWrite)
{
    std::string id =
        create("NAME = j\r\nFOLDER_NAME = Ops\r\nCOMMAND = true\r\nDESCRIPTION = old\r\nJOB_PASSWORD = pw");
    // Set one by one, the schedule type is refused before its start time arrives.
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + id + "/properties/SCHEDULE_TYPE", {{"value", "D"}})["code"],
              protocol::kInvalidValue);
    // The same schedule type is accepted here because its start time arrives in the same text, and
    // the two are checked together.
    auto put = call("PUT", "/api/v1/jobs/" + id,
                    {{"definition", "NAME = j\r\nFOLDER_NAME = Ops\r\nCOMMAND = date\r\nSCHEDULE_TYPE = D\r\n"
                                    "START_TIME = 02:00"}});
    ASSERT_EQ(put["code"], protocol::kSuccess) << put.dump();
    auto props = *server.store().properties(std::stoll(id));
    EXPECT_EQ(props["COMMAND"], "date");
    EXPECT_EQ(props["START_TIME"], "02:00");
    EXPECT_EQ(props["DESCRIPTION"], "");    // not in the text: cleared
    EXPECT_EQ(props["JOB_PASSWORD"], "pw"); // a password the text does not set is kept

    // The hour 25 makes the text invalid. It also has no COMMAND, so a partial write would clear
    // "date", which the check below would notice.
    auto bad =
        call("PUT", "/api/v1/jobs/" + id, {{"definition", "NAME = j\r\nSCHEDULE_TYPE = D\r\nSTART_TIME = 25:00"}});
    EXPECT_EQ(bad["code"], protocol::kInvalidDefinition);
    EXPECT_EQ((*server.store().properties(std::stoll(id)))["COMMAND"], "date"); // nothing written
    EXPECT_EQ(call("PUT", "/api/v1/jobs/999", {{"definition", "NAME = x"}})["code"], protocol::kNoSuchJob);
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + id, {{"definition", "NAME = x"}}, viewer)["code"], protocol::kAccessDenied);
}

TEST(RunsStore, AStoreOfTheFirstSchemaKeepsItsRunsAndGainsTheNewOnes)
{
    test::TempDir dir;
    {
        // The inner block closes this connection before the file is opened again.
        SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        db.exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, \"NAME\" TEXT NOT NULL DEFAULT '')");
        db.exec("CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL REFERENCES "
                "jobs(id) ON DELETE CASCADE, started_ms INTEGER NOT NULL, ended_ms INTEGER NOT NULL DEFAULT 0, "
                "exit_code INTEGER, status TEXT NOT NULL, output TEXT NOT NULL DEFAULT '')");
        db.exec("INSERT INTO jobs (\"NAME\") VALUES ('old')");
        // The rows get the ids 1 and 2. Deleting the second leaves the AUTOINCREMENT counter at 2,
        // which the move to the new table has to carry over.
        db.exec("INSERT INTO runs (job_id, started_ms, ended_ms, exit_code, status, output) "
                "VALUES (1, 10, 20, 0, 'succeeded', 'kept'), (1, 30, 40, 1, 'failed', 'gone')");
        db.exec("DELETE FROM runs WHERE id = 2");
    }
    // The jobs table gains its other columns as before; the runs move to the new shape.
    SQLite::Database add(dir.file("jobs.db"), SQLite::OPEN_READWRITE);
    for (auto name : jobPropertyNames())
        if (name != "NAME")
            add.exec("ALTER TABLE jobs ADD COLUMN \"" + std::string(name) + "\" TEXT NOT NULL DEFAULT ''");
    // Added apart from the loop: SQLite refuses a column that exists already, so the list of
    // property names does not hold this one.
    add.exec("ALTER TABLE jobs ADD COLUMN \"FOLDER_NAME\" TEXT NOT NULL DEFAULT ''");

    // Opening the store is what brings the old file up to date; there is no separate step to call.
    SqliteStore store(dir.file("jobs.db"));
    auto runs = store.runs(1, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].output, "kept");
    // The old table had no column for a trigger, so its rows are read as started by hand.
    EXPECT_EQ(runs[0].trigger, RunTrigger::Manual);
    auto cmd = store.startCommandRun("date", 50);
    EXPECT_EQ(cmd, 3); // the id of the dropped run is not given out again
    RunQuery q;
    q.commands = true;
    EXPECT_EQ(store.runs(q).size(), 1u);
    // The file had no table for tokens, so this insert works only if opening the store made one.
    EXPECT_TRUE(store.addToken({"t", "h", Role::Viewer, "me", 1, 0, 0}).ok());
    EXPECT_EQ(store.integrityCheck(), "ok");
}

// Followers of a run of another server (in the store as running, not in this runner) read the store and hold
// a worker each: they are capped.
TEST_F(RunsTokensTest, FollowersOfAnotherServersRunAreCappedAndEachGivesItsPlaceBackWhenItGoes)
{
    std::string job = create("NAME = j\r\nCOMMAND = sleep 600");
    // Written to the store alone, so it reads as running while this server's runner has no process
    // for it.
    std::string id = std::to_string(server.store().startRun(std::stoll(job), nowMs(), RunTrigger::Manual));
    auto follow = [&] { return server.api().handle({"GET", "/api/v1/runs/" + id + "/output?follow=1", "", op, "x"}); };
    std::vector<HttpResponse> held;
    for (int i = 0; i < 16; ++i) {
        // A kept answer keeps its place, so the sixteen have to be held and not just requested.
        held.push_back(follow());
        ASSERT_TRUE(held.back().next) << held.back().body;
    }
    // The seventeenth gets a plain refusal with status 503 and nothing to follow.
    HttpResponse refused = follow();
    EXPECT_FALSE(refused.next);
    EXPECT_EQ(refused.status, 503);
    // Destroying one answer frees its place, with no request needed to say so.
    held.pop_back();
    EXPECT_TRUE(follow().next);
    // Nor can this server cancel it: it says where the run is, not that it has ended.
    auto cancel = call("POST", "/api/v1/runs/" + id + "/cancel");
    EXPECT_EQ(cancel["code"], protocol::kNotAvailable) << cancel;
    EXPECT_NE(cancel["error"].get<std::string>().find("on another server"), std::string::npos) << cancel;
    // No process stands behind this run, so its end has to be written by hand.
    server.store().finishRun(std::stoll(id), nowMs(), 0, RunStatus::Succeeded, "done\n", 0);
}

// Followers of a run here hold no worker and are not held to the store's cap.
TEST_F(RunsTokensTest, FollowersOfARunHereAreManyAndEachGivesItsPlaceBack)
{
    std::string id = start(create("NAME = j\r\nCOMMAND = sleep 600"));
    std::vector<HttpResponse> held;
    // A hundred is well past the sixteen allowed for followers that read the store.
    for (int i = 0; i < 100; ++i) {
        held.push_back(server.api().handle({"GET", "/api/v1/runs/" + id + "/output?follow=1", "", op, "x"}));
        ASSERT_TRUE(held.back().push) << held.back().body;
    }
    EXPECT_EQ(call("POST", "/api/v1/runs/" + id + "/cancel")["code"], protocol::kSuccess);
    // The sleep prints nothing, so an empty result means the stream ended properly; a follower
    // left waiting would give the marker text of drain(). As drain() takes before it waits, an end
    // that came earlier is found as well.
    for (auto& f : held)
        EXPECT_EQ(drain(*f.push), ""); // the end reaches every one
}

TEST_F(RunsTokensTest, SessionsOnAnSqliteStoreAreKeptInMemoryAndUsingOneWritesNothing)
{
    create("NAME = j\r\nCOMMAND = true");
    struct Seen {
        // Size and time of change together stand for the state of a file, as a write can leave the
        // size as it was.
        off_t size;
        std::int64_t mtimeNs;
        bool operator==(const Seen&) const = default;
    };
    auto seen = [&](const std::string& name) {
        struct stat st {};
        // A missing file gets the size -1, which no real file has: missing both times counts as
        // unchanged, and a file that appears counts as a change.
        if (::stat(dir.file(name).c_str(), &st) != 0)
            return Seen{-1, 0};
        return Seen{st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    };
    // Both files are watched because in WAL mode SQLite writes to the log beside the database
    // first, and the main file alone might show nothing. The job is created before this, so its
    // own write is already counted.
    const Seen db = seen("jobs.db"), wal = seen("jobs.db-wal");
    std::this_thread::sleep_for(20ms); // a write now would show in the times
    // Opening, using and ending the session all fall between the two looks at the files.
    const std::string session = "Bearer " + *server.sessions().open("sam", Role::Operator);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(call("GET", "/api/v1/jobs", nullptr, session)["code"], protocol::kSuccess);
    EXPECT_EQ(call("DELETE", "/api/v1/sessions/current", nullptr, session)["code"], protocol::kSuccess);
    EXPECT_TRUE(seen("jobs.db") == db);
    EXPECT_TRUE(seen("jobs.db-wal") == wal);
}
