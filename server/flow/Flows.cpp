#include "server/flow/Flows.h"

#include "protocol/Protocol.h"
#include "server/core/Log.h"
#include "server/core/Time.h"

namespace zarnexd {

Flows::Flows(Store& store, Runner& runner) : store_(store), runner_(runner) {}

Flows::~Flows()
{
    stop();
}

void Flows::start()
{
    MutexLock lock(mutex_);
    if (sweeper_.joinable())
        return;
    stopping_ = false;
    sweeper_ = std::thread([this] { sweepLoop(); });
}

void Flows::stop()
{
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable())
        sweeper_.join();
}

std::shared_ptr<const FlowGraph> Flows::readGraph()
{
    auto g = std::make_shared<const FlowGraph>(FlowGraph::read(store_));
    MutexLock lock(mutex_);
    graph_ = g;
    return g;
}

std::shared_ptr<const FlowGraph> Flows::graph()
{
    {
        MutexLock lock(mutex_);
        if (graph_)
            return graph_;
    }
    return readGraph();
}

Status Flows::check(JobId id, const std::string& text)
{
    auto items = parseRunAfter(text);
    if (!items)
        return items.error();
    if (items->empty())
        return {};
    return readGraph()->check(id, *items);
}

void Flows::jobWritten(JobId id)
{
    auto g = readGraph();
    if (auto it = g->nodes().find(id); it != g->nodes().end() && !it->second.after.empty())
        tryRelease(id);
}

void Flows::runEnded(const Properties&, const RunRecord& run)
{
    if (run.jobId == 0)
        return;
    for (const auto& [follower, end] : graph()->followers(run.jobId))
        tryRelease(follower);
}

std::optional<FlowRelease> Flows::tryRelease(JobId job)
{
    // An observer never throws: a store away now is tried again at the next sweep.
    try {
        auto state = store_.releaseState(job);
        if (state == Store::ReleaseState::Unmarked) {
            store_.markFlow(job);
            state = store_.releaseState(job);
        }
        if (state == Store::ReleaseState::Due)
            return release(job);
    } catch (const std::exception& e) {
        log::warning("a flow release could not be taken yet", {{"job", std::to_string(job)}, {"error", e.what()}});
    }
    return std::nullopt;
}

std::optional<FlowRelease> Flows::release(JobId job)
{
    std::optional<FlowRelease> taken;
    bool asked = false;
    auto claim = [&](std::int64_t startedMs) -> std::optional<std::int64_t> {
        asked = true;
        taken = store_.claimRelease(job, startedMs, {});
        if (taken && taken->runId)
            return taken->runId;
        return std::nullopt;
    };
    RunAnswer a = runner_.runJobRecorded(job, claim, RunTrigger::After);
    // The job cannot run as it is (no COMMAND, a bad TIMEOUT, ...): the release is taken all the same, with
    // the reason. A server too busy or stopping leaves it to the next try.
    if (!asked && !a.status && a.code() != protocol::kServerBusy)
        taken = store_.claimRelease(job, nowMs(), a.error());
    if (taken) {
        if (taken->runId == 0)
            log::info("a flow release started no run", {{"job", std::to_string(job)}, {"reason", taken->reason}});
        if (taken->reason == "skipped" && jobChanged_)
            jobChanged_(job);
    }
    return taken;
}

void Flows::sweep()
{
    std::shared_ptr<const FlowGraph> g;
    try {
        g = readGraph();
    } catch (const std::exception& e) {
        log::warning("the flows could not be read", {{"error", e.what()}});
        return;
    }
    for (const auto& [id, node] : g->nodes())
        if (!node.after.empty())
            tryRelease(id);
}

void Flows::sweepLoop()
{
    MutexLock lock(mutex_);
    while (!stopping_) {
        if (waitFor(wake_, mutex_, kSweep, [this]() REQUIRES(mutex_) { return stopping_; }))
            break;
        lock.unlock();
        sweep();
        lock.lock();
    }
}

} // namespace zarnexd
