#include "server/flow/FlowGraph.h"

#include <algorithm>
#include <set>

#include "protocol/Protocol.h"

namespace zarnexd {

FlowGraph FlowGraph::read(Store& store)
{
    std::map<JobId, Node> nodes;
    for (auto& job : store.list({"RUN_AFTER"})) {
        Node n;
        n.name = std::move(job.name);
        if (auto items = parseRunAfter(job.values.at(0)))
            n.after = std::move(*items);
        nodes.emplace(job.id, std::move(n));
    }
    return FlowGraph(std::move(nodes));
}

FlowGraph::FlowGraph(std::map<JobId, Node> nodes) : nodes_(std::move(nodes))
{
    for (const auto& [id, node] : nodes_)
        for (const auto& item : node.after)
            followers_[item.job].emplace_back(id, item.end);
}

std::vector<std::pair<JobId, AfterEnd>> FlowGraph::followers(JobId job) const
{
    auto it = followers_.find(job);
    return it == followers_.end() ? std::vector<std::pair<JobId, AfterEnd>>{} : it->second;
}

std::vector<JobId> FlowGraph::pathUp(JobId from, JobId to) const
{
    // Depth first, iteratively: each job is entered once, so a graph of any size and depth is searched
    // without recursion.
    std::map<JobId, JobId> cameFrom;
    std::vector<JobId> stack{from};
    cameFrom[from] = 0;
    while (!stack.empty()) {
        JobId at = stack.back();
        stack.pop_back();
        if (at == to) {
            std::vector<JobId> path;
            for (JobId j = at; j != 0; j = cameFrom[j])
                path.push_back(j);
            return path; // `to` first, `from` last
        }
        auto it = nodes_.find(at);
        if (it == nodes_.end())
            continue;
        for (const auto& item : it->second.after)
            if (cameFrom.emplace(item.job, at).second)
                stack.push_back(item.job);
    }
    return {};
}

namespace {
// The longest chain from `start` along `next`, `start` counted; iterative, and safe on a cycle (a job met
// again while its own chain is being measured counts as its end).
template <class Next> std::size_t longest(JobId start, Next next)
{
    std::map<JobId, std::size_t> done;
    std::set<JobId> open;
    std::vector<std::pair<JobId, bool>> stack{{start, false}};
    while (!stack.empty()) {
        auto [at, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            std::size_t best = 0;
            for (JobId n : next(at))
                if (auto it = done.find(n); it != done.end())
                    best = std::max(best, it->second);
            done[at] = best + 1;
            open.erase(at);
            continue;
        }
        if (done.count(at) || !open.insert(at).second)
            continue;
        stack.emplace_back(at, true);
        for (JobId n : next(at))
            if (!done.count(n) && !open.count(n))
                stack.emplace_back(n, false);
    }
    return done[start];
}
} // namespace

std::size_t FlowGraph::depthUp(JobId job) const
{
    return longest(job, [this](JobId j) {
        std::vector<JobId> up;
        if (auto it = nodes_.find(j); it != nodes_.end())
            for (const auto& item : it->second.after)
                if (nodes_.count(item.job))
                    up.push_back(item.job);
        return up;
    });
}

std::size_t FlowGraph::depthDown(JobId job) const
{
    return longest(job, [this](JobId j) {
        std::vector<JobId> down;
        for (const auto& [f, end] : followers(j))
            down.push_back(f);
        return down;
    });
}

Status FlowGraph::check(JobId self, const std::vector<AfterItem>& items) const
{
    using protocol::kInvalidValue;
    for (const auto& item : items) {
        if (item.job == self)
            return fail(kInvalidValue, "RUN_AFTER: job " + std::to_string(self) + " cannot follow itself");
        if (!nodes_.count(item.job))
            return fail(kInvalidValue, "RUN_AFTER: there is no job with id " + std::to_string(item.job));
    }
    if (self == 0 || items.empty())
        return {};
    std::size_t up = 0;
    for (const auto& item : items) {
        // The new edge self -> item closes a cycle when self is already above item.
        if (auto path = pathUp(item.job, self); !path.empty()) {
            std::string text = std::to_string(self);
            for (auto it = path.rbegin(); it != path.rend(); ++it)
                text += " -> " + std::to_string(*it);
            return fail(kInvalidValue, "RUN_AFTER would make a cycle: " + text + " (each job follows the next)");
        }
        up = std::max(up, depthUp(item.job));
    }
    if (const std::size_t depth = up + depthDown(self); depth > kMaxFlowDepth)
        return fail(kInvalidValue, "RUN_AFTER would make a chain of " + std::to_string(depth) +
                                       " jobs; at most " + std::to_string(kMaxFlowDepth) + " may follow each other");
    return {};
}

std::string FlowGraph::dot(JobId job) const
{
    // Every job linked to `job` either way.
    std::set<JobId> seen{job};
    std::vector<JobId> todo{job};
    while (!todo.empty()) {
        JobId at = todo.back();
        todo.pop_back();
        std::vector<JobId> next;
        if (auto it = nodes_.find(at); it != nodes_.end())
            for (const auto& item : it->second.after)
                next.push_back(item.job);
        for (const auto& [f, end] : followers(at))
            next.push_back(f);
        for (JobId n : next)
            if (seen.insert(n).second)
                todo.push_back(n);
    }
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\')
                q += '\\';
            q += (c == '\n' || c == '\r') ? ' ' : c;
        }
        return q + "\"";
    };
    std::string out = "digraph flow {\n  rankdir=LR;\n";
    for (JobId id : seen) {
        auto it = nodes_.find(id);
        if (it == nodes_.end())
            out += "  j" + std::to_string(id) + " [label=" + quoted(std::to_string(id) + ": (deleted)") +
                   ", style=dashed];\n";
        else
            out += "  j" + std::to_string(id) + " [label=" + quoted(std::to_string(id) + ": " + it->second.name) +
                   "];\n";
    }
    for (JobId id : seen) {
        auto it = nodes_.find(id);
        if (it == nodes_.end())
            continue;
        for (const auto& item : it->second.after) {
            out += "  j" + std::to_string(item.job) + " -> j" + std::to_string(id);
            if (item.end != AfterEnd::Succeeded)
                out += " [label=" + quoted(std::string(toString(item.end))) + "]";
            if (!nodes_.count(item.job))
                out += " [style=dashed]";
            out += ";\n";
        }
    }
    return out + "}\n";
}

} // namespace zarnexd
