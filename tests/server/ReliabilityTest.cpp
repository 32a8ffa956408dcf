// Starts the real zarnexd on a free loopback port with a temporary data folder, kills it in the middle of
// work, and checks what a restart finds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "tests/support/ApiClient.h"
#include "tests/support/Program.h"
#include "tests/support/ZarnexdProcess.h"
#include "protocol/Protocol.h"
#include "server/auth/Users.h"
#include "server/store/Open.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the zarnexd binary both as a server and as a command-line tool, and checks its exit codes,
// its HTTP answers and what it leaves on disk. The tests that serve ann's jobs share one pattern:
// the fixture adds her to an empty folder, Server starts on that folder, and Session logs in to
// the port it got. The reliability tests then kill or stop the server and look at the same folder
// through a new server or straight through the store. Processes that runs leave behind are counted
// by the store's instance tag. The other tests make their own folder, because they check what
// init, seal or the user commands do to a fresh one.
extern char** environ;

namespace {
using testsupport::ApiClient;

// The binary run as a command to its end, under `wrapper` (a program and its words, such as setpriv as
// another user) when one is given; its exit status and what it wrote.
std::pair<int, std::string> runTool(const std::vector<std::string>& args, const std::string& input = {},
                                    const std::vector<std::string>& wrapper = {})
{
    // The wrapper's words come first, so the wrapper is the program started and the binary with
    // its arguments is what it is given to run. With an empty wrapper the binary itself is
    // argv[0].
    std::vector<std::string> argv = wrapper;
    argv.push_back(testsupport::zarnexdBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::runProgram(argv, input);
    return {r.exitCode, r.output};
}

// A real zarnexd on the test's data folder, listening once made.
class Server : public testsupport::ZarnexdProcess {
public:
    // A failed start is recorded without ending the test, because gtest's fatal assertions cannot
    // be used in a constructor. The failure then shows up again at the first login.
    explicit Server(const std::string& data) : ZarnexdProcess(on(data))
    {
        EXPECT_TRUE(start()) << error();
    }
    // SIGTERM and wait; the exit status, or -1 when it did not stop within `limit`.
    int terminate(std::chrono::seconds limit = 20s) { return stop(limit); }

private:
    // Static because it is called while the base class is still to be constructed, when there is
    // no object to use yet.
    static testsupport::ZarnexdOptions on(const std::string& data)
    {
        testsupport::ZarnexdOptions o;
        o.data = data;
        return o;
    }
};

// A session of ann's, whom every test's data folder has.
struct Session : ApiClient {
    // The login has already been tried by the base constructor; here it is only checked. A folder
    // without ann fails at this point.
    explicit Session(int port) : ApiClient(port, "ann", "pw-ann") { EXPECT_TRUE(loggedIn()); }
};

// The folder is a member, so it outlives the servers and sessions that a test body declares as
// locals.
struct ReliabilityTest : ::testing::Test {
    test::TempDir dir;
    void SetUp() override
    {
        // The user is added before a server exists, with the password read from standard input.
        // The command has ended when runTool returns, so the store is ready for Server. A failure
        // here is fatal, and gtest then skips the test body.
        auto [rc, text] = runTool({"user", "add", "ann", "--data", dir.path()}, "pw-ann\n");
        ASSERT_EQ(rc, 0) << text;
    }
    // Opens the store a second time, beside a server that may be running, and closes it again at
    // the end of the statement.
    std::string tag() { return zarnexd::SqliteStore(dir.file("jobs.db")).instanceTag(); }
};
} // namespace

TEST_F(ReliabilityTest, KillDuringWritesAndRunsThenRestart)
{
    auto server = std::make_unique<Server>(dir.path());
    std::string tag;
    std::map<std::string, std::string> acknowledged; // id -> name
    std::string longJob;
    {
        Session s(server->port());
        // Read while the server is still up and kept for the counts after the kill. The local
        // string hides the fixture's method, hence `this->`.
        tag = this->tag();
        // One sleep goes to the background and one stays in front, so the run holds more than one
        // process, and ending only the shell's foreground child would leave the other behind.
        longJob = s.post("/api/v1/jobs", {{"definition", "NAME = long\nCOMMAND = sleep 999 & sleep 999"}})["id"];
        // With `wait` false the answer comes while the run goes on; waiting for its end would hold
        // the test for 999 seconds.
        ASSERT_EQ(s.post("/api/v1/jobs/" + longJob + "/run", {{"wait", false}})["code"], protocol::kSuccess);
        ASSERT_EQ(s.post("/api/v1/commands", {{"command", "sleep 999"}, {"async", true}})["code"], protocol::kSuccess);

        std::atomic<bool> stop{false};
        std::mutex m;
        std::vector<std::thread> writers;
        // Each writer has a session of its own and puts its number in the names, such as w2-17, so
        // no two writers create the same name.
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                Session ws(server->port());
                for (int i = 0; !stop; ++i) {
                    std::string name = std::to_string(w);
                    name.insert(0, 1, 'w');
                    name += '-';
                    name += std::to_string(i);
                    auto r = ws.post("/api/v1/jobs", {{"definition", "NAME = " + name + "\nCOMMAND = true"}});
                    if (r.value("code", 0) != protocol::kSuccess)
                        break;
                    // A job is noted only after the server has answered with success. A create cut
                    // off by the kill is therefore not in the map, and the test makes no demand
                    // about it.
                    std::lock_guard g(m);
                    acknowledged[r["id"]] = name;
                }
            });
        }
        // The kill comes before `stop` is set, so it hits writers in the middle of requests. The
        // other way round they could finish first and leave an idle server to kill. The writers
        // leave their loops through the failed request or through `stop`.
        std::this_thread::sleep_for(1500ms);
        server->kill9();
        stop = true;
        // The threads use locals of this block by reference, so they must end before it does.
        // After the joins the map can be read without the mutex.
        for (auto& t : writers)
            t.join();
    }
    // With next to no acknowledged jobs the comparison after the restart would prove nothing.
    ASSERT_GT(acknowledged.size(), 10u);
    // The killed server's runs end without it: their supervisors saw it die.
    for (int i = 0; i < 60 && test::countTagged(tag) > 0; ++i)
        std::this_thread::sleep_for(50ms);
    // The wait above ends as soon as the count is zero, or after 60 times 50 ms, which is 3
    // seconds.
    EXPECT_EQ(test::countTagged(tag), 0);

    // The same object is started again on the same folder. The port is asked for afresh, since the
    // new process need not have the old one.
    server->start();
    Session s(server->port());
    auto list = s.get("/api/v1/jobs?columns=NAME");
    ASSERT_EQ(list["code"], protocol::kSuccess);
    std::map<std::string, std::string> present;
    for (const auto& j : list["jobs"])
        present[j["id"]] = j["name"];
    // Looking up a lost id in `present` adds an empty name, so the job is reported as lost by the
    // comparison. Jobs that are present without having been acknowledged are not an error.
    for (const auto& [id, name] : acknowledged)
        EXPECT_EQ(present[id], name) << "job " << id << " lost";
    // The killed server could not write an end for this run, so the status has to come from the
    // restart.
    EXPECT_EQ(s.get("/api/v1/jobs/" + longJob + "/properties/LAST_RUN_STATUS")["value"], "interrupted");
    // Counted once more because the restarted server must not have taken up the interrupted job
    // again.
    EXPECT_EQ(test::countTagged(tag), 0);
    EXPECT_EQ(zarnexd::SqliteStore(dir.file("jobs.db")).integrityCheck(), "ok");
}

TEST_F(ReliabilityTest, EveryAcknowledgedCreateOfManyParallelWritersSurvivesKill9)
{
    // Sixteen writers share commits; whatever was answered with an id must be there after the kill, and
    // a create in flight is either there whole or not at all.
    auto server = std::make_unique<Server>(dir.path());
    std::mutex m;
    std::map<std::string, std::string> acknowledged; // id -> name
    // Atomic because the main thread polls it without taking the mutex that guards the map.
    std::atomic<int> created{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 16; ++w)
        writers.emplace_back([&, w] {
            Session ws(server->port());
            for (int i = 0; !stop; ++i) {
                std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                // START_TIME stands last in the definition and is read back after the restart,
                // which shows up a job stored without its later properties.
                auto r = ws.post("/api/v1/jobs", {{"definition", "NAME = " + name +
                                                                     "\nCOMMAND = true\nSCHEDULE_TYPE = D\n"
                                                                     "START_TIME = 03:00"}});
                if (r.value("code", 0) != protocol::kSuccess)
                    break;
                // The count may run ahead of the map for a moment. That does no harm, because the
                // map is read only after the writers have been joined.
                ++created;
                std::lock_guard g(m);
                acknowledged[r["id"]] = name;
            }
        });
    // Polling each millisecond puts the kill shortly after the 400th create, while the writers are
    // still sending. The 20 seconds bound the wait if they stop early or are slow.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         created < 400 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    server->kill9();
    stop = true;
    for (auto& t : writers)
        t.join();
    ASSERT_GE(created, 400) << "the writers stopped before the kill";

    server->start();
    Session s(server->port());
    auto list = s.get("/api/v1/jobs?columns=NAME,START_TIME");
    ASSERT_EQ(list["code"], protocol::kSuccess);
    std::map<std::string, std::string> present;
    for (const auto& j : list["jobs"]) {
        present[j["id"]] = j["name"];
        // `values` follows the order of the `columns` query, so index 0 is NAME and index 1 is
        // START_TIME. This looks at each listed job, including those whose create was never
        // answered.
        EXPECT_EQ(j["values"][1], "03:00") << "job " << j["id"] << " is there only in part";
    }
    for (const auto& [id, name] : acknowledged)
        EXPECT_EQ(present[id], name) << "job " << id << " acknowledged and lost";
    EXPECT_EQ(zarnexd::SqliteStore(dir.file("jobs.db")).integrityCheck(), "ok");
}

TEST_F(ReliabilityTest, SigtermStopsRunsAndExits)
{
    Server server(dir.path());
    Session s(server.port());
    std::string id = s.post("/api/v1/jobs", {{"definition", "NAME = long\nCOMMAND = sleep 999 & sleep 999"}})["id"];
    ASSERT_EQ(s.post("/api/v1/jobs/" + id + "/run", json::object())["code"], protocol::kSuccess);
    // Gives the shell time to start both sleeps, which the next count expects to find.
    std::this_thread::sleep_for(200ms);
    std::string t = tag();
    // At least the two sleeps must be there, though other processes of the run may carry the tag
    // too. Without this check the zero after the stop could just mean that nothing had run.
    EXPECT_GE(test::countTagged(t), 2);
    EXPECT_EQ(server.terminate(), 0);
    EXPECT_EQ(test::countTagged(t), 0);
    // The server has gone, so the status is read from the file itself: it must have been written
    // before the exit. The API gives ids as text while the store takes a number, hence stoll.
    zarnexd::SqliteStore store(dir.file("jobs.db"));
    EXPECT_EQ(store.property(std::stoll(id), "LAST_RUN_STATUS"), "interrupted");
}

// A follower holds its answer open while the run goes on; SIGTERM still stops the server, the follower's
// answer ending with it.
TEST_F(ReliabilityTest, SigtermStopsTheServerWhileARunIsFollowed)
{
    Server server(dir.path());
    Session s(server.port());
    // The loop prints about ten times a second and never ends by itself, so the followed answer
    // can end only through the server.
    std::string id =
        s.post("/api/v1/jobs", {{"definition", "NAME = talker\nCOMMAND = while :; do echo x; sleep 0.1; done"}})["id"];
    json run = s.post("/api/v1/jobs/" + id + "/run", json::object());
    ASSERT_EQ(run["code"], protocol::kSuccess);
    const std::string runId = run.value("run_id", "");
    ASSERT_FALSE(runId.empty());
    std::atomic<int> chunks{0};
    std::thread follower([&] {
        httplib::Client cli("127.0.0.1", server.port());
        // Longer than the 20 seconds the server gets to stop, so a client timeout cannot be what
        // lets the server go.
        cli.set_read_timeout(60, 0);
        // Returning true tells httplib to go on receiving; false would cancel the request from the
        // client's side.
        cli.Get("/api/v1/runs/" + runId + "/output?follow=true", s.headers(), [&](const char*, std::size_t) {
            ++chunks;
            return true;
        });
    });
    // Waits up to 5 seconds for three chunks, which shows that the answer is open and still
    // delivering when SIGTERM is sent.
    for (int i = 0; i < 100 && chunks < 3; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(chunks.load(), 3) << "the output is not being followed";
    EXPECT_EQ(server.terminate(20s), 0);
    // Comes back only once the GET has returned, so the follower's answer has ended as well.
    follower.join();
}

TEST_F(ReliabilityTest, CommandWithGrandchildAndTimeOutLeavesNothing)
{
    Server server(dir.path());
    Session s(server.port());
    auto start = std::chrono::steady_clock::now();
    // The inner shell starts the sleeps, which makes them grandchildren of the command. A time-out
    // that reached only the direct child would leave them running.
    auto r = s.post("/api/v1/commands", {{"command", "sh -c 'sleep 999 & sleep 999'"}, {"timeout", 2}});
    EXPECT_EQ(r["code"], protocol::kTimedOut);
    // The bound lies well above the 2-second time-out and far below 999, so it fails if the answer
    // waits for the sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag()), 0);
}

TEST_F(ReliabilityTest, AwkwardTextIsStoredAndPassedLiterally)
{
    Server server(dir.path());
    Session s(server.port());
    // Holds what a shell would act on: a separator, two forms of command substitution, both kinds
    // of quotes and a backslash.
    std::string name = "Name; $(id) `id` 'single' \"double\" \\back";
    // printf repeats its format for each argument, so the three arguments give `a;b|$(id)|it's|`.
    // The single-quoted `$(id)` must come out as text; had something expanded it on the way, the
    // output would differ.
    std::string command = "printf '%s|' \"a;b\" '$(id)' \"it's\"";
    std::string id = s.post("/api/v1/jobs", {{"definition", "NAME = " + name + "\nCOMMAND = " + command}})["id"];
    EXPECT_EQ(s.get("/api/v1/jobs/" + id + "/properties/NAME")["value"], name);
    EXPECT_EQ(s.get("/api/v1/jobs/" + id + "/properties/COMMAND")["value"], command);
    auto run = s.post("/api/v1/jobs/" + id + "/run", {{"wait", true}});
    EXPECT_EQ(run["output"], "a;b|$(id)|it's|");
    // A definition uses line breaks to separate its properties, so a name that contains them is
    // set through the property's own address instead.
    std::string multi = "first line\nsecond; $(id)\r\nthird";
    EXPECT_EQ(s.put("/api/v1/jobs/" + id + "/properties/NAME", {{"value", multi}})["code"], protocol::kSuccess);
    EXPECT_EQ(s.get("/api/v1/jobs/" + id + "/properties/NAME")["value"], multi);
    // Here the substitution is meant to happen: the shell runs the echo, and the semicolon in its
    // result stays text because it is the outcome of a quoted expansion.
    auto cmd = s.post("/api/v1/commands", {{"command", "printf '%s' \"$(echo 'x;y')\""}, {"timeout", 5}});
    EXPECT_EQ(cmd["output"], "x;y");
}

TEST_F(ReliabilityTest, SecondServerOnTheSameFolderRefuses)
{
    Server server(dir.path());
    // Port 0 lets the second server choose a free port, so the shared folder is the only thing the
    // two can clash over.
    auto [rc, text] = runTool({"--data", dir.path(), "--port", "0", "--allow-root-jobs"});
    EXPECT_EQ(rc, 3);
    EXPECT_NE(text.find("in use by another zarnexd"), std::string::npos) << text;
}

// The relay's password sealed for the configuration file with the data folder's key: only the server of that
// key takes it (here it goes on to its listen, which fails at an address not of this machine).
TEST(SealedSettings, TheRelayPasswordIsSealedForTheConfigurationAndOpenedWithItsKeyAlone)
{
    test::TempDir fresh;
    const std::string data = fresh.file("data"), other = fresh.file("other");
    // Sealing needs the folder's key, which does not exist before init. The command must fail and
    // name the step to do first.
    auto [noKey, noKeyText] = runTool({"seal", "--data", data}, "relay-pw-Q7\n");
    EXPECT_EQ(noKey, 1) << noKeyText;
    EXPECT_NE(noKeyText.find("zarnexd init"), std::string::npos) << noKeyText;
    // Two folders are set up so that there are two keys. Each password file lies beside its
    // folder, since init refuses one inside it.
    for (const auto& d : {data, other}) {
        auto [rc, text] = runTool({"init", "--data", d, "--password-file", d + "-pw"});
        ASSERT_EQ(rc, 0) << text;
    }
    auto [rc, line] = runTool({"seal", "--data", data}, "relay-pw-Q7\n");
    ASSERT_EQ(rc, 0) << line;
    // `rfind(text, 0) == 0` tests for a prefix. The output is a whole configuration line and goes
    // into the file below as it is.
    EXPECT_EQ(line.rfind("smtp-password = $zx1$", 0), 0u) << line;
    EXPECT_EQ(line.find("relay-pw-Q7"), std::string::npos) << line;
    const std::string conf = fresh.file("zarnexd.conf");
    // The temporary stream is closed at the end of this statement, so the line is on disk before
    // the mode is changed and the tool reads it.
    std::ofstream(conf) << line;
    ::chmod(conf.c_str(), 0600);
    struct Case {
        const std::string& folder;
        const char* says;
    };
    // Both runs exit with 1, so only the text tells them apart. The other folder's server stops at
    // the sealed password, while the right one gets past it and fails at its listen address.
    for (const Case& c : {Case{other, "sealed with another key"}, Case{data, "192.0.2.1"}}) {
        auto [code, text] =
            runTool({"--config", conf, "--data", c.folder, "--listen", "192.0.2.1:1", "--allow-root-jobs"});
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("relay-pw-Q7"), std::string::npos) << text;
    }
}

TEST_F(ReliabilityTest, InitIsIdempotent)
{
    test::TempDir fresh;
    std::string data = fresh.file("data");
    auto [rc, text] = runTool({"init", "--data", data, "--user", "admin", "--password-file", fresh.file("pw")});
    ASSERT_EQ(rc, 0) << text;
    std::ifstream in(fresh.file("pw"));
    std::string password;
    std::getline(in, password);
    EXPECT_GE(password.size(), 16u);
    // A different user name is given on purpose: an init that did its work again would add that
    // user and print a new password.
    auto [rc2, text2] = runTool({"init", "--data", data, "--user", "other"});
    EXPECT_EQ(rc2, 0);
    EXPECT_NE(text2.find("nothing changed"), std::string::npos) << text2;
    EXPECT_EQ(text2.find("password"), std::string::npos);

    // Session logs in as ann, who is not in this folder, so the login is done by hand with the
    // password that init wrote.
    Server server(data);
    httplib::Client cli("127.0.0.1", server.port());
    auto login =
        cli.Post("/api/v1/sessions", json{{"user", "admin"}, {"password", password}}.dump(), "application/json");
    ASSERT_TRUE(login);
    auto tok = json::parse(login->body).value("token", "");
    auto list = cli.Get("/api/v1/jobs?columns=DISABLED,FOLDER_NAME", {{"Authorization", "Bearer " + tok}});
    ASSERT_TRUE(list);
    auto jobs = json::parse(list->body)["jobs"];
    // No step of this test creates a job, so the three are what the new folder came with.
    EXPECT_EQ(jobs.size(), 3u);
    int disabled = 0;
    // The comparison counts as 0 or 1. DISABLED is the first column asked for, so its value is at
    // index 0.
    for (const auto& j : jobs)
        disabled += j["values"][0] == "Y";
    EXPECT_EQ(disabled, 1);
}

TEST_F(ReliabilityTest, BackupWhileServingAndRestoreOnlyOnceStopped)
{
    test::TempDir out;
    std::string copy = out.file("backup.db");
    std::string kept, dropped;
    {
        Server server(dir.path());
        Session s(server.port());
        kept = s.post("/api/v1/jobs", {{"definition", "NAME = before the backup"}})["id"];
        // The server holds the data folder's lock; the backup needs none.
        auto [rc, text] = runTool({"backup", "--data", dir.path(), "--to", copy});
        ASSERT_EQ(rc, 0) << text;
        // Created after the copy was taken, so it must be gone once the copy is restored, while
        // the earlier job must still be there.
        dropped = s.post("/api/v1/jobs", {{"definition", "NAME = after the backup"}})["id"];
        auto [busy, busyText] = runTool({"restore", "--data", dir.path(), "--from", copy});
        EXPECT_EQ(busy, 3) << busyText;
        EXPECT_NE(busyText.find("in use by another zarnexd"), std::string::npos) << busyText;
        // The refused restore must have left the running server's store alone, including the job
        // that the copy lacks.
        EXPECT_EQ(s.get("/api/v1/jobs/" + dropped + "/properties/NAME")["value"], "after the backup");
        // The stop gives up the folder's lock, without which the restore below would be refused
        // again.
        EXPECT_EQ(server.terminate(), 0);
    }
    auto [rc, text] = runTool({"restore", "--data", dir.path(), "--from", copy});
    ASSERT_EQ(rc, 0) << text;
    // The replaced store is kept under this name, not deleted.
    EXPECT_TRUE(std::filesystem::exists(dir.file("jobs.db.before-restore")));
    Server server(dir.path());
    Session s(server.port());
    EXPECT_EQ(s.get("/api/v1/jobs/" + kept + "/properties/NAME")["value"], "before the backup");
    EXPECT_EQ(s.get("/api/v1/jobs/" + dropped + "/properties/NAME")["code"], protocol::kNoSuchJob);
}

// A backup of a newer schema (from a newer zarnexd) is refused before it replaces the store, which stays
// as it was and serves on.
TEST_F(ReliabilityTest, RestoreRefusesABackupOfANewerSchema)
{
    test::TempDir out;
    std::string copy = out.file("backup.db");
    std::string kept;
    {
        Server server(dir.path());
        Session s(server.port());
        kept = s.post("/api/v1/jobs", {{"definition", "NAME = still here"}})["id"];
        auto [rc, text] = runTool({"backup", "--data", dir.path(), "--to", copy});
        ASSERT_EQ(rc, 0) << text;
        EXPECT_EQ(server.terminate(), 0);
    }
    {
        // Opened in a block of its own so that the handle is closed before restore reads the copy.
        SQLite::Database db(copy, SQLite::OPEN_READWRITE);
        db.exec("UPDATE meta SET value = '99' WHERE key = 'schema'");
    }
    // The server has stopped, so the refusal comes from the schema and not from the folder's lock,
    // which would give 3 instead of 1.
    auto [rc, text] = runTool({"restore", "--data", dir.path(), "--from", copy});
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("schema 99"), std::string::npos) << text;
    // The old store is set aside only when a restore goes ahead, so a missing file shows that the
    // refusal came first.
    EXPECT_FALSE(std::filesystem::exists(dir.file("jobs.db.before-restore")));
    Server server(dir.path());
    Session s(server.port());
    EXPECT_EQ(s.get("/api/v1/jobs/" + kept + "/properties/NAME")["value"], "still here");
}

TEST(CommandLine, JunkExitsTwoWithAShortError)
{
    // The cases are a number with a letter after it, a duration in words and an unknown
    // subcommand. Only the first list names its type, which the others take over.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--port", "1097x"}, {"--session-idle", "5mins"}, {"user", "frobnicate"}}) {
        auto [rc, text] = runTool(args);
        EXPECT_EQ(rc, 2) << args[0];
        EXPECT_NE(text.find("Run with --help for more information."), std::string::npos) << text;
        // Leaves room for the error and the hint about --help, but not for the whole usage text.
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
    auto [rc, text] = runTool({"--version"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text.rfind("zarnexd ", 0), 0u) << text;
}

TEST(Init, PrintsThePasswordAloneForAPipeAndKeepsItOutOfTheDataFolder)
{
    test::TempDir fresh;
    std::string data = fresh.file("data");
    auto [refused, why] = runTool({"init", "--data", data, "--password-file", data + "/admin.pw"});
    EXPECT_EQ(refused, 2) << why;
    EXPECT_NE(why.find("must not be in the data folder"), std::string::npos) << why;
    // The refusal must come before init has written anything, or a second try would meet a
    // half-made folder.
    EXPECT_FALSE(std::filesystem::exists(data + "/admin.pw"));
    EXPECT_FALSE(std::filesystem::exists(data + "/users"));

    // Standard output holds the password and nothing else, so it can go straight into another program.
    std::string cmd = std::string(testsupport::zarnexdBinary()) + " init --data " + data + " --password-file - 2>/dev/null";
    // popen reads only standard output, and the command drops standard error, so messages meant
    // for people do not reach `out`.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0);
    ASSERT_EQ(out.size(), 25u) << out;
    EXPECT_EQ(out.back(), '\n');
    // The first character that is not a lowercase hex digit is at index 24, the newline, so
    // indexes 0 to 23 are the password. Together that makes the 25 characters checked above.
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 24u) << out;
    // No server runs here; the password is verified directly against the user table that init
    // filled.
    auto store = openStore(data + "/jobs.db");
    Users users(store->userTable());
    EXPECT_EQ(users.verify("admin", out.substr(0, 24)), Role::Operator);
}

// Under systemd (standard output is the journal's stream) the first start's password stands on a line
// that says so, so `journalctl -u zarnexd | grep password` finds it.
TEST(Init, ThePasswordLineInTheJournalSaysPassword)
{
    test::TempDir fresh;
    const std::string data = fresh.file("data"), journal = fresh.file("journal");
    // JOURNAL_STREAM holds the device and inode of the journal's stream, as systemd sets it. The
    // file is created first so that stat has something to read, and output is then appended to
    // that same file, so init finds its standard output to be the journal.
    const std::string cmd = "f=" + journal + "; : > $f; JOURNAL_STREAM=$(stat -c %d:%i $f) " + testsupport::zarnexdBinary() +
                            " init --data " + data + " --password-file - >> $f 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(journal);
    std::string line, found;
    // The prefix is 19 characters long, counting the space at its end, so substr(19) leaves the
    // password alone.
    while (std::getline(in, line))
        if (line.rfind("password of admin: ", 0) == 0)
            found = line.substr(19);
    ASSERT_EQ(found.size(), 24u) << "no password line in the journal";
    auto store = openStore(data + "/jobs.db");
    Users users(store->userTable());
    EXPECT_EQ(users.verify("admin", found), Role::Operator);
}

// Root managing the users of a service's data folder keeps the folder's owner on the store files it makes (the
// server, running as that owner, still opens them); another user than the owner is refused with a text that
// says how.
TEST(UserCommands, KeepTheFoldersOwnerOrRefuseAnotherUser)
{
    // Fails instead of skipping, so a run without root cannot pass for a successful one.
    if (::geteuid() != 0)
        GTEST_FAIL() << "needs root, as CI runs it: the folder belongs to another user";
    test::TempDir fresh;
    // The other user must be able to pass through the temporary folder to reach the data folder,
    // which itself stays closed to all but its owner.
    ASSERT_EQ(::chmod(fresh.path().c_str(), 0755), 0);
    const std::string data = fresh.file("data");
    const uid_t nobody = 65534;
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), nobody, nobody), 0);
    // The first user makes the store files and the second writes to files that already exist;
    // ownership is checked after both.
    for (const char* name : {"ann", "carol"}) {
        auto [rc, text] = runTool({"user", "add", name, "--data", data}, std::string("pw-") + name + "\n");
        ASSERT_EQ(rc, 0) << text;
        EXPECT_NE(text.find("to " + data + "/jobs.db"), std::string::npos) << text;
        for (const auto& e : std::filesystem::directory_iterator(data)) {
            struct stat st {};
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, nobody) << e.path();
            EXPECT_EQ(st.st_gid, nobody) << e.path();
        }
    }
    // The folder's owner opens what root wrote.
    auto [listed, list] =
        runTool({"user", "list", "--data", data}, "", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_EQ(listed, 0) << list;
    EXPECT_EQ(list, "ann\toperator\ncarol\toperator\n");

    // Someone else than the owner (and not root) is told whose folder it is.
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    auto [refused, why] =
        runTool({"--data", data, "user", "del", "ann"}, "", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(refused, 1) << why;
    EXPECT_NE(why.find("belongs to root; run this as that user"), std::string::npos) << why;
    // The user must still exist, which shows that the refusal came before the delete.
    auto store = openStore(data + "/jobs.db");
    EXPECT_TRUE(Users(store->userTable()).exists("ann"));
}

// On a terminal the password is asked for twice and never echoed.
TEST(UserCommands, PromptForThePasswordWithoutEcho)
{
    test::TempDir fresh;
    const std::string data = fresh.file("data");
    int master = -1;
    // The child gets the new terminal as its standard input, output and error, so the tool behaves
    // as it would for a person typing.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(testsupport::zarnexdBinary(), testsupport::zarnexdBinary(), "user", "add", "dora", "--data", data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    // Searches all that has been read so far, not only the newest part, so each awaited text has
    // to differ from the earlier ones. The 100 ms poll lets the 20-second limit be checked even
    // when nothing arrives.
    auto readFor = [&](const std::string& want) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            // On Linux, reading the master side fails once the child has closed the terminal; the
            // text gathered until then is still searched.
            if (n <= 0)
                break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(want) != std::string::npos;
    };
    ASSERT_TRUE(readFor("password of dora: ")) << seen;
    // Sent only after the prompt has appeared, because what is typed while the terminal still
    // echoes would show up in `seen`. The 12 bytes are 11 characters and the newline.
    ASSERT_EQ(::write(master, "s3cret-dora\n", 12), 12);
    ASSERT_TRUE(readFor("the same again: ")) << seen;
    ASSERT_EQ(::write(master, "s3cret-dora\n", 12), 12);
    EXPECT_TRUE(readFor("user dora added")) << seen;
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    // A child ended by a signal has no exit status and is given as -1, which cannot be mistaken
    // for success.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0) << seen;
    // An echoed password would come back through the master side and be in `seen`, which holds
    // both prompts and the closing message.
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    auto store = openStore(data + "/jobs.db");
    Users users(store->userTable());
    EXPECT_EQ(users.verify("dora", "s3cret-dora"), Role::Operator);
}

TEST_F(ReliabilityTest, ATokenMadeOnTheServersMachineWorksAtOnceAndEndsWhenRevoked)
{
    Server server(dir.path());
    // The tool writes the token while the server is running, and the server must accept it without
    // a restart.
    auto [rc, text] = runTool({"token", "add", "ci", "--role", "viewer", "--data", dir.path()});
    ASSERT_EQ(rc, 0) << text;
    // The secret is the first line of the output; what follows it is not part of the token.
    std::string secret = text.substr(0, text.find('\n'));
    ASSERT_EQ(secret.rfind("zxt_", 0), 0u) << text;
    Session s(server.port());
    s.useToken(secret);
    EXPECT_EQ(s.get("/api/v1/jobs")["code"], protocol::kSuccess);
    // A viewer may read the job list but not run commands. This answer differs from the one after
    // the revocation, where the token no longer counts as a login at all.
    EXPECT_EQ(s.post("/api/v1/commands", {{"command", "true"}})["code"], protocol::kAccessDenied);
    auto [revoked, revokedText] = runTool({"token", "revoke", "ci", "--data", dir.path()});
    ASSERT_EQ(revoked, 0) << revokedText;
    EXPECT_EQ(s.get("/api/v1/jobs")["code"], protocol::kNotConnected);
    EXPECT_EQ(runTool({"token", "add", "--data", dir.path()}).first, 2);
}

// The server's memory and environment are out of reach of what runs as its own user (its jobs): its /proc
// files are root's, and it writes no core dump. Run as nobody, so root's files and nobody's differ.
TEST(Secrets, TheServersProcFilesAreNotItsUsersToRead)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to run the server as another user";
    test::TempDir fresh;
    const std::string data = fresh.file("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(fresh.path().c_str(), 0755), 0);
    // setpriv replaces itself with the server, so the pid that posix_spawn returns is the server's
    // own.
    std::vector<std::string> words = {
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testsupport::zarnexdBinary(), "--data", data,
        "--listen",         "127.0.0.1:0"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must not be changed or moved until the
    // process has been started.
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Once its store exists, main has long set up the process.
    struct stat st {};
    // Waits up to 200 times 50 ms, which is 10 seconds.
    for (int i = 0; i < 200 && ::stat((data + "/jobs.db").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(100ms);
    // From here on this local hides the global `environ`, which the spawn above still needed.
    struct stat environ {};
    const std::string proc = "/proc/" + std::to_string(pid) + "/environ";
    // The /proc entry has to be read while the process lives. The result is only kept here and
    // checked after the server has been stopped and reaped, so a failed assertion does not leave
    // it running.
    const int seen = ::stat(proc.c_str(), &environ);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(seen, 0);
    // Linux gives the /proc files of a process that may not be dumped to root, whatever user it
    // runs as. An owner of 65534 would mean that the server's jobs, which share its user, could
    // read its environment.
    EXPECT_EQ(environ.st_uid, 0u) << "the server's environment is readable by its own user";
}
