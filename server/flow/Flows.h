#pragma once
// Flows put to work: a run observer that, when a run of a job ends, releases the jobs that follow it
// (RUN_AFTER) whose every predecessor has now had its end. The release is claimed in the store with the run
// it starts (Store::claimRelease), so of several servers that see the same ends exactly one starts it. A
// sweep every kSweep tries every follower too, so a release whose end was recorded by a server that died
// before it released, or whose follower another server just wrote, is not lost.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <thread>

#include "server/core/ThreadSafety.h"
#include "server/flow/FlowGraph.h"
#include "server/run/RunObserver.h"
#include "server/run/Runner.h"
#include "server/store/Store.h"

namespace zarnexd {

class Flows : public RunObserver {
public:
    Flows(Store& store, Runner& runner);
    ~Flows();
    Flows(const Flows&) = delete;
    Flows& operator=(const Flows&) = delete;

    static constexpr std::chrono::milliseconds kSweep{1000};
    void start();
    void stop();

    // Whether job `id` (0: a job about to be created) may have RUN_AFTER = `text`; read against the jobs
    // as they are now. kInvalidValue, naming the fault.
    Status check(JobId id, const std::string& text);
    // A job was created, changed or removed here: the graph is read again, and a follower's predecessors
    // are marked from now on.
    void jobWritten(JobId id);
    // What is told when a release set SKIP back to N (the scheduler reads the job again).
    void onJobChanged(std::function<void(JobId)> changed) { jobChanged_ = std::move(changed); }

    void runEnded(const Properties& job, const RunRecord& run) override;
    // Releases `job` when it is due; answers the release taken here, if any.
    std::optional<FlowRelease> tryRelease(JobId job);
    // One sweep on the caller's thread (tests).
    void sweep();
    // Every job's place in the graph, read now (a read of every job: for checks and views, not for runs).
    std::shared_ptr<const FlowGraph> graph();

private:
    // The followers of each job, from the jobs that have a RUN_AFTER alone (what a run's end looks at).
    using FollowerMap = std::map<JobId, std::vector<JobId>>;
    std::shared_ptr<const FollowerMap> readFollowers();
    std::shared_ptr<const FollowerMap> followers();
    void noteInLedger(const FlowRelease& r);
    std::optional<FlowRelease> release(JobId job);
    void sweepLoop();

    Store& store_;
    Runner& runner_;
    std::function<void(JobId)> jobChanged_;
    Mutex mutex_;
    std::shared_ptr<const FollowerMap> followers_ GUARDED_BY(mutex_);
    // Jobs on a cycle of RUN_AFTER, or after one (two writes through two servers at once can close one):
    // never released, or they would start each other for ever.
    std::set<JobId> onCycle_ GUARDED_BY(mutex_);
    bool released(JobId job);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::condition_variable wake_;
    std::thread sweeper_;
};

} // namespace zarnexd
