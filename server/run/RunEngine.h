#pragma once
// The one interface the runner uses to run a job, whatever runs it: on this machine (a supervised child)
// or on a cluster (Slurm). The runner chooses the engine per run from the job's AGENT, starts the run,
// follows its handle to the run's end, and keeps the handle's external id in the run's row so that a
// server started again finds runs that outlived it and takes them up where they are.
//
// Another engine is a folder of run/ of its own (see run/CMakeLists.txt) that implements RunEngine and
// RunHandle (or PolledRunHandle, for an engine that is asked from time to time), and one line of the
// composition root that registers it (Engines.h); AGENT names it from then on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/Result.h"
#include "server/run/RunAs.h"
#include "server/store/Store.h"

namespace zarnexd {

// The most output a run keeps: its last bytes, the ones before counted as dropped.
inline constexpr std::size_t kMaxRunOutput = 1 << 20;
// How long the processes of a run being ended have between the request to end and being killed.
inline constexpr std::chrono::milliseconds kRunStopGrace{1000};
// How often a followed run's output reader is called at least (with nothing, when nothing came), so it can
// write what it gathered on its own time.
inline constexpr std::chrono::milliseconds kFollowTick{200};

// What a run is to do, for every engine.
struct RunSpec {
    std::int64_t runId = 0; // the run's row; names what the engine keeps of the run (its output file)
    std::string command;    // /bin/sh text
    std::string workDir;    // empty: the server's working folder
    std::optional<RunAs> runAs = std::nullopt;                         // nullopt: the server's own user
    std::optional<std::chrono::milliseconds> timeLimit = std::nullopt; // nullopt: none (the engine's default)
    std::string name;      // the job's name, as far as the engine shows names
    std::string target;    // where in the engine: the Slurm partition; empty: its default
    bool detached = false; // local runs: the shell's end is the run's end (DETACHED)
    std::string account;   // the job's ACCOUNT as written: the user on another host; empty: the server's
    std::optional<std::chrono::milliseconds> initTimeout = std::nullopt; // how long the start may take
};

enum class RunPhase { Queued, Running, Ended };

struct RunEnd {
    RunStatus status = RunStatus::Failed; // Succeeded, Failed, TimedOut or Interrupted
    std::optional<int> exitCode;          // set when the command exited on its own
    std::string description;              // "exit code 3", "cancelled", "time limit reached", ...
};

struct RunProgress {
    RunPhase phase = RunPhase::Queued;
    std::string output;        // what the run printed since the previous call
    std::optional<RunEnd> end; // set with phase Ended, the last answer of a handle
};

// The output a handle kept: its last bytes, and how many came before them and were not kept.
struct KeptOutput {
    std::string text;
    std::uint64_t dropped = 0;
};

// What the runner gives a run it follows.
struct FollowHooks {
    int cancelFd = -1;                                 // readable once the run is to be cancelled (Runner::cancel)
    int serverStopFd = -1;                             // readable once the server is stopping
    std::function<void(std::string_view)> output = {}; // each piece of output as it comes
};

// How a followed run came out.
struct RunOutcome {
    RunStatus status = RunStatus::Failed;
    std::optional<int> exitCode;
    std::string output; // its last kMaxRunOutput bytes
    std::uint64_t dropped = 0;
    std::string what;   // "ended with exit code 3", "timed out", "was cancelled", ...
    std::string detail; // how it ended by itself: "exit code 3", "killed by signal 9"
    // The server stopped while the run went on outside it (an engine with external ids): no end is
    // recorded now; a server started again takes the run up.
    bool leftRunning = false;
};

class RunHandle {
public:
    virtual ~RunHandle() = default;
    // What the run's row keeps to find the run after a restart ("1234", the Slurm job id); empty for runs
    // that end with the server.
    virtual std::string externalId() const = 0;
    // The machine the run runs on when it is not this server's own (`user@name:port` over SSH); the run's
    // row keeps it. Empty: this machine, or an engine that does not say.
    virtual std::string host() const { return {}; }
    // Follows the run on the caller's thread until it ends or the server stops, passing its output on as
    // it comes. A cancel ends the run (status Cancelled); the run's time limit ends it as TimedOut.
    virtual RunOutcome follow(const FollowHooks& hooks) = 0;
    // Called once the run's end is recorded: the engine may let go of what it kept of the run (the
    // output file of a Slurm job).
    virtual void forget() {}
};

// A handle whose engine is asked from time to time (a cluster's controller): follow() is built on next(),
// cancel() and the time limit the handle was made with.
class PolledRunHandle : public RunHandle {
public:
    explicit PolledRunHandle(std::optional<std::chrono::milliseconds> timeLimit) : timeLimit_(timeLimit) {}
    // Waits at most `wait` for new output or the run's end and answers what came (possibly nothing). A
    // failure is the engine not answering now (the controller unreachable); the run goes on and the call
    // can be repeated.
    virtual Result<RunProgress> next(std::chrono::milliseconds wait) = 0;
    // Asks for the run's end; the end itself comes through next(). Safe to call from another thread while
    // next() waits.
    virtual Status cancel() = 0;
    // The output so far: its last kMaxOutput bytes, and how much was dropped before them.
    virtual KeptOutput output() const = 0;

    // The time limit counts from the first answer that the run runs (time in a queue does not count), the
    // engine's own limit staying in place behind it; when it passes, the run is cancelled and ends as
    // TimedOut.
    RunOutcome follow(const FollowHooks& hooks) override;

    // How long the run may wait to start (INIT_TIMEOUT: a cluster's queue), counted from follow()'s call;
    // when it passes while the run is still queued, the run is cancelled and ends as Failed, saying so.
    void limitStart(std::optional<std::chrono::milliseconds> limit) { startLimit_ = limit; }

private:
    enum class Asked { Nothing, Cancel, Timeout, NoStart };
    RunOutcome outcome(const RunEnd& end, Asked asked) const;

    std::optional<std::chrono::milliseconds> timeLimit_;
    std::optional<std::chrono::milliseconds> startLimit_;
};

// What an engine got ready of a run before the run's start was recorded (RunEngine::prepare).
class PreparedRun {
public:
    virtual ~PreparedRun() = default;
};

class RunEngine {
public:
    virtual ~RunEngine() = default;
    // The AGENT's engine part: "local", "slurm".
    virtual std::string name() const = 0;
    // Whether AGENT may name this engine with `target`, the part after "NAME:" (empty for AGENT = NAME):
    // kInvalidValue when not. By default no target is taken.
    virtual Status checkTarget(const std::string& target) const;
    // How AGENT names this engine, for the text that refuses another AGENT: "\"slurm\" or ...".
    virtual std::string agentForms() const { return "\"" + name() + "\""; }
    // The server is stopping: what the engine keeps ready for runs (idle processes) ends.
    virtual void close() {}
    // Starts the run; answers once the engine has it (for Slurm: once sbatch has given the job its id).
    virtual Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) = 0;
    // Gets the run ready without running any of it, while its start is being recorded, so that the engine's
    // own start-up and the record's write overlap (`run.runId` is not known yet). Letting go of what it
    // answers runs nothing. nullptr: nothing to get ready.
    virtual std::unique_ptr<PreparedRun> prepare(const RunSpec& run)
    {
        (void)run;
        return nullptr;
    }
    // prepare() when it needs no wait (a supervisor is at hand), for the caller's own thread; nullptr when
    // getting ready would wait, and then prepare() is called.
    virtual std::unique_ptr<PreparedRun> prepareAtOnce(const RunSpec& run)
    {
        (void)run;
        return nullptr;
    }
    // Starts the run once its start is recorded, from what prepare() got ready (or, given nullptr, as start).
    virtual Result<std::unique_ptr<RunHandle>> launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run)
    {
        (void)prepared;
        return start(run);
    }
    // The run that a previous server started as `run.runId` and kept as `externalId`. Its output is read
    // again from its start. Engines whose runs end with the server fail with kNotAvailable.
    virtual Result<std::unique_ptr<RunHandle>> resume(const RunSpec& run, const std::string& externalId) = 0;
};

} // namespace zarnexd
