#include "server/run/Runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/core/Log.h"
#include "server/core/Time.h"
#include "server/run/JobRules.h"
#include "server/run/RunAs.h"
#include "server/run/local/LocalEngine.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
using namespace std::chrono_literals;

namespace {
// The engines of a server's runner that runs on this machine only.
Engines localEngines(const std::string& tag)
{
    Engines e;
    e.addDefault(std::make_unique<LocalEngine>(tag, SupervisorPool::Settings{test::runnerLimits().supervisorPool}));
    return e;
}

struct RunnerTest : ::testing::Test {
    test::TempDir dir;
    SqliteStore store{dir.file("jobs.db")};
    std::string tag = test::randomTag();
    Engines engines = localEngines(tag);

    // Polls every 50 ms for up to 10 seconds. A status that is missing, empty or "running" means
    // not ended yet; the text returned after the last try matches no status a test expects.
    std::string finalStatus(JobId id)
    {
        for (int i = 0; i < 200; ++i) {
            auto s = store.property(id, "LAST_RUN_STATUS");
            if (s && *s != "running" && !s->empty())
                return *s;
            std::this_thread::sleep_for(50ms);
        }
        return "still running";
    }
};
} // namespace

TEST_F(RunnerTest, RunJobReturnsOnceStartedAndRecordsTheRun)
{
    Runner runner(store, engines, test::runnerLimits());
    JobId id = store.createJob({{"NAME", "j"}, {"COMMAND", "sleep 0.3; echo done; exit 4"}});
    auto start = std::chrono::steady_clock::now();
    auto a = runner.runJob(id, false);
    EXPECT_EQ(a.code(), protocol::kSuccess) << a.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(finalStatus(id), "failed");
    auto runs = store.runs(id, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].exitCode, 4);
    EXPECT_EQ(runs[0].output, "done\n");
    EXPECT_GE(runs[0].endedMs - runs[0].startedMs, 250);
}

TEST_F(RunnerTest, OutcomesOfJobRuns)
{
    Runner runner(store, engines, test::runnerLimits());
    test::TempDir work;
    struct Case {
        std::map<std::string, std::string> props;
        std::int32_t code;
        const char* status; // "" when no run is recorded
    } cases[] = {
        {{{"COMMAND", "pwd"}, {"START_IN", work.path()}, {"JOB_TYPE", "P"}}, protocol::kSuccess, "succeeded"},
        {{{"COMMAND", "sleep 30"}, {"TIMEOUT", "1"}}, protocol::kTimedOut, "timed out"},
        {{{"COMMAND", "true"}, {"START_IN", work.file("gone")}}, protocol::kCommandFailed, "failed"},
        {{{"COMMAND", ""}}, protocol::kCommandFailed, ""},
        {{{"COMMAND", "true"}, {"TIMEOUT", "soon"}}, protocol::kInvalidValue, ""},
        {{{"COMMAND", "true"}, {"JOB_TYPE", "Q"}}, protocol::kNotAvailable, ""},
    };
    for (const auto& c : cases) {
        JobId id = store.createJob(c.props);
        auto a = runner.runJob(id, true);
        EXPECT_EQ(a.code(), c.code) << a.error();
        EXPECT_EQ(store.property(id, "LAST_RUN_STATUS"), c.status) << a.error();
    }
    EXPECT_EQ(runner.runJob(12345, false).code(), protocol::kNoSuchJob);
    JobId pwd = store.createJob({{"COMMAND", "pwd"}, {"START_IN", work.path()}});
    EXPECT_EQ(runner.runJob(pwd, true).output, work.path() + "\n");
}

TEST_F(RunnerTest, StopInterruptsRunsAndLeavesNoProcess)
{
    JobId id = store.createJob({{"COMMAND", "sleep 999 & sleep 999"}});
    {
        Runner runner(store, engines, test::runnerLimits());
        ASSERT_EQ(runner.runJob(id, false).code(), protocol::kSuccess);
        ASSERT_EQ(runner.runCommand("sleep 999", "", true, 0).code(), protocol::kSuccess);
        std::this_thread::sleep_for(200ms);
        EXPECT_GE(test::countTagged(tag), 3);
        for (int i = 0; i < 250 && test::ownSupervisors() < 3; ++i) // the two runs' and an idle one
            std::this_thread::sleep_for(20ms);
        runner.stop();
        EXPECT_EQ(test::ownSupervisors(), 0) << "a supervisor outlived the runner's stop";
        EXPECT_EQ(runner.runJob(id, false).code(), protocol::kServerBusy);
    }
    EXPECT_EQ(store.property(id, "LAST_RUN_STATUS"), "interrupted");
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST_F(RunnerTest, ShellCommands)
{
    Runner runner(store, engines, test::runnerLimits());
    auto okRun = runner.runCommand("echo $((6*7))", "", false, 5);
    EXPECT_EQ(okRun.code(), protocol::kSuccess);
    EXPECT_EQ(okRun.exitCode, 0);
    EXPECT_EQ(okRun.output, "42\n");

    auto bad = runner.runCommand("echo broken; exit 2", "", false, 5);
    EXPECT_EQ(bad.code(), protocol::kCommandFailed);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.error().find("exit code 2"), std::string::npos) << bad.error();
    EXPECT_NE(bad.error().find("broken"), std::string::npos) << bad.error();

    auto start = std::chrono::steady_clock::now();
    auto slow = runner.runCommand("sleep 999 & sleep 999", "", false, 2);
    EXPECT_EQ(slow.code(), protocol::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(test::countTagged(tag), 0);

    EXPECT_EQ(runner.runCommand("sleep 0.5; echo late", "", false, 0).output, "late\n"); // 0: no limit
    EXPECT_EQ(runner.runCommand("ls", "/no/such/folder", false, 5).code(), protocol::kCommandFailed);
    EXPECT_EQ(runner.runCommand("", "", false, 5).code(), protocol::kInvalidValue);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.runCommand("sleep 2", "", true, 1).code(), protocol::kSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RunnerTest, LimitsAnswerBusy)
{
    RunnerLimits limits = test::runnerLimits();
    limits.maxBackground = 1;
    limits.maxWaitingCommands = 1;
    Runner runner(store, engines, limits);
    JobId id = store.createJob({{"COMMAND", "sleep 999"}});
    ASSERT_EQ(runner.runJob(id, false).code(), protocol::kSuccess);
    EXPECT_EQ(runner.runJob(id, false).code(), protocol::kServerBusy);
    EXPECT_EQ(runner.runCommand("true", "", true, 0).code(), protocol::kServerBusy);
    std::thread waiting([&] { runner.runCommand("sleep 1", "", false, 5); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runner.runCommand("true", "", false, 5).code(), protocol::kServerBusy);
    waiting.join();
    EXPECT_EQ(runner.runCommand("true", "", false, 5).code(), protocol::kSuccess);
}

namespace {
// A store whose run records fail on demand, as a full disk or a locked database makes them.
struct FailingStore : SqliteStore {
    using SqliteStore::SqliteStore;
    // Atomic because the test sets them while the runner's own threads may be calling the store.
    std::atomic<bool> failStart{false}, failFinish{false};
    WrittenRun startRunWritten(JobId job, std::int64_t startedMs, RunTrigger trigger) override
    {
        if (failStart) {
            std::this_thread::sleep_for(200ms); // a slow disk: time enough for a run started too early
            throw std::runtime_error("database or disk is full");
        }
        return SqliteStore::startRunWritten(job, startedMs, trigger);
    }
    void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output, std::int64_t droppedBytes) override
    {
        // Throws before the base class writes, so the run's record stays as the start left it.
        if (failFinish)
            throw std::runtime_error("database or disk is full");
        SqliteStore::finishRun(runId, endedMs, exitCode, status, output, droppedBytes);
    }
};
} // namespace

TEST_F(RunnerTest, RunSlotsComeBackWhenRecordingARunFails)
{
    FailingStore failing(dir.file("failing.db"));
    RunnerLimits limits = test::runnerLimits();
    limits.maxBackground = 2;
    Runner runner(failing, engines, limits);
    JobId id = failing.createJob({{"COMMAND", "true"}});

    // A run whose start cannot be recorded runs nothing of its command.
    const std::string ran = dir.file("ran");
    JobId touching = failing.createJob({{"COMMAND", "touch " + ran}});
    failing.failStart = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_THROW(runner.runJob(i % 2 ? id : touching, false), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(ran));
    failing.failStart = false;
    EXPECT_EQ(runner.runJob(id, true).code(), protocol::kSuccess) << "the failed starts kept their slots";

    // An end that cannot be recorded is told to the waiting caller, and the job is no longer running.
    failing.failFinish = true;
    for (int i = 0; i < 3; ++i) {
        auto a = runner.runJob(id, true);
        EXPECT_EQ(a.code(), protocol::kInternalError);
        EXPECT_NE(a.error().find("could not be recorded"), std::string::npos) << a.error();
    }
    EXPECT_TRUE(runner.runningJobs().empty());
    failing.failFinish = false;
    EXPECT_EQ(runner.runJob(id, true).code(), protocol::kSuccess);
}

TEST_F(RunnerTest, AServerRunningAsRootRunsJobsAsTheirAccountOrItsRunAsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking on another user needs root";
    RunnerLimits limits; // neither --run-as nor --allow-root-jobs
    limits.jobAccounts = {"nobody", "no-such-user-zx"};
    Runner strict(store, engines, limits);
    JobId noAccount = store.createJob({{"COMMAND", "id -u"}});
    JobId asNobody = store.createJob({{"COMMAND", "id -u"}, {"ACCOUNT", "nobody"}});
    JobId unknown = store.createJob({{"COMMAND", "id -u"}, {"ACCOUNT", "no-such-user-zx"}});
    EXPECT_EQ(strict.runJob(asNobody, true).output, "65534\n");
    // An account the server is not set to take on (a service's own) is refused, and the refusal recorded.
    JobId asDaemon = store.createJob({{"COMMAND", "id -u"}, {"ACCOUNT", "daemon"}});
    auto notListed = strict.runJob(asDaemon, true);
    EXPECT_EQ(notListed.code(), protocol::kCommandFailed);
    EXPECT_NE(notListed.error().find("not an account this server runs jobs as"), std::string::npos)
        << notListed.error();
    EXPECT_EQ(store.property(asDaemon, "LAST_RUN_STATUS"), "failed");
    auto refused = strict.runJob(noAccount, true);
    EXPECT_EQ(refused.code(), protocol::kCommandFailed);
    EXPECT_NE(refused.error().find("no user to run as"), std::string::npos) << refused.error();
    EXPECT_EQ(strict.runCommand("id -u", "", false, 5).code(), protocol::kCommandFailed);
    auto missing = strict.runJob(unknown, true);
    EXPECT_EQ(missing.error(), "ACCOUNT \"no-such-user-zx\" is not a user of this machine");
    EXPECT_EQ(store.property(unknown, "LAST_RUN_STATUS"), "failed"); // recorded, not lost

    limits.runAs = "nobody";
    limits.jobAccounts.clear();
    Runner withDefault(store, engines, limits);
    EXPECT_EQ(withDefault.runJob(noAccount, true).output, "65534\n");
    EXPECT_EQ(withDefault.runJob(asNobody, true).output, "65534\n"); // the --run-as user needs no listing
    EXPECT_EQ(withDefault.runJob(asDaemon, true).code(), protocol::kCommandFailed);
    EXPECT_EQ(withDefault.runCommand("id -u", "", false, 5).output, "65534\n");
}

TEST_F(RunnerTest, ManyShortRunsAtOnceAllEnd)
{
    // Runs ending while others start: a starting thread reaps ended ones while their slots go back.
    Runner runner(store, engines, test::runnerLimits());
    JobId id = store.createJob({{"NAME", "t"}, {"COMMAND", "true"}, {"ASYNC", "Y"}});
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 40; ++i)
                ok += runner.runJob(id, true).status.ok();
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(ok, 16 * 40);
    EXPECT_EQ(runner.activeCount(), 0);
}

TEST_F(RunnerTest, AJobWhoseStoredAgentNoEngineTakesIsNotRun)
{
    // Stored before AGENT was checked, or written past the API: refused before a run is recorded.
    Runner runner(store, engines, test::runnerLimits());
    JobId id = store.createJob({{"NAME", "j"}, {"COMMAND", "true"}, {"AGENT", "pbs"}});
    auto a = runner.runJob(id, true);
    EXPECT_EQ(a.code(), protocol::kInvalidValue);
    EXPECT_NE(a.error().find("AGENT"), std::string::npos) << a.error();
    EXPECT_TRUE(store.runs(id, 10).empty());
}

namespace {
// A newcomer's engine: answers every run at once with what it was asked to run.
class ToyEngine : public RunEngine {
public:
    std::string name() const override { return "toy"; }
    Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) override
    {
        struct Handle : RunHandle {
            std::string command;
            std::string externalId() const override { return {}; }
            RunOutcome follow(const FollowHooks& hooks) override
            {
                hooks.output("toy ran: " + command + "\n");
                RunOutcome o;
                o.status = RunStatus::Succeeded;
                o.exitCode = 0;
                o.output = "toy ran: " + command + "\n";
                o.what = "succeeded";
                return o;
            }
        };
        auto h = std::make_unique<Handle>();
        h->command = run.command;
        return std::unique_ptr<RunHandle>(std::move(h));
    }
    Result<std::unique_ptr<RunHandle>> resume(const RunSpec&, const std::string&) override
    {
        return fail(protocol::kNotAvailable, "toy runs end with the server");
    }
};
} // namespace

TEST_F(RunnerTest, AnEngineRegisteredOnceIsNamedByAgent)
{
    engines.add(std::make_unique<ToyEngine>());
    Runner runner(store, engines, test::runnerLimits());
    EXPECT_TRUE(rules::checkValue("AGENT", "toy", engines).ok());
    auto refused = rules::checkValue("AGENT", "toy:there", engines);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("\"toy\""), std::string::npos) << refused.error().message;

    JobId id = store.createJob({{"NAME", "j"}, {"COMMAND", "make toys"}, {"AGENT", "toy"}});
    auto a = runner.runJob(id, true);
    EXPECT_EQ(a.code(), protocol::kSuccess) << a.error();
    EXPECT_EQ(a.output, "toy ran: make toys\n");
    auto runs = store.runs(id, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, RunStatus::Succeeded);
    EXPECT_EQ(runs[0].output, "toy ran: make toys\n");
}

TEST_F(RunnerTest, ARunGetsItsOwnEnvironmentAndStartFolderNotTheServers)
{
    // What the server holds in its environment (a database password) never reaches a run or a command.
    ::setenv("PGPASSWORD", "server-secret", 1);
    const std::string probe = "echo ${PGPASSWORD:-none} $PATH $HOME $USER; pwd";
    struct Case {
        const char* what;
        const char* runAs; // nullptr: the server's own user
        std::string expected;
    };
    const RunAs self = *resolveRunAs({}, {}, true);
    const std::string selfPath = self.uid == 0 ? kRootRunPath : kRunPath;
    std::vector<Case> cases = {
        {"the server's own user", nullptr,
         "none " + selfPath + " " + self.home + " " + self.name + "\n" + defaultStartFolder(self) + "\n"}};
    if (::geteuid() == 0) // nobody's home is missing: such a run starts in /
        cases.push_back({"another user", "nobody", "none " + std::string(kRunPath) + " /nonexistent nobody\n/\n"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunnerLimits limits = test::runnerLimits();
        if (c.runAs)
            limits.runAs = c.runAs;
        Runner runner(store, engines, limits);
        JobId id = store.createJob({{"NAME", "env"}, {"COMMAND", probe}});
        EXPECT_EQ(runner.runJob(id, true).output, c.expected);
        EXPECT_EQ(runner.runCommand(probe, "", false, 10).output, c.expected);
    }
    ::unsetenv("PGPASSWORD");
}

TEST_F(RunnerTest, AnEndTheStoreDidNotTakeIsWrittenAgainUntilItSticks)
{
    FailingStore failing(dir.file("failing.db"));
    Runner runner(failing, engines, test::runnerLimits());
    JobId id = failing.createJob({{"NAME", "j"}, {"COMMAND", "echo done"}}); // no ASYNC: runs may not overlap
    failing.failFinish = true;
    auto a = runner.runJob(id, true);
    EXPECT_EQ(a.code(), protocol::kInternalError);
    EXPECT_NE(a.error().find("could not be recorded"), std::string::npos) << a.error();
    auto runs = failing.runs(id, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, RunStatus::Running);
    // Meanwhile the job does not fire: its run is not recorded as over.
    EXPECT_FALSE(failing.claimFiring(id, 1000, nowMs(), RunTrigger::Schedule, false));

    // The store takes writes again: the end is written as it was, never as interrupted.
    failing.failFinish = false;
    for (int i = 0; i < 100 && failing.runs(id, 10)[0].status == RunStatus::Running; ++i)
        std::this_thread::sleep_for(50ms);
    runs = failing.runs(id, 10);
    EXPECT_EQ(runs[0].status, RunStatus::Succeeded);
    EXPECT_EQ(runs[0].output, "done\n");
    EXPECT_TRUE(failing.claimFiring(id, 2000, nowMs(), RunTrigger::Schedule, false)) << "the job fires again";
}

TEST_F(RunnerTest, EveryRunsStartAndEndIsALevelledLogLine)
{
    std::ostringstream out;
    log::configure(log::Format::Text, log::Level::Info, &out);
    Runner runner(store, engines, test::runnerLimits());
    struct Case {
        const char* command;
        const char* timeout;
        const char* line; // the end's level and message
    } cases[] = {{"true", "", "info run succeeded"},
                 {"exit 3", "", "warning run failed"},
                 {"sleep 30", "1", "warning run timed out"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        out.str({});
        JobId id = store.createJob({{"NAME", "logged"}, {"COMMAND", c.command}, {"TIMEOUT", c.timeout}});
        runner.runJob(id, true);
        log::flush();
        const std::string text = out.str();
        const std::string run = "job=" + std::to_string(id) + " run=";
        EXPECT_NE(text.find("info run started " + run), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(c.line) + " " + run), std::string::npos) << text;
    }
    log::configure(log::Format::Text, log::Level::Info);
}

namespace {
// A store whose writes of a run's end are slow: the end of a run that ended by itself is still being written
// when a cancel comes.
struct SlowEndStore : SqliteStore {
    using SqliteStore::SqliteStore;
    std::atomic<bool> writing{false};
    void finishRun(std::int64_t runId, std::int64_t endedMs, std::optional<int> exitCode, RunStatus status,
                   const std::string& output, std::int64_t droppedBytes) override
    {
        writing = true;
        std::this_thread::sleep_for(300ms);
        SqliteStore::finishRun(runId, endedMs, exitCode, status, output, droppedBytes);
    }
};
} // namespace

TEST_F(RunnerTest, ACancelThatCameAsTheRunEndedByItselfSaysHowItEnded)
{
    SlowEndStore slow(dir.file("slow.db"));
    Runner runner(slow, engines, test::runnerLimits());
    JobId id = slow.createJob({{"NAME", "quick"}, {"COMMAND", "true"}});
    auto a = runner.runJob(id, false);
    ASSERT_EQ(a.code(), protocol::kSuccess) << a.error();
    for (int i = 0; i < 200 && !slow.writing; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(slow.writing);
    Status s = runner.cancel(a.runId);
    ASSERT_FALSE(s.ok()) << "a run that succeeded was answered as cancelled";
    EXPECT_EQ(s.error().code, protocol::kInvalidValue);
    EXPECT_NE(s.error().message.find("succeeded"), std::string::npos) << s.error().message;
    EXPECT_EQ(slow.run(a.runId)->status, RunStatus::Succeeded);
}
