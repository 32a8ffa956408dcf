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

std::shared_ptr<const FlowGraph> Flows::graph()
{
    return std::make_shared<const FlowGraph>(FlowGraph::read(store_));
}

namespace {
// The jobs on a cycle or after one: what is left once every job with no predecessor left is taken away,
// again and again (each job's predecessors counted among the jobs that have a RUN_AFTER).
std::set<JobId> cyclic(const std::map<JobId, std::vector<JobId>>& followers, const std::map<JobId, int>& preds)
{
    std::map<JobId, int> left = preds;
    std::vector<JobId> free;
    for (const auto& [pred, list] : followers)
        if (!preds.count(pred))
            free.push_back(pred);
    while (!free.empty()) {
        JobId at = free.back();
        free.pop_back();
        auto it = followers.find(at);
        if (it == followers.end())
            continue;
        for (JobId f : it->second)
            if (--left[f] == 0)
                free.push_back(f);
    }
    std::set<JobId> out;
    for (const auto& [job, n] : left)
        if (n > 0)
            out.insert(job);
    return out;
}
} // namespace

std::shared_ptr<const Flows::FollowerMap> Flows::readFollowers()
{
    auto map = std::make_shared<FollowerMap>();
    std::map<JobId, int> preds;
    for (const auto& [id, text] : store_.followerJobs())
        if (auto items = parseRunAfter(text)) {
            for (const auto& item : *items)
                (*map)[item.job].push_back(id);
            preds[id] = static_cast<int>(items->size());
        }
    std::set<JobId> loop = cyclic(*map, preds);
    MutexLock lock(mutex_);
    if (loop != onCycle_ && !loop.empty()) {
        std::string ids;
        for (JobId j : loop)
            ids += (ids.empty() ? "" : ",") + std::to_string(j);
        log::warning("jobs on a cycle of RUN_AFTER are not released until it is mended", {{"jobs", ids}});
    }
    onCycle_ = std::move(loop);
    followers_ = map;
    return map;
}

bool Flows::released(JobId job)
{
    MutexLock lock(mutex_);
    return !onCycle_.count(job);
}

std::shared_ptr<const Flows::FollowerMap> Flows::followers()
{
    {
        MutexLock lock(mutex_);
        if (followers_)
            return followers_;
    }
    return readFollowers();
}

Status Flows::check(JobId id, const std::string& text)
{
    auto items = parseRunAfter(text);
    if (!items)
        return items.error();
    if (items->empty())
        return {};
    return graph()->check(id, *items);
}

void Flows::jobWritten(JobId id)
{
    readFollowers();
    // A follower's predecessors are marked from now on (and a job whose RUN_AFTER lost a predecessor may be
    // due at once).
    tryRelease(id);
}

void Flows::runEnded(const Properties&, const RunRecord& run)
{
    if (run.jobId == 0)
        return;
    auto map = followers();
    if (auto it = map->find(run.jobId); it != map->end())
        for (JobId follower : it->second)
            tryRelease(follower);
}

std::optional<FlowRelease> Flows::tryRelease(JobId job)
{
    if (!released(job))
        return std::nullopt;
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

// A release that started no run goes in the due-time ledger too, at its time, so `zarnexctl why` tells of it
// beside the schedule's due times. The release's own record stands either way.
void Flows::noteInLedger(const FlowRelease& r)
{
    std::string from;
    for (auto run : r.from)
        from += (from.empty() ? "" : ", ") + std::to_string(run);
    try {
        store_.recordDue({{r.job, r.releasedMs, nowMs(), "skipped", "a flow release (runs " + from + "): " + r.reason, 0}});
    } catch (const std::exception& e) {
        log::warning("a flow release could not be noted in the ledger", {{"job", std::to_string(r.job)}, {"error", e.what()}});
    }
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
        if (taken->runId == 0) {
            log::info("a flow release started no run", {{"job", std::to_string(job)}, {"reason", taken->reason}});
            noteInLedger(*taken);
        }
        if (taken->reason == "skipped" && jobChanged_)
            jobChanged_(job);
    }
    return taken;
}

void Flows::sweep()
{
    std::vector<std::pair<JobId, std::string>> jobs;
    try {
        jobs = store_.followerJobs();
        readFollowers();
    } catch (const std::exception& e) {
        log::warning("the flows could not be read", {{"error", e.what()}});
        return;
    }
    for (const auto& [id, text] : jobs)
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
