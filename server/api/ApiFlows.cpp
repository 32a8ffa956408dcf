// Flows through the API: RUN_AFTER checked before it is written, the flow a run belongs to, and a job's
// place in the graph (with its Graphviz text).
#include <set>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

constexpr std::size_t kMaxFlowRuns = 500; // runs a flow's answer holds at most

json idsJson(const std::vector<std::int64_t>& ids)
{
    json a = json::array();
    for (auto id : ids)
        a.push_back(std::to_string(id));
    return a;
}

json releaseJson(const FlowRelease& r)
{
    json j;
    j["id"] = std::to_string(r.id);
    j["job"] = std::to_string(r.job);
    j["released"] = formatTime(r.releasedMs);
    j["run"] = r.runId ? json(std::to_string(r.runId)) : json(nullptr);
    j["reason"] = r.reason;
    j["from"] = idsJson(r.from);
    return j;
}

json flowRunJson(const RunRecord& r, const std::string& name, const std::optional<FlowRelease>& into,
                 std::string_view place)
{
    json j;
    j["id"] = std::to_string(r.id);
    j["job"] = std::to_string(r.jobId);
    j["name"] = name;
    j["trigger"] = toString(r.trigger);
    j["status"] = toString(r.status);
    j["started"] = formatTime(r.startedMs);
    j["ended"] = r.endedMs ? formatTime(r.endedMs) : std::string();
    j["released_by"] = into ? idsJson(into->from) : json::array();
    j["place"] = place;
    return j;
}
} // namespace

Status Api::checkRunAfter(JobId id, const Properties& change)
{
    auto it = change.find("RUN_AFTER");
    if (it == change.end() || !flows_)
        return {};
    // A value kept as it was is not checked again: a job whose predecessor was deleted can still be changed.
    if (it->second.empty())
        return {};
    if (id != 0)
        if (auto stored = store_.property(id, "RUN_AFTER"); stored && *stored == it->second)
            return {};
    return flows_->check(id, it->second);
}

void Api::flowWritten(JobId id)
{
    if (flows_)
        flows_->jobWritten(id);
}

HttpResponse Api::runFlow(const Call& c)
{
    auto id = parseId(c.params.at(0));
    auto self = id ? store_.run(*id) : std::nullopt;
    if (!self || self->jobId == 0)
        return failure(kNoSuchRun, "no job run with id " + inQuotes(c.params.at(0)));
    auto graph = flows_ ? flows_->graph() : nullptr;
    auto nameOf = [&](JobId job) {
        if (graph)
            if (auto n = graph->nodes().find(job); n != graph->nodes().end())
                return n->second.name;
        return std::string();
    };
    json runs = json::array(), releases = json::array();
    std::set<std::int64_t> seen{self->id};
    std::set<std::int64_t> seenReleases;
    // Upstream: the runs whose ends released this one, and theirs, ...; downstream: what this run's end
    // released, and what that released, ...
    std::vector<std::pair<std::int64_t, bool>> todo{{self->id, true}, {self->id, false}};
    runs.push_back(flowRunJson(*self, nameOf(self->jobId), store_.releaseInto(self->id), "this"));
    while (!todo.empty() && seen.size() < kMaxFlowRuns) {
        auto [at, up] = todo.back();
        todo.pop_back();
        std::vector<std::int64_t> next;
        if (up) {
            if (auto into = store_.releaseInto(at))
                next = into->from;
        } else {
            for (const auto& r : store_.releasesFrom(at)) {
                if (seenReleases.insert(r.id).second)
                    releases.push_back(releaseJson(r));
                if (r.runId)
                    next.push_back(r.runId);
            }
        }
        for (auto n : next) {
            if (!seen.insert(n).second)
                continue;
            if (auto run = store_.run(n)) {
                runs.push_back(flowRunJson(*run, nameOf(run->jobId), store_.releaseInto(n),
                                           up ? "upstream" : "downstream"));
                todo.emplace_back(n, up);
            }
        }
    }
    json j;
    j["run"] = std::to_string(self->id);
    j["runs"] = std::move(runs);
    j["releases"] = std::move(releases);
    return ok(std::move(j));
}

HttpResponse Api::jobFlow(const Call& c)
{
    auto id = parseId(c.params.at(0));
    if (!id || !flows_)
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    auto graph = flows_->graph();
    auto node = graph->nodes().find(*id);
    if (node == graph->nodes().end())
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    json after = json::array(), followers = json::array(), releases = json::array();
    for (const auto& item : node->second.after) {
        json a;
        a["job"] = std::to_string(item.job);
        a["end"] = toString(item.end);
        auto p = graph->nodes().find(item.job);
        // A predecessor deleted since: the job waits for it until its RUN_AFTER is changed.
        a["deleted"] = p == graph->nodes().end();
        a["name"] = p == graph->nodes().end() ? std::string() : p->second.name;
        after.push_back(std::move(a));
    }
    for (const auto& [follower, end] : graph->followers(*id)) {
        json a;
        a["job"] = std::to_string(follower);
        a["end"] = toString(end);
        a["name"] = graph->nodes().at(follower).name;
        followers.push_back(std::move(a));
    }
    for (const auto& r : store_.releasesOf(*id, 20))
        releases.push_back(releaseJson(r));
    json j;
    j["job"] = std::to_string(*id);
    j["after"] = std::move(after);
    j["followers"] = std::move(followers);
    j["releases"] = std::move(releases);
    j["dot"] = graph->dot(*id);
    return ok(std::move(j));
}

} // namespace zarnexd
