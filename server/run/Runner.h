#pragma once
// Runs jobs and shell commands in the background and records job runs in the store.
//
// A job's run goes through the engine its AGENT names (RunEngine.h): on this machine, or on Slurm. Runs
// whose engine keeps them outside the server (Slurm jobs) are left running when the server stops, and a
// server started again takes them up (resumeRuns) and records their end.
//
// Every child is watched by a thread of the runner (threads wait for the next run a while before they end),
// or by the caller that waits for the run's end; stop() ends them all (their runs are marked interrupted)
// and joins the threads. Limits keep slow work from taking every HTTP worker: waiting
// commands are capped so quick requests always find a thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/core/Result.h"
#include "server/core/ThreadSafety.h"
#include "server/core/WorkQueue.h"
#include "server/run/Engines.h"
#include "server/run/LiveOutput.h"
#include "server/run/RunAs.h"
#include "server/run/RunEngine.h"
#include "server/run/RunObserver.h"
#include "server/store/Store.h"

namespace zarnexd {

class Job;

// What a run, command or script answers: whether it succeeded (or why not), and what it printed.
struct RunAnswer {
    Status status;
    std::optional<int> exitCode;
    std::string output;
    std::int64_t runId = 0;

    std::int32_t code() const { return status.ok() ? protocol::kSuccess : status.error().code; }
    std::string error() const { return status.ok() ? std::string() : status.error().message; }
};

struct RunnerLimits {
    int maxWaitingCommands = 48; // of the HTTP pool's 64 threads
    int maxBackground = 512;     // running jobs and async commands together
    std::chrono::milliseconds scriptTimeLimit{60000};
    // Who runs what, when the server runs as root: a job as its ACCOUNT, else as runAs; commands as runAs;
    // root itself only with allowRootJobs. A server that is not root runs everything as itself.
    std::string runAs;
    bool allowRootJobs = false;
    // The accounts a root server runs jobs as when their ACCOUNT names them (besides runAs); any other
    // ACCOUNT is refused, so no operator can run a job as a service's own account (munge, postgres).
    std::vector<std::string> jobAccounts;
    // Idle run supervisors kept ready for job runs on this machine, at most (0: none, each run starts its own);
    // the local engine's setting, kept here with the others of the runs.
    int supervisorPool = 16;
};

class Runner {
public:
    // Runs go through `engines` (the one AGENT names; commands through the default one), which outlive the
    // runner. `observer` (may be null) is told of every job run's start and end, as are those added later
    // (addObserver).
    Runner(Store& store, Engines& engines, RunnerLimits limits = {}, RunObserver* observer = nullptr);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Adds one more observer of every run's start and end; only before the first run starts.
    void addObserver(RunObserver& observer);
    // The engines runs go through, which read a job's AGENT.
    const Engines& engines() const { return engines_; }
    // The output of the runs in progress here, as it comes, for their followers.
    LiveOutput& liveOutput() { return liveOutput_; }

    // Starts a run of the job; with `wait`, answers when it has ended. Its start and end are told to the
    // observers.
    RunAnswer runJob(JobId id, bool wait, RunTrigger trigger = RunTrigger::Manual);
    // Records a run's start, given its start time: the run's id, or nullopt when the run is not to happen.
    using RecordStart = std::function<std::optional<std::int64_t>(std::int64_t startedMs)>;
    // runJob without waiting, the start recorded by `record` in place of Store::startRun (a scheduled
    // firing claimed with its run in one write). When `record` answers nullopt nothing runs, and the answer
    // is a success with runId 0. `started` (may be empty) is told once the run is recorded as started.
    RunAnswer runJobRecorded(JobId id, RecordStart record, RunTrigger trigger = RunTrigger::Schedule,
                             std::function<void()> started = {});
    // runJob without waiting, for a web hook trigger: each of `variables` (name, value) is set and exported
    // in the run's shell before the job's COMMAND runs. A Quor script job runs without them.
    RunAnswer runJobWithVariables(JobId id, const std::vector<std::pair<std::string, std::string>>& variables);
    // A shell command; timeoutSeconds <= 0 while waiting means no limit. Async commands are not timed; they
    // are recorded as runs (the answer's runId), with their output.
    RunAnswer runCommand(const std::string& command, const std::string& startDir, bool async, int timeoutSeconds);
    RunAnswer runScript(const std::string& script);
    // Takes up the runs a previous server left to their engines (Slurm jobs still in the store as
    // running) and follows each to its end, which is recorded once and told to the observers, as for a
    // run started here. Answers how many were taken up. Called once, at start, before anything else
    // starts a run.
    int resumeRuns();
    // Ends a run in progress, every process it started, and records it as cancelled; answers once that
    // is recorded. kNoSuchRun for an unknown run, kInvalidValue for one that has ended, kNotAvailable for
    // a script run (it cannot be cut short; its time limit ends it).
    Status cancel(std::int64_t runId);
    // Output is written to a running run's row at least this often (and whenever this much has gathered).
    static constexpr std::chrono::milliseconds kOutputFlush{200};
    static constexpr std::size_t kOutputFlushBytes = 64 * 1024;

    // Ends every child (its run is marked interrupted) and refuses new work; returns at once.
    void interrupt();
    // interrupt(), then waits for the runner's threads.
    void stop();
    int activeCount();
    // Jobs with a run in progress (recorded as started and not yet as ended), with how many runs each.
    std::map<JobId, int> runningJobs();
    bool isRunning(JobId id);

private:
    // A place among the background runs, given back when the last owner lets go of it (a thread, or the
    // caller whose run could not start), whatever path that takes.
    class Slot {
    public:
        explicit Slot(Runner* r) : r_(r) {}
        Slot(Slot&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        Runner* r_;
    };
    // A job's run starts in four steps, each on what the one before made: plan (what is to run, where and as
    // whom, read from the job; a refusal records nothing), admit (a place among the background runs, and
    // among the waiting callers), record (the run's start in the store, while the engine gets it ready) and
    // launch (the engine starts it, and a thread follows it to its end).
    struct Plan;
    struct Admission;
    struct Recorded;
    RunAnswer startJob(JobId id, bool wait, RunTrigger trigger, const std::function<void()>& started,
                       const RecordStart& record);
    Result<Plan> plan(JobId id) const;
    // Who the job runs as: its ACCOUNT where the server may run jobs as that one, else the --run-as user.
    Result<Agent> agentOf(const Job& job) const;
    Result<RunAs> jobUser(const Job& job) const;
    Result<Admission> admit(bool wait);
    // Starts getting the run ready in its engine; what it answers is taken at launch.
    void prepare(Plan& plan);
    // nullopt: `record` answered that the run is not to happen.
    std::optional<Recorded> recordStart(const Plan& plan, RunTrigger trigger, const RecordStart& record);
    RunAnswer launch(Plan& plan, Admission admission, const Recorded& recorded, bool wait);
    void recordHost(std::int64_t runId, const RunHandle& handle);
    void launchScript(const Plan& plan, Admission admission, const Recorded& recorded, bool wait);
    // The answer to a caller that does not wait, once the run's start is durable.
    RunAnswer answer(const Recorded& recorded);
    // A place among the callers that wait for a run's or command's end, given back at its end.
    struct WaitSlot {
        std::atomic<int>& count;
        bool ok;
        WaitSlot(std::atomic<int>& c, int max) : count(c), ok(++c <= max) {}
        ~WaitSlot() { --count; }
        WaitSlot(const WaitSlot&) = delete;
        WaitSlot& operator=(const WaitSlot&) = delete;
    };
    Result<Slot> beginBackground(bool evenIfFull = false);
    // Waits until the start written with `mark` is durable; the failure to answer when it cannot be.
    Status startDurable(std::uint64_t mark);
    // A shell command started through the default engine, as the --run-as user.
    Result<std::unique_ptr<RunHandle>> startCommand(const std::string& command, const std::string& startDir,
                                                    std::optional<std::chrono::milliseconds> limit);
    RunAnswer runCommandAsync(const std::string& command, const std::string& startDir);
    void runStarted(JobId id);
    void runEnded(JobId id);
    // Runs `body` on a thread of the runner: one that waits for work, else a new one.
    void startThread(Slot slot, std::function<void()> body);
    // `body` on the caller's thread, as a thread of the runner would run it.
    void inPlace(Slot slot, const std::function<void()>& body);
    // A run that can be cancelled: its stop descriptor, and a signal for the end of its record.
    struct Live {
        int stopFd = -1;
        bool script = false;
        std::promise<RunStatus> recorded; // what the run ended as
        std::shared_future<RunStatus> ended = recorded.get_future().share();
        ~Live();
    };
    std::shared_ptr<Live> addLive(std::int64_t runId, bool script);
    std::shared_ptr<Live> findLive(std::int64_t runId); // nullptr: not in progress here
    void endLive(std::int64_t runId, RunStatus endedAs);
    FollowHooks liveHooks(std::int64_t runId, const Live& live);

    // A job's run from its record as started to its record as ended.
    struct JobRun {
        JobId id = 0;
        std::int64_t runId = 0;
        std::int64_t startedMs = 0;
        std::shared_ptr<const Properties> job; // as the run was started from them
        RunTrigger trigger = RunTrigger::Manual;
        std::shared_ptr<std::promise<RunAnswer>> done = std::make_shared<std::promise<RunAnswer>>();
        // The run's place among the background runs, given back just before `done` is answered, so a caller
        // that waited for the end finds it counted no more.
        mutable std::shared_ptr<Slot> slot;
    };
    // Records the end, tells the observers and the runner's counts, then answers `done`; called
    // exactly once for every run that was recorded as started (or leaveRunning instead). Answers whether
    // the end was stored.
    // `written` (may be empty) is told once the end is stored, at once or when it is written again.
    bool endJobRun(const JobRun& run, RunStatus status, std::optional<int> exitCode, const std::string& output,
                   std::size_t dropped, const std::string& what, std::function<void()> written = {});
    // A run's end that the store did not take yet, and who is told once it does.
    struct Unwritten {
        RunRecord end;
        std::function<void()> written;
    };
    static constexpr std::chrono::milliseconds kRewriteEvery{500};
    static constexpr std::chrono::seconds kLastRewrite{5}; // the store's last while when the server stops
    bool writeEnd(const RunRecord& end);
    // Writes the end, or keeps it to be written again (rewriteEnds, on a thread of the runner) until the
    // store takes it; answers whether it is stored now.
    bool recordEnd(const RunRecord& end, std::function<void()> written);
    void rewriteEnds();
    void writeEach(std::list<Unwritten>& ends); // those written leave the list
    void flushEnds();                           // at stop: the last tries
    // The server stops while the run goes on in its engine: nothing is recorded, a restart takes it up.
    void leaveRunning(const JobRun& run);
    RunSpec jobSpec(const Job& job, std::int64_t runId, const Agent& agent,
                    std::optional<std::chrono::milliseconds> timeLimit) const;
    // Follows `handle` to its end on a thread of its own, or with `here` on the caller's (who waits for the
    // end anyway); the first `skip` bytes of output are in the run's row already.
    void followJobRun(Slot slot, std::shared_ptr<JobRun> run, std::shared_ptr<RunHandle> handle, const Live& live,
                      std::int64_t skip, bool here = false);

    Store& store_;
    Engines& engines_;
    RunnerLimits limits_;
    LiveOutput liveOutput_;               // outlives the runner's threads, which stop() joins
    std::vector<RunObserver*> observers_; // set before the first run, read by every run
    int cancelFd_ = -1;                   // eventfd, readable once stop() began
    std::atomic<bool> stopping_{false};
    Mutex mutex_;                  // guards the counts, the tasks and threads, and the runs in progress below
    std::condition_variable idle_; // background_ fell
    int background_ GUARDED_BY(mutex_) = 0;
    std::atomic<int> waiting_{0};
    static constexpr std::chrono::seconds kThreadIdle{10};
    bool closing_ GUARDED_BY(mutex_) = false;
    std::map<JobId, int> running_ GUARDED_BY(mutex_);
    std::map<std::int64_t, std::shared_ptr<Live>> live_ GUARDED_BY(mutex_);
    std::list<Unwritten> unwritten_ GUARDED_BY(mutex_);
    bool rewriting_ GUARDED_BY(mutex_) = false; // a thread writes unwritten_ again
    std::condition_variable rewrite_;           // closing_
    // A thread per run followed, kept a while idle. Last: its threads stop before the members they use go.
    WorkQueue workers_{"runs", WorkQueue::Elastic{kThreadIdle}};
};

} // namespace zarnexd
