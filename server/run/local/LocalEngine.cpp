/*
 * Runs shell commands on this machine, each under a supervisor process that is either taken idle
 * from a pool or spawned for the run. A caller may start a run in one step, or prepare a
 * supervisor first and launch it later. Both ways give a handle whose follow() blocks until the
 * run is over, turns the child's outcome into a run's, and may return the supervisor to the pool.
 */
#include "server/run/local/LocalEngine.h"

#include "protocol/Protocol.h"

namespace zarnexd {
namespace {
std::string endText(const ChildOutcome& o)
{
    if (o.cancelled)
        return "was cancelled";
    return o.timedOut ? "timed out" : "ended with " + describe(o);
}

class LocalRun : public RunHandle {
public:
    // `pool`: where the supervisor goes back once the run is over, when it takes another order.
    LocalRun(Child child, std::optional<std::chrono::milliseconds> timeLimit, SupervisorPool* pool = nullptr)
        : child_(std::move(child)), timeLimit_(timeLimit), pool_(pool)
    {
    }
    std::string externalId() const override { return {}; }
    RunOutcome follow(const FollowHooks& hooks) override
    {
        // The two descriptors end differently: the one passed directly marks the outcome
        // interrupted, the one in WaitHooks marks it cancelled.
        ChildOutcome o =
            child_.wait(timeLimit_, hooks.serverStopFd, Child::kMaxOutput, WaitHooks{hooks.cancelFd, hooks.output});
        RunOutcome out;
        out.status = statusOf(o);
        out.exitCode = o.exitCode;
        out.output = std::move(o.output);
        out.dropped = o.droppedBytes;
        out.what = endText(o);
        out.detail = describe(o);
        // A child is idle here only if its supervisor reported "ready"; otherwise wait() has
        // already reaped and released it.
        if (pool_ && child_.idle())
            pool_->giveBack(std::move(child_));
        return out;
    }

private:
    Child child_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    // Points into the engine, which must therefore outlive the handle.
    SupervisorPool* pool_;
};
} // namespace

// The flags come first because wait() leaves exitCode empty when it stopped the run itself. Exit
// code 0 succeeds; exit code 3, or death by signal 9 with no exit code, fails.
RunStatus statusOf(const ChildOutcome& o)
{
    if (o.cancelled)
        return RunStatus::Cancelled;
    if (o.interrupted)
        return RunStatus::Interrupted;
    if (o.timedOut)
        return RunStatus::TimedOut;
    if (o.exitCode && *o.exitCode == 0)
        return RunStatus::Succeeded;
    return RunStatus::Failed;
}

SpawnRequest LocalEngine::request(const RunSpec& run) const
{
    SpawnRequest req{run.command, run.workDir.empty() ? defaultStartFolder(run.runAs) : run.workDir, tag_, true};
    req.detached = run.detached;
    req.runAs = run.runAs;
    return req;
}

Result<std::unique_ptr<RunHandle>> LocalEngine::start(const RunSpec& run)
{
    auto child = Child::spawn(request(run));
    if (!child)
        return child.error();
    // No pool is passed: this supervisor got its command at spawn and takes no further order.
    return std::unique_ptr<RunHandle>(std::make_unique<LocalRun>(std::move(*child), run.timeLimit));
}

namespace {
struct HeldRun : PreparedRun {
    Child child;                 // the supervisor, waiting for its go
    // Kept until launch(), which returns it.
    std::optional<Error> failed; // why it could not be started
};
} // namespace

std::unique_ptr<PreparedRun> LocalEngine::fromPool(const RunSpec& run, bool demand)
{
    Child idle = pool_.take(demand);
    if (!idle.valid())
        return nullptr;
    auto held = std::make_unique<HeldRun>();
    held->child = std::move(idle);
    // Only packs the order; go() sends it.
    held->child.order(request(run));
    return held;
}

std::unique_ptr<PreparedRun> LocalEngine::prepareAtOnce(const RunSpec& run)
{
    // Counts towards the pool's size even when none is idle.
    return fromPool(run, true);
}

std::unique_ptr<PreparedRun> LocalEngine::prepare(const RunSpec& run)
{
    // After prepareAtOnce found none, one may have come meanwhile; the run's demand is counted already.
    if (auto pooled = fromPool(run, false))
        return pooled;
    auto held = std::make_unique<HeldRun>();
    SpawnRequest req = request(run);
    // With hold set, spawn() returns before the shell starts, and go() releases it.
    req.hold = true;
    if (auto child = Child::spawn(req))
        held->child = std::move(*child);
    else
        held->failed = child.error();
    return held;
}

Result<std::unique_ptr<RunHandle>> LocalEngine::launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run)
{
    auto* held = dynamic_cast<HeldRun*>(prepared.get());
    // Null or another engine's preparation: start afresh.
    if (!held)
        return start(run);
    if (held->failed)
        return *held->failed;
    // On failure go() has already ended the supervisor.
    if (Status started = held->child.go(); !started)
        return started.error();
    return std::unique_ptr<RunHandle>(std::make_unique<LocalRun>(std::move(held->child), run.timeLimit, &pool_));
}

Result<std::unique_ptr<RunHandle>> LocalEngine::resume(const RunSpec&, const std::string&)
{
    return fail(protocol::kNotAvailable, "runs on the server's machine end with the server; they cannot be resumed");
}

} // namespace zarnexd
