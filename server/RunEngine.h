#pragma once
// The one interface the runner uses to run a job, whatever runs it: on this machine (a supervised child)
// or on a cluster (Slurm). The runner chooses the engine per run from the job's AGENT, starts the run, asks
// its handle for output and its end until the end comes, and keeps the handle's external id in the run's
// row so that a server started again finds runs that outlived it and takes them up where they are.
//
// Another engine is added by implementing RunEngine and RunHandle and naming it in parseAgent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/Process.h"
#include "server/Result.h"
#include "server/Store.h"

namespace zarnexd {

// What a run is to do, for every engine.
struct RunSpec {
    std::int64_t runId = 0; // the run's row; names what the engine keeps of the run (its output file)
    std::string command;    // /bin/sh text
    std::string workDir;    // empty: the server's working folder
    std::optional<RunAs> runAs = std::nullopt;                         // nullopt: the server's own user
    std::optional<std::chrono::milliseconds> timeLimit = std::nullopt; // nullopt: none (the engine's default)
    std::string name;   // the job's name, as far as the engine shows names
    std::string target; // where in the engine: the Slurm partition; empty: its default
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

class RunHandle {
public:
    virtual ~RunHandle() = default;
    // What the run's row keeps to find the run after a restart ("1234", the Slurm job id); empty for runs
    // that end with the server.
    virtual std::string externalId() const = 0;
    // Waits at most `wait` for new output or the run's end and answers what came (possibly nothing). A
    // failure is the engine not answering now (the controller unreachable); the run goes on and the call
    // can be repeated.
    virtual Result<RunProgress> next(std::chrono::milliseconds wait) = 0;
    // Asks for the run's end; the end itself comes through next(). Safe to call from another thread while
    // next() waits.
    virtual Status cancel() = 0;
    // The output so far: its last kMaxOutput bytes, behind a note of how much was dropped before them.
    virtual std::string output() const = 0;
};

class RunEngine {
public:
    virtual ~RunEngine() = default;
    // The AGENT's engine part: "local", "slurm".
    virtual std::string name() const = 0;
    // Starts the run; answers once the engine has it (for Slurm: once sbatch has given the job its id).
    virtual Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) = 0;
    // The run that a previous server started as `run.runId` and kept as `externalId`. Its output is read
    // again from its start. Engines whose runs end with the server fail with kNotAvailable.
    virtual Result<std::unique_ptr<RunHandle>> resume(const RunSpec& run, const std::string& externalId) = 0;
};

struct Agent {
    std::string engine; // "local" or "slurm"
    std::string target; // the part after "slurm:", the partition
};

// The job's AGENT: empty runs locally, "slurm" on the default partition, "slurm:PARTITION" on that one.
// Anything else fails with kInvalidValue.
Result<Agent> parseAgent(const std::string& agent);

} // namespace zarnexd
