#pragma once
// The engine of runs on this machine, the one an empty AGENT names.
#include <memory>
#include <string>

#include "server/run/RunEngine.h"
#include "server/run/local/Process.h"

namespace zarnexd {

// Runs on this machine: `/bin/sh -c COMMAND` under the run's supervisor (Child), tagged with the server's
// run tag. Its runs end with the server.
// Its runs' supervisors come from a pool of idle ones where it has one (SupervisorPool), else are started
// for the run.
class LocalEngine : public RunEngine {
public:
    explicit LocalEngine(std::string tag, SupervisorPool::Settings pool = {})
        : tag_(std::move(tag)), pool_(std::move(pool))
    {
    }
    std::string name() const override { return "local"; }
    Result<std::unique_ptr<RunHandle>> start(const RunSpec& run) override;
    // The run's supervisor, taken idle from the pool or started, waiting to start the shell.
    std::unique_ptr<PreparedRun> prepare(const RunSpec& run) override;
    // The same when the pool has an idle supervisor.
    std::unique_ptr<PreparedRun> prepareAtOnce(const RunSpec& run) override;
    Result<std::unique_ptr<RunHandle>> launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run) override;
    Result<std::unique_ptr<RunHandle>> resume(const RunSpec& run, const std::string& externalId) override;
    // The idle supervisors end, and no more are started: the server is stopping.
    void close() override { pool_.close(); }
    SupervisorPool& pool() { return pool_; }

private:
    SpawnRequest request(const RunSpec& run) const;
    std::unique_ptr<PreparedRun> fromPool(const RunSpec& run, bool demand);
    std::string tag_;
    SupervisorPool pool_;
};

// The status a child's outcome stands for.
RunStatus statusOf(const ChildOutcome& o);

} // namespace zarnexd
