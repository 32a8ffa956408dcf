#pragma once
// The jobs' RUN_AFTER graph: each job with the jobs it follows. Checks a RUN_AFTER before it is written, and
// prints the graph for Graphviz.
#include <map>
#include <string>
#include <vector>

#include "server/core/Result.h"
#include "server/core/RunAfter.h"
#include "server/store/Store.h"

namespace zarnexd {

class FlowGraph {
public:
    // Every job, with its name and what its RUN_AFTER names (a value that does not read names nothing).
    struct Node {
        std::string name;
        std::vector<AfterItem> after;
    };
    static FlowGraph read(Store& store);
    explicit FlowGraph(std::map<JobId, Node> nodes);

    // Whether job `self` (0: a job not yet created) may follow `items`: every id a job, not itself, no cycle
    // through any number of jobs (the error names it), no chain deeper than kMaxFlowDepth. kInvalidValue.
    Status check(JobId self, const std::vector<AfterItem>& items) const;
    // The jobs that follow `job`, with how they want it to have ended.
    std::vector<std::pair<JobId, AfterEnd>> followers(JobId job) const;
    bool has(JobId job) const { return nodes_.count(job) > 0; }
    const std::map<JobId, Node>& nodes() const { return nodes_; }
    // The flow `job` belongs to (every job linked to it through RUN_AFTER, either way) in Graphviz's dot
    // language; predecessors that are gone are drawn dashed.
    std::string dot(JobId job) const;

private:
    // A path from `from` up through RUN_AFTER to `to`, both ends included; empty when there is none.
    std::vector<JobId> pathUp(JobId from, JobId to) const;
    // The most jobs on a chain ending at `job` (up) or starting at it (down), `job` counted.
    std::size_t depthUp(JobId job) const;
    std::size_t depthDown(JobId job) const;

    std::map<JobId, Node> nodes_;
    std::map<JobId, std::vector<std::pair<JobId, AfterEnd>>> followers_;
};

} // namespace zarnexd
