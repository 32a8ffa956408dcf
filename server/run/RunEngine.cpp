#include "server/run/RunEngine.h"

#include <poll.h>

#include <cctype>
#include <thread>

#include "server/core/Log.h"

namespace zarnexd {
namespace {
using SteadyClock = std::chrono::steady_clock;

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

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
        ChildOutcome o =
            child_.wait(timeLimit_, hooks.serverStopFd, Child::kMaxOutput, WaitHooks{hooks.cancelFd, hooks.output});
        RunOutcome out;
        out.status = statusOf(o);
        out.exitCode = o.exitCode;
        out.output = std::move(o.output);
        out.dropped = o.droppedBytes;
        out.what = endText(o);
        if (pool_ && child_.idle())
            pool_->giveBack(std::move(child_));
        return out;
    }

private:
    Child child_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    SupervisorPool* pool_;
};

// How often a followed run that does not answer is asked again to end.
constexpr std::chrono::seconds kCancelRetry{5};
} // namespace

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
    SpawnRequest req{run.command, run.workDir, tag_, true};
    req.detached = run.detached;
    req.runAs = run.runAs;
    return req;
}

Result<std::unique_ptr<RunHandle>> LocalEngine::start(const RunSpec& run)
{
    std::string error;
    Child child = Child::spawn(request(run), error);
    if (!child.valid())
        return fail(protocol::kCommandFailed, error);
    return std::unique_ptr<RunHandle>(std::make_unique<LocalRun>(std::move(child), run.timeLimit));
}

namespace {
struct HeldRun : PreparedRun {
    Child child;       // the supervisor, waiting for its go
    std::string error; // why it could not be started
};
} // namespace

std::unique_ptr<PreparedRun> LocalEngine::fromPool(const RunSpec& run, bool demand)
{
    Child idle = pool_.take(demand);
    if (!idle.valid())
        return nullptr;
    auto held = std::make_unique<HeldRun>();
    held->child = std::move(idle);
    held->child.order(request(run));
    return held;
}

std::unique_ptr<PreparedRun> LocalEngine::prepareAtOnce(const RunSpec& run)
{
    return fromPool(run, true);
}

std::unique_ptr<PreparedRun> LocalEngine::prepare(const RunSpec& run)
{
    // After prepareAtOnce found none, one may have come meanwhile; the run's demand is counted already.
    if (auto pooled = fromPool(run, false))
        return pooled;
    auto held = std::make_unique<HeldRun>();
    SpawnRequest req = request(run);
    req.hold = true;
    held->child = Child::spawn(req, held->error);
    return held;
}

Result<std::unique_ptr<RunHandle>> LocalEngine::launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run)
{
    auto* held = dynamic_cast<HeldRun*>(prepared.get());
    if (!held)
        return start(run);
    std::string error = held->error;
    if (!held->child.valid() || !held->child.go(error))
        return fail(protocol::kCommandFailed, error);
    return std::unique_ptr<RunHandle>(std::make_unique<LocalRun>(std::move(held->child), run.timeLimit, &pool_));
}

Result<std::unique_ptr<RunHandle>> LocalEngine::resume(const RunSpec&, const std::string&)
{
    return fail(protocol::kNotAvailable, "runs on the server's machine end with the server; they cannot be resumed");
}

RunOutcome PolledRunHandle::follow(const FollowHooks& hooks)
{
    bool cancelled = false;
    bool timedOut = false;
    bool endAsked = true; // nothing to ask yet
    SteadyClock::time_point askAgain{};
    std::optional<SteadyClock::time_point> deadline;
    std::string trouble;
    for (;;) {
        const auto now = SteadyClock::now();
        if (readable(hooks.serverStopFd)) {
            RunOutcome o;
            o.status = RunStatus::Running;
            auto kept = output();
            o.output = std::move(kept.text);
            o.dropped = kept.dropped;
            o.what = "was left running when the server stopped";
            o.leftRunning = true;
            return o;
        }
        if (!cancelled && !timedOut) {
            cancelled = readable(hooks.cancelFd);
            timedOut = !cancelled && deadline && now >= *deadline;
            endAsked = !(cancelled || timedOut);
        }
        if (!endAsked && now >= askAgain) {
            if (Status s = cancel(); s) {
                endAsked = true;
            } else {
                log::warning("a run could not be ended yet; asking again",
                             {{"run", externalId()}, {"error", s.error().message}});
                askAgain = now + kCancelRetry;
            }
        }
        auto p = next(WaitHooks::kTick);
        if (!p) {
            // The engine does not answer now; the run goes on, and so does asking.
            if (p.error().message != trouble)
                log::warning("a run's engine does not answer", {{"run", externalId()}, {"error", p.error().message}});
            trouble = p.error().message;
            if (hooks.output)
                hooks.output({});
            continue;
        }
        trouble.clear();
        if (hooks.output)
            hooks.output(p->output); // also when empty: the reader flushes on its own time
        if (!deadline && timeLimit_ && timeLimit_->count() > 0 && p->phase != RunPhase::Queued)
            deadline = SteadyClock::now() + *timeLimit_;
        if (!p->end)
            continue;
        RunEnd& e = *p->end;
        RunOutcome o;
        o.status = e.status;
        o.exitCode = e.exitCode;
        if (e.status == RunStatus::Interrupted && (cancelled || timedOut)) {
            o.status = cancelled ? RunStatus::Cancelled : RunStatus::TimedOut;
            o.exitCode.reset();
        }
        if (o.status == RunStatus::Cancelled)
            o.what = "was cancelled";
        else if (o.status == RunStatus::TimedOut)
            o.what = "timed out";
        else if (e.exitCode)
            o.what = "ended with exit code " + std::to_string(*e.exitCode);
        else
            o.what = "ended: " + e.description;
        auto kept = output();
        o.output = std::move(kept.text);
        o.dropped = kept.dropped;
        return o;
    }
}

Result<Agent> parseAgent(const std::string& agent)
{
    if (agent.empty())
        return Agent{"local", ""};
    if (agent == "slurm")
        return Agent{"slurm", ""};
    const std::string prefix = "slurm:";
    if (agent.rfind(prefix, 0) == 0 && agent.size() > prefix.size()) {
        std::string partition = agent.substr(prefix.size());
        bool plain = true;
        for (unsigned char ch : partition)
            plain = plain && (std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.');
        if (plain)
            return Agent{"slurm", partition};
    }
    return fail(protocol::kInvalidValue,
                "AGENT must be empty, \"slurm\" or \"slurm:PARTITION\" (a partition of letters, digits, "
                "\"_\", \"-\" and \".\"), not \"" +
                    agent + "\"");
}

} // namespace zarnexd
