#include "server/run/RunEngine.h"

#include <poll.h>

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

// How often a followed run that does not answer is asked again to end.
constexpr std::chrono::seconds kCancelRetry{5};
} // namespace

// How a followed run came out, from the end its engine gave and what the follower asked of it.
RunOutcome PolledRunHandle::outcome(const RunEnd& e, Asked asked) const
{
    RunOutcome o;
    o.status = e.status;
    o.exitCode = e.exitCode;
    if (e.status == RunStatus::Interrupted && asked != Asked::Nothing) {
        o.status = asked == Asked::Cancel    ? RunStatus::Cancelled
                   : asked == Asked::Timeout ? RunStatus::TimedOut
                                             : RunStatus::Failed;
        o.exitCode.reset();
    }
    if (o.status == RunStatus::Cancelled)
        o.what = "was cancelled";
    else if (o.status == RunStatus::TimedOut)
        o.what = "timed out";
    else if (asked == Asked::NoStart && !e.exitCode)
        o.what = "did not start within INIT_TIMEOUT (" + std::to_string(startLimit_->count() / 1000) +
                 " s) and was taken back from the queue";
    else if (e.exitCode)
        o.what = "ended with exit code " + std::to_string(*e.exitCode);
    else
        o.what = "ended: " + e.description;
    auto kept = output();
    o.output = std::move(kept.text);
    o.dropped = kept.dropped;
    return o;
}

RunOutcome PolledRunHandle::follow(const FollowHooks& hooks)
{
    Asked asked = Asked::Nothing;
    bool endAsked = true; // nothing to ask yet
    SteadyClock::time_point askAgain{};
    std::optional<SteadyClock::time_point> deadline;
    // When a run still queued is taken back; max(): never (no limit, or it started).
    auto startBy = SteadyClock::time_point::max();
    if (startLimit_ && startLimit_->count() > 0)
        startBy = SteadyClock::now() + *startLimit_;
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
        if (asked == Asked::Nothing) {
            asked = readable(hooks.cancelFd)       ? Asked::Cancel
                    : deadline && now >= *deadline ? Asked::Timeout
                    : now >= startBy               ? Asked::NoStart
                                                   : Asked::Nothing;
            endAsked = asked == Asked::Nothing;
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
        auto p = next(kFollowTick);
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
        if (p->phase != RunPhase::Queued)
            startBy = SteadyClock::time_point::max(); // it started in time
        if (!deadline && timeLimit_ && timeLimit_->count() > 0 && p->phase != RunPhase::Queued)
            deadline = SteadyClock::now() + *timeLimit_;
        if (p->end)
            return outcome(*p->end, asked);
    }
}

Status RunEngine::checkTarget(const std::string& target) const
{
    if (target.empty())
        return {};
    return fail(protocol::kInvalidValue, "AGENT \"" + name() + "\" takes no \":\" part");
}

} // namespace zarnexd
