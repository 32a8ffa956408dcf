// Jobs with AGENT slurm run through the whole server on a real single-node cluster that each test program
// starts itself: in-process servers for output, status, time limit and cancel, the zarnexd binary for a
// server stopped and killed while its job runs on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ServerConfig.h"
#include "SlurmCluster.h"
#include "protocol/Protocol.h"
#include "server/core/Tool.h"
#include "server/store/Open.h"
#include "tests/support/ApiClient.h"
#include "tests/support/ZarnexdProcess.h"

namespace zarnexd::test {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Reads the bytes as they are. A file that can't be opened gives an empty string and no error, so
// a marker that was never written fails the caller's comparison instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks the database file and squeue directly, past the server's API, so that the tests can hold
// what the server reports against what was stored and what Slurm itself shows.
class WithCluster : public SlurmSuite {
protected:
    // The Slurm job a run became, as the run's row keeps it.
    static std::string slurmJobOf(const std::string& store, const std::string& runId)
    {
        // A connection of its own for each call, opened read-only because a server, in this
        // process or another, has the same file open at that time.
        SQLite::Database db(store, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT engine, external_id FROM runs WHERE id = ?");
        // The API gives run ids as JSON strings, while the row is looked up by number. An empty
        // id, as start() answers when a run was refused, makes stoll throw and ends the test here.
        q.bind(1, static_cast<std::int64_t>(std::stoll(runId)));
        if (!q.executeStep())
            return "no run " + runId;
        // Like the missing run above, a run on another engine is answered in words: the caller
        // expects digits alone, so its check fails and prints the reason.
        return q.getColumn(0).getString() == "slurm" ? q.getColumn(1).getString() : "not on slurm";
    }
    // Whether squeue still shows the job (pending, running or completing), waiting at most `bound` for it
    // to go.
    static bool stillQueued(const std::string& jobId, std::chrono::seconds bound)
    {
        auto squeue = findProgram("squeue");
        EXPECT_TRUE(squeue);
        // Without squeue nothing can be said about the job, and true is the answer that makes the
        // callers waiting for it to go fail.
        if (!squeue)
            return true;
        // The loop has no condition, so squeue is asked at least once: a bound of 0s means one
        // look and no waiting.
        for (auto until = SteadyClock::now() + bound;;) {
            auto r =
                runTool({{*squeue, "-h", "-j", jobId, "-t", "PD,R,CG,S", "-o", "%i"}, cluster_->environment(), 20s});
            // A squeue that did not run or ended with an error counts as still queued and is asked
            // again until the bound. A job has left the queue when squeue succeeded and its output
            // lacks the id.
            bool queued = !r || r->exitCode != 0 || r->out.find(jobId) != std::string::npos;
            if (!queued || SteadyClock::now() >= until)
                return queued;
            std::this_thread::sleep_for(200ms);
        }
    }
};

// A whole server in this process, its Slurm jobs on the test cluster.
class SlurmRunTest : public WithCluster {
protected:
    // The base class comes first because the configuration below takes the path of the cluster's
    // slurm.conf from cluster_. The user must exist before the session is opened in its name.
    void SetUp() override
    {
        WithCluster::SetUp();
        ServerConfig c = serverConfig(dir);
        c.slurm.slurmConf = cluster_->conf();
        c.slurm.outputFolder = dir.file("slurm-output");
        // Short beside the three seconds the test jobs sleep between their lines, so that several
        // polls fall in the time in which only the first line is there.
        c.slurm.pollInterval = 200ms;
        server = std::make_unique<Server>(c);
        ASSERT_TRUE(server->users().add("ann", Role::Operator, "ann-pw"));
        // The session is opened on the server object, not by a login request; call() sends its
        // token along with each request.
        auth = "Bearer " + *server->sessions().open("ann", Role::Operator);
    }

    // Hands the request straight to the API's handler, with no socket between. A null body is sent
    // as empty text, while json::object() is sent as "{}". A reply that is not JSON makes parse
    // throw, which fails the test.
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        HttpResponse r = server->api().handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"});
        return json::parse(r.body);
    }
    // The new job's id.
    std::string create(const std::string& definition)
    {
        json a = call("POST", "/api/v1/jobs", json{{"definition", definition}});
        // This records a failure but does not stop the test; the caller then goes on with an empty
        // id, as it does in start().
        EXPECT_EQ(a.value("code", 0), protocol::kSuccess) << a.dump();
        return a.value("id", "");
    }
    std::string start(const std::string& job)
    {
        json a = call("POST", "/api/v1/jobs/" + job + "/run", json::object());
        EXPECT_EQ(a.value("code", 0), protocol::kSuccess) << a.dump();
        return a.value("run_id", "");
    }
    // A reply without "run" gives a null here, and value() on a null throws, so that a waiting
    // loop ends with an error instead of taking the missing run for one that has ended.
    json run(const std::string& runId) { return call("GET", "/api/v1/runs/" + runId)["run"]; }
    std::string output(const std::string& runId)
    {
        return call("GET", "/api/v1/runs/" + runId + "/output").value("output", "");
    }
    // The run once it has ended (or as it stands after `bound`).
    json ended(const std::string& runId, std::chrono::seconds bound)
    {
        // Starts as null and holds the last poll's answer. If the bound passes first, the caller
        // gets a run still "running", and its check of the status fails with that row printed.
        json r;
        for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;) {
            r = run(runId);
            if (r.value("status", "") != "running")
                break;
            std::this_thread::sleep_for(100ms);
        }
        return r;
    }
    // Waits until the running run's row shows `text`; answers whether it did while the run ran.
    bool showsWhileRunning(const std::string& runId, const std::string& text, std::chrono::seconds bound)
    {
        for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;) {
            // The output is fetched before the status. If the status read afterwards is still
            // "running", the text was there while the run ran; in the other order the run could
            // end between the two reads and its final output would pass for live output.
            std::string out = output(runId);
            if (run(runId).value("status", "") != "running")
                return false;
            if (out.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Declared before the server and so destroyed after it: the folder with the database and the
    // Slurm output is still there while the server shuts down.
    TempDir dir;
    std::unique_ptr<Server> server;
    std::string auth;
};

// Both jobs are started before either is waited for, so their sleeps can overlap. The first loop
// looks for live output in both, the second then checks each run's end in the row, the job's log
// and the job's properties.
TEST_F(SlurmRunTest, OutputExitCodeAndStatusReachTheJobLog)
{
    struct Case {
        const char* agent;
        const char* command;
        const char* status;
        int exitCode;
        const char* output;
        const char* logLine;
    };
    // The sleep leaves a window in which the first line must be seen alone. Exit code 3 shows that
    // the job's own code is passed on, not a general 1 for failure. In the second case Slurm sets
    // the printed variable itself, so "debug" in the output shows that the part after the colon
    // chose the partition.
    const Case cases[] = {
        {"slurm", "echo one; sleep 3; echo two; exit 3", "failed", 3, "one\ntwo\n", "failed  exit code 3"},
        {"slurm:debug", "echo \"$SLURM_JOB_PARTITION\"; sleep 3; echo done", "succeeded", 0, "debug\ndone\n",
         "succeeded  exit code 0"},
    };
    std::vector<std::pair<std::string, std::string>> started; // job, run
    for (const auto& c : cases) {
        std::string job = create(std::string("NAME = on slurm\nAGENT = ") + c.agent + "\nCOMMAND = " + c.command);
        started.emplace_back(job, start(job));
    }
    // Followers see the output as the job prints it, not only at its end.
    std::vector<bool> seenLive(started.size(), false), over(started.size(), false);
    // A run drops out of this loop once it was seen live or has ended, and the loop stops when
    // both have. The minute covers the time a job waits in Slurm's queue.
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;) {
        bool waiting = false;
        for (std::size_t i = 0; i < started.size(); ++i) {
            if (seenLive[i] || over[i])
                continue;
            // Output first and status second, for the same reason as in showsWhileRunning().
            std::string out = output(started[i].second);
            over[i] = run(started[i].second).value("status", "") != "running";
            // Asks whether the expected text begins with what is there so far: "one\n" is a
            // beginning of "one\ntwo\n", but a line stored twice, "one\none\n", is not.
            seenLive[i] = !over[i] && !out.empty() && std::string(cases[i].output).rfind(out, 0) == 0;
            waiting = waiting || (!seenLive[i] && !over[i]);
        }
        if (!waiting)
            break;
        std::this_thread::sleep_for(50ms);
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        const Case& c = cases[i];
        const auto& [job, runId] = started[i];
        SCOPED_TRACE(c.agent);
        EXPECT_TRUE(seenLive[i]) << "no output in the run's row while it ran";
        const std::string slurmJob = slurmJobOf(dir.file("jobs.db"), runId);
        // An id made of digits alone rules out both the empty column and the two worded answers of
        // slurmJobOf().
        EXPECT_TRUE(!slurmJob.empty() && slurmJob.find_first_not_of("0123456789") == std::string::npos)
            << "the run's row has no Slurm job id: " << slurmJob;
        json r = ended(runId, 60s);
        ASSERT_EQ(r.value("status", ""), c.status) << r.dump() << "\n" << cluster_->logs();
        EXPECT_EQ(r["exit_code"], c.exitCode);
        EXPECT_EQ(output(runId), c.output);
        std::string log = call("GET", "/api/v1/jobs/" + job + "/log?html=false").value("log", "");
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_NE(log.find(c.output), std::string::npos) << log;
        EXPECT_EQ(call("GET", "/api/v1/jobs/" + job + "/properties/LAST_RUN_STATUS").value("value", ""), c.status);
        // The row has the output now; the server's copy of Slurm's file goes once the end is stored, just
        // after the end can be read.
        const std::string file = dir.file("slurm-output/run-" + runId + ".out");
        // Waits at most 100 times 50 ms, five seconds, for the file to go.
        for (int i = 0; i < 100 && std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(SlurmRunTest, TimeoutEndsTheJobAsTimedOut)
{
    // TIMEOUT is given in seconds. The command would sleep for ten minutes, far beyond the limit
    // and the wait below, so a quick end can only come from the limit.
    std::string job = create("NAME = slow\nAGENT = slurm\nTIMEOUT = 3\nCOMMAND = echo started; sleep 600");
    std::string runId = start(job);
    json r = ended(runId, 60s);
    ASSERT_EQ(r.value("status", ""), "timed out") << r.dump();
    // A job ended by its limit has no exit code of its own, and null keeps it apart from one that
    // exited with 0.
    EXPECT_TRUE(r["exit_code"].is_null());
    // Compares the beginning alone, because Slurm can write a notice of its own into a job's
    // output when it ends the job.
    EXPECT_EQ(output(runId).rfind("started\n", 0), 0u) << output(runId);
    // The time limit counts from the job's start: three seconds, not Slurm's whole minute.
    EXPECT_LT(r.value("duration_ms", 0), 30000);
    // Slurm may show the job as completing for a while after the run is recorded as ended, hence
    // the wait.
    EXPECT_FALSE(stillQueued(slurmJobOf(dir.file("jobs.db"), runId), 30s));
}

TEST_F(SlurmRunTest, CancelEndsTheJobAndItLeavesTheQueue)
{
    std::string job = create("NAME = cancelled\nAGENT = slurm\nCOMMAND = echo started; sleep 600");
    std::string runId = start(job);
    // Cancelling waits for the first line, so that it meets a job that is really running and not
    // one still pending.
    ASSERT_TRUE(showsWhileRunning(runId, "started", 60s)) << run(runId).dump();
    const std::string slurmJob = slurmJobOf(dir.file("jobs.db"), runId);
    // Shows that squeue lists the job before the cancel; without this, its absence afterwards
    // would prove nothing.
    ASSERT_TRUE(stillQueued(slurmJob, 0s));

    json a = call("POST", "/api/v1/runs/" + runId + "/cancel", json::object());
    ASSERT_EQ(a.value("code", 0), protocol::kSuccess) << a.dump();
    // The cancel answers once the end is recorded.
    json r = run(runId);
    EXPECT_EQ(r.value("status", ""), "cancelled") << r.dump();
    EXPECT_TRUE(r["exit_code"].is_null());
    EXPECT_EQ(output(runId).rfind("started\n", 0), 0u);
    EXPECT_FALSE(stillQueued(slurmJob, 30s)) << "Slurm job " << slurmJob << " is still queued";
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + job + "/properties/LAST_RUN_STATUS").value("value", ""), "cancelled");
}

// A session of ann's on the zarnexd binary.
struct Client : testsupport::ApiClient {
    explicit Client(int port) : ApiClient(port, "ann", "ann-pw") { EXPECT_TRUE(loggedIn()); }
};

TEST_F(WithCluster, AServerStoppedOrKilledWhileItsJobRunsRecordsTheEndOnceWhenStartedAgain)
{
    TempDir data;
    ASSERT_TRUE(Users(openStore(data.file("jobs.db"))->userTable()).add("ann", Role::Operator, "ann-pw"));
    const std::string marker = data.file("ran");
    // Its Slurm commands reach the test cluster.
    testsupport::ZarnexdOptions options;
    options.data = data.path();
    options.environment = cluster_->environment();
    testsupport::ZarnexdProcess zarnexd(options);
    ASSERT_TRUE(zarnexd.start()) << zarnexd.error();
    int port = zarnexd.port();
    std::string job, runId;
    {
        Client c(port);
        json a = c.post("/api/v1/jobs", {{"definition", "NAME = long\nAGENT = slurm\nCOMMAND = echo ran >> " + marker +
                                                            "; echo before; sleep 12; echo after; exit 5"}});
        ASSERT_EQ(a.value("code", 0), protocol::kSuccess) << a.dump();
        job = a.value("id", "");
        a = c.post("/api/v1/jobs/" + job + "/run", json::object());
        ASSERT_EQ(a.value("code", 0), protocol::kSuccess) << a.dump();
        runId = a.value("run_id", "");
        // Its first line has reached the run's row.
        for (auto until = SteadyClock::now() + 60s;
             SteadyClock::now() < until && c.get("/api/v1/runs/" + runId + "/output").value("output", "").empty();)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(c.get("/api/v1/runs/" + runId + "/output").value("output", ""), "before\n");
    }
    const std::string slurmJob = slurmJobOf(data.file("jobs.db"), runId);

    // Stopped the ordinary way, the server leaves the job running and its run as it is.
    ASSERT_EQ(zarnexd.stop(30s), 0);
    EXPECT_TRUE(stillQueued(slurmJob, 0s));
    ASSERT_TRUE(zarnexd.start()) << zarnexd.error();
    port = zarnexd.port();
    EXPECT_EQ(Client(port).get("/api/v1/runs/" + runId)["run"].value("status", ""), "running");
    // Killed, it has no say at all.
    zarnexd.kill9();
    ASSERT_TRUE(zarnexd.start()) << zarnexd.error();
    port = zarnexd.port();

    Client c(port);
    // Followed again, its output is read from the start of Slurm's file; what the row has is not added twice.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(c.get("/api/v1/runs/" + runId)["run"].value("status", ""), "running") << "the job ended too soon";
    EXPECT_EQ(c.get("/api/v1/runs/" + runId + "/output").value("output", ""), "before\n");
    json r;
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;) {
        r = c.get("/api/v1/runs/" + runId)["run"];
        if (r.value("status", "") != "running")
            break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(r.value("status", ""), "failed") << r.dump();
    EXPECT_EQ(r["exit_code"], 5);
    EXPECT_EQ(c.get("/api/v1/runs/" + runId + "/output").value("output", ""), "before\nafter\n");
    EXPECT_EQ(readFile(marker), "ran\n") << "the job ran more than once";
    json runs = c.get("/api/v1/jobs/" + job + "/runs");
    EXPECT_EQ(runs["runs"].size(), 1u) << runs.dump();
    EXPECT_FALSE(stillQueued(slurmJob, 0s));

    // The end is recorded for good: a server started again does not take the run up once more.
    ASSERT_EQ(zarnexd.stop(30s), 0);
    ASSERT_TRUE(zarnexd.start()) << zarnexd.error();
    port = zarnexd.port();
    json again = Client(port).get("/api/v1/runs/" + runId)["run"];
    EXPECT_EQ(again.value("status", ""), "failed");
    EXPECT_EQ(again.value("ended_ms", 0), r.value("ended_ms", 0));
}

// Needs no cluster: no job is started here, and a definition is checked when it is created or
// changed.
TEST(SlurmAgent, ABadAgentIsRefusedBeforeAnythingIsStored)
{
    TempDir dir;
    Server server(serverConfig(dir));
    ASSERT_TRUE(server.users().add("ann", Role::Operator, "ann-pw"));
    const std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);
    auto call = [&](const std::string& method, const std::string& target, const json& body) {
        return json::parse(server.api().handle({method, target, body.dump(), auth, "127.0.0.1"}).body);
    };
    // A well-formed agent is accepted although no such partition is known here, so the check
    // concerns the form of the value alone.
    json made = call("POST", "/api/v1/jobs", {{"definition", "NAME = j\nAGENT = slurm:gpu-1\nCOMMAND = true"}});
    ASSERT_EQ(made.value("code", 0), protocol::kSuccess) << made.dump();
    const std::string id = made.value("id", "");

    // An unknown engine, a colon with no partition after it, a space in the partition and a wrong
    // letter case. Each is tried on both ways in, creating a job and setting the property.
    for (const char* bad : {"pbs", "slurm:", "slurm:a b", "SLURM"}) {
        SCOPED_TRACE(bad);
        json created = call("POST", "/api/v1/jobs", {{"definition", std::string("NAME = k\nAGENT = ") + bad}});
        // Creating reports a bad definition and setting reports a bad value; both messages must
        // name the property.
        EXPECT_EQ(created.value("code", 0), protocol::kInvalidDefinition);
        EXPECT_NE(created.value("error", "").find("AGENT"), std::string::npos) << created.dump();
        json set = call("PUT", "/api/v1/jobs/" + id + "/properties/AGENT", {{"value", bad}});
        EXPECT_EQ(set.value("code", 0), protocol::kInvalidValue);
        EXPECT_NE(set.value("error", "").find("AGENT"), std::string::npos) << set.dump();
    }
    // Still the one job made above, with its old agent: none of the refused requests left anything
    // behind.
    EXPECT_EQ(server.store().list({}).size(), 1u);
    EXPECT_EQ(server.store().property(std::stoll(id), "AGENT"), "slurm:gpu-1");
}

} // namespace
} // namespace zarnexd::test
