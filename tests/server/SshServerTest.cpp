// Jobs with HOST through the whole server (its API, runner and store) against real sshd servers on loopback:
// where each run ran is recorded with the run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServerConfig.h"
#include "SshdFixture.h"
#include "protocol/Protocol.h"
#include "server/Server.h"

namespace zarnexd::test {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs three jobs in turn through the API and reads the host back from each run's record: first
// server up, first server stopped, no HOST at all. The order matters, because the history check at
// the end counts on it.
TEST(SshServer, ARunRecordsTheHostItRanOnTheBackupWhenTheFirstIsDown)
{
    auto keys = SshKeys::make();
    ASSERT_TRUE(keys) << keys.error().message;
    auto first = Sshd::start(**keys);
    auto backup = Sshd::start(**keys);
    ASSERT_TRUE(first && backup);
    TempDir dir;
    ServerConfig config = serverConfig(dir);
    config.ssh.keyFile = (*keys)->userKey();
    // Each server has a host key of its own, so both lines must be in the one file or the switch
    // to the backup would meet an unknown host. The user key is shared, so a single keyFile serves
    // both.
    config.ssh.knownHostsFile =
        (*keys)->knownHosts("known_hosts", (*first)->knownHostsLine() + (*backup)->knownHostsLine());
    Server server(config);
    ASSERT_TRUE(server.users().add("ann", Role::Operator, "ann-pw").ok());
    const std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);
    auto call = [&](const std::string& method, const std::string& target, const json& body = json::object()) {
        HttpResponse r = server.api().handle({method, target, body.dump(), auth, "127.0.0.1"});
        json j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("code", 0), protocol::kSuccess) << r.body;
        return j;
    };
    // The run's record, after a run of the job waited for.
    auto runOf = [&](const std::string& definition) {
        const std::string id = call("POST", "/api/v1/jobs", {{"definition", definition}}).value("id", "");
        // The defaults -1 here and "?" below can't pass for a real answer: a missing exit_code
        // fails the check, and a missing host differs from the empty one a local run must show.
        json ran = call("POST", "/api/v1/jobs/" + id + "/run", {{"wait", true}});
        EXPECT_EQ(ran.value("exit_code", -1), 0) << ran.dump();
        return call("GET", "/api/v1/runs/" + ran.value("run_id", ""))["run"];
    };
    const std::string user = currentUser();
    const std::string hosts = "HOST = " + (*first)->address() + "\nBACKUP_HOST = " + (*backup)->address() + "\n";

    EXPECT_EQ(runOf("NAME = up\nCOMMAND = true\n" + hosts).value("host", "?"), user + "@" + (*first)->address());
    (*first)->stop();
    // stop() leaves the port number in place, so the address in `hosts` still names the first
    // server, which now refuses connections.
    EXPECT_EQ(runOf("NAME = down\nCOMMAND = true\nINIT_TIMEOUT = 2\n" + hosts).value("host", "?"),
              user + "@" + (*backup)->address());
    EXPECT_EQ(runOf("NAME = here\nCOMMAND = true\n").value("host", "?"), "") << "a run on this machine names none";
    // The job's run history shows it too.
    json history = call("GET", "/api/v1/runs?kind=job");
    // Newest first: index 0 is "here", 1 is "down", 2 is "up", so the run on the backup is in the
    // middle.
    ASSERT_EQ(history["runs"].size(), 3u);
    EXPECT_EQ(history["runs"][1].value("host", "?"), user + "@" + (*backup)->address());
}

} // namespace
} // namespace zarnexd::test
