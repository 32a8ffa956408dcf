// A server that is not root but may switch users (CAP_SETUID, CAP_SETGID and CAP_KILL, as the package's
// unit gives its service user) runs jobs as its job user: they cannot read its store or its key, signal it,
// or keep any of its capabilities; ACCOUNT takes on only the accounts it is allowed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <pwd.h>
#include <thread>

#include "tests/support/ApiClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZarnexdProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// An unknown name gives the highest uid_t, which matches no job's id -u, so a missing account
// shows up as a failed comparison.
uid_t uidOf(const char* name)
{
    const passwd* pw = ::getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// zarnexd as nobody, with the service's three capabilities and no other.
std::string serviceWrapper(const testsupport::TempDir& dir)
{
    // Both the shell and setpriv replace themselves by exec, so the process first started becomes
    // zarnexd under the same pid. The ambient set is what carries the three capabilities through
    // that exec for a user that is not root. The temporary stream is closed at the end of its
    // statement, so the script is complete before it is made executable.
    const std::string path = dir.file("zarnexd-as-service");
    std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "--inh-caps=-all,+setuid,+setgid,+kill --ambient-caps=+setuid,+setgid,+kill "
                           "--bounding-set=-all,+setuid,+setgid,+kill "
                        << testsupport::zarnexdBinary() << " \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Starts a fresh server and a logged-in client for each test. The order of the members matters:
// data is built from dir, and destruction runs backwards, so the client and the server go before
// the folder they use.
struct JobUserTest : ::testing::Test {
    testsupport::TempDir dir;
    std::string data = dir.file("data");
    std::unique_ptr<testsupport::ZarnexdProcess> server;
    std::unique_ptr<testsupport::ApiClient> api;

    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "needs root, to start the server as another user with capabilities";
        // The wrapper and the data folder lie inside this folder, and accounts other than its
        // owner must be able to pass through it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        // Mode 0700 and this owner together shut the job user out of the data folder, which the
        // store and key probes rely on.
        ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        testsupport::ZarnexdOptions o;
        o.data = data;
        o.binary = serviceWrapper(dir);
        o.arguments = {"--run-as", "daemon", "--job-accounts", "games"};
        server = std::make_unique<testsupport::ZarnexdProcess>(o);
        // The user has to exist before the client below logs in as ann, and the port is read only
        // once the server has started.
        ASSERT_TRUE(server->addUser("ann", "ann-pw")) << server->error();
        ASSERT_TRUE(server->start()) << server->error();
        api = std::make_unique<testsupport::ApiClient>(server->port(), "ann", "ann-pw");
        ASSERT_TRUE(api->loggedIn());
    }
    // Creates a job from the definition, runs it and returns the answer to the run, output
    // included, once it has ended. A refused definition is reported here as a failure, so a
    // refusal that a test expects must come from the run and not from the creation.
    json run(const std::string& definition)
    {
        json made = api->post("/api/v1/jobs", {{"definition", definition}});
        EXPECT_EQ(made.value("code", 0), 1) << made.dump();
        return api->post("/api/v1/jobs/" + made.value("id", "") + "/run", {{"wait", true}});
    }
};
} // namespace

TEST_F(JobUserTest, AJobRunsAsTheJobUserAndReachesNothingOfTheServer)
{
    const std::string pid = std::to_string(server->pid());
    // Each probe prints its name when it got through, "no-" and its name when it was refused.
    const std::pair<const char*, std::string> probes[] = {
        {"store", "cat " + data + "/jobs.db"},
        {"key", "cat " + data + "/secrets.key"},
        {"signal", "kill -0 " + pid},
        {"environ", "cat /proc/" + pid + "/environ"},
    };
    // grep reads its own status through /proc/self, so the CapEff line tells what a process
    // started by the job holds; sixteen zeros mean no capability.
    std::string command = "id -u; grep CapEff /proc/self/status; ";
    std::string expected = std::to_string(uidOf("daemon")) + "\nCapEff:\t0000000000000000\n";
    // Command and expected text grow in step. The probe named key, for one, appends a cat of
    // secrets.key with its output thrown away and expects the line no-key.
    for (const auto& [name, probe] : probes) {
        command += probe + " >/dev/null 2>&1 && echo " + name + " || echo no-" + name + "; ";
        expected += std::string("no-") + name + "\n";
    }
    json r = run("NAME = probe\r\nCOMMAND = " + command + "pwd\r\n");
    ASSERT_EQ(r.value("code", 0), 1) << r.dump();
    // Only the front is compared, because the pwd at the end prints a folder that is not known
    // beforehand; the next check needs just that it is not the data folder.
    EXPECT_EQ(r.value("output", "").substr(0, expected.size()), expected) << r.dump();
    EXPECT_EQ(r.value("output", "").find(data), std::string::npos) << "the job started in the data folder";
    // A command too.
    json c = api->post("/api/v1/commands", {{"command", "id -u"}, {"timeout", 10}});
    EXPECT_EQ(c.value("output", ""), std::to_string(uidOf("daemon")) + "\n") << c.dump();
}

TEST_F(JobUserTest, AccountTakesOnOnlyTheAllowedAccounts)
{
    struct Case {
        const char* account;
        bool runs;
    };
    // games is allowed by --job-accounts and daemon is the --run-as user itself. nobody is refused
    // although the server runs under it.
    const Case cases[] = {{"games", true}, {"daemon", true}, {"nobody", false}, {"root", false}};
    for (const auto& c : cases) {
        json r = run(std::string("NAME = as ") + c.account + "\r\nACCOUNT = " + c.account + "\r\nCOMMAND = id -un\r\n");
        if (c.runs) {
            EXPECT_EQ(r.value("output", ""), std::string(c.account) + "\n") << c.account << ": " << r.dump();
        } else {
            // The default of 1 makes an answer without a code fail here instead of passing for a
            // refusal.
            EXPECT_NE(r.value("code", 1), 1) << c.account << ": " << r.dump();
            EXPECT_NE(r.value("error", "").find("is not an account this server runs jobs as"), std::string::npos)
                << c.account << ": " << r.dump();
        }
    }
}

TEST_F(JobUserTest, ARunOfTheJobUserIsCancelled)
{
    json made = api->post("/api/v1/jobs", {{"definition", "NAME = long\r\nCOMMAND = sleep 60\r\n"}});
    const std::string id = made.value("id", "");
    json started = api->post("/api/v1/jobs/" + id + "/run", {{"wait", false}});
    const std::string runId = started.value("run_id", "");
    ASSERT_FALSE(runId.empty()) << started.dump();
    // Gives the sleep time to start, so that the cancel has to end a live process belonging to
    // another user, which takes CAP_KILL.
    std::this_thread::sleep_for(300ms);
    json cancelled = api->post("/api/v1/runs/" + runId + "/cancel", json::object());
    EXPECT_EQ(cancelled.value("code", 0), 1) << cancelled.dump();
    std::string status;
    // Waits about 10 s at most, far less than the job's 60 s sleep, so the run cannot reach its
    // own end meanwhile.
    for (int i = 0; i < 100 && status != "cancelled"; ++i) { // its end is written a moment after the answer
        status = api->get("/api/v1/runs/" + runId)["run"].value("status", "");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, "cancelled");
}
