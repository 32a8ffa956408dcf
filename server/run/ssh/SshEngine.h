#pragma once
// Runs a job's command on another host over SSH (libssh): nothing is installed there, the command goes with
// a small /bin/sh wrapper (RemoteCommand.h) that ends it and everything it started when the run is ended.
//
// A run goes to HOST (`[user@]name[:port]`, the user defaulting to the job's ACCOUNT), logged in with the
// settings' key, after the host's key is checked against the known-hosts file. When HOST cannot be reached
// within INIT_TIMEOUT (refused, no answer, lost before the login ended), and the job has a BACKUP_HOST, the
// run starts there instead, once; the run's output begins with a line that says so, and its outcome names
// the backup host. A host that refuses (its key unknown or changed, the login refused) is no reason to try
// the backup, nor is a command that started and failed: a command never starts on a second host.
//
// Connections are kept per host and user for the runs that follow (SshPool); a run holds one while it runs.
// Runs over SSH end with the server: when it stops (or dies, and the connection with it) the wrapper ends
// the command.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/core/Result.h"
#include "server/run/RunEngine.h"
#include "server/run/ssh/SshHost.h"
#include "server/run/ssh/SshPool.h"
#include "server/run/ssh/SshSettings.h"

namespace zarnexd {

// A run for the SSH engine: what every engine gets, and where it goes.
struct SshOrder {
    RunSpec run;
    std::string host;       // HOST
    std::string backupHost; // BACKUP_HOST; empty: none
    std::string account;    // the user to log in as when the host names none (the job's ACCOUNT)
    std::optional<std::chrono::milliseconds> initTimeout = std::nullopt; // INIT_TIMEOUT; nullopt: the settings'
};

class SshEngine : public RunEngine {
public:
    explicit SshEngine(SshSettings settings);
    ~SshEngine() override;

    // Connects (or takes a kept connection) and opens the run's channel, trying the backup host when the
    // first cannot be reached; nothing runs yet. Errors come at launch().
    std::unique_ptr<PreparedRun> prepareOrder(const SshOrder& order);
    // Starts the command on what prepareOrder got ready (nullptr: prepares first).
    Result<std::unique_ptr<RunHandle>> launchOrder(std::unique_ptr<PreparedRun> prepared, const SshOrder& order);
    Result<std::unique_ptr<RunHandle>> startOrder(const SshOrder& order);

    // RunEngine: AGENT "ssh". RunSpec::target is "HOST" or "HOST,BACKUP_HOST"; the user when HOST names none
    // is the run's user (RunSpec::runAs), else the server's own; the connect time is the settings'.
    std::string name() const override { return "ssh"; }
    // A job names its host with HOST (and BACKUP_HOST); AGENT "ssh:HOST[,BACKUP_HOST]" says the same.
    Status checkTarget(const std::string& target) const override;
    std::string agentForms() const override { return "\"ssh:HOST[,BACKUP_HOST]\""; }
    Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) override;
    std::unique_ptr<PreparedRun> prepare(const RunSpec& run) override;
    Result<std::unique_ptr<RunHandle>> launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run) override;
    Result<std::unique_ptr<RunHandle>> resume(const RunSpec& run, const std::string& externalId) override;
    static SshOrder orderOf(const RunSpec& run);

    // The kept connections end and no run starts any more (the runs under way end through their
    // FollowHooks::serverStopFd).
    void close() override;
    SshPool& pool() { return *pool_; }

private:
    struct Reached;
    Result<Reached> reach(const SshHost& host, std::chrono::milliseconds timeout);
    std::shared_ptr<SshPool> pool_;
};

} // namespace zarnexd
