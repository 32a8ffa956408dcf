#pragma once
// Runs jobs on a Slurm cluster through its commands: sbatch submits, scontrol (sacct as a fallback) tells
// the state, scancel cancels. The job's output goes to a file in a folder the server owns (on a file system
// the cluster's nodes share with the server) and is read from there as it grows.
//
// The commands are started with posix_spawn from argument vectors (never through a shell), each bounded
// by a time-out; what they print on stderr is in the error when they fail.
//
// What a job's run carries to Slurm: the command as a /bin/sh batch script (#SBATCH lines at its start are
// sbatch options, though never over the ones set here) that first enters its start folder and ends the
// run when it cannot, its time limit (TIMEOUT rounded up to whole minutes: Slurm's limits are minutes),
// its user (--uid/--gid when the server is root), --no-requeue (a job is never run a second time behind
// the server's back), and the run's environment (runEnvironment), nothing of the server's own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/core/Result.h"
#include "server/run/RunAs.h"
#include "server/run/RunEngine.h"

namespace zarnexd {

struct SlurmSettings {
    // The commands: a name looked up on PATH when first used, or a path.
    std::string sbatch = "sbatch";
    std::string scontrol = "scontrol";
    std::string scancel = "scancel";
    std::string sacct = "sacct"; // asked only when scontrol no longer knows a job; empty: never
    std::string slurmConf;       // SLURM_CONF for the commands; empty: theirs (the environment's, the system's)
    std::string outputFolder;    // where the jobs' output files go; made (mode 0711) when missing
    std::chrono::milliseconds pollInterval{2000};    // how often a run's handle asks for its state
    std::chrono::milliseconds commandTimeout{30000}; // how long a command may take to answer
};

struct SlurmRequest {
    std::string command;
    std::string workDir;                                               // empty: defaultStartFolder(runAs)
    std::string partition;                                             // empty: the cluster's default
    std::optional<std::chrono::milliseconds> timeLimit = std::nullopt; // nullopt or 0: the partition's default
    std::string jobName;    // shown by squeue; characters other than letters, digits, ".-_" become "_"
    std::string outputName; // the output file's name in outputFolder
    std::optional<RunAs> runAs = std::nullopt; // nullopt: the server's own user
};

struct SlurmJob {
    std::string id;         // "1234"
    std::string outputPath; // the file the job's stdout and stderr go to
};

struct SlurmState {
    enum class Kind { Pending, Running, Completed, Failed, Timeout, Cancelled, NodeFail, Unknown };
    Kind kind = Kind::Unknown;
    std::optional<int> exitCode; // when the batch script exited on its own
    int signal = 0;              // when it was killed by a signal
    std::string slurmState;      // as Slurm names it: "OUT_OF_MEMORY", "PREEMPTED", ...
    std::string reason;          // Slurm's Reason, or why the state is Unknown

    bool ended() const { return kind != Kind::Pending && kind != Kind::Running; }
};

// The state Slurm's name stands for ("COMPLETED", "CANCELLED by 0", "TIMEOUT", ...).
SlurmState::Kind slurmStateKind(const std::string& name);
// The state of one job from `scontrol show job -o` output; nullopt when it holds no JobState.
std::optional<SlurmState> parseScontrolJob(const std::string& line);
// The run's end as the runner records it.
RunEnd runEndOf(const SlurmState& state);

struct OutputChunk {
    std::string text;
    std::uint64_t nextOffset = 0; // where the next read starts
    std::uint64_t dropped = 0;    // bytes between the asked offset and the text's start, skipped
};

class SlurmEngine : public RunEngine {
public:
    explicit SlurmEngine(SlurmSettings settings);

    // Submits the job; answers its id once sbatch has it.
    Result<SlurmJob> submit(const SlurmRequest& request);
    // The job's state: from scontrol while the controller remembers the job (MinJobAge after its end),
    // then from sacct when there is accounting. When neither knows the job, the state is Unknown with the
    // reason: its end cannot be known any more. A controller that does not answer is a failure (kNotAvailable).
    Result<SlurmState> poll(const std::string& jobId);
    // scancel. A job that has already ended is no failure.
    Status cancel(const std::string& jobId);
    // What the file holds from `offset` on, at most the last `max` bytes of it (the rest counted as
    // dropped). A file not there (yet) reads as empty; one shorter than `offset` (made anew) is read
    // from its start.
    static Result<OutputChunk> readOutput(const std::string& path, std::uint64_t offset,
                                          std::size_t max = kMaxRunOutput);

    std::string outputPath(const std::string& outputName) const;
    // Whether `user` can reach `folder`, every folder above it included; the failure names the one that
    // stops them.
    static Status reachableBy(const std::string& folder, const RunAs& user);
    const SlurmSettings& settings() const { return settings_; }

    // RunEngine: AGENT "slurm" / "slurm:PARTITION". A run's output file is "run-<runId>.out".
    std::string name() const override { return "slurm"; }
    // AGENT "slurm:PARTITION": a partition of letters, digits, "_", "-" and ".".
    Status checkTarget(const std::string& partition) const override;
    std::string agentForms() const override;
    Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) override;
    Result<std::unique_ptr<RunHandle>> resume(const RunSpec& run, const std::string& externalId) override;

private:
    Result<std::string> program(const std::string& name) const;
    // The commands' environment: the server's, without ZARNEXD_RUN and SLURM_* (SLURM_CONF excepted).
    std::vector<std::string> environment() const;
    // sbatch's, which the job gets: the run's own (runEnvironment) and SLURM_CONF.
    std::vector<std::string> jobEnvironment(const std::optional<RunAs>& runAs) const;
    Status prepareOutput(const std::string& path, const std::optional<RunAs>& runAs) const;

    SlurmSettings settings_;
};

} // namespace zarnexd
