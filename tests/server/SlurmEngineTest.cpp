// The Slurm engine against a real single-node cluster that each test program starts itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "SlurmCluster.h"
#include "server/core/Tool.h"
#include "server/run/Engines.h"
#include "server/run/RunAs.h"
#include "server/run/local/LocalEngine.h"
#include "server/run/slurm/SlurmEngine.h"

namespace zarnexd::test {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Kind = SlurmState::Kind;

// The tests share one cluster but build their engines themselves, mostly from settings(), so what
// passes between them is the queue, the partition's state and the folder. The helpers reach the
// cluster through cluster_, which SetUp() has checked before a test body runs.
class SlurmEngineTest : public SlurmSuite {
protected:
    static SlurmSettings settings()
    {
        SlurmSettings s;
        s.slurmConf = cluster_->conf();
        s.outputFolder = cluster_->folder() + "/zarnexd-output";
        s.pollInterval = 200ms;
        return s;
    }
    static RunSpec run(std::int64_t runId, const std::string& command)
    {
        RunSpec s;
        s.runId = runId;
        s.command = command;
        s.workDir = cluster_->folder();
        s.name = "test job";
        return s;
    }
    // Returns the error's text in place of the job line if the command fails, as the result often
    // goes into failure messages; a test that searches it then fails on the missing text.
    std::string scontrolLine(const std::string& id)
    {
        auto scontrol = findProgram("scontrol");
        auto r = runTool({{*scontrol, "show", "job", "-o", id}, cluster_->environment(), 20s});
        return r ? r->out : r.error().message;
    }

    // Calls next() until `done` holds or `bound` passes; answers everything printed meanwhile.
    struct Followed {
        std::string output;
        std::optional<RunEnd> end;
        bool sawRunning = false;
    };
    // start() gives handles of the base type. This throws std::bad_cast if the engine returned one
    // that is not polled, which fails the test.
    static PolledRunHandle& polled(RunHandle& h) { return dynamic_cast<PolledRunHandle&>(h); }
    static Followed follow(RunHandle& handle, std::chrono::seconds bound,
                           const std::function<bool(const Followed&)>& done = {})
    {
        auto& h = polled(handle);
        Followed f;
        // Stops at the run's end, at the bound or when done says so, whichever comes first, so the
        // caller must look at end before relying on the rest. The handle keeps its place between
        // calls: following it again goes on with output not yet seen.
        for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until && !f.end;) {
            auto p = h.next(500ms);
            if (!p) {
                ADD_FAILURE() << p.error().message;
                break;
            }
            f.output += p->output;
            f.sawRunning = f.sawRunning || p->phase == RunPhase::Running;
            f.end = p->end;
            // Asked after end is set, so a job that ends along with the awaited text is reported
            // with its end. An empty done, the default, is not called.
            if (done && done(f))
                break;
        }
        return f;
    }
    static Result<SlurmState> waitEnded(SlurmEngine& e, const std::string& id, std::chrono::seconds bound)
    {
        // Polls at least once, even with a bound of 0. When the bound passes, the last state is
        // returned as it is, so callers must check its kind to know that the job ended. An error
        // is returned at once.
        for (auto until = SteadyClock::now() + bound;;) {
            auto s = e.poll(id);
            if (!s || s->ended() || SteadyClock::now() >= until)
                return s;
            std::this_thread::sleep_for(200ms);
        }
    }
};

TEST_F(SlurmEngineTest, OutputIsReadWhileTheJobRunsThenItCompletes)
{
    SlurmEngine engine(settings());
    // The 4 s of sleep are the window in which "first" must be read; the exact comparison below
    // shows that "second" had not come yet.
    auto h = engine.start(run(1, "echo first; sleep 4; echo second"));
    ASSERT_TRUE(h) << h.error().message;
    auto during = follow(**h, 60s, [](const Followed& f) { return f.output.find("first") != std::string::npos; });
    ASSERT_FALSE(during.end) << "the job ended before its output was seen while it ran";
    EXPECT_EQ(during.output, "first\n");
    EXPECT_TRUE(during.sawRunning);

    auto rest = follow(**h, 60s);
    ASSERT_TRUE(rest.end) << scontrolLine((*h)->externalId());
    EXPECT_EQ(rest.output, "second\n");
    EXPECT_EQ(rest.end->status, RunStatus::Succeeded);
    EXPECT_EQ(rest.end->exitCode, 0);
    EXPECT_EQ(polled(**h).output().text, "first\nsecond\n");
    // It ran in its start folder, and Slurm would not run it again after a node failure.
    const std::string line = scontrolLine((*h)->externalId());
    EXPECT_NE(line.find("WorkDir=" + cluster_->folder()), std::string::npos) << line;
    EXPECT_NE(line.find(" Requeue=0"), std::string::npos) << line;
}

TEST_F(SlurmEngineTest, EndsComeWithTheirExitCodeOrSignal)
{
    struct Case {
        const char* command;
        Kind kind;
        std::optional<int> exitCode;
        int signal;
        RunStatus status;
        const char* description;
    };
    // The second command makes the job's shell kill itself: a signal then stands in place of an
    // exit code, so exitCode is empty and not 0.
    const Case cases[] = {
        {"exit 3", Kind::Failed, 3, 0, RunStatus::Failed, "exit code 3"},
        {"kill -9 $$", Kind::Failed, std::nullopt, 9, RunStatus::Failed, "killed by signal 9"},
        {"true", Kind::Completed, 0, 0, RunStatus::Succeeded, "exit code 0"},
    };
    SlurmEngine engine(settings());
    std::vector<std::string> ids;
    // The jobs are all submitted before the first is waited for, so they can overlap. The counter
    // gives each its own file, ends-0.out to ends-2.out.
    for (const auto& c : cases) {
        auto job = engine.submit({c.command, "", "", std::nullopt, "t", "ends-" + std::to_string(ids.size()) + ".out"});
        ASSERT_TRUE(job) << job.error().message;
        ids.push_back(job->id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        auto s = waitEnded(engine, ids[i], 60s);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->kind, cases[i].kind) << scontrolLine(ids[i]);
        EXPECT_EQ(s->exitCode, cases[i].exitCode);
        EXPECT_EQ(s->signal, cases[i].signal);
        RunEnd e = runEndOf(*s);
        EXPECT_EQ(e.status, cases[i].status);
        EXPECT_EQ(e.description.rfind(cases[i].description, 0), 0u) << e.description;
    }
}

TEST_F(SlurmEngineTest, RunsAsTheJobsUserWithItsOwnOutputFile)
{
    // Uid, gid, name and home. The command prints all four, so the ids are checked as well as the
    // environment. The job starts in /tmp, so it does not depend on the home, which need not
    // exist.
    RunAs nobody{65534, 65534, "nobody", "/nonexistent"};
    SlurmEngine engine(settings());
    auto job =
        engine.submit({"id -u; id -g; echo $USER $HOME", "/tmp", "", std::nullopt, "user", "as-user.out", nobody});
    ASSERT_TRUE(job) << job.error().message;
    auto s = waitEnded(engine, job->id, 60s);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->kind, Kind::Completed) << scontrolLine(job->id) << "\n" << cluster_->logs();
    auto out = SlurmEngine::readOutput(job->outputPath, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "65534\n65534\nnobody /nonexistent\n");
    struct stat folder {};
    ASSERT_EQ(::stat(settings().outputFolder.c_str(), &folder), 0);
    // 0711 lets other users pass through to a file they know by name, but not list the folder. The
    // mask also covers the setuid, setgid and sticky bits, which must be off.
    EXPECT_EQ(folder.st_mode & 07777, 0711u) << "other users may list or read the output folder";
}

TEST_F(SlurmEngineTest, TimeLimitEndsTheJobAsTimedOut)
{
    // Slurm's limits are whole minutes and it looks for jobs past them every 30 s or so: this takes 60-100 s.
    SlurmEngine engine(settings());
    RunSpec sp = run(2, "echo started; sleep 600");
    sp.timeLimit = 60s;
    auto h = engine.start(sp);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_NE(scontrolLine((*h)->externalId()).find("TimeLimit=00:01:00"), std::string::npos);
    auto f = follow(**h, 150s);
    ASSERT_TRUE(f.end) << scontrolLine((*h)->externalId());
    EXPECT_EQ(f.end->status, RunStatus::TimedOut);
    EXPECT_FALSE(f.end->exitCode);
    EXPECT_EQ(f.output.rfind("started\n", 0), 0u) << f.output;
    EXPECT_NE(f.output.find("DUE TO TIME LIMIT"), std::string::npos) << f.output; // slurmstepd's own word
}

TEST_F(SlurmEngineTest, CancelEndsTheJob)
{
    SlurmEngine engine(settings());
    RunSpec sp = run(3, "echo started; sleep 600");
    sp.name = "x JobState=COMPLETED ExitCode=0:0"; // a name must not pass for the job's state
    auto h = engine.start(sp);
    ASSERT_TRUE(h) << h.error().message;
    auto before = follow(**h, 60s, [](const Followed& f) { return !f.output.empty(); });
    ASSERT_EQ(before.output, "started\n");
    // Had the state been read from the job's name, the run would look completed here with most of
    // its 600 s of sleep left. The description is read only when the assertion fails, and then end
    // does hold a value.
    ASSERT_FALSE(before.end) << before.end->description;

    auto cancelled = polled(**h).cancel();
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    auto f = follow(**h, 60s);
    ASSERT_TRUE(f.end) << scontrolLine((*h)->externalId());
    EXPECT_EQ(f.end->status, RunStatus::Interrupted);
    EXPECT_EQ(f.end->description.rfind("cancelled", 0), 0u) << f.end->description;
    // Cancelling what has ended is no failure.
    auto again = polled(**h).cancel();
    EXPECT_TRUE(again) << again.error().message;
}

// INIT_TIMEOUT bounds the wait in the queue: a job that has not started by then is taken back and its run
// fails saying why; one that starts in time runs to its end untouched.
TEST_F(SlurmEngineTest, AJobStillQueuedAtItsStartLimitIsTakenBackAndFails)
{
    auto scontrol = findProgram("scontrol");
    ASSERT_TRUE(scontrol);
    // ASSERT_TRUE returns from this lambda alone, so a failed update is recorded while the test
    // goes on.
    auto partition = [&](const std::string& state) {
        auto r = runTool({{*scontrol, "update", "PartitionName=" + cluster_->partition(), "State=" + state},
                          cluster_->environment(),
                          20s});
        ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message);
    };
    SlurmEngine engine(settings());
    partition("DOWN"); // jobs are taken and wait
    auto queued = run(20, "echo ran");
    queued.initTimeout = 3s;
    auto h = engine.start(queued);
    ASSERT_TRUE(h) << h.error().message;
    RunOutcome out = (*h)->follow({});
    // Put back before the outcome is checked, since later tests use the same partition. A job left
    // in the queue could now run, so the CANCELLED state below shows that it was really taken
    // back.
    partition("UP");
    EXPECT_EQ(out.status, RunStatus::Failed) << out.what;
    EXPECT_NE(out.what.find("did not start within INIT_TIMEOUT (3 s)"), std::string::npos) << out.what;
    EXPECT_EQ(out.output, "");
    auto state = waitEnded(engine, (*h)->externalId(), 30s);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_NE(scontrolLine((*h)->externalId()).find("JobState=CANCELLED"), std::string::npos);

    auto prompt = run(21, "echo ran");
    prompt.initTimeout = 60s;
    auto started = engine.start(prompt);
    ASSERT_TRUE(started) << started.error().message;
    RunOutcome done = (*started)->follow({});
    EXPECT_EQ(done.status, RunStatus::Succeeded) << done.what;
    EXPECT_EQ(done.output, "ran\n");
}

TEST_F(SlurmEngineTest, AFreshEngineTakesUpARunningJobAndSeesItsEnd)
{
    std::string id;
    {
        SlurmEngine first(settings());
        auto h = first.start(run(4, "echo before; sleep 4; echo after; exit 4"));
        ASSERT_TRUE(h) << h.error().message;
        // Waits for the first output, so that the job is surely under way when the engine goes;
        // the 4 s of sleep leave time for the second engine to take it up.
        auto f = follow(**h, 60s, [](const Followed& f) { return !f.output.empty(); });
        ASSERT_FALSE(f.end);
        id = (*h)->externalId();
    } // the server stops: its engine and the run's handle are gone, the job is not

    SlurmEngine restarted(settings());
    // The job is found by its id. The run's command is empty here because nothing is submitted
    // again.
    auto h = restarted.resume(run(4, ""), id);
    ASSERT_TRUE(h) << h.error().message;
    auto f = follow(**h, 60s);
    ASSERT_TRUE(f.end) << scontrolLine(id);
    // "before" was already read through the first handle. It comes again because a resumed handle
    // starts at the beginning of the output.
    EXPECT_EQ(f.output, "before\nafter\n");
    EXPECT_EQ(f.end->status, RunStatus::Failed);
    EXPECT_EQ(f.end->exitCode, 4);
    EXPECT_FALSE(restarted.resume(run(4, ""), "4; rm -rf /"));
}

TEST_F(SlurmEngineTest, AJobSlurmNoLongerKnowsHasAnUnknownEnd)
{
    SlurmEngine engine(settings());
    // 999999 lies far above the ids that a new cluster hands out. Slurm's answer that it has no
    // such job is a state and not an error: poll() succeeds with Unknown, which runEndOf() turns
    // into a failed run.
    auto s = engine.poll("999999");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->kind, Kind::Unknown);
    EXPECT_NE(s->reason.find("no longer knows job 999999"), std::string::npos) << s->reason;
    EXPECT_EQ(runEndOf(*s).status, RunStatus::Failed);
}

TEST_F(SlurmEngineTest, AControllerThatDoesNotAnswerIsNoEnd)
{
    // The same cluster's configuration with the controller's port changed to one nobody listens on.
    std::ifstream in(cluster_->conf());
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    conf = std::regex_replace(conf, std::regex("SlurmctldPort=[0-9]+"), "SlurmctldPort=1");
    std::string path = cluster_->folder() + "/unreachable.conf";
    // The configuration ends in a newline, so the option gets a line of its own. It makes Slurm's
    // commands wait only 2 s for a reply, and the command timeout of 60 s leaves them time to give
    // up and say so themselves.
    std::ofstream(path) << conf << "MessageTimeout=2\n";
    SlurmSettings st = settings();
    st.slurmConf = path;
    st.commandTimeout = 60s;
    SlurmEngine engine(st);
    auto s = engine.poll("1");
    ASSERT_FALSE(s) << "answered state " << s->slurmState;
    // Unlike an unknown job, this is an error and not a state: the job may still be running, so
    // its run must not be ended over it.
    EXPECT_EQ(s.error().code, protocol::kNotAvailable);
}

TEST_F(SlurmEngineTest, SubmitFailuresCarrySbatchsWords)
{
    SlurmEngine engine(settings());
    auto bad = engine.submit({"true", "", "no-such-partition", std::nullopt, "t", "bad.out"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, protocol::kCommandFailed);
    EXPECT_NE(bad.error().message.find("invalid partition"), std::string::npos) << bad.error().message;

    SlurmSettings missing = settings();
    missing.sbatch = "/nonexistent/sbatch";
    auto none = SlurmEngine(missing).submit({"true", "", "", std::nullopt, "t", "none.out"});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("/nonexistent/sbatch"), std::string::npos) << none.error().message;
}

TEST(SlurmOutput, ReadsWhatGrewKeepingTheLastMiB)
{
    TempDir dir;
    const std::string path = dir.file("out");
    // Nothing was written yet: a file that does not exist reads as empty output, as for a job that
    // has not started.
    auto empty = SlurmEngine::readOutput(path, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->nextOffset, 0u);

    std::ofstream(path) << "abc";
    auto first = SlurmEngine::readOutput(path, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "abc");
    // Appends 1,572,864 + 3 = 1,572,867 bytes. Reading goes on at offset 3, so "abc" is not among
    // them. With a limit of 1 MiB, the last 1,048,576 are kept and 524,291 are counted as dropped.
    std::ofstream(path, std::ios::app) << std::string(1536 * 1024, 'x') << "end";
    auto grown = SlurmEngine::readOutput(path, first->nextOffset);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->text.size(), Child::kMaxOutput);
    EXPECT_EQ(grown->dropped, 1536u * 1024 + 3 - Child::kMaxOutput);
    EXPECT_EQ(grown->text.substr(grown->text.size() - 4), "xend");
    // The offset moves past the dropped bytes too, to the file's full size of 1,572,870, so they
    // are not read again.
    EXPECT_EQ(grown->nextOffset, 3u + 1536 * 1024 + 3);

    std::ofstream(path) << "new"; // made anew, shorter than where reading stood
    // The file now has 3 bytes, fewer than the offset of 1,572,870, so reading begins again at 0.
    auto again = SlurmEngine::readOutput(path, grown->nextOffset);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "new");
}

TEST(SlurmState, ScontrolLinesAndAgents)
{
    struct Case {
        const char* line;
        Kind kind;
        std::optional<int> exitCode;
        int signal;
    };
    // ExitCode holds the code and then the signal, as in 0:15. A signal leaves the code empty; so
    // does a job that has not ended, whose 0:0 means nothing yet. COMPLETING still counts as
    // running, and an unfamiliar state gives Unknown, not a parse failure.
    const Case cases[] = {
        {"JobId=7 JobName=a UserId=root(0) JobState=PENDING Reason=Priority ExitCode=0:0", Kind::Pending, {}, 0},
        {"JobId=7 JobName=a JobState=COMPLETING Reason=None ExitCode=0:0", Kind::Running, {}, 0},
        {"JobId=7 JobName=a JobState=FAILED Reason=NonZeroExitCode ExitCode=3:0", Kind::Failed, 3, 0},
        {"JobId=7 JobName=a JobState=TIMEOUT Reason=TimeLimit ExitCode=0:15", Kind::Timeout, {}, 15},
        {"JobId=7 JobName=a JobState=CANCELLED Reason=None ExitCode=0:0", Kind::Cancelled, 0, 0},
        {"JobId=7 JobName=a JobState=NODE_FAIL Reason=None ExitCode=0:0", Kind::NodeFail, 0, 0},
        {"JobId=7 JobName=a JobState=OUT_OF_MEMORY Reason=None ExitCode=0:125", Kind::Failed, {}, 125},
        {"JobId=7 JobName=a JobState=WHATEVER Reason=None ExitCode=0:0", Kind::Unknown, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto s = parseScontrolJob(c.line);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->exitCode, c.exitCode);
        EXPECT_EQ(s->signal, c.signal);
    }
    // Text without a job record gives no state at all, unlike the unfamiliar state word above.
    EXPECT_FALSE(parseScontrolJob("slurm_load_jobs error: Invalid job id specified"));
    EXPECT_EQ(slurmStateKind("CANCELLED by 0"), Kind::Cancelled);

    struct AgentCase {
        const char* agent;
        const char* engine; // nullptr: refused
        const char* target;
    };
    // An empty agent means the default engine. The name before the colon is matched exactly, case
    // included, and a colon must be followed by a target; the target with a space is refused.
    const AgentCase agents[] = {{"", "local", ""},
                                {"slurm", "slurm", ""},
                                {"slurm:gpu-1", "slurm", "gpu-1"},
                                {"slurm:", nullptr, nullptr},
                                {"pbs", nullptr, nullptr},
                                {"slurm:a b", nullptr, nullptr},
                                {"SLURM", nullptr, nullptr}};
    Engines engines;
    engines.addDefault(std::make_unique<LocalEngine>(randomTag())).add(std::make_unique<SlurmEngine>(SlurmSettings{}));
    for (const auto& a : agents) {
        SCOPED_TRACE(a.agent);
        auto r = engines.parseAgent(a.agent);
        ASSERT_EQ(r.ok(), a.engine != nullptr);
        if (r) {
            EXPECT_EQ(r->engine, a.engine);
            EXPECT_EQ(r->target, a.target);
        } else {
            EXPECT_EQ(r.error().code, protocol::kInvalidValue);
        }
    }
}

} // namespace
} // namespace zarnexd::test

namespace zarnexd::test {
namespace {
TEST_F(SlurmEngineTest, TheBatchScriptTakesItsOptionsStartFolderAndEnvironmentFromTheRunAlone)
{
    // Nothing of the server's own environment reaches the job; #SBATCH lines at the command's start are
    // sbatch's options; a start folder missing on the node ends the run before its command runs.
    ::setenv("PGPASSWORD", "server-secret", 1);
    struct Case {
        const char* what;
        std::string command;
        std::string workDir;
        RunStatus status;
        std::string output;
    };
    // The expected PATH is one of two, chosen by whether this process is root, as the runs below
    // name no other user.
    const std::string path = ::geteuid() == 0 ? kRootRunPath : kRunPath;
    // ${PGPASSWORD:-none} prints "none" for a variable that is unset or empty. sbatch stops
    // looking for #SBATCH lines at the first command, so that line must still lead the script when
    // the job is submitted.
    const Case cases[] = {
        {"environment", "echo ${PGPASSWORD:-none} $PATH", cluster_->folder(), RunStatus::Succeeded,
         "none " + path + "\n"},
        {"#SBATCH options", "#SBATCH --export=ALL,ZX_FROM_SBATCH=yes\n# a comment\necho ${ZX_FROM_SBATCH:-no}",
         cluster_->folder(), RunStatus::Succeeded, "yes\n"},
        {"missing start folder", "echo ran", cluster_->folder() + "/missing", RunStatus::Failed, ""},
    };
    SlurmEngine engine(settings());
    std::int64_t runId = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunSpec runSpec = run(++runId, c.command);
        runSpec.workDir = c.workDir;
        auto h = engine.start(runSpec);
        ASSERT_TRUE(h) << h.error().message;
        auto f = follow(**h, 60s);
        ASSERT_TRUE(f.end) << scontrolLine((*h)->externalId());
        EXPECT_EQ(f.end->status, c.status) << f.output;
        // With the start folder missing, the output may hold an error message, so only the absence
        // of the command's own "ran" is checked.
        if (c.status == RunStatus::Succeeded)
            EXPECT_EQ(f.output, c.output);
        else
            EXPECT_EQ(f.output.find("ran"), std::string::npos) << f.output;
    }
    ::unsetenv("PGPASSWORD");
}
} // namespace
} // namespace zarnexd::test

namespace zarnexd::test {
namespace {
TEST_F(SlurmEngineTest, AnOutputFolderTheJobsUserCannotReachFailsTheRunWithAClearText)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs as another user need a root server";
    // The default output folder sits in the data folder, which only the server's user may enter.
    const std::string data = cluster_->folder() + "/closed-data";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    SlurmSettings st = settings();
    st.outputFolder = data + "/slurm-output";
    SlurmEngine engine(st);
    auto nobody = resolveRunAs("nobody", "", false);
    ASSERT_TRUE(nobody) << nobody.error().message;
    RunSpec runSpec = run(801, "echo ran");
    runSpec.workDir = "/";
    runSpec.runAs = *nobody;
    auto h = engine.start(runSpec);
    // The failure must come from start() itself: once the job was queued, its output file could
    // not carry the reason, as the user cannot write there.
    ASSERT_FALSE(h) << "submitted a job that cannot write its output";
    EXPECT_NE(h.error().message.find("cannot be reached by user nobody"), std::string::npos) << h.error().message;
    EXPECT_NE(h.error().message.find("\"" + data + "\" (mode 0700)"), std::string::npos) << h.error().message;

    // A folder they can reach: the same run goes through.
    ::chmod(data.c_str(), 0711);
    // 0711 lets other users pass through the folder without listing it. The same engine and run id
    // serve again, as the first attempt started nothing.
    auto reached = engine.start(runSpec);
    ASSERT_TRUE(reached) << reached.error().message;
    auto f = follow(**reached, 60s);
    ASSERT_TRUE(f.end);
    EXPECT_EQ(f.end->status, RunStatus::Succeeded) << f.output;
    EXPECT_EQ(f.output, "ran\n");
}
} // namespace
} // namespace zarnexd::test
